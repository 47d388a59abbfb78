// Language servers the client runs for the server's agent: which language a file is, which
// program serves it, one running server per language and root folder, and JSON-RPC over the
// server's standard input and output framed by "Content-Length: " headers.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/proc/interactive_child.hpp"

namespace qyx::client::codetools {

// "python", "rust", "typescript", "javascript" or "go" by the text after the path's last ".",
// without regard to case; nothing for any other.
std::optional<std::string> lsp_language_for_path(std::string_view path);

// The program and its arguments that serve `language`, started directly through PATH.
std::vector<std::string> lsp_server_command(const std::string& language);

// "file://" and the absolute path, blanks, "%", "#", "?", control and non-ASCII bytes
// percent-encoded; and back to a "/" path (invalid UTF-8 read as U+FFFD).
std::string path_to_file_uri(std::string_view path);
std::string file_uri_to_path(std::string_view uri);

// One line in the file that QYX_LSP_LOG names, when it is set; a file that cannot be written
// loses the line.
void lsp_log(std::string_view message);
// "SystemTime { intervals: N }" with N the 100-ns intervals since 1601-01-01 UTC.
std::string lsp_log_time(std::chrono::system_clock::time_point t);

// One running language server.
class LspSession {
 public:
  // Starts the program; the reader thread parses what it writes.
  static std::expected<std::shared_ptr<LspSession>, std::string> start(const std::vector<std::string>& argv);
  // Ends the server's process group and the reader.
  ~LspSession();
  LspSession(const LspSession&) = delete;
  LspSession& operator=(const LspSession&) = delete;

  // Held for a whole operation: its holder is the only writer and the only reader of replies.
  std::mutex& operation_lock() { return op_lock_; }

  // The reply's `result` (null when it has none), or "lsp write: …", "lsp timeout: {method}",
  // "lsp error: {error as JSON}".
  std::expected<nlohmann::json, std::string> request(const std::string& method, const nlohmann::json& params);
  std::expected<void, std::string> notify(const std::string& method, const nlohmann::json& params);

  // A write failed or the reader ended: no later request can be answered.
  bool broken() const;
  pid_t pid() const { return child_->pid(); }

  // The documents sent so far, by URI, with the version and text last sent; the operation
  // lock's holder owns it.
  struct OpenDocument {
    std::int64_t version = 1;
    std::string text;
  };
  std::map<std::string, OpenDocument> open_documents;

 private:
  LspSession() = default;
  std::expected<void, std::string> write_message(const nlohmann::json& message);
  void read_loop();

  std::unique_ptr<proc::InteractiveChild> child_;
  std::mutex op_lock_;
  mutable std::mutex queue_lock_;
  std::condition_variable queue_cv_;
  std::deque<nlohmann::json> queue_;
  bool reader_done_ = false;
  bool write_failed_ = false;
  bool stopping_ = false;
  std::thread reader_;
  std::uint64_t next_id_ = 1;
};

// The stored session of "{language}|{root}", or a new one after its handshake.
std::expected<std::shared_ptr<LspSession>, std::string> lsp_session_for(const std::string& language,
                                                                       const std::string& root);
// Drops the key's entry when it still holds `session`, so the next request starts afresh.
void lsp_forget_session(const std::string& language, const std::string& root,
                        const std::shared_ptr<LspSession>& session);
// The stored session of the key, if any (for tests and the benchmark).
std::shared_ptr<LspSession> lsp_stored_session(const std::string& language, const std::string& root);

// Waits and limits that tests shorten or record.
struct LspTimings {
  std::chrono::milliseconds request_timeout{25'000};
  // Called for every wait between attempts; empty means sleeping for it.
  std::function<void(std::chrono::milliseconds)> pause;
};
LspTimings& lsp_timings();

}  // namespace qyx::client::codetools
