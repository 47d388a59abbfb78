/*
 * Starts language servers, keeps them in a process-wide map and exchanges framed JSON-RPC messages
 * with them. lsp_session_for looks in the map; on a miss it spawns the program, performs the
 * initialize handshake and only then stores the session. A reader thread per session parses frames
 * onto a queue, and request takes messages off until one carries its id. The queue and the status
 * flags are guarded by queue_lock_. Ids, writes and open documents are not, so callers hold
 * operation_lock(), except during the handshake, when no other caller has the session yet.
 */
#include "codetools/lsp_session.hpp"

#include <unistd.h>

#include <filesystem>
#include <limits>

#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/strings.hpp"
#include "common/proc/run_limited.hpp"

namespace qyx::client::codetools {

using nlohmann::json;
namespace fs = std::filesystem;

std::optional<std::string> lsp_language_for_path(std::string_view path) {
  // "src/Main.TSX" gives "tsx" and so typescript. Without a dot the whole path is compared, so a
  // file called just "py" counts as python.
  const auto dot = path.rfind('.');
  const std::string ext = core::ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
  if (ext == "py") return "python";
  if (ext == "rs") return "rust";
  if (ext == "ts" || ext == "tsx") return "typescript";
  if (ext == "js" || ext == "jsx") return "javascript";
  if (ext == "go") return "go";
  return std::nullopt;
}

namespace {

// The npm global prefix, asked once: npm itself takes a moment to start.
const std::optional<std::string>& npm_global_prefix() {
  // A static local is initialised once even with several threads calling. A failure is kept too:
  // if npm is missing or exceeds 10 seconds, it is not asked again in this process.
  static const std::optional<std::string> prefix = []() -> std::optional<std::string> {
    proc::SpawnOptions o;
    o.argv = {"npm", "prefix", "-g"};
    o.err = proc::Io::Null;
    auto run = proc::run_limited(o, std::chrono::seconds(10));
    if (!run || run->code != 0) return std::nullopt;
    const std::string_view p = core::trim(run->out);
    if (p.empty()) return std::nullopt;
    return std::string(p);
  }();
  return prefix;
}

// Tries the APPDATA layout first because that needs no npm run. The error_code overloads make an
// unreadable folder count as not found instead of throwing.
std::optional<std::string> pyright_script() {
  if (auto appdata = core::env_get("APPDATA")) {
    const fs::path f = fs::path(*appdata) / "npm" / "node_modules" / "pyright" / "langserver.index.js";
    std::error_code ec;
    if (fs::is_regular_file(f, ec)) return f.string();
  }
  if (const auto& prefix = npm_global_prefix()) {
    const fs::path f = fs::path(*prefix) / "lib" / "node_modules" / "pyright" / "langserver.index.js";
    std::error_code ec;
    if (fs::is_regular_file(f, ec)) return f.string();
  }
  return std::nullopt;
}

bool must_encode(unsigned char c) { return c <= 0x20 || c >= 0x7f || c == '%' || c == '#' || c == '?'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::string> lsp_server_command(const std::string& language) {
  if (language == "go") return {"gopls"};
  if (language == "rust") return {"rust-analyzer"};
  if (language == "typescript" || language == "javascript") return {"typescript-language-server", "--stdio"};
  // Any language not handled above ends up here, not just "python".
  if (auto script = pyright_script()) return {"node", *script, "--stdio"};
  // Used as given, untrimmed: a ".cmd" wrapper has no meaning here and is started like any program.
  return {core::env_get("QYX_PYRIGHT_LANGSERVER").value_or("pyright-langserver"), "--stdio"};
}

std::string path_to_file_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  if (path.empty() || path.front() != '/') out += '/';
  for (const char ch : path) {
    // Where char is signed, bytes from 0x80 up would be negative and miss the range test; the cast
    // prevents that. A space becomes "%20" and the two UTF-8 bytes of "é" become "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (must_encode(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string file_uri_to_path(std::string_view uri) {
  if (uri.starts_with("file:///")) uri.remove_prefix(7);
  std::string bytes;
  bytes.reserve(uri.size());
  for (std::size_t i = 0; i < uri.size(); ++i) {
    // Two more characters must follow the "%". A cut-off or non-hex escape, such as "%zz", is
    // copied as it stands.
    if (uri[i] == '%' && i + 2 < uri.size()) {
      const int hi = hex_value(uri[i + 1]), lo = hex_value(uri[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += uri[i];
  }
  return core::utf8_lossy(bytes);
}

std::string lsp_log_time(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Shifts the Unix epoch to 1601. At 1970-01-01 the result is 116444736000000000, and one second
  // later it is 10000000 more.
  const std::int64_t intervals = ns / 100 + 116444736000000000LL;
  return "SystemTime { intervals: " + std::to_string(intervals) + " }";
}

void lsp_log(std::string_view message) {
  // Read at each call, so a change of the variable takes effect with the next line. Unset or empty
  // means no logging.
  const auto file = core::env_get("QYX_LSP_LOG");
  if (!file || file->empty()) return;
  std::string line = lsp_log_time(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  line += '\n';
  (void)core::append_file(*file, line, 0600);
}

// ---- sessions

std::expected<std::shared_ptr<LspSession>, std::string> LspSession::start(const std::vector<std::string>& argv) {
  proc::InteractiveOptions o;
  o.argv = argv;
  o.err = proc::Io::Null;
  auto child = proc::InteractiveChild::spawn(o);
  if (!child) return std::unexpected("spawn " + (argv.empty() ? std::string() : argv[0]) + ": " + child.error());
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<LspSession> s(new LspSession());
  s->child_ = std::move(*child);
  // The thread gets a raw pointer: a shared one would keep the session alive from its own reader,
  // and the destructor that stops the reader would never run. child_ is set before, as the reader
  // uses it at once.
  s->reader_ = std::thread([raw = s.get()] { raw->read_loop(); });
  return s;
}

LspSession::~LspSession() {
  {
    std::lock_guard g(queue_lock_);
    stopping_ = true;
  }
  // Ending the group closes the output, so the reader sees its end; it also looks at the stop
  // flag between short waits, for a descendant that kept the pipe open.
  child_->kill();
  if (reader_.joinable()) reader_.join();
}

bool LspSession::broken() const {
  std::lock_guard g(queue_lock_);
  return reader_done_ || write_failed_;
}

// Ends for good on a closed output, a header block without a length or a body that is not JSON,
// since the start of the next frame can no longer be trusted to be known. After that, broken() is
// true and requests fail once the queue is empty.
void LspSession::read_loop() {
  using clock = std::chrono::steady_clock;
  const auto stop_requested = [this] {
    std::lock_guard g(queue_lock_);
    return stopping_;
  };
  // Short waits, so a stop is seen even while a descendant holds the output open.
  const auto next_line = [&]() -> std::optional<std::string> {
    for (;;) {
      auto line = child_->read_line(clock::now() + std::chrono::milliseconds(250));
      if (line) return *line;
      if (line.error().kind != proc::ReadFailure::Kind::Timeout || stop_requested()) return std::nullopt;
    }
  };
  const auto next_bytes = [&](std::size_t n) -> std::optional<std::string> {
    for (;;) {
      auto body = child_->read_bytes(n, clock::now() + std::chrono::milliseconds(250));
      if (body) return *body;
      if (body.error().kind != proc::ReadFailure::Kind::Timeout || stop_requested()) return std::nullopt;
    }
  };
  for (;;) {
    std::optional<std::uint64_t> length;
    bool ended = false;
    for (;;) {
      auto line = next_line();
      if (!line) {
        ended = true;
        break;
      }
      std::string_view l = *line;
      while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
      if (l.empty()) break;
      // The header name in exactly this case: other spellings leave the block without a length.
      if (l.starts_with("Content-Length:"))
        length = core::parse_unsigned(core::trim(l.substr(15)), std::numeric_limits<std::uint32_t>::max());
    }
    if (ended || !length) break;
    auto body = next_bytes(static_cast<std::size_t>(*length));
    if (!body) break;
    // Parsing without exceptions: a bad body gives a discarded value, where a throw would leave
    // the thread and end the process.
    json value = json::parse(*body, nullptr, false);
    if (value.is_discarded()) break;
    {
      std::lock_guard g(queue_lock_);
      queue_.push_back(std::move(value));
    }
    queue_cv_.notify_all();
  }
  {
    // Set under the lock so that a request cannot check the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard g(queue_lock_);
    reader_done_ = true;
  }
  queue_cv_.notify_all();
}

std::expected<void, std::string> LspSession::write_message(const json& message) {
  // Invalid UTF-8 in a string is replaced instead of making dump throw. The length sent next
  // counts bytes, so "é" counts as 2.
  const std::string body = message.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  frame += body;
  if (auto w = child_->write(frame); !w) {
    std::lock_guard g(queue_lock_);
    write_failed_ = true;
    return std::unexpected("lsp write: " + w.error());
  }
  return {};
}

std::expected<json, std::string> LspSession::request(const std::string& method, const json& params) {
  const std::uint64_t id = next_id_++;
  if (auto w = write_message({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}); !w)
    return std::unexpected(w.error());
  // One deadline for the whole call: messages dropped along the way do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + lsp_timings().request_timeout;
  std::unique_lock g(queue_lock_);
  for (;;) {
    // The queue is looked at before reader_done_, so a reply that arrived just before the server
    // exited is still delivered. With the queue empty and the reader gone, the call fails at once
    // without waiting for the deadline.
    if (queue_.empty()) {
      if (reader_done_) return std::unexpected("lsp timeout: " + method);
      if (!queue_cv_.wait_until(g, deadline, [&] { return !queue_.empty() || reader_done_; }))
        return std::unexpected("lsp timeout: " + method);
      continue;
    }
    json v = std::move(queue_.front());
    queue_.pop_front();
    // Notifications, requests of the server (even with this id) and late replies are dropped.
    if (!v.is_object() || v.contains("method")) continue;
    const auto it = v.find("id");
    if (it == v.end() || !it->is_number_integer()) continue;
    // The sign is tested before the cast, so an id of -1 cannot wrap round to a large unsigned
    // number and match.
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() != id
                                 : it->get<std::int64_t>() < 0 || static_cast<std::uint64_t>(it->get<std::int64_t>()) != id)
      continue;
    if (const auto e = v.find("error"); e != v.end()) return std::unexpected("lsp error: " + e->dump());
    const auto r = v.find("result");
    return r == v.end() ? json(nullptr) : *r;
  }
}

// Carries no id and gets no reply: success means only that the message was written.
std::expected<void, std::string> LspSession::notify(const std::string& method, const json& params) {
  return write_message({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

// ---- the map

namespace {

struct SessionMap {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<LspSession>> sessions;
};

SessionMap& session_map() {
  static SessionMap* m = new SessionMap();  // lives as long as the process, like its servers
  return *m;
}

// The root is compared as text, so "/srv/app" and "/srv/app/" are two keys with a server each.
std::string key_of(const std::string& language, const std::string& root) { return language + "|" + root; }

}  // namespace

LspTimings& lsp_timings() {
  static LspTimings t;
  return t;
}

std::shared_ptr<LspSession> lsp_stored_session(const std::string& language, const std::string& root) {
  auto& m = session_map();
  std::lock_guard g(m.lock);
  const auto it = m.sessions.find(key_of(language, root));
  return it == m.sessions.end() ? nullptr : it->second;
}

void lsp_forget_session(const std::string& language, const std::string& root,
                        const std::shared_ptr<LspSession>& session) {
  // Declared before the guard, so it is destroyed after the lock is released. Ending a session
  // joins its reader, which would otherwise hold up every lookup.
  std::shared_ptr<LspSession> dropped;  // ended outside the map lock
  auto& m = session_map();
  std::lock_guard g(m.lock);
  const auto it = m.sessions.find(key_of(language, root));
  // Compares the pointer, not just the key: if another caller has already stored a new session,
  // that one stays.
  if (it != m.sessions.end() && it->second == session) {
    dropped = std::move(it->second);
    m.sessions.erase(it);
  }
}

// The slow start and handshake run without the map lock, so two callers may both start a server
// for one key; the later to finish takes the slot. If the handshake fails, `s` is the only holder
// and returning ends the server.
std::expected<std::shared_ptr<LspSession>, std::string> lsp_session_for(const std::string& language,
                                                                       const std::string& root) {
  if (auto stored = lsp_stored_session(language, root)) return stored;
  lsp_log("spawn " + language + " root=" + root);
  auto started = LspSession::start(lsp_server_command(language));
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<LspSession> s = std::move(*started);
  const std::string root_uri = path_to_file_uri(root);
  const json params = {
      {"processId", static_cast<std::int64_t>(::getpid())},
      {"rootUri", root_uri},
      {"capabilities",
       {{"textDocument",
         {{"callHierarchy", {{"dynamicRegistration", false}}},
          {"documentSymbol", {{"hierarchicalDocumentSymbolSupport", true}}}}}}},
      {"workspaceFolders", json::array({{{"uri", root_uri}, {"name", "root"}}})},
  };
  // The protocol requires initialize to be the first request and `initialized` to follow its reply
  // before other work, so the session is stored only after both.
  auto init = s->request("initialize", params);
  lsp_log("initialize " + language + ": " + (init ? std::string("Ok(\"ok\")") : "Err(" + json(init.error()).dump() + ")"));
  if (!init) return std::unexpected(init.error());
  if (auto n = s->notify("initialized", json::object()); !n) return std::unexpected(n.error());
  std::shared_ptr<LspSession> replaced;  // a session a concurrent start stored: ended by its last holder
  {
    auto& m = session_map();
    std::lock_guard g(m.lock);
    // For a new key this creates an empty slot, so `replaced` stays null. It is declared outside
    // the block so that an old session ends after the lock is released.
    auto& slot = m.sessions[key_of(language, root)];
    replaced = std::move(slot);
    slot = s;
  }
  return s;
}

}  // namespace qyx::client::codetools
