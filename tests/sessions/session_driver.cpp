/*
 * Drives one server process and up to two client processes on loopback against a scripted model
 * endpoint, and plays chat turns through them. A turn goes from a script to keyed endpoint
 * replies, then to a send over HTTP whose event stream is read to its end, with an optional server
 * restart after it. The port and environment are fixed at construction, so each restarted server
 * comes back where the clients look for it. The finished-turn count in the chat record ties keys
 * and call ids together, and the caller raises it after the turn is played.
 */
#include "tests/sessions/session_driver.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/sse_reader.hpp"

namespace qyx::testing::sessions {

namespace fc = fake_chat;
using namespace std::chrono_literals;

namespace {

// Both handed to the client and expected by wait_pollers; were the two to differ, a client could
// start and still fail the wait.
constexpr int kPollers = 2;
// An answer streams in pieces of this many bytes (cut at a character's start).
constexpr std::size_t kPiece = 4000;

// 9000 ASCII bytes give pieces of 4000, 4000 and 1000, then a usage step with 2251 and the done
// step. An empty text gives no pieces.
std::vector<json> answer_steps(const std::string& text) {
  std::vector<json> steps;
  for (std::size_t at = 0; at < text.size();) {
    // The cut moves forward past UTF-8 continuation bytes, so a piece of valid text may reach 4003
    // bytes; half a character would make the JSON dump throw.
    std::size_t end = std::min(text.size(), at + kPiece);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    steps.push_back(fc::content(text.substr(at, end - at)));
    at = end;
  }
  steps.push_back(fc::usage(fc::usage_object(1000, text.size() / 4 + 1)));
  steps.push_back(fc::done());
  return steps;
}

}  // namespace

// The count holds finished turns, hence the + 1: tag c01 with no turns yet gives ⟦c01·1⟧. The
// closing bracket keeps turn 1 from matching inside turn 11's key.
std::string turn_key(const ChatRecord& chat) { return "⟦" + chat.tag + "·" + std::to_string(chat.turns + 1) + "⟧"; }

// Built from position alone, so a check can rebuild the id later: c01, turn 3, round 0, second
// call is call_c01_3_0_1.
std::string call_id(const std::string& tag, int turn, std::size_t round, std::size_t j) {
  return "call_" + tag + "_" + std::to_string(turn) + "_" + std::to_string(round) + "_" + std::to_string(j);
}

Session::Session(const fs::path& root_dir) : root(root_dir), port(free_port()) {
  env_ = isolated_env(root, port);
  fake.point_server_at(env_);
}

Session::~Session() {
  // Clients go while the server is still up; the endpoint, a member, outlives both.
  for (auto& c : clients) c.reset();
  server.reset();
}

bool Session::start_server() {
  server = ServerProcess::start(env_, {}, server_bin());
  if (!server || !server->wait_ready(60s)) {
    ADD_FAILURE() << "the server did not start: " << (server ? server->out() + server->err() : std::string());
    return false;
  }
  return true;
}

fs::path Session::client_root(int which) const { return root / (which == 0 ? "client" : "client_b"); }

bool Session::start_client(int which) {
  auto& client = clients[which];
  client = ClientProcess::start(client_root(which), "http://127.0.0.1:" + std::to_string(port),
                                {{"QYX_POLLERS", std::to_string(kPollers)}}, client_bin());
  if (!client || !client->wait_ready(60s)) {
    ADD_FAILURE() << "the client did not start: " << (client ? client->out() + client->err() : std::string());
    return false;
  }
  return wait_pollers();
}

// Waits for all clients held, not just the newest. One killed from outside keeps its slot and is
// still counted until start_client replaces it.
bool Session::wait_pollers() {
  // A poller names itself host-pid-index.
  const auto up = [&] {
    const json listed = get("/api/agent/clients").value("clients", json::array());
    for (const auto& c : clients) {
      if (!c) continue;
      // The dashes on both sides keep pid 123 from matching 1234.
      const std::string pid = "-" + std::to_string(c->child().pid()) + "-";
      int n = 0;
      for (const auto& entry : listed) n += entry.is_array() && entry[0].get<std::string>().find(pid) != std::string::npos;
      if (n < kPollers) return false;
    }
    return true;
  };
  const bool ok = poll_until(up, 60s);
  if (!ok) ADD_FAILURE() << "a client's pollers never reached the server: " << get("/api/agent/clients").dump();
  return ok;
}

bool Session::stop_server(int signal) {
  if (!server) return false;
  ::kill(server->child().pid(), signal);
  const auto code = server->wait_exit(60s);
  // After SIGKILL any exit will do. Otherwise the code must be 0, and a timeout, which leaves the
  // optional empty, compares unequal to it.
  const bool clean = signal == SIGKILL ? code.has_value() : code == 0;
  if (!clean) ADD_FAILURE() << "the server did not end cleanly on signal " << signal << ": " << (code ? *code : -1) << "\n" << server->err();
  server.reset();  // what it left running goes with it
  return clean;
}

HttpReply Session::call(const std::string& method, const std::string& path, const json& body) {
  // Only a null body is left out; an empty object is still sent as {}.
  if (body.is_null()) return http_request(port, method, path);
  return http_request(port, method, path, body.dump(), {"Content-Type: application/json"});
}

// A failed request or unparsable body becomes {}, so callers can read fields with defaults, and
// polling simply tries again.
json Session::get(const std::string& path) {
  auto r = http_request(port, "GET", path);
  auto v = json::parse(r.body, nullptr, false);
  return r.status == 200 && !v.is_discarded() ? v : json::object();
}

fs::path Session::log_path() const { return fs::path(env_.at("QYX_HOME")) / "data" / "logs" / "server.log"; }

// Reads on from a byte offset kept between calls: with 500 seen and 800 in the file, reading
// starts at 500; with only 300 there, at 0.
std::vector<std::string> Session::new_error_lines() {
  std::vector<std::string> found;
  std::error_code ec;
  const auto size = fs::file_size(log_path(), ec);
  if (ec) return {"no server.log at " + log_path().string() + " [ERROR] "};
  if (size < log_seen_) log_seen_ = 0;  // rotated
  std::ifstream in(log_path(), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(log_seen_));
  std::string line;
  while (std::getline(in, line))
    if (line.find(" [ERROR] ") != std::string::npos) found.push_back(line);
  log_seen_ = size;
  return found;
}

// Returns true even for a turn that ended badly, as long as it ended: that goes into `refusal`,
// which is left untouched after a `done`.
bool Session::play(ChatRecord& chat, const TurnScript& turn, int restart_signal, std::string& refusal, std::string& why) {
  std::vector<json> replies;
  for (std::size_t r = 0; r < turn.rounds.size(); ++r) {
    std::vector<json> steps;
    for (std::size_t j = 0; j < turn.rounds[r].size(); ++j)
      steps.push_back(fc::tool(static_cast<int>(j), call_id(chat.tag, chat.turns + 1, r, j), turn.rounds[r][j].name, turn.rounds[r][j].args.dump()));
    steps.push_back(fc::done());
    replies.push_back(fc::stream(std::move(steps)));
  }
  replies.push_back(fc::stream(answer_steps(turn.answer)));
  std::map<std::string, std::vector<json>> keyed{{turn_key(chat), replies}};
  // The sub-agent's requests are told apart by its own key, so they do not use up the parent's
  // replies.
  if (!turn.sub_key.empty()) keyed[turn.sub_key] = turn.sub_replies;
  if (!fake.reset() || !fake.set_keyed(keyed)) {
    why = "the endpoint refused the turn's script";
    return false;
  }
  std::vector<std::string> headers;
  if (!turn.page.empty()) headers = {"X-QYX-Client: " + turn.page};
  SseReader reader(port, "/api/chats/" + chat.id + "/send", json{{"message", turn.message}}.dump(), headers);
  // Runs on this thread while the reader collects the stream; the 120 s below start only once it
  // returns.
  if (turn.meanwhile) turn.meanwhile();
  // A refused send brings no events, so the reader's own end counts too. The line feed in each
  // pattern waits for the whole event name.
  auto ended = [&] {
    const std::string out = reader.out();
    return out.find("event: done\n") != std::string::npos || out.find("event: terminal\n") != std::string::npos ||
           !reader.running();
  };
  if (!poll_until(ended, 120s)) {
    why = "the turn's stream never ended: " + reader.out().substr(0, 2000);
    return false;
  }
  // Once curl has ended, its last bytes are in only after the wait collects them.
  if (!reader.running()) reader.wait_exit(10s);
  const std::string out = reader.out();
  if (out.find("event: done\n") == std::string::npos) {
    const int status = reader.status();
    const auto last = reader.last("terminal");
    refusal = status != 200 ? "the send was answered " + std::to_string(status) + ": " + reader.body().substr(0, 300)
              : last        ? "the turn ended with terminal " + last->data.dump().substr(0, 600)
                            : "the stream ended without done: " + out.substr(out.size() > 600 ? out.size() - 600 : 0);
  }
  // The order matters: start_server waits for the server alone, and without the poller wait the
  // next turn's command could find no client.
  if (restart_signal && (!stop_server(restart_signal) || !start_server() || !wait_pollers())) {
    why = "the restart failed";
    return false;
  }
  return true;
}

// Requests repeat the conversation so far, so an id can turn up many times; the latest text wins.
// The turn number in the id keeps earlier turns' results apart.
std::map<std::string, std::string> Session::tool_results_seen() {
  std::map<std::string, std::string> found;
  for (const auto& r : fake.requests()) {
    if (!r["json"].is_object() || !r["json"].contains("messages")) continue;
    for (const auto& m : r["json"]["messages"])
      if (m.value("role", "") == "tool" && m["content"].is_string()) found[m.value("tool_call_id", "")] = m["content"].get<std::string>();
  }
  return found;
}

}  // namespace qyx::testing::sessions
