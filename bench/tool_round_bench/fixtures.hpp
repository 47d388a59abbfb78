// What the tool-round benchmarks share beyond bench/support: their scratch folder, a scripted
// tool executor and PNG data URLs.
#pragma once
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/tool_executor.hpp"
#include "bench/support/bench_support.hpp"
#include "common/core/base64.hpp"
#include "common/rt/pause.hpp"

namespace qyx::bench {

namespace fs = std::filesystem;

inline fs::path scratch_root() { return scratch_dir("toolround"); }

// A tool executor whose every call is the given function.
class ScriptedExecutor : public agent::ToolExecutor {
 public:
  using Fn = std::function<std::optional<agent::ToolResult>(std::string_view name, std::string_view arguments,
                                                            std::stop_token stop)>;
  explicit ScriptedExecutor(Fn fn) : fn_(std::move(fn)) {}
  std::optional<agent::ToolResult> dispatch_tool_call(std::string_view name, std::string_view arguments,
                                                      const agent::ToolExecContext&, std::stop_token stop) override {
    return fn_(name, arguments, stop);
  }

 private:
  Fn fn_;
};

// Sleeps for d unless stop is raised first; false when it was.
inline bool sleep_unless_stopped(std::chrono::milliseconds d, std::stop_token stop) { return rt::pause_for(d, stop); }

// "data:image/png;base64,..." of at most url_bytes bytes: the PNG signature, then noise (which
// does not compress, like a real screenshot's pixels).
inline std::string png_data_url(std::size_t url_bytes, std::uint64_t seed) {
  static constexpr std::string_view kHead = "data:image/png;base64,";
  const std::size_t raw = (url_bytes - kHead.size()) / 4 * 3;
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.reserve(raw);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (bytes.size() < raw) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes += static_cast<char>(x & 0xff);
  }
  return std::string(kHead) + core::base64_encode(bytes);
}

}  // namespace qyx::bench
