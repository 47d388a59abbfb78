// A user's session seen from outside: the real server and the real headless client on
// loopback, the scripted endpoint playing the model, and what is checked after every turn (the
// answer stored and found by the chat search, no ERROR line in server.log).
#pragma once
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/client_process.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::testing::sessions {

using nlohmann::json;

// One call of a tool round; `expect` is a text the result the model was given must hold.
struct ToolCall {
  std::string name;
  json args;
  std::string expect;
};

// What the model does in one turn: tool rounds, then its answer.
struct TurnScript {
  std::string message;                        // what the user sends, the turn's key in it
  std::vector<std::vector<ToolCall>> rounds;  // before the answer, one model reply each
  std::string answer;
  std::string token;  // a word of the answer found nowhere else, for the search
  // A sub-agent the turn starts: the key its prompt holds and its replies.
  std::string sub_key;
  std::vector<json> sub_replies;
  std::string sub_token;  // its answer's word, which the parent must be given
  std::string page;       // the X-QYX-Client of the page that sends it; none: sent through the API
  std::function<void()> meanwhile;  // what the user does while the turn streams
};

struct Exchange {
  std::string user, answer;
};

// A chat as the session made it, and its counts for the closing table.
struct ChatRecord {
  std::string id, tag, title;
  std::vector<Exchange> sent;  // what the stored chat must hold, in order
  int turns = 0, stored = 0, searchable = 0, errors = 0;
  bool deleted = false;
  double seconds = 0;  // its turns' time, checks and restarts included
  int page = -1;       // the client whose page sends its turns (0 A, 1 B); -1: the API
  std::string ran_in;  // the clients its commands ran in ("A", "B", "AB")
  std::size_t doc_bytes = 0;  // its stored document after its last turn
};

class Session {
 public:
  explicit Session(const fs::path& root);
  ~Session();

  // The server (on the same port and data folder every time) and a client's pollers on it: two
  // clients of this machine, A (0) and B (1), each with a home and a data folder of its own.
  bool start_server();
  bool start_client(int which);
  fs::path client_root(int which) const;
  // SIGTERM: waits for a clean exit (false otherwise); SIGKILL: the server dies at once.
  bool stop_server(int signal);
  // Every running client's pollers are on the server.
  bool wait_pollers();

  HttpReply call(const std::string& method, const std::string& path, const json& body = nullptr);
  json get(const std::string& path);
  // The lines of server.log marked ERROR written since the last call (a missing log is one).
  std::vector<std::string> new_error_lines();
  fs::path log_path() const;

  // Plays one turn of `chat`; returns once its stream has ended. `refusal` says how, when not
  // with `done` (a refused send, a terminal event). The restart, when given, comes right after
  // the stream's end. False, with `why`, when the stream never ended or the restart failed.
  bool play(ChatRecord& chat, const TurnScript& turn, int restart_signal, std::string& refusal, std::string& why);
  // The tool messages the model was given since the turn began, by call id.
  std::map<std::string, std::string> tool_results_seen();

  fs::path root;
  int port = 0;
  FakeLlm fake;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<ClientProcess> clients[2];

 private:
  std::map<std::string, std::string> env_;
  std::uintmax_t log_seen_ = 0;
};

// The turn's key: the text in its message that the endpoint picks its replies by.
std::string turn_key(const ChatRecord& chat);
// The id of the j-th call of round r of a chat's turn, as the endpoint sends it.
std::string call_id(const std::string& tag, int turn, std::size_t round, std::size_t j);

}  // namespace qyx::testing::sessions
