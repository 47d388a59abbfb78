/*
 * Turns texts into vectors by posting them as JSON to a child process listening on 127.0.0.1. A
 * call passes the model gate, then call_worker cuts the texts into bodies, gets a healthy worker
 * for each one and joins the answers in text order; the outcome goes back to the gate. All callers
 * share one state: the info slot says where to send, the process slot owns the child, and the
 * start lock lets one start run at a time. A failed request only clears the info slot, and the
 * next start then replaces the child. Shutdown closes the state so that no child outlives it.
 */
#include "embed/embed_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <thread>

#include "base/diag_log.hpp"
#include "common/core/env.hpp"
#include "common/core/ids.hpp"
#include "common/core/os_error.hpp"
#include "common/core/strings.hpp"
#include "common/platform/paths.hpp"
#include "common/rt/detached_thread.hpp"
#include "common/rt/pause.hpp"
#include "embed/embed_worker.hpp"
#include "embed/model_gate.hpp"
#include "embed/model_cache.hpp"
#include "embed/model_runtime.hpp"

namespace qyx::embed {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

namespace {

// The pauses alone add up to 45 s (90 times 0.5 s); a probe that hangs adds up to kProbeLimit of
// its own, so a failing start can take longer than that.
constexpr int kHealthProbes = 90;
constexpr milliseconds kProbeGap{500};
constexpr seconds kProbeLimit{3};
constexpr seconds kHeartbeatLimit{3};
constexpr seconds kEmbedLimit{180};
constexpr std::string_view kTokenHeader = "x-qyx-embed-token";

std::string url_for(std::uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// Accepts tab and the printable ASCII range, so a token taken from the environment cannot carry a
// line break or another control byte into a request header. The empty token passes.
bool token_sendable(std::string_view token) {
  for (char c : token) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  return true;
}

// Clears the info slot only. The process runs on until drop_process or the next spawn takes it out
// of its slot.
void forget_info() {
  auto& st = embed_worker_state();
  std::lock_guard lk(st.info_mu);
  st.info.reset();
}

// Forgets the worker a failed request went to, unless another caller has replaced it already:
// calls that fail together then share one replacement instead of each ending the one before.
void forget_info_if_current(const EmbedWorkerInfo& used, bool server_fault) {
  auto& st = embed_worker_state();
  std::lock_guard lk(st.info_mu);
  // The system may hand out a pid or a port again, so the start time is compared as well; the
  // three together tell one worker from its successor.
  if (st.info && st.info->pid == used.pid && st.info->port == used.port && st.info->started_at == used.started_at) {
    st.info.reset();
    // Assigned rather than only ever raised: a worker forgotten for a transport error sets false,
    // and its replacement then does not count as the successor of a faulty one.
    st.fault_replacement_due = server_fault;
  }
}

// How long a replacement's server faults are taken for the fault that replaced its predecessor.
constexpr seconds kFaultReplacementSpan{60};

// Dropped outside the lock: killing and reaping may take a moment.
void drop_process() {
  auto& st = embed_worker_state();
  std::unique_ptr<proc::Child> old;
  {
    std::lock_guard lk(st.process_mu);
    old = std::move(st.process);
  }
}

// Whether the process slot still holds this pid and it runs.
bool slot_child_running(pid_t pid) {
  auto& st = embed_worker_state();
  std::lock_guard lk(st.process_mu);
  // Also false when the slot was emptied or given to another child, so a start still probing
  // notices that end_embed_worker has taken its child.
  return st.process && st.process->pid() == pid && st.process->running();
}

// A code without a known phrase still reads well, as in "599 <unknown status code>".
std::string status_text(int status) {
  auto reason = net::reason_phrase(status);
  return std::to_string(status) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

// Steps of one start under the start lock: port, token, spawn, health wait.
std::expected<EmbedWorkerInfo, std::string> spawn_and_wait(bool& died_early) {
  died_early = false;
  auto& st = embed_worker_state();
  // The port is only known to have been free: its socket is closed again before the child binds
  // it, so another program can take it in between.
  std::uint16_t port = free_loopback_port();
  if (port == 0) return std::unexpected(std::string("embed worker: не удалось выбрать порт"));
  std::string token = embed_token();
  std::filesystem::path program = st.program;
  if (program.empty()) {
    auto exe = platform::exe_path();
    if (!exe) return std::unexpected("embed worker exe: " + core::os_error_text(errno));
    program = *exe;
  }
  proc::SpawnOptions opts;
  opts.argv = {program.string(), "--embed-worker", "--port", std::to_string(port)};
  auto env = proc::current_environment();
  // The child receives the token through its environment, and the same value goes into the info
  // slot, from where requests and heartbeats send it as a header.
  env["QYX_EMBED_TOKEN"] = token;
  // With this mark set, call_worker embeds in its own process, so the worker never starts a worker
  // of its own.
  env["QYX_EMBED_CHILD"] = "1";
  opts.env = std::move(env);
  opts.in = opts.out = opts.err = proc::Io::Null;
  // A worker left behind by a killed server would hold its memory and port for nothing.
  opts.end_with_parent = true;
  auto child = proc::Child::spawn(opts);
  if (!child) return std::unexpected("embed worker spawn: " + child.error());
  const auto started_at = steady_clock::now();
  const pid_t pid = (*child)->pid();
  std::unique_ptr<proc::Child> old;
  bool closed = false;
  {
    // closed is read under the same lock that guards the slot. Either this start sees it and ends
    // its child, or the child is already in the slot when end_embed_worker empties it; in neither
    // order is a child left over.
    std::lock_guard lk(st.process_mu);
    closed = st.closed;
    if (closed) {
      old = std::move(*child);
    } else {
      old = std::move(st.process);
      st.process = std::move(*child);
    }
  }
  // Ends the previous worker, or the new child when the state is closed. It happens after the lock
  // is released because killing and reaping can take a while.
  old.reset();
  if (closed) return std::unexpected(std::string("embed worker: сервер останавливается"));

  net::HttpClient client;
  bool healthy = false;
  for (int i = 0; i < kHealthProbes; ++i) {
    if (probe_embed_health(client, port)) {
      healthy = true;
      break;
    }
    // A child that has exited will never answer: end the wait now rather than after 45 s.
    if (!slot_child_running(pid)) {
      // Only a death within the first second sets the flag on which start_embed_worker tries
      // again; a child that exits later, say after 5 s, is reported as a failure at once.
      died_early = steady_clock::now() - started_at < seconds(1);
      break;
    }
    std::this_thread::sleep_for(kProbeGap);
  }
  if (!healthy) {
    // A child that runs but never answered would otherwise stay in the slot, holding its memory.
    drop_process();
    return std::unexpected("embed worker не ответил на 127.0.0.1:" + std::to_string(port));
  }
  EmbedWorkerInfo info{token, started_at, static_cast<std::uint32_t>(pid), port};
  {
    std::lock_guard lk(st.info_mu);
    // Read and cleared in one step under info_mu, so one replacement alone inherits the mark. A
    // start that fails earlier leaves it for the next one.
    info.replaces_faulty = std::exchange(st.fault_replacement_due, false);
    st.info = info;
  }
  // Comes after the info is stored, since the heartbeat takes its port and token from there. Later
  // starts call it too, without effect.
  spawn_embed_heartbeat();
  base::diag_log("INFO", "embed worker started pid=" + std::to_string(pid) + " port=" + std::to_string(port));
  return info;
}

// Works on a copy so that info_mu is not held during the probe, which may last up to kProbeLimit.
// The worker can therefore be replaced by the time the copy is used.
std::optional<EmbedWorkerInfo> healthy_copy() {
  auto info = embed_worker_info();
  if (!info) return std::nullopt;
  net::HttpClient client;
  if (probe_embed_health(client, info->port)) return info;
  return std::nullopt;
}

// The requests of one call: at most 2048 texts and about 1.5 MiB of body each, texts in order.
std::vector<std::pair<std::size_t, std::string>> request_bodies(const std::vector<std::string>& texts) {
  std::vector<std::pair<std::size_t, std::string>> out;  // (number of texts, body)
  std::string body;
  std::size_t count = 0;
  auto close = [&] {
    if (count == 0) return;
    body += "]}";
    out.emplace_back(count, std::move(body));
    // A moved-from string has no promised content, so it is cleared before the next body is built
    // on it.
    body.clear();
    count = 0;
  };
  for (const auto& t : texts) {
    // Invalid UTF-8 becomes the replacement character; the default handler would throw and lose
    // the whole call over one bad text.
    std::string item = json(t).dump(-1, ' ', false, json::error_handler_t::replace);
    // The 3 stands for the comma before the item and the closing "]}". A text that alone exceeds
    // the byte limit is still sent, in a body of its own, because an empty body is never closed.
    // With 5000 short texts the count decides: 2048, 2048 and 904.
    if (count > 0 && (count == kEmbedRequestTexts || body.size() + item.size() + 3 > kEmbedRequestBytes)) close();
    body += count == 0 ? "{\"texts\":[" : ",";
    body += item;
    ++count;
  }
  close();
  return out;
}

// A document without a "vectors" array gives an empty list, which the caller's count check then
// reports. A row that is not an array stays as an empty vector, so later rows keep their
// positions.
std::vector<std::vector<float>> vectors_of(const json& doc) {
  std::vector<std::vector<float>> out;
  if (!doc.is_object()) return out;
  auto it = doc.find("vectors");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& row : *it) {
    std::vector<float> v;
    if (row.is_array()) {
      v.reserve(row.size());
      // A non-number becomes 0 to keep the row's length and the places of its other values.
      for (const auto& x : row) v.push_back(x.is_number() ? static_cast<float>(x.get<double>()) : 0.0f);
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

EmbedWorkerState& embed_worker_state() {
  static auto* st = new EmbedWorkerState();  // never freed: threads may use it while the process ends
  return *st;
}

// Unset means on, and so does any other value, such as "no" or an empty one.
bool embed_worker_enabled() {
  auto v = core::env_get("QYX_EMBED_WORKER");
  if (!v) return true;
  return !(*v == "0" || (v->size() == 5 && core::ascii_lower(*v) == "false"));
}

// Called once per spawn, so without the variable every worker gets a different token.
std::string embed_token() {
  auto v = core::env_get("QYX_EMBED_TOKEN");
  if (v && !v->empty()) return *v;
  return core::uuid_v4_hex();
}

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The
// close-on-exec flag keeps a child spawned meanwhile by another thread from inheriting the socket.
// A failure at any step gives 0.
std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  std::uint16_t port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 128) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::optional<EmbedWorkerInfo> embed_worker_info() {
  auto& st = embed_worker_state();
  std::lock_guard lk(st.info_mu);
  return st.info;
}

// Sends no token and looks only at the status: any success code counts as healthy, while a
// transport error or a timeout counts as not healthy.
bool probe_embed_health(const net::HttpClient& client, std::uint16_t port) {
  net::HttpRequest req;
  req.url = url_for(port, "/health");
  req.timeouts.total = kProbeLimit;
  auto r = client.send(req);
  return r && r->success();
}

std::expected<EmbedWorkerInfo, std::string> start_embed_worker() {
  // The usual path: a healthy worker is returned without touching the start lock, so calls do not
  // queue behind each other.
  if (auto info = healthy_copy()) return *info;
  if (embed_worker_info()) {
    forget_info();
    drop_process();
  }
  auto& st = embed_worker_state();
  std::lock_guard start(st.start_mu);
  // Asked again under the lock: callers that waited here while another one started a worker take
  // that worker instead of replacing it.
  if (auto info = healthy_copy()) return *info;
  bool died_early = false;
  auto r = spawn_and_wait(died_early);
  // A child gone within a second most likely lost its port to another program: one more try.
  if (!r && died_early) r = spawn_and_wait(died_early);
  return r;
}

bool restart_embed_worker() {
  forget_info();
  drop_process();
  return start_embed_worker().has_value();
}

void spawn_embed_heartbeat() {
  auto& st = embed_worker_state();
  // The latch keeps it to one thread per process however many workers come and go; the thread
  // reads the current info on every round and so follows replacements.
  std::call_once(st.heartbeat_latch, [&st] {
    std::stop_token stop = st.heartbeat_stop.get_token();
    auto started = rt::start_detached_thread([stop, &st] {
      net::HttpClient client;
      // The period is loaded anew before each pause, so a change takes effect from the next round.
      // The loop ends when the pause reports the stop.
      while (rt::pause_for(milliseconds(st.heartbeat_period_ms.load()), stop)) {
        auto info = embed_worker_info();
        // No worker, or a token that cannot be a header value, skips this round only.
        if (!info || !token_sendable(info->token)) continue;
        net::HttpRequest req;
        req.method = "POST";
        req.url = url_for(info->port, "/heartbeat");
        req.headers.set(std::string(kTokenHeader), info->token);
        req.timeouts.total = kHeartbeatLimit;
        // Lets a shutdown cut short a heartbeat already being sent instead of waiting out its
        // limit.
        req.stop = stop;
        (void)client.send(req);
      }
    });
    if (!started) base::log_warn("embed worker heartbeat: " + started.error());
  });
}

void end_embed_worker() {
  auto& st = embed_worker_state();
  {
    std::lock_guard lk(st.process_mu);
    // Must be set before drop_process below: a start that stores its child after the slot was
    // emptied would otherwise leave it running.
    st.closed = true;
  }
  st.heartbeat_stop.request_stop();
  forget_info();
  drop_process();
}

namespace {

using Vectors = std::vector<std::vector<float>>;

// Why a call failed, as the model gate needs it.
struct CallFailure {
  bool model_failed = false;  // the model could not be loaded (or the worker not started)
  std::string reason;
};

// The worker's refusal body names the model's failure: {"error", "model_missing"}.
void note_worker_refusal(std::string_view body, CallFailure& failure) {
  // Parsed without exceptions: a body that is not JSON leaves the failure untouched, and
  // gated_call then uses the whole error text as the reason.
  json doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) return;
  if (auto it = doc.find("model_missing"); it != doc.end() && *it == true) failure.model_failed = true;
  if (auto it = doc.find("error"); it != doc.end() && it->is_string()) failure.reason = it->get<std::string>();
}

// The failure's reason without the engine's labels and the cache folder's tail.
std::string short_reason(std::string text) {
  // Everything up to and including a label goes. "embedding engine init failed: no such file
  // (cache: /tmp/m)" ends up as "no such file".
  for (std::string_view label : {"embedding engine init failed: ", "embedding engine embed failed: "})
    if (auto at = text.find(label); at != std::string::npos) text.erase(0, at + label.size());
  if (auto at = text.rfind(" (cache: "); at != std::string::npos && text.ends_with(")")) text.resize(at);
  return std::string(core::utf8_prefix(text, 300));
}

std::expected<Vectors, std::string> call_worker(const std::vector<std::string>& texts, CallFailure& failure) {
  // In-process embedding serves both a server with the worker switched off and the worker process
  // itself.
  if (!embed_worker_enabled() || core::env_equals("QYX_EMBED_CHILD", "1")) {
    auto r = embed_texts_local(texts);
    if (!r) {
      // The runtime's state separates a model that did not load from a failure on these particular
      // texts; only the former counts against the model at the gate.
      failure.model_failed = process_model_runtime().status().state == "error";
      failure.reason = r.error();
    }
    return r;
  }

  net::ClientOptions copts;
  copts.timeouts.total = kEmbedLimit;
  net::HttpClient client(copts);
  Vectors all;
  all.reserve(texts.size());
  bool restarted = false;  // one restart for the whole call
  // Vectors from bodies already answered are kept through a restart; only the failed body is sent
  // again.
  for (auto& [count, body] : request_bodies(texts)) {
    for (;;) {
      // Runs before every body and every retry, so a worker that died between two bodies is
      // replaced here without using up the one restart.
      auto info = start_embed_worker();
      if (!info) {
        failure.model_failed = true;
        failure.reason = info.error();
        return std::unexpected(info.error());
      }
      const auto t0 = steady_clock::now();
      std::expected<net::HttpResponse, net::HttpError> r;
      if (!token_sendable(info->token)) {
        // Shaped as a send error so that it takes the same path as a failed request below.
        r = std::unexpected(net::HttpError{net::HttpError::Kind::InvalidRequest, "token is not a header value"});
      } else {
        net::HttpRequest req;
        req.method = "POST";
        req.url = url_for(info->port, "/embed");
        req.headers.set("Content-Type", "application/json");
        req.headers.set(std::string(kTokenHeader), info->token);
        // Copied, not moved, because a retry needs the body again.
        req.body = body;
        r = client.send(req);
      }
      if (!r) {
        if (restarted) return std::unexpected("embed worker: " + r.error().text);
        restarted = true;
        base::log_warn("embed worker restart after error: " + r.error().text);
        forget_info_if_current(*info, false);
        continue;
      }
      if (!r->success()) {
        // A 4xx blames the request; a 5xx, or a non-success code below 400, blames the server and
        // may earn a restart.
        const bool server_fault = r->status >= 500 || r->status < 400;
        // A refusal of the request itself would come back the same from a fresh worker, and so
        // would a fault that a fresh worker already answered: many calls failing on one worker
        // would otherwise replace worker after worker, each ending the one others were using.
        const bool fault_answered_fresh =
            info->replaces_faulty && steady_clock::now() - info->started_at < kFaultReplacementSpan;
        // A worker whose model could not be loaded is not broken: a fresh one would only fetch
        // the model again.
        note_worker_refusal(r->body, failure);
        // For example, a 500 from a worker that replaced a faulty one 20 s ago is returned as the
        // error, while the same answer after 70 s may start a replacement.
        if (restarted || !server_fault || fault_answered_fresh || failure.model_failed) {
          return std::unexpected("embed worker HTTP " + status_text(r->status) + ": " +
                                 std::string(core::utf8_prefix(r->body, 300)));
        }
        restarted = true;
        base::log_warn("embed worker restart after HTTP " + status_text(r->status) + ": " +
                       std::string(core::utf8_prefix(r->body, 200)));
        forget_info_if_current(*info, true);
        continue;
      }
      json doc = json::parse(r->body, nullptr, false);
      if (doc.is_discarded()) {
        // The first parse tells only that the body is invalid; parsing again with exceptions
        // yields the text that says where and why.
        try {
          (void)json::parse(r->body);
        } catch (const std::exception& e) {
          return std::unexpected(std::string("embed worker json: ") + e.what());
        }
        return std::unexpected(std::string("embed worker json: invalid"));
      }
      auto vectors = vectors_of(doc);
      // Callers match vectors to texts by position, so a short or long answer fails the whole call
      // rather than shifting the rest.
      if (vectors.size() != count)
        return std::unexpected("embed worker: " + std::to_string(vectors.size()) + " vectors for " +
                               std::to_string(count) + " texts");
      const auto ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count();
      base::diag_log("INFO", "embed worker ok: " + std::to_string(count) + " texts " + std::to_string(ms) + " ms");
      for (auto& v : vectors) all.push_back(std::move(v));
      break;
    }
  }
  return all;
}

// One call through the gate: its outcome tells the gate what the model's state is now.
std::expected<Vectors, std::string> gated_call(const std::vector<std::string>& texts, bool attempt) {
  CallFailure failure;
  auto r = call_worker(texts, failure);
  // call_worker fills in a reason only where it knows a more precise one than its error text.
  if (!r && failure.reason.empty()) failure.reason = r.error();
  model_gate().report(attempt, r.has_value(), failure.model_failed, r ? std::string() : short_reason(failure.reason));
  return r;
}

// Loads the model by embedding one throwaway text on a detached thread, so the caller returns at
// once. The result reaches the gate through gated_call.
void start_model_attempt() {
  auto started = rt::start_detached_thread([] {
    auto r = gated_call({"warmup"}, true);
    if (!r) base::diag_log("WARN", "embedding model: " + availability_text(model_gate().snapshot()));
  });
  // Without a thread nobody would report this attempt, so it is closed here as a failed load.
  if (!started) model_gate().report(true, false, true, "cannot start: " + started.error());
}

}  // namespace

// An empty list returns before the gate and so neither waits nor triggers a load. Whether this
// call is the load attempt is passed on, because the gate needs it with the outcome.
std::expected<Vectors, std::string> embed_via_worker(const std::vector<std::string>& texts) {
  if (texts.empty()) return Vectors{};
  const Pass pass = model_gate().enter_waiting();
  if (pass.admission == Admission::Refused) return std::unexpected(pass.refusal);
  return gated_call(texts, pass.admission == Admission::Attempt);
}

std::expected<Vectors, std::string> embed_if_loaded(const std::vector<std::string>& texts) {
  if (texts.empty()) return Vectors{};
  bool start = false;
  const Pass pass = model_gate().enter_now(start);
  // Happens before the admission is looked at: a caller that is turned away can still be the one
  // that sets off the load.
  if (start) start_model_attempt();
  if (pass.admission == Admission::Go) return gated_call(texts, false);
  return std::unexpected(pass.refusal);
}

bool restart_embedding_model() {
  // Reset first, so that the enter_now below is not answered from the earlier failures.
  model_gate().reset();
  const bool ok = restart_embed_worker();
  bool start = false;
  (void)model_gate().enter_now(start);
  if (start) start_model_attempt();
  return ok;
}

namespace {

// The gate's view over the status document: an unavailable or loading model is the state the
// page and the status route show, with the reason and the next try.
void overlay_availability(json& doc) {
  const ModelAvailability a = model_gate().snapshot();
  doc["availability"] = availability_json(a);
  // Other states leave the document's own ready, state and message as they are; only availability
  // is added.
  if (a.state == ModelState::Unavailable || a.state == ModelState::Loading) {
    doc["ready"] = false;
    doc["state"] = model_state_name(a.state);
    doc["message"] = availability_text(a);
  }
}

}  // namespace

json embed_worker_status() {
  // Inside the worker the model's own information is the whole answer, with no gate or child
  // process to describe.
  if (core::env_equals("QYX_EMBED_CHILD", "1")) return embedding_model_info();
  if (!embed_worker_enabled()) {
    json doc = embedding_model_info();
    overlay_availability(doc);
    return doc;
  }
  json doc = embedding_model_info();
  json worker;
  if (!embed_worker_enabled()) {
    worker = {{"enabled", false}, {"ready", false}, {"state", "inproc"}, {"engine", store::kEmbedEngineLabel}};
  } else {
    auto& st = embed_worker_state();
    bool running = false;
    {
      std::lock_guard lk(st.process_mu);
      running = st.process && st.process->running();
    }
    // Clearing the info here makes the next call start a new worker without first probing a port
    // where nothing of ours listens. No health request is sent, so this status stays quick.
    if (!running) {
      forget_info();
      worker = {{"enabled", true}, {"ready", false}, {"state", "dead"}, {"engine", kEmbedChildEngineLabel}};
    } else if (auto info = embed_worker_info()) {
      auto up = std::chrono::duration_cast<seconds>(steady_clock::now() - info->started_at).count();
      worker = {{"enabled", true},  {"ready", true},    {"state", "ready"},     {"engine", kEmbedChildEngineLabel},
                {"port", info->port}, {"pid", info->pid}, {"uptime_secs", up < 0 ? 0 : up}};
    } else {
      worker = {{"enabled", true}, {"ready", false}, {"state", "not_started"}, {"engine", kEmbedChildEngineLabel}};
    }
  }
  doc["engine"] = kEmbedChildEngineLabel;
  doc["ready"] = worker["ready"];
  doc["state"] = worker["state"];
  doc["worker"] = std::move(worker);
  doc["message"] = "Embedding worker";
  doc["bytes"] = dir_size_bytes(model_cache_dir());
  doc["expected_bytes"] = kExpectedModelBytes;
  // Comes last so that a loading or unavailable model overrides the worker's ready, state and
  // message set above.
  overlay_availability(doc);
  return doc;
}

}  // namespace qyx::embed
