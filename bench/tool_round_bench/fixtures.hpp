// What the tool-round benchmarks share: the scratch folder, a peak-memory meter, a scripted
// tool executor, PNG data URLs and a loopback chat endpoint that plays a list of SSE answers.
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
#include "common/net/http_server.hpp"
#include "common/rt/pause.hpp"

namespace qyx::bench {

namespace fs = std::filesystem;

inline fs::path scratch_root() {
  static fs::path root = [] {
    fs::path p = fs::temp_directory_path() / ("qyx-bench-toolround-" + std::to_string(::getpid()));
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("qyx-bench-toolround-" + std::to_string(::getpid())), ec);
    });
    return p;
  }();
  return root;
}

// A kB figure of /proc/self/status ("VmRSS:", "VmHWM:").
inline std::uint64_t status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
  return 0;
}

// Peak resident memory over a span, two ways: VmHWM after resetting it through
// /proc/self/clear_refs ("5"), and VmRSS sampled every millisecond on a thread. Free heap is
// handed back first so the baseline is what is really held.
class PeakMemory {
 public:
  PeakMemory() {
    ::malloc_trim(0);
    base_kb_ = status_kb("VmRSS:");
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    hwm_reset_ = static_cast<bool>(clear);
    sampled_kb_ = base_kb_;
    sampler_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        sampled_kb_ = std::max(sampled_kb_.load(), status_kb("VmRSS:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  struct Figures {
    double hwm_growth_mb = 0;      // VmHWM (reset at the start) minus the baseline VmRSS
    double sampled_growth_mb = 0;  // highest sampled VmRSS minus the baseline
    double base_mb = 0;
    bool hwm_reset = false;  // false: VmHWM is the process's lifetime peak
  };

  Figures stop() {
    sampler_.request_stop();
    sampler_.join();
    const std::uint64_t hwm = status_kb("VmHWM:");
    Figures f;
    f.base_mb = static_cast<double>(base_kb_) / 1024.0;
    f.hwm_growth_mb = static_cast<double>(hwm > base_kb_ ? hwm - base_kb_ : 0) / 1024.0;
    const std::uint64_t s = sampled_kb_.load();
    f.sampled_growth_mb = static_cast<double>(s > base_kb_ ? s - base_kb_ : 0) / 1024.0;
    f.hwm_reset = hwm_reset_;
    return f;
  }

 private:
  std::uint64_t base_kb_ = 0;
  bool hwm_reset_ = false;
  std::atomic<std::uint64_t> sampled_kb_{0};
  std::jthread sampler_;
};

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

inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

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
  return std::string(kHead) + base64(bytes);
}

// A loopback chat-completions endpoint: the n-th request (1-based) gets the SSE body
// answer(n), sent in one write.
class SseEndpoint {
 public:
  explicit SseEndpoint(std::function<std::string(int n)> answer) : answer_(std::move(answer)) {
    auto router = std::make_shared<net::Router>();
    router->post("/v1/chat/completions", [this](net::Request&) {
      auto body = std::make_shared<std::string>(answer_(++requests_));
      return net::Response::sse([body](const net::BodyStream::Write& write) {
        if (body->empty()) return false;
        write(*body);
        body->clear();
        return false;
      });
    });
    if (auto s = net::Server::bind(router, "127.0.0.1", 0)) {
      server_ = std::move(*s);
      server_->start();
    }
  }
  ~SseEndpoint() {
    if (server_) server_->stop();
  }
  bool up() const { return server_ != nullptr; }
  int requests() const { return requests_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0) + "/v1"; }

 private:
  std::function<std::string(int)> answer_;
  std::atomic<int> requests_{0};
  std::unique_ptr<net::Server> server_;
};

}  // namespace qyx::bench
