/*
 * Runs HTTP requests on libcurl. The public calls, whether they collect the body, stream pieces or
 * split lines, all end in perform, which checks the request, configures a handle, drives it in
 * slices and turns the outcome into a response or an HttpError. The callbacks share one Transfer
 * on perform's stack: header lines fill its head, the head goes to its sink before the body, and
 * body pieces are collected or passed on. They also record there why they stopped, because libcurl
 * itself would only report an aborted transfer.
 */
#include "common/net/http_client.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/net/field_syntax.hpp"

namespace qyx::net {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the transfer loop looks at the stop signals and the read time-out.
constexpr milliseconds kPollSlice{50};

void global_init_once() {
  // Threads that make their first request at the same moment must not initialise libcurl twice;
  // the later ones wait here for the first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A line break inside a URL or a field value would end its line in the request and let the rest
// pass as further header lines.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The back also loses CR and LF, because libcurl hands over header lines with their line ends.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// header_line asks this to hold back the head of a redirect hop, so that the sink is not given an
// answer that is about to be replaced.
bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Used only after perform has ruled out its own reasons for stopping. Codes not listed, such as a
// failed receive, count as Transport.
HttpError::Kind kind_of(CURLcode c) {
  switch (c) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpError::Kind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return HttpError::Kind::Tls;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpError::Kind::Cancelled;
    default:
      return HttpError::Kind::Transport;
  }
}

std::string ms_text(milliseconds d) { return std::to_string(d.count()) + " ms"; }

// The proxy exceptions: the environment's, plus this machine's own addresses, which a proxy
// could not reach anyway (local model servers, the embedding worker). Setting the option
// replaces libcurl's reading of no_proxy, so the environment's list is carried over.
std::string no_proxy_list() {
  const char* env = std::getenv("no_proxy");
  // An empty lower-case variable counts as unset, so the upper-case one still gets its turn.
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

// The state one transfer's callbacks share.
struct Transfer {
  // The pointers borrow from perform's arguments and local variables, so a Transfer must not
  // outlive that call.
  const HttpRequest* req = nullptr;
  bool follow_redirects = true;
  const HeadSink* on_head = nullptr;
  const ChunkSink* on_chunk = nullptr;
  std::string* whole_body = nullptr;  // set for send(): the body is collected here
  std::size_t body_limit = kDefaultBodyLimit;
  // Why a callback ended the transfer; it wins over anything libcurl reports then.
  std::optional<HttpError> failure;

  // Starts afresh at every status line, so after redirects it describes the last answer only.
  HttpResponse head;
  bool in_block = false;  // between a status line and the blank line ending its fields
  bool head_delivered = false;
  bool stopped_by_sink = false;
  bool cancelled = false;
  // Moved forward by header lines, body pieces and changed progress counters; the read time-out is
  // measured from it.
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_up = 0, last_down = 0;

  // Either signal is enough. Relaxed order will do, since the flag is only polled and no other
  // data is read on the strength of it.
  bool stop_raised() const {
    return req->stop.stop_requested() || (req->stop_flag && req->stop_flag->load(std::memory_order_relaxed));
  }

  // False when the sink asks to stop.
  bool deliver_head() {
    if (head_delivered) return true;
    // Set before the sink runs, so a sink that throws is not called a second time. It is set
    // without a sink too, because the head time-out looks at it.
    head_delivered = true;
    if (on_head && *on_head && !(*on_head)(head)) {
      stopped_by_sink = true;
      return false;
    }
    return true;
  }
};

void parse_status_line(std::string_view line, HttpResponse& out) {
  // "HTTP/1.1 200 OK", "HTTP/2 404"
  auto sp = line.find(' ');
  // Cleared first, so that a malformed line leaves status 0 and not the status of the previous
  // hop.
  out.status = 0;
  out.reason.clear();
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  int code = 0;
  std::size_t i = 0;
  // Exactly three digits make a status: "404 Not Found" gives 404 and the reason "Not Found",
  // while "40 x" gives 0.
  for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
  out.status = i == 3 ? code : 0;
  out.reason = std::string(trim_ows(rest.substr(i)));
}

// libcurl is C: nothing may be thrown through it. Every callback runs its work through this,
// and a throw becomes the transfer's failure and the abort value of that callback.
// Call only inside a catch block: the exception being handled, as a failure.
HttpError current_exception_failure() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return HttpError{HttpError::Kind::Transport, std::string("reading the answer failed: ") + e.what()};
  } catch (...) {
    return HttpError{HttpError::Kind::Transport, "reading the answer failed"};
  }
}

// The abort value has the type that work returns. For the two data callbacks it is 0, which
// libcurl takes as a refusal because it differs from the length offered.
template <class F>
auto guarded(Transfer* t, decltype(std::declval<F>()()) abort_value, F&& work) noexcept {
  try {
    return work();
  } catch (...) {
    // A failure already recorded is kept, since it is the earlier cause.
    if (!t->failure) t->failure = current_exception_failure();
  }
  return abort_value;
}

// Takes one header line per call; returning len goes on and 0 ends the transfer. A status line
// opens a block, field lines fill the head, and the blank line closes the block and delivers the
// head if this answer is the final one.
size_t header_line(Transfer* t, char* data, size_t len) {
  t->last_activity = Clock::now();
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (an informational one, or the next hop of a redirect).
    t->head.headers = Headers();
    parse_status_line(trim_ows(line), t->head);
    t->in_block = true;
    return len;
  }
  if (!t->in_block) return len;  // trailers of a chunked body
  std::string_view field = trim_ows(line);
  if (field.empty()) {
    t->in_block = false;
    int st = t->head.status;
    // With a 103 followed by a 200, only the 200 reaches the sink. A 302 with a Location is
    // delivered only when redirects are not followed; one without a Location is itself the final
    // answer.
    bool informational = st >= 100 && st <= 199;
    bool redirect = t->follow_redirects && is_followed_redirect(st) && t->head.headers.contains("Location");
    if (!informational && !redirect && !t->deliver_head()) return 0;
    return len;
  }
  auto colon = field.find(':');
  // A line without a colon is skipped and does not fail the transfer.
  if (colon == std::string_view::npos) return len;
  t->head.headers.add(std::string(trim_ows(field.substr(0, colon))), std::string(trim_ows(field.substr(colon + 1))));
  return len;
}

size_t on_header_line(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return guarded(t, size_t{0}, [&] { return header_line(t, data, size * n); });
}

// A large body grown by doubling holds its old and new copies at once (1.5 to 3 times its
// size); an announced length within the limit is taken in one allocation instead.
void reserve_announced_length(Transfer& t) {
  const auto v = t.head.headers.get("Content-Length");
  if (!v) return;
  std::size_t n = 0;
  // The length is only a hint: text that is not wholly a number, or a number above the limit, is
  // ignored, so an announced size cannot force an allocation beyond body_limit.
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size() || n > t.body_limit) return;
  t.whole_body->reserve(n);
}

size_t body_piece(Transfer* t, char* data, size_t len) {
  t->last_activity = Clock::now();
  if (len == 0) return 0;
  // Guarantees that the sink sees the head before the first body byte; it does nothing when the
  // blank line has already delivered it.
  if (!t->deliver_head()) return 0;
  if (t->whole_body) {
    // Written as a subtraction from the limit, so that no sum can overflow. With a limit of 10 and
    // 8 bytes held, a piece of 2 still fits and one of 3 is refused.
    if (len > t->body_limit - std::min(t->body_limit, t->whole_body->size())) {
      t->failure = HttpError{HttpError::Kind::TooLarge,
                             "the answer's body is larger than " + std::to_string(t->body_limit) + " bytes"};
      return 0;
    }
    // Reserved at the first piece, when the head is complete.
    if (t->whole_body->empty()) reserve_announced_length(*t);
    t->whole_body->append(data, len);
    return len;
  }
  // Without a chunk sink the body is read and dropped.
  if (t->on_chunk && *t->on_chunk && !(*t->on_chunk)(std::string_view(data, len))) {
    t->stopped_by_sink = true;
    return 0;
  }
  // Time the sink spent (a consumer waiting for room) is not the peer being idle.
  t->last_activity = Clock::now();
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return guarded(t, size_t{0}, [&] { return body_piece(t, data, size * n); });
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) noexcept {
  auto* t = static_cast<Transfer*>(user);
  // libcurl also calls this while nothing moves, so only a changed counter counts as activity.
  // Counting sent bytes keeps a long upload from looking idle.
  if (ulnow != t->last_up || dlnow != t->last_down) {
    t->last_up = ulnow;
    t->last_down = dlnow;
    t->last_activity = Clock::now();
  }
  if (t->stop_raised()) {
    t->cancelled = true;
    // A value other than 0 makes libcurl abort; perform then reports the cancellation from the
    // flag.
    return 1;
  }
  return 0;
}

// Every connection's socket is opened here, so the request's connect_check sees the address the
// connection goes to.
curl_socket_t open_checked_socket(void* user, curlsocktype purpose, curl_sockaddr* a) noexcept {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && t->req->connect_check) {
    IpAddr ip;
    std::uint16_t port = 0;
    // The length is checked before the cast, so the structure is not read past what libcurl
    // supplied.
    if (a->family == AF_INET && a->addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
      std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
      port = ntohs(in->sin_port);
    } else if (a->family == AF_INET6 && a->addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
      port = ntohs(in6->sin6_port);
    } else {
      // An address of another family cannot be put to the check, so the connection is refused
      // instead of going unchecked.
      t->failure = HttpError{HttpError::Kind::Refused, "address family not allowed"};
      return CURL_SOCKET_BAD;
    }
    try {
      if (auto why = t->req->connect_check(ip, port)) {
        t->failure = HttpError{HttpError::Kind::Refused, std::move(*why)};
        return CURL_SOCKET_BAD;
      }
    } catch (...) {
      // A check that throws refuses the connection; letting the exception out of this noexcept
      // function would end the program.
      t->failure = current_exception_failure();
      return CURL_SOCKET_BAD;
    }
  }
  // Close-on-exec keeps the socket from being inherited by programs this process starts.
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Field by field, the request's limit replaces the client's. An unset field falls back to the
// client's, so a request can change a limit but not remove it.
Timeouts merged(const Timeouts& base, const Timeouts& over) {
  Timeouts t = base;
  if (over.connect) t.connect = over.connect;
  if (over.total) t.total = over.total;
  if (over.read) t.read = over.read;
  if (over.head) t.head = over.head;
  return t;
}

// The upper bound still fits where long has 32 bits.
long clamp_ms(milliseconds d) {
  // 0 means "no limit" to libcurl, so the shortest limit we pass is 1 ms.
  return static_cast<long>(std::clamp<long long>(d.count(), 1, 0x7fffffffLL));
}

// Either sink pointer may be null, and the body is kept only with collect_body. Everything the
// handle points to, req included, must stay unchanged until the loop below has ended.
std::expected<HttpResponse, HttpError> perform(const ClientOptions& opts, const HttpRequest& req,
                                               const HeadSink* on_head, const ChunkSink* on_chunk,
                                               bool collect_body) {
  global_init_once();
  if (!is_token(req.method))
    return std::unexpected(HttpError{HttpError::Kind::InvalidRequest, "invalid HTTP method"});
  if (req.url.empty() || has_line_break(req.url))
    return std::unexpected(HttpError{HttpError::Kind::InvalidRequest, "invalid URL"});

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(HttpError{HttpError::Kind::Transport, "cannot create a transfer"});
  CURL* e = easy.get();

  Transfer t;
  t.req = &req;
  t.follow_redirects = opts.follow_redirects;
  t.on_head = on_head;
  t.on_chunk = on_chunk;
  std::string body;
  if (collect_body) t.whole_body = &body;
  t.body_limit = opts.body_limit;

  // Starts empty, so the error path can tell whether libcurl wrote a message of its own.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Redirects have a separate list, so both are limited; otherwise an answer could lead the
  // transfer to another scheme.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which does not suit a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  std::string no_proxy = no_proxy_list();
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  // A proxy's answer to CONNECT is not the server's head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!opts.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opts.user_agent.c_str());
  if (opts.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }

  const std::string& m = req.method;
  // These three methods announce a body even when it is empty, so the server is sent a length of 0
  // and not left without one.
  bool sends_body = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  // A GET with a body takes the last branch: setting the body makes it a POST, and the custom
  // method then names it GET again. A HEAD goes out without its body, because libcurl must not
  // wait for one in the answer.
  if (m == "GET" && !sends_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (sends_body) {
      // libcurl keeps this pointer and does not copy the bytes. The size is given separately, so
      // the body may contain zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto append_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    // Appending to a list that is not empty returns the same head, so ownership is released before
    // the reset; a plain reset would free the list just extended. On failure the old list stays
    // owned and intact.
    if (next) {
      (void)header_list.release();
      header_list.reset(next);
    }
    return next != nullptr;
  };
  bool has_expect = false, has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    // Checked before libcurl sees them, because it would send the text of a header line as given.
    if (!is_token(name) || has_line_break(value))
      return std::unexpected(HttpError{HttpError::Kind::InvalidRequest, "invalid header field " + name});
    if (iequals(name, "Expect")) has_expect = true;
    if (iequals(name, "Content-Type")) has_content_type = true;
    // libcurl drops "Name:" with nothing after it; "Name;" sends the field empty.
    if (!append_header(value.empty() ? name + ";" : name + ": " + value))
      return std::unexpected(HttpError{HttpError::Kind::Transport, "out of memory"});
  }
  // No "Expect: 100-continue" round trip before large bodies, and no form content type that the
  // caller did not ask for.
  if (!has_expect) append_header("Expect:");
  if (sends_body && !has_content_type) append_header("Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());

  Timeouts lim = merged(opts.timeouts, req.timeouts);
  if (lim.connect) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(*lim.connect));
  if (lim.total) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, clamp_ms(*lim.total));

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default, and on_progress would then never run.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  // Without a check, libcurl opens its sockets itself.
  if (req.connect_check) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  }

  // The multi interface lets this thread wake every slice to look at the stop signals and the
  // idle clock, which the blocking call would only do as often as libcurl calls back.
  CURLM* multi = curl_multi_init();
  if (!multi) return std::unexpected(HttpError{HttpError::Kind::Transport, "cannot create a transfer"});
  curl_multi_add_handle(multi, e);

  std::optional<HttpError> own_failure;
  t.last_activity = Clock::now();
  const Clock::time_point started = t.last_activity;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      own_failure = HttpError{HttpError::Kind::Transport, curl_multi_strerror(mc)};
      break;
    }
    // Looked at before the stop signals, so a transfer that has just finished is not reported as
    // cancelled.
    if (running == 0) break;
    if (t.stop_raised()) {
      t.cancelled = true;
      break;
    }
    milliseconds slice = kPollSlice;
    if (lim.read) {
      auto idle = std::chrono::duration_cast<milliseconds>(Clock::now() - t.last_activity);
      // The limit is on silence, not on the whole transfer: an answer that keeps arriving may take
      // longer than this.
      if (idle >= *lim.read) {
        own_failure = HttpError{HttpError::Kind::Timeout,
                                "Operation timed out: no data received for " + ms_text(*lim.read)};
        break;
      }
      // Sleeps no longer than the limit allows. With a limit of 200 ms and 180 ms idle the slice
      // is 21 ms, not 50; the extra millisecond makes up for the truncated idle time, so the next
      // round finds the limit reached.
      slice = std::min(slice, *lim.read - idle + milliseconds(1));
    }
    // Counted from the start and not reset by activity, so redirect hops and informational answers
    // use up the same allowance.
    if (lim.head && !t.head_delivered) {
      auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
      if (waited >= *lim.head) {
        own_failure = HttpError{HttpError::Kind::Timeout, "Operation timed out: no answer within " + ms_text(*lim.head)};
        break;
      }
      slice = std::min(slice, *lim.head - waited + milliseconds(1));
    }
    // Returns early when a socket is ready, so the slice delays only the checks above, not the
    // data.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(slice.count()), nullptr);
  }

  CURLcode code = CURLE_OK;
  bool finished = false;
  int queued = 0;
  // Must be read before the handle is removed, as removal discards its messages.
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      code = msg->data.result;
      finished = true;
    }
  }
  // The handle has to leave the multi before either is cleaned up; the easy handle itself is freed
  // when perform returns.
  curl_multi_remove_handle(multi, e);
  curl_multi_cleanup(multi);

  // The order decides what the caller learns. A callback's own failure comes first, then a
  // deliberate stop, which counts as success and returns the head without a body. For both,
  // libcurl's code would only say that a callback refused data.
  if (t.failure) return std::unexpected(std::move(*t.failure));
  if (t.stopped_by_sink) return t.head;  // the caller ended it on purpose
  if (t.cancelled) return std::unexpected(HttpError{HttpError::Kind::Cancelled, "request cancelled"});
  if (own_failure) return std::unexpected(std::move(*own_failure));
  if (!finished) return std::unexpected(HttpError{HttpError::Kind::Transport, "transfer did not finish"});
  if (code != CURLE_OK) {
    // libcurl does not fill the buffer for every error; its general text for the code stands in
    // then.
    std::string text = errbuf[0] ? std::string(trim_ows(errbuf)) : std::string(curl_easy_strerror(code));
    return std::unexpected(HttpError{kind_of(code), std::move(text)});
  }

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.head.status = static_cast<int>(status);
  // A body-less answer meets the head sink only here, outside libcurl.
  try {
    if (!t.deliver_head()) return t.head;
  } catch (...) {
    return std::unexpected(current_exception_failure());
  }
  HttpResponse out = std::move(t.head);
  // Stays empty for the streamed calls, whose sinks have already had the data.
  out.body = std::move(body);
  return out;
}

}  // namespace

// The views refer to string literals and stay valid for the whole run; an unlisted status gives an
// empty view.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Cuts chunks into lines wherever the chunks happen to break. A line lying wholly in one chunk is
// passed without a copy; otherwise its pieces gather in partial_. "ab\ncd" gives "ab" and keeps
// "cd", and a following "e\n" gives "cde". The sink's view is good only during the call.
bool LineSplitter::feed(std::string_view chunk, const LineSink& sink) {
  if (overflowed_) return false;
  for (;;) {
    auto nl = chunk.find('\n');
    // Checked before anything is appended, so partial_ never grows past max_line_. The newline is
    // not counted, but a carriage return before it is.
    if ((nl == std::string_view::npos ? chunk.size() : nl) > max_line_ - std::min(max_line_, partial_.size())) {
      // Remains set, so later chunks are refused at once; the shrink asks for the gathered memory
      // to be given back.
      overflowed_ = true;
      partial_.clear();
      partial_.shrink_to_fit();
      return false;
    }
    if (nl == std::string_view::npos) {
      partial_.append(chunk);
      return true;
    }
    std::string_view line;
    if (partial_.empty()) {
      line = chunk.substr(0, nl);
    } else {
      partial_.append(chunk.substr(0, nl));
      line = partial_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool more = sink(line);
    // Only after the sink has returned, because line may be a view of partial_.
    partial_.clear();
    chunk.remove_prefix(nl + 1);
    // Stopping drops the rest of the chunk. Callers tell this false from an overflow by
    // overflowed().
    if (!more) return false;
  }
}

bool LineSplitter::finish(const LineSink& sink) {
  // Empty means the text ended with a newline or there was none, so no extra empty line is
  // reported.
  if (partial_.empty()) return true;
  // Moved out first, so the splitter is already empty if the sink throws.
  std::string last = std::move(partial_);
  partial_.clear();
  std::string_view line = last;
  if (line.back() == '\r') line.remove_suffix(1);
  return sink(line);
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) { global_init_once(); }

// Without sinks the call returns only when the whole body is in memory, bounded by the client's
// body_limit.
std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& req) const {
  return perform(options_, req, nullptr, nullptr, true);
}

std::expected<HttpResponse, HttpError> HttpClient::get(std::string url, Headers headers) const {
  HttpRequest req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  return send(req);
}

std::expected<HttpResponse, HttpError> HttpClient::post(std::string url, std::string body, Headers headers) const {
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers = std::move(headers);
  return send(req);
}

// The head sink runs before the first piece, on the calling thread; the response returned at the
// end has an empty body.
std::expected<HttpResponse, HttpError> HttpClient::send_streamed(const HttpRequest& req, const HeadSink& on_head,
                                                                 const ChunkSink& on_chunk) const {
  return perform(options_, req, &on_head, &on_chunk, false);
}

std::expected<HttpResponse, HttpError> HttpClient::send_lines(const HttpRequest& req, const HeadSink& on_head,
                                                              const LineSink& on_line) const {
  LineSplitter lines(options_.line_limit);
  bool stopped = false;
  ChunkSink chunk = [&](std::string_view c) {
    // False stands for a stop by the sink and for an overlong line alike; both end the transfer,
    // and the check after perform separates them.
    if (!lines.feed(c, on_line)) stopped = true;
    return !stopped;
  };
  auto r = perform(options_, req, &on_head, &chunk, false);
  // Looked at before r, because perform takes an overflow for a deliberate stop and reports
  // success.
  if (lines.overflowed())
    return std::unexpected(HttpError{HttpError::Kind::TooLarge, "a line of the answer is longer than " +
                                                                    std::to_string(options_.line_limit) + " bytes"});
  // A last line without a newline is passed on only after a complete transfer; when the transfer
  // failed it may be cut short, and a sink that stopped wants no more.
  if (r && !stopped) {
    // This call to the sink runs outside the guarded callbacks, so a throw has to be turned into
    // an error here.
    try {
      lines.finish(on_line);
    } catch (...) {
      return std::unexpected(current_exception_failure());
    }
  }
  return r;
}

}  // namespace qyx::net
