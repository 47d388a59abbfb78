/*
 * Checks how a tool's output is written to a file in a folder for its chat, and how the record
 * about it is filled and shown. The small functions come first: safe_file_part makes ids fit for a
 * path, and count_lines, tool_output_size and tool_output_structure supply fields of the record.
 * store_tool_output_in puts these together, and compact_tool_output turns a record and its text
 * into the shortened form. Passing a fixed time and a temporary folder lets the tests compare
 * whole file names.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "agent/tool_output_store.hpp"
#include "agent/tool_result_truncate.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/core/record_reader.hpp"
#include "server/tests/agent/json_text_gen.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace qyx::agent;
using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Counts copies, not bytes: rep("ж", 150) is 300 bytes long.
std::string rep(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// 2024-03-05 06:07:08 UTC.
std::chrono::system_clock::time_point at() {
  std::tm tm{};
  // Years count from 1900 and months from zero, so 124 and 2 mean March 2024.
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 6;
  tm.tm_min = 7;
  tm.tm_sec = 8;
  // timegm reads the fields as UTC, so the file names do not depend on the machine's time zone.
  // The extra 900 ms must be cut off, not rounded up: names end in 060708.
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(900);
}

}  // namespace

// Unsuitable characters become "_", then "_" is trimmed from both ends, and only then is the text
// cut to 80. That order explains the last case: 79 letters, "_" and "b" make 81, and the cut
// leaves the "_" at the end. An empty result or a lone dot becomes "out", as for "_._". Some
// literals are split because "b" after \x82 or \x80 would be read as another hex digit.
TEST(ToolOutputStore, SafeFilePart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"../a b/c", "a_b_c"},  // each of "..", " " and "/" is "_", then the ends are trimmed
      {"a..b", "a__b"},
      {".", "out"},
      {"_._", "out"},
      {"a.b-c_d", "a.b-c_d"},
      {".hidden", ".hidden"},
      {"Чтение", "out"},
      {"mcp_git__log", "mcp_git__log"},
      {"файл.txt", ".txt"},  // one "_" per character, then trimmed
      {"ab файл", "ab"},
      {"x\xff", "x"},
      {"a\xE2\x82" "b", "a_b"},   // a cut character is one ill-formed subpart
      {"a\xC0\x80" "b", "a__b"},  // an overlong form is two
      {"", "out"},
      {rep("a", 100), rep("a", 80)},
      {rep("a", 79) + "ж" + "b", rep("a", 79) + "_"},  // the cut may leave a trailing "_"
  };
  for (auto& c : cases) EXPECT_EQ(safe_file_part(c.in), c.out) << c.in;
}

TEST(ToolOutputStore, SizeAndLineCount) {
  // The unit is chosen before rounding, so 1048575, one byte short of a megabyte, reads 1024.0 KB.
  // KB has one decimal and MB two: 2000000 / 1048576 is 1.907, shown as 1.91.
  struct Size {
    std::uint64_t bytes;
    const char* text;
  } sizes[] = {{0, "0 B"},          {1023, "1023 B"},          {1024, "1.0 KB"},
               {1536, "1.5 KB"},    {1048575, "1024.0 KB"},    {1048576, "1.00 MB"},
               {2000000, "1.91 MB"}};
  for (auto& s : sizes) EXPECT_EQ(tool_output_size(s.bytes), s.text) << s.bytes;

  // A newline ends a line and does not start another, so "a" and "a\n" both count 1, while "a\n\n"
  // has an empty second line.
  EXPECT_EQ(count_lines(""), 0u);
  EXPECT_EQ(count_lines("a"), 1u);
  EXPECT_EQ(count_lines("a\n"), 1u);
  EXPECT_EQ(count_lines("a\n\n"), 2u);
  EXPECT_EQ(count_lines("\n"), 1u);
  EXPECT_EQ(count_lines("a\r\nb"), 2u);
}

TEST(ToolOutputStore, Structure) {
  std::string twelve = "{";
  // Writes the keys from l down to a, so the expected a to j shows that keys are sorted; ten are
  // listed and the other two only counted.
  for (char c = 'l'; c >= 'a'; --c) twelve += std::string(c == 'l' ? "" : ",") + "\"" + c + "\":" + "[1]";
  twelve += "}";
  struct Case {
    // An array is described by its first element, three levels deep and then "…". A key that
    // occurs twice counts once, and a string's length is in characters. Text that is not valid
    // JSON gives its line count and its first line that is not blank, without the line ending and
    // cut to 100 characters; its own spaces stay.
    std::string text, structure;
  } cases[] = {
      {"[]", "array[0] of ?"},
      {"{\"a\":[{\"x\":1,\"y\":{}}]}", "object(1){a}"},
      {"[[[1]]]", "array[1] of array[1] of array[1] of …"},
      {"[[{\"z\":1}], 2]", "array[2] of array[1] of object(1){z}"},
      {twelve, "object(12){a, b, c, d, e, f, g, h, i, j, +2 ключей}"},
      {"{\"b\":1,\"a\":2,\"b\":3}", "object(2){a, b}"},
      {"\"héllo\"", "string[5]"},
      {"true", "true"},
      {" null ", "null"},
      {"1e2", "100.0"},
      {"-3", "-3"},
      {"\n  \r\n  hello world  \r\nnext", "text: 4 строки, первый непустой:   hello world  "},
      {" \n\t\n", "text: 2 строки, первый непустой: "},
      {"\xC2\xA0\n\xE3\x80\x80\nx", "text: 3 строки, первый непустой: x"},  // NBSP and ideographic space
      {"\xA0\n", "text: 1 строка, первый непустой: \xA0"},                    // a stray byte is not a space
      {"\xC0\xA0\nx", "text: 2 строки, первый непустой: \xC0\xA0"},          // nor an overlong blank
      {"[1,2", "text: 1 строка, первый непустой: [1,2"},
      {rep("ж", 150) + "\n", "text: 1 строка, первый непустой: " + rep("ж", 100)},
  };
  for (auto& c : cases) EXPECT_EQ(tool_output_structure(c.text), c.structure) << c.text;
}

// The structure is read without building the value; it must say what describe_json_shape says
// of the parsed value, and fall back to the text form exactly when parsing fails.
TEST(ToolOutputStore, StructureMatchesDescribeOfParsedValue) {
  // The fixed seed is there so that a failing document comes up again on the next run.
  qyx::testing::JsonTextGen gen(99);
  for (int i = 0; i < 500; ++i) {
    std::string doc = gen.document();
    // Every third document is cut in half to get broken JSON. Half of a document can still be
    // valid, so the parser below decides which answer is expected.
    if (i % 3 == 2) doc.resize(doc.size() / 2);
    auto v = core::parse_json(doc);
    std::string want = v ? describe_json_shape(*v, 0) : std::string();
    if (v) {
      ASSERT_EQ(tool_output_structure(doc), want) << doc;
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      ASSERT_EQ(tool_output_structure(doc).rfind("text: ", 0), 0u) << doc;
    }
  }
}

TEST(ToolOutputStore, SavesTheTextAndDescribesIt) {
  TempDir t;
  // Empty output gives no record, and not even the folder is created.
  EXPECT_FALSE(store_tool_output_in(t.path(), at(), "c1", "grep", "call_1", ""));
  EXPECT_FALSE(fs::exists(t / "tool_outputs"));

  const std::string text = "{\"files\":[\"a.rs\",\"b.rs\"],\n\"note\":\"ж\"}\n";
  auto s = store_tool_output_in(t.path(), at(), "../Chat 1", "search_files", "call:7", text);
  ASSERT_TRUE(s);
  // Time, tool and call id joined by "-", with ":" in the id turned into "_". The ending is .json
  // because the text is an object.
  const std::string name = "20240305-060708-search_files-call_7.json";
  const fs::path file = t / ("tool_outputs/Chat_1/" + name);
  EXPECT_EQ(read_text(file), text);
  EXPECT_EQ(s->path, fs::absolute(file).generic_string());
  EXPECT_EQ(s->url, "/api/tool-outputs/Chat_1/" + name);
  EXPECT_EQ(s->bytes, text.size());
  // One less than the bytes, since "ж" takes two bytes and is one character.
  EXPECT_EQ(s->chars, text.size() - 1);
  EXPECT_EQ(s->lines, 2u);
  EXPECT_EQ(s->format, "json");
  EXPECT_EQ(s->structure, "object(2){files, note}");
  EXPECT_EQ(s->size, std::to_string(text.size()) + " B");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read and write the file, as tool output can hold private data.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // JSON that is neither object nor array is stored as a log, described as JSON.
  auto scalar = store_tool_output_in(t.path(), at(), "c1", "calc", "x", "42");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(scalar->format, "text");
  EXPECT_EQ(scalar->structure, "42");
  EXPECT_EQ(read_text(t / "tool_outputs/c1/20240305-060708-calc-x.log"), "42");
}

TEST(ToolOutputStore, ACommandsOutputCountsItsOwnLinesAndSaysWhatTheClientKept) {
  TempDir t;
  std::string out;
  for (int i = 1; i <= 500; ++i) out += std::to_string(i) + "\n";
  // The stdout has 500 lines, but dump() escapes the newlines, so the JSON text is a single line.
  // The parsed value passed last is what lets the store count the command's own lines.
  const json cut{{"code", 0}, {"stdout", out}, {"stdout_truncated", true}, {"stdout_lines", 200000}};
  const std::string text = cut.dump();
  auto s = store_tool_output_in(t.path(), at(), "c1", "run_command", "x", text, &cut);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->lines, 500u);  // the output's lines, not the one line of its JSON text
  EXPECT_TRUE(s->structure.ends_with("; клиент сохранил 500 из 200000 строк вывода")) << s->structure;
  EXPECT_NE(compact_tool_output(*s, text, 2000).find("500 строк"), std::string::npos);

  const json whole{{"code", 0}, {"stdout", "a\nb\n"}, {"stdout_truncated", false}};
  auto w = store_tool_output_in(t.path(), at(), "c1", "run_command", "y", whole.dump(), &whole);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->lines, 2u);
  // Without truncation the structure carries no remark about the client.
  EXPECT_EQ(w->structure.find("клиент"), std::string::npos);
}

// Time, tool and id are equal, so a counter starting at 2 goes in front of the ending. The first
// file keeps its plain name and is not overwritten.
TEST(ToolOutputStore, ASecondStoreInTheSameSecondKeepsBothFiles) {
  TempDir t;
  auto a = store_tool_output_in(t.path(), at(), "c", "run", "id", "first");
  auto b = store_tool_output_in(t.path(), at(), "c", "run", "id", "second");
  auto c = store_tool_output_in(t.path(), at(), "c", "run", "id", "third");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->url, "/api/tool-outputs/c/20240305-060708-run-id.log");
  EXPECT_EQ(b->url, "/api/tool-outputs/c/20240305-060708-run-id-2.log");
  EXPECT_EQ(c->url, "/api/tool-outputs/c/20240305-060708-run-id-3.log");
  EXPECT_EQ(read_text(a->path), "first");
  EXPECT_EQ(read_text(b->path), "second");
  EXPECT_EQ(read_text(c->path), "third");
}

TEST(ToolOutputStore, NamesNeverHoldTwoDots) {
  TempDir t;
  // The chat ".." turns into underscores, is trimmed to nothing and becomes "out". A single dot is
  // normally kept, but "call." followed by ".log" would put two dots side by side, so it becomes
  // "call_".
  auto s = store_tool_output_in(t.path(), at(), "..", "a..b", "call.", "x");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->url, "/api/tool-outputs/out/20240305-060708-a__b-call_.log");
  EXPECT_EQ(read_text(t / "tool_outputs/out/20240305-060708-a__b-call_.log"), "x");
}

TEST(ToolOutputStore, FailuresStoreNothing) {
  TempDir t;
  // A plain file stands where the base folder should be, so no folder can be made under it; the
  // call returns nothing instead of throwing.
  qyx::testing::write_text(t / "file", "not a folder");
  EXPECT_FALSE(store_tool_output_in(t / "file", at(), "c", "tool", "id", "text"));
  // A chat folder that cannot be written.
  fs::create_directories(t / "ro/tool_outputs/c");
  fs::permissions(t / "ro/tool_outputs/c", fs::perms::owner_read | fs::perms::owner_exec);
  if (::access((t / "ro/tool_outputs/c").c_str(), W_OK) != 0)  // root may write anyway
    EXPECT_FALSE(store_tool_output_in(t / "ro", at(), "c", "tool", "id", "text"));
  // Gives the rights back so that the temporary folder can be removed.
  fs::permissions(t / "ro/tool_outputs/c", fs::perms::owner_all);
}

TEST(ToolOutputStore, UsesTheDataFolder) {
  TempDir t;
  qyx::testing::ScopedEnvs env;
  // The folder does not exist yet, so the store has to create the whole path. The file name is not
  // compared, because this form takes no time argument.
  env.set("QYX_HOME", (t / "home").string());
  auto s = store_tool_output("unknown", "read_file", "call_0", "hello\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(fs::path(s->path).parent_path(), fs::absolute(t / "home/data/tool_outputs/unknown"));
  EXPECT_EQ(read_text(s->path), "hello\n");
}

TEST(ToolOutputStore, RecordForms) {
  StoredToolOutput s{"/d/f.log", "/api/tool-outputs/c/f.log", 5, 4, 1, "text", "text: 1 строка, первый непустой: ab", "5 B"};
  // The text form keeps the order of the record's fields, while the json value below sorts its
  // keys. Reading back from the sorted value shows that the order does not matter.
  EXPECT_EQ(core::write_json_text(s, false),
            "{\"path\":\"/d/f.log\",\"url\":\"/api/tool-outputs/c/f.log\",\"bytes\":5,\"chars\":4,\"lines\":1,"
            "\"format\":\"text\",\"structure\":\"text: 1 строка, первый непустой: ab\",\"size\":\"5 B\"}");
  json v = stored_tool_output_to_json(s);
  EXPECT_EQ(core::json_compact(v),
            "{\"bytes\":5,\"chars\":4,\"format\":\"text\",\"lines\":1,\"path\":\"/d/f.log\",\"size\":\"5 B\","
            "\"structure\":\"text: 1 строка, первый непустой: ab\",\"url\":\"/api/tool-outputs/c/f.log\"}");
  auto back = core::read_json_value<StoredToolOutput>(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(ToolOutputStore, CompactHeader) {
  std::string text;
  // Alternates one-byte and two-byte characters: 3000 characters are 4500 bytes, so a cut made by
  // bytes would give a different head and tail.
  for (int i = 0; i < 3000; ++i) text += i % 2 ? "ы" : "z";
  StoredToolOutput s{"/data/tool_outputs/c/f.log", "/api/tool-outputs/c/f.log", 4500, 3000, 1, "text",
                     "text: 1 строка, первый непустой: zы", "4.4 KB"};
  // For a cap of 2000 the head takes two thirds, 1333 characters, and the tail a fifth, 400. That
  // leaves 3000 - 1333 - 400 = 1267 omitted.
  const std::string head(core::utf8_prefix(text, 1333)), tail(core::utf8_suffix(text, 400));
  EXPECT_EQ(compact_tool_output(s, text, 2000),
            "⚠️ **ВЫВОД ИНСТРУМЕНТА ОБРЕЗАН ДЛЯ КОНТЕКСТА — ПОЛНЫЙ ФАЙЛ СОХРАНЁН**\n\n"
            "- файл: '/data/tool_outputs/c/f.log'\n"
            "- размер: 4.4 KB · 3000 симв · 1 строка\n"
            "- формат: 'text'\n"
            "- структура: 'text: 1 строка, первый непустой: zы'\n"
            "- открыть: /api/tool-outputs/c/f.log\n\n"
            "Используй read_file/read по пути выше, чтобы посмотреть нужный участок. Ниже — начало и конец.\n\n" +
                head + "\n…[пропущено 1267 симв]…\n" + tail);

  // A text no longer than cap/5 has no tail, and the omitted count never goes below 0.
  s.chars = 10;
  // 300 characters are under 2000 / 5 = 400, so the head already holds everything. The record
  // claims only 10 characters, and 10 - 300 is shown as 0.
  const std::string small = compact_tool_output(s, rep("q", 300), 2000);
  EXPECT_TRUE(small.ends_with("конец.\n\n" + rep("q", 300) + "\n…[пропущено 0 симв]…\n")) << small;
}
