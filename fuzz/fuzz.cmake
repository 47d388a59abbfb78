# One harness per parser of outside input: fuzz/NAME.cpp defines LLVMFuzzerTestOneInput, its
# seed corpus is fuzz/corpus/NAME/. The normal build links each harness with a driver of ours
# that feeds it every corpus file once (the fuzz.NAME tests); with QYX_FUZZ (./x fuzz, clang)
# it is linked with libFuzzer instead, and only built when asked for.
file(GLOB QYX_FUZZ_HARNESSES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
if(QYX_FUZZ)
  # Only the server code the parsers need, so a fuzz build does not instrument the whole server.
  set(QYX_FUZZ_SERVER_SRC agent/text_tool_calls.cpp agent/tool_result_truncate.cpp base/diag_log.cpp
    base/settings.cpp llm/stream_assembly.cpp llm/tokenizer.cpp llm/tokenizer_load.cpp llm/turn_event.cpp
    llm/wire_types.cpp store/chat_record.cpp)
  list(TRANSFORM QYX_FUZZ_SERVER_SRC PREPEND ${CMAKE_SOURCE_DIR}/server/src/)
  add_library(qyx_fuzz_server STATIC EXCLUDE_FROM_ALL ${QYX_FUZZ_SERVER_SRC}
    ${CMAKE_BINARY_DIR}/generated/embed_tokenizer_json.cpp)
  target_include_directories(qyx_fuzz_server PUBLIC ${CMAKE_SOURCE_DIR}/server/src)
  target_link_libraries(qyx_fuzz_server PUBLIC qyx_net ICU::uc ICU::i18n PkgConfig::ONIG)
  target_precompile_headers(qyx_fuzz_server REUSE_FROM qyx_common)
  set(QYX_FUZZ_LINK qyx_fuzz_server)
else()
  set(QYX_FUZZ_LINK qyx_server_lib)
endif()
foreach(src ${QYX_FUZZ_HARNESSES})
  get_filename_component(fname ${src} NAME_WE)
  if(QYX_FUZZ)
    add_executable(fuzz_${fname} EXCLUDE_FROM_ALL ${src})
    target_link_options(fuzz_${fname} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(fuzz_${fname} ${src} ${CMAKE_SOURCE_DIR}/fuzz/driver/corpus_driver.cpp)
    add_test(NAME fuzz.${fname} COMMAND fuzz_${fname} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${fname})
    set_tests_properties(fuzz.${fname} PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()
  target_include_directories(fuzz_${fname} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(fuzz_${fname} PRIVATE ${QYX_FUZZ_LINK})
  target_precompile_headers(fuzz_${fname} REUSE_FROM qyx_common)
  qyx_warnings(fuzz_${fname})
endforeach()
# The index's extractors live in their own library, outside the server's.
target_link_libraries(fuzz_index_extract PRIVATE qyx_index)
