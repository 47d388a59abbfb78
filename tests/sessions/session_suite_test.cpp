// Ten users' chats through the real server and the real headless client, on git copies of two
// real trees (an installed Python package and an npm package of the build): tool rounds on the
// user's machine, plain and long answers, a pasted message over 100 KB, a sub-agent, fork,
// rename, delete, export and re-import, the server stopped and killed in the middle, two clients
// of which each chat's page picks one, a client killed while its command runs, and chats whose
// window is 8K and 16K reading a whole large file. After every turn the answer must be stored and
// found by the search with no ERROR in server.log, every command must have run in the client of
// the chat's page, and git must see no .qyx in the tree, neither in its status nor in a commit; at
// the end the exports must hold what was sent and answered and the store must pass its integrity
// check. The closing table is printed and kept under the build's test-artifacts.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <random>

#include "common/net/http_server.hpp"
#include "common/proc/proc_stat.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/process_table.hpp"
#include "tests/sessions/session_driver.hpp"

using namespace qyx;
using namespace qyx::testing;
using namespace qyx::testing::sessions;
using namespace std::chrono_literals;
namespace fc = qyx::testing::fake_chat;

namespace {

enum class Tree { None, Py, Js };

// What a tree offers the scripted model: a file to read and its first line, a word to grep
// and a file holding it, a command and a line of its output, a symbol for the code index and
// its file, and a large file to read whole and a line of its head.
struct TreeFacts {
  std::string read, read_line, grep, grep_file, run, run_line, symbol, symbol_file, big, big_line;
};

const TreeFacts& facts(Tree tree) {
  static const TreeFacts py{"pyflakes/api.py",
                            "API for the command-line I{pyflakes} tool.",
                            "def checkRecursive",
                            "api.py",
                            "python3 -c \"import pyflakes; print('pyflakes', pyflakes.__version__)\"",
                            "pyflakes 2.5.0",
                            "checkRecursive",
                            "pyflakes/api.py",
                            "pyflakes/checker.py",
                            "Main module."};
  static const TreeFacts js{"lib/parse.js",
                            "'use strict';",
                            "allowDots",
                            "stringify.js",
                            "node -e \"const f = require('./lib/formats'); console.log(Object.keys(f.formatters).join(','))\"",
                            "RFC1738,RFC3986",
                            "normalizeStringifyOptions",
                            "lib/stringify.js",
                            "lib/utils.js",
                            "var formats = require('./formats');"};
  return tree == Tree::Py ? py : js;
}

// One chat of the session: its tree and its turns, one letter each —
//   p a plain answer          L a long answer (16,000 characters)   M a pasted message of 110 KB
//   r read_file               g grep                                x run_command
//   w write_file (a notes file)   e edit_file (of the notes)         c git_status, git_diff, git_commit
//   t todo_write              i aoci_build, aoci_query              s a sub-agent that reads a file
//   b read_file of a large file whole
//   k a command that sleeps and then writes a file, its client killed by kill -9 meanwhile (and
//     started again after the turn)
// and what the user does between turns —
//   P bind the chat to its tree now (it was made without one)
//   F fork (the later turns go to the fork)   R rename   D delete
//   T the server stopped by SIGTERM and started again right after the last turn's stream ends
//   K the same by kill -9
// A chat's turns are sent from the page of client A (0) or B (1), or through the API (-1); its
// window is the server's unless given.
struct ChatPlan {
  const char* title;
  Tree tree;
  const char* letters;
  int page = -1;
  std::uint64_t window = 0;
};

const ChatPlan kChats[] = {
    {"pyflakes: как устроен api", Tree::Py, "rgpiLrwecpxp"},
    {"qs: разбор строки запроса", Tree::Js, "rgxpLtwecpipgrxp"},
    {"Длинные ответы без проекта", Tree::None, "pLLLLLLLLLLLLLLLLLLp"},
    {"pyflakes: вставленный лог", Tree::Py, "PMprpTMgpxpp"},
    {"qs: помощник читает код", Tree::Js, "srpsgpxpLp", 1},
    {"qs: ветка разговора", Tree::Js, "rpLpigpxppFpLpwec"},
    {"qs: сервер и клиент упали", Tree::Js, "rgpxKpkpxLpitp", 0},
    {"pyflakes: переименование", Tree::Py, "pPRpgrpLpRpxp"},
    {"Удаляемый чат", Tree::None, "pLpMpppppppLppMppppppD"},
    {"qs: задачи и индекс", Tree::Js, "tpitrsgpwcptwecp"},
    {"pyflakes: окно 8K", Tree::Py, "bpbpx", 0, 8192},
    {"qs: окно 16K", Tree::Js, "bpbxp", 1, 16384},
};

const char* const kClientNames[] = {"A", "B"};

std::size_t chars_of(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char ch : text) n += (ch & 0xC0) != 0x80;
  return n;
}

std::string long_text(const std::string& token, std::size_t chars) {
  std::string out = "Разбор по шагам (" + token + ").\n\n";
  for (int n = 1; chars_of(out) < chars; ++n)
    out += std::to_string(n) + ". Функция читает входные данные, проверяет каждую строку и возвращает список "
           "замечаний; `check(path)` вызывается для каждого файла, а ошибки разбора идут в отчёт.\n";
  out.pop_back();  // a stored answer keeps no trailing line feed
  return out;
}

// A build log as a user pastes it: a real source file, then log lines, 110 KB in all.
std::string pasted_log() {
  std::string out = read_text("/usr/lib/python3/dist-packages/pyflakes/checker.py");
  for (int n = 0; out.size() < 110'000; ++n)
    out += "[07:00:" + std::to_string(10 + n % 50) + "] сборка: шаг " + std::to_string(n) +
           " — предупреждение: неиспользуемый импорт в модуле checker, строка " + std::to_string(n * 7 % 2000) + "\n";
  return out;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == "__pycache__") {
      it.disable_recursion_pending();
      continue;
    }
    const fs::path target = to / fs::relative(it->path(), from);
    if (it->is_directory())
      fs::create_directories(target);
    else if (it->is_regular_file())
      fs::copy_file(it->path(), target);
  }
}

std::string sh(const std::string& cmd) { return command_output(cmd + " 2>&1"); }

// A sleep length no other process on the machine has: the job's processes are found by it.
std::string unique_seconds() {
  std::random_device rd;
  return "6." + std::to_string(10000 + rd() % 90000);
}

long long ms_since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
}

// The user and assistant texts of a chat document's messages, in order.
std::vector<std::string> conversation(const json& chat) {
  std::vector<std::string> out;
  for (const auto& m : chat.value("messages", json::array())) {
    const std::string role = m.value("role", "");
    if (role == "user" || role == "assistant") out.push_back(role[0] + std::string(":") + m.value("content", ""));
  }
  return out;
}

std::vector<std::string> conversation(const std::vector<Exchange>& sent) {
  std::vector<std::string> out;
  for (const auto& e : sent) {
    out.push_back("u:" + e.user);
    out.push_back("a:" + e.answer);
  }
  return out;
}

// The roles of a conversation ("u a u u"), to say where it went wrong.
std::string shape(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : " ") + t.substr(0, 1);
  return out.size() > 200 ? "…" + out.substr(out.size() - 200) : out;
}

// Where two texts part, with a little of each from there.
std::string difference(const std::string& stored, const std::string& sent) {
  std::size_t at = 0;
  while (at < stored.size() && at < sent.size() && stored[at] == sent[at]) ++at;
  while (at > 0 && (static_cast<unsigned char>(sent[at]) & 0xC0) == 0x80) --at;
  return "byte " + std::to_string(at) + " of " + std::to_string(sent.size()) + " (stored " + std::to_string(stored.size()) +
         "): stored «" + stored.substr(at, 80) + "», streamed «" + sent.substr(at, 80) + "»";
}

std::string padded(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

struct SessionSuite : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(s.fake.ok()) << s.fake.error();
    copy_tree("/usr/lib/python3/dist-packages/pyflakes", py / "pyflakes");
    const fs::path qs = fs::path(server_bin()).parent_path().parent_path() / "npm/mcp/node_modules/qs";
    ASSERT_TRUE(fs::exists(qs / "lib/parse.js")) << qs << ": ./x setup installs it";
    copy_tree(qs, js);
    for (const fs::path& tree : {py, js})
      ASSERT_EQ(sh("cd " + tree.string() + " && git init -q && git add -A && git -c user.name=u -c user.email=u@localhost "
                   "commit -qm 'Копия дерева' && git rev-list --count HEAD"),
                "1");
    ASSERT_TRUE(s.start_server());
    ASSERT_TRUE(s.start_client(0));
    ASSERT_TRUE(s.start_client(1));
  }

  fs::path root_of(Tree tree) const { return tree == Tree::Py ? py : tree == Tree::Js ? js : fs::path(); }
  fs::path notes_of(const ChatRecord& c, Tree tree) const { return root_of(tree) / ("NOTES-" + c.tag + ".md"); }

  void problem(const ChatRecord& c, const std::string& what) {
    problems.push_back(c.tag + " turn " + std::to_string(c.turns) + ": " + what);
  }

  // The turn a letter stands for, on the chat's tree.
  TurnScript script(const ChatRecord& c, Tree tree, char letter) {
    const int n = c.turns + 1;
    const fs::path root = root_of(tree);
    const TreeFacts* f = tree == Tree::None ? nullptr : &facts(tree);
    TurnScript t;
    t.token = "итог-" + c.tag + "-" + padded(n);
    const std::string key = turn_key(c);
    t.message = key + " Что дальше?";
    t.answer = "Готово (" + t.token + "): следующий шаг — проверить вывод и записать итог.";
    const std::string notes = notes_of(c, tree).string();
    switch (letter) {
      case 'p':
        break;
      case 'L':
        t.message = key + " Распиши подробно, как это работает.";
        t.answer = long_text(t.token, 16'000);
        break;
      case 'M':
        t.message = key + " Вот лог сборки, найди причину:\n" + pasted_log();
        break;
      case 'r':
        t.message = key + " Прочитай начало " + f->read + ".";
        t.rounds = {{{"read_file", {{"path", (root / f->read).string()}, {"offset", 1}, {"limit", 40}}, f->read_line}}};
        break;
      case 'g':
        t.message = key + " Где определено " + f->grep + "?";
        t.rounds = {{{"grep", {{"pattern", f->grep}, {"path", root.string()}}, f->grep_file}}};
        break;
      case 'x':
        // The home it prints says which client ran it.
        t.message = key + " Запусти проверку.";
        t.rounds = {{{"run_command", {{"cmd", f->run + "; echo HOME=$HOME"}, {"kind", "bash"}}, f->run_line}}};
        break;
      case 'b':
        t.message = key + " Прочитай " + f->big + " целиком и найди, где разбирается заголовок.";
        t.rounds = {{{"read_file", {{"path", (root / f->big).string()}}, f->big_line}}};
        break;
      case 'k': {
        // Three sleeps: one the shell waits for, one in the background, one in a session of its
        // own; the file would be written once they are done.
        const std::string marker = "sleep " + unique_seconds();
        const fs::path never = root / ("SLEPT-" + c.tag + "-" + std::to_string(n));
        never_written.push_back(never);
        t.message = key + " Запусти долгую проверку.";
        t.rounds = {{{"run_command",
                      {{"cmd", "setsid " + marker + "1 & " + marker + "2 & " + marker + "3; echo SLEPT > '" + never.string() + "'"},
                       {"kind", "bash"}},
                      "нет подключённого клиента"}}};
        t.meanwhile = [this, marker, n, tag = c.tag] { kill_client_mid_job(tag, n, marker); };
        break;
      }
      case 'w':
        t.message = key + " Заведи файл заметок.";
        t.rounds = {{{"write_file", {{"path", notes}, {"content", "# Заметки " + c.tag + "\nшаг " + c.tag + "-0\n"}}, ""}}};
        break;
      case 'e':
        t.message = key + " Отметь следующий шаг в заметках.";
        t.rounds = {{{"edit_file",
                      {{"path", notes},
                       {"old", "шаг " + c.tag + "-" + std::to_string(notes_step)},
                       {"new", "шаг " + c.tag + "-" + std::to_string(notes_step + 1)}},
                      ""}}};
        break;
      case 'c':
        t.message = key + " Закоммить заметки.";
        t.rounds = {{{"git_status", json::object(), "NOTES-" + c.tag}, {"git_diff", json::object(), ""}},
                    {{"git_commit", {{"message", "Заметки " + c.tag + ", ход " + std::to_string(n)}}, "Заметки " + c.tag}}};
        break;
      case 't':
        t.message = key + " Составь план.";
        t.rounds = {{{"todo_write",
                      {{"items", {{{"id", "t" + std::to_string(n)}, {"content", "Проверить " + t.token}, {"status", "in_progress"}}}}},
                      ""}}};
        break;
      case 'i':
        t.message = key + " Найди " + f->symbol + " по индексу.";
        t.rounds = {{{"aoci_build", json::object(), ""}},
                    {{"aoci_query", {{"query", f->symbol}, {"limit", 5}}, f->symbol_file}}};
        break;
      case 's': {
        t.message = key + " Пусть помощник прочитает " + f->read + ".";
        t.sub_key = "⟦" + c.tag + "·" + std::to_string(n) + "·помощник⟧";
        t.sub_token = "помощник-" + c.tag + "-" + padded(n);
        t.rounds = {{{"spawn_subagent", {{"prompt", t.sub_key + " Прочитай " + f->read + " и скажи, о чём он."}}, "\"ok\":true"}},
                    {{"subagent_output", {{"id", "{{last_tool:subagent_id}}"}, {"wait_ms", 60000}}, t.sub_token}}};
        const json read = {{"path", (root / f->read).string()}, {"offset", 1}, {"limit", 10}};
        const json home = {{"cmd", "echo HOME=$HOME"}, {"kind", "bash"}};
        const std::string sub_call = "call_sub_" + c.tag + "_" + std::to_string(n);
        t.sub_replies = {fc::stream({fc::tool(0, sub_call, "read_file", read.dump()),
                                     fc::tool(1, sub_call + "_home", "run_command", home.dump()), fc::done()}),
                         fc::answer({"Файл начинается так: " + f->read_line + " (" + t.sub_token + ")"})};
        break;
      }
      default:
        ADD_FAILURE() << "no turn is written as " << letter;
    }
    return t;
  }

  // What the turn changed on the user's machine and in the chat, seen from outside.
  void check_effects(ChatRecord& c, Tree tree, char letter, const TurnScript& t, const json& chat) {
    const fs::path notes = notes_of(c, tree);
    if (letter == 'w') {
      if (read_text(notes).find("шаг " + c.tag + "-0\n") == std::string::npos) problem(c, "write_file left no notes file " + notes.string());
      notes_step = 0;
    }
    if (letter == 'e') {
      if (read_text(notes).find("шаг " + c.tag + "-" + std::to_string(notes_step + 1) + "\n") == std::string::npos)
        problem(c, "edit_file did not change the notes: " + read_text(notes));
      ++notes_step;
    }
    if (letter == 'c') {
      const std::string subject = sh("cd " + root_of(tree).string() + " && git log -1 --format=%s");
      if (subject != "Заметки " + c.tag + ", ход " + std::to_string(c.turns)) problem(c, "git_commit made no commit: " + subject);
    }
    if (letter == 't' && chat.dump().find("Проверить " + t.token) == std::string::npos) problem(c, "the todo list was not kept");
    const auto results = s.tool_results_seen();
    auto result = [&](std::size_t r, std::size_t j) {
      auto it = results.find(call_id(c.tag, c.turns, r, j));
      return it == results.end() ? std::string() : it->second;
    };
    if (letter == 'x') ran_in(c, "run_command", result(0, 0));
    if (letter == 'b') check_large_read(c, tree, t);
    if (letter == 's') {
      auto home = results.find("call_sub_" + c.tag + "_" + std::to_string(c.turns) + "_home");
      ran_in(c, "the sub-agent's run_command", home == results.end() ? std::string() : home->second);
      // The sub-agent's own chat keeps its answer too.
      const json output = json::parse(result(1, 0), nullptr, false);
      const std::string child = output.is_object() ? output.value("child_chat_id", "") : "";
      const auto texts = conversation(s.get("/api/chats/" + child));
      if (child.empty() || texts.empty() || texts.back().find(t.sub_token) == std::string::npos)
        problem(c, "the sub-agent's chat " + child + " does not hold its answer: " + shape(texts));
    }
    for (std::size_t r = 0; r < t.rounds.size(); ++r)
      for (std::size_t j = 0; j < t.rounds[r].size(); ++j) {
        const ToolCall& call = t.rounds[r][j];
        const std::string seen = result(r, j);
        if (seen.empty() || seen.find(call.expect) == std::string::npos)
          problem(c, call.name + " gave the model " + (seen.empty() ? "nothing" : seen.substr(0, 600)) +
                         (call.expect.empty() ? "" : " (wanted \"" + call.expect + "\")"));
      }
  }

  // The client whose home a command printed; it must be the one whose page sent the turn.
  void ran_in(ChatRecord& c, const std::string& what, const std::string& seen) {
    std::string who;
    for (int i = 0; i < 2; ++i)
      if (seen.find("HOME=" + (s.client_root(i) / "userhome").string() + "\\n") != std::string::npos) who = kClientNames[i];
    if (who.empty()) return problem(c, what + " printed the home of neither client: " + seen.substr(0, 300));
    if (c.ran_in.find(who) == std::string::npos) c.ran_in = who == "A" ? who + c.ran_in : c.ran_in + who;
    if (c.page >= 0 && who != kClientNames[c.page])
      problem(c, what + " ran in client " + who + ", not in " + kClientNames[c.page] + " whose page sent the turn");
  }

  // The request after a whole large read in a small window still holds the user's task, the
  // call and the head of the file, and the turn ends with the next request.
  void check_large_read(const ChatRecord& c, Tree tree, const TurnScript& t) {
    std::vector<json> bodies;
    for (const auto& r : s.fake.requests())
      if (r["path"].get<std::string>().ends_with("/chat/completions") && r["json"].is_object() && r["json"].value("stream", false))
        bodies.push_back(r["json"]);
    if (bodies.size() != 2) return problem(c, "the turn of the large read took " + std::to_string(bodies.size()) + " requests, not 2");
    const std::string id = call_id(c.tag, c.turns, 0, 0);
    bool task = false, call = false, head = false;
    std::string shape;
    for (const auto& m : bodies[1].value("messages", json::array())) {
      const std::string content = m["content"].is_string() ? m["content"].get<std::string>() : std::string();
      shape += m.value("role", "?") + "(" + std::to_string(content.size()) + " B" + (m.contains("tool_calls") ? ", call" : "") + ") ";
      if (content.find("/compacted-summary") != std::string::npos) problem(c, "the request lists /compacted-summary as a file");
      task = task || (m["role"] == "user" && content.find(t.message) != std::string::npos);
      call = call || (m["role"] == "assistant" && m.contains("tool_calls") && m["tool_calls"][0].value("id", "") == id);
      head = head || (m["role"] == "tool" && m.value("tool_call_id", "") == id && content.find(facts(tree).big_line) != std::string::npos);
    }
    if (!task || !call || !head)
      problem(c, std::string("the request after the read lacks") + (task ? "" : " the task") + (call ? "" : " the call") +
                     (head ? "" : " the file's head") + ": " + shape);
    notes.push_back(c.tag + " turn " + std::to_string(c.turns) + ", window " + std::to_string(window) + ", " + facts(tree).big +
                    " (" + std::to_string(fs::file_size(root_of(tree) / facts(tree).big) / 1024) + " KB) read whole: " + shape);
  }

  // Kills client A by kill -9 once the turn's command runs in it: within 2 s no process it
  // started is left (its guards included).
  void kill_client_mid_job(const std::string& tag, int turn, const std::string& marker) {
    const std::string where = tag + " turn " + std::to_string(turn) + ": ";
    // The shell and its three sleeps.
    if (!poll_until([&] { return processes_with(marker).size() >= 4; }, 60s))
      return problems.push_back(where + "the command never ran in client A");
    auto& client = s.clients[0];
    const std::string mark = "QYX_CLIENT_DATA_DIR=" + (s.client_root(0) / "client_data").string();
    ::kill(client->child().pid(), SIGKILL);
    if (!client->child().wait_for(20s)) return problems.push_back(where + "client A did not end on kill -9");
    const auto ended = std::chrono::steady_clock::now();
    const bool gone = poll_until([&] { return processes_with(marker).empty() && proc::processes_with_env(mark).empty(); }, 10s);
    const long long took = ms_since(ended);
    if (!gone || took > 2000)
      problems.push_back(where + std::to_string(processes_with(marker).size()) + " processes of the job and " +
                         std::to_string(proc::processes_with_env(mark).size()) + " of client A left " + std::to_string(took) +
                         " ms after its kill -9");
    notes.push_back(where + "client A killed by kill -9 mid-command; no process of it left after " + std::to_string(took) + " ms");
  }

  // The server's .qyx is never the user's: git lists nothing of it, neither as a change nor in
  // a commit.
  void check_git(const ChatRecord& c, Tree tree) {
    const std::string at = "cd '" + root_of(tree).string() + "' && ";
    const std::string status = sh(at + "git status --porcelain --untracked-files=all");
    const std::string committed = sh(at + "git log --all --name-only --format=");
    // The first path of .qyx git names, and how many lines name one.
    const auto named = [](const std::string& listing) {
      std::string first;
      int n = 0;
      for (std::size_t at = 0; at < listing.size();) {
        const std::size_t end = std::min(listing.find('\n', at), listing.size());
        if (const std::string line = listing.substr(at, end - at); line.find(".qyx") != std::string::npos && !n++) first = line;
        at = end + 1;
      }
      return n ? first + (n > 1 ? " and " + std::to_string(n - 1) + " more" : "") : std::string();
    };
    if (const auto listed = named(status); !listed.empty()) problem(c, "git status lists " + listed);
    if (const auto listed = named(committed); !listed.empty()) problem(c, "a commit holds " + listed);
  }

  // After the stream's end: stored, searchable, no ERROR line; counted into the chat's row.
  void check_turn(ChatRecord& c, Tree tree, char letter, const TurnScript& t) {
    ++c.turns;
    c.sent.push_back({t.message, t.answer});
    const json chat = s.get("/api/chats/" + c.id);
    const auto texts = conversation(chat);
    const bool stored = texts.size() >= 2 && texts[texts.size() - 2] == "u:" + t.message && texts.back() == "a:" + t.answer;
    if (stored)
      ++c.stored;
    else if (texts.size() >= 2 && texts.back().starts_with("a:") && texts[texts.size() - 2] == "u:" + t.message)
      problem(c, "the stored answer is not the one streamed: " + difference(texts.back().substr(2), t.answer));
    else
      problem(c, "the answer is not stored; the chat holds " + shape(texts));
    bool found = false;
    for (const auto& hit : search(t.token))
      found = found || (hit.value("chat_id", "") == c.id && hit.value("role", "") == "assistant");
    if (found)
      ++c.searchable;
    else
      problem(c, "the search does not find " + t.token);
    check_effects(c, tree, letter, t, chat);
    if (tree != Tree::None) check_git(c, tree);
    c.doc_bytes = std::strtoull(sh("sqlite3 -readonly '" + store_file().string() + "' \"SELECT length(CAST(doc AS BLOB)) FROM chats WHERE id='" +
                                   c.id + "'\"").c_str(),
                                nullptr, 10);
    for (const auto& line : s.new_error_lines()) {
      ++c.errors;
      problem(c, "server.log: " + line.substr(0, 400));
    }
    seen[c.id] = texts;
  }

  // After a restart every chat holds what it held before (`current`, whose turn has just
  // ended, that and more).
  void check_kept(const std::string& current) {
    for (const auto& [id, texts] : seen) {
      auto now = conversation(s.get("/api/chats/" + id));
      if (id == current && now.size() > texts.size()) now.resize(texts.size());
      if (now != texts) problems.push_back("after the restart chat " + id + " no longer holds " + shape(texts));
    }
  }

  std::vector<json> search(const std::string& query) {
    return s.get("/api/search?limit=50&q=" + net::percent_encode(query)).value("results", json::array());
  }

  void play_chat(const ChatPlan& plan, int index) {
    ChatRecord c;
    c.tag = "c" + padded(index + 1);
    c.title = plan.title;
    const bool bound_later = std::string_view(plan.letters).find('P') != std::string_view::npos;
    const auto created =
        s.call("POST", "/api/chats", {{"title", c.title}, {"project_path", bound_later ? "" : root_of(plan.tree).string()}});
    ASSERT_EQ(created.status, 200) << created.body;
    c.id = json::parse(created.body)["id"];
    notes_step = 0;
    c.page = plan.page;
    window = plan.window;
    if (window) {
      // A window of the chat's own, on the same endpoint and model.
      const json config = {{"name", "окно " + std::to_string(window)}, {"apiBase", s.fake.api_base()}, {"apiKey", "k"}, {"model", "m1"}, {"maxContextTokens", window}};
      const auto set = s.call("POST", "/api/chats/" + c.id + "/llm", {{"config", config}});
      const json answer = json::parse(set.body, nullptr, false);
      ASSERT_TRUE(set.status == 200 && answer.is_object() && answer.value("max_context", 0u) == window) << set.body;
    }
    int renames = 0;
    for (const char* p = plan.letters; *p; ++p) {
      const char letter = *p;
      if (letter == 'F') {
        const auto forked = s.call("POST", "/api/chats/" + c.id + "/fork", json::object());
        ASSERT_EQ(forked.status, 200) << forked.body;
        chats.push_back(c);
        ChatRecord fork = c;
        fork.id = json::parse(forked.body)["id"];
        fork.tag = c.tag + "f";
        fork.title = c.title + " (fork)";
        fork.turns = fork.stored = fork.searchable = fork.errors = 0;
        fork.seconds = 0;
        fork.ran_in.clear();
        if (conversation(s.get("/api/chats/" + fork.id)) != conversation(c.sent)) problem(c, "the fork does not hold the chat");
        c = fork;
        continue;
      }
      if (letter == 'P') {
        const auto bound = s.call("PATCH", "/api/chats/" + c.id + "/project", {{"project_path", root_of(plan.tree).string()}});
        if (bound.status != 200 || s.get("/api/chats/" + c.id).value("project_path", "") != root_of(plan.tree).string())
          problem(c, "the chat was not bound to its tree: " + bound.body.substr(0, 300));
        continue;
      }
      if (letter == 'R') {
        c.title = std::string(plan.title) + " — новое имя " + std::to_string(++renames);
        const auto renamed = s.call("PATCH", "/api/chats/" + c.id + "/rename", {{"title", c.title}});
        if (renamed.status != 200 || s.get("/api/chats/" + c.id).value("title", "") != c.title) problem(c, "the rename was not kept");
        bool found = false;
        for (const auto& hit : search("новое имя " + std::to_string(renames)))
          found = found || hit.value("chat_id", "") == c.id;
        if (!found) problem(c, "the search does not find the new title");
        continue;
      }
      if (letter == 'D') {
        const auto deleted = s.call("DELETE", "/api/chats/" + c.id);
        c.deleted = true;
        if (deleted.status != 200 || s.get("/api/chats").dump().find(c.id) != std::string::npos ||
            s.get("/api/chats/archived").dump().find(c.id) == std::string::npos)
          problem(c, "the deleted chat is still listed or not archived: " + deleted.body);
        continue;
      }
      const auto began = std::chrono::steady_clock::now();
      const int restart = p[1] == 'T' ? SIGTERM : p[1] == 'K' ? SIGKILL : 0;
      TurnScript t = script(c, plan.tree, letter);
      if (c.page >= 0) t.page = s.clients[c.page]->page_id();
      std::string refusal, why;
      ASSERT_TRUE(s.play(c, t, restart, refusal, why)) << c.tag << " turn " << c.turns + 1 << ": " << why;
      if (letter == 'k') ASSERT_TRUE(s.start_client(0));
      if (restart) {
        check_kept(c.id);
        ++p;
      }
      check_turn(c, plan.tree, letter, t);
      if (!refusal.empty()) problem(c, refusal);
      c.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    chats.push_back(c);
  }

  // Each chat's export holds what was sent and answered; its import holds the same.
  void check_exports() {
    for (const auto& c : chats) {
      const auto exported = s.call("GET", "/api/chats/" + c.id + "/export?format=json");
      const json doc = json::parse(exported.body, nullptr, false);
      const auto texts = doc.is_discarded() ? std::vector<std::string>{} : conversation(doc);
      if (exported.status == 200 && texts == conversation(c.sent))
        ++exports_matching;
      else
        problems.push_back(c.tag + ": the export does not hold what was sent and answered: " + shape(texts));
      const std::string markdown = s.call("GET", "/api/chats/" + c.id + "/export").body;
      for (const auto& e : c.sent)
        if (markdown.find(e.answer) == std::string::npos) {
          problems.push_back(c.tag + ": the Markdown export lacks the answer " + e.answer.substr(0, 80));
          break;
        }
      const auto imported = s.call("POST", "/api/chats/import", {{"chat", doc}});
      const json copy = json::parse(imported.body, nullptr, false);
      if (imported.status == 200 && !copy.is_discarded() && conversation(s.get("/api/chats/" + copy.value("id", ""))) == texts &&
          !texts.empty())
        ++imports_matching;
      else
        problems.push_back(c.tag + ": the import does not hold the export: " + imported.body.substr(0, 300));
    }
  }

  fs::path store_file() {
    if (store_path.empty())
      for (const auto& e : fs::recursive_directory_iterator(s.root))
        if (e.path().filename() == "chats.sqlite3") store_path = e.path();
    return store_path;
  }

  std::string integrity() {
    if (store_file().empty()) return "no chats.sqlite3";
    return sh("sqlite3 -readonly '" + store_file().string() + "' 'PRAGMA integrity_check'");
  }

  std::string table(double seconds, const std::string& check) const {
    std::string out;
    char line[256];
    // Titles are padded by characters, not bytes: most of them are Cyrillic.
    auto cell = [](const std::string& text, std::size_t width) {
      return text + std::string(width > chars_of(text) ? width - chars_of(text) : 0, ' ');
    };
    // The stored document's growth a turn, in KB.
    auto row = [&](const std::string& tag, const std::string& title, const std::string& page, const std::string& ran, int turns,
                   int stored, int searchable, int errors, double secs, double doc_bytes) {
      std::snprintf(line, sizeof line, " %-4s %-6s %6d %7d %11d %7d %8.1f %9.1f\n", page.c_str(), ran.c_str(), turns, stored,
                    searchable, errors, secs, turns ? doc_bytes / 1024 / turns : 0.0);
      out += cell(tag, 6) + cell(title, 44) + line;
    };
    std::snprintf(line, sizeof line, " %-4s %-6s %6s %7s %11s %7s %8s %9s\n", "page", "ran in", "turns", "stored", "searchable",
                  "errors", "seconds", "doc KB/t");
    out += cell("chat", 6) + cell("title", 44) + line;
    int sum[4] = {};
    double secs = 0, doc_bytes = 0;
    for (const auto& c : chats) {
      row(c.tag, c.title, c.page < 0 ? "API" : kClientNames[c.page], c.ran_in.empty() ? "-" : c.ran_in, c.turns, c.stored,
          c.searchable, c.errors, c.seconds, static_cast<double>(c.doc_bytes));
      sum[0] += c.turns, sum[1] += c.stored, sum[2] += c.searchable, sum[3] += c.errors;
      secs += c.seconds, doc_bytes += static_cast<double>(c.doc_bytes);
    }
    row("all", std::to_string(chats.size()) + " chats", "", "", sum[0], sum[1], sum[2], sum[3], secs, doc_bytes);
    std::snprintf(line, sizeof line, "exports matching %d/%zu, imports matching %d/%zu, integrity_check: %s, %.0f s\n",
                  exports_matching, chats.size(), imports_matching, chats.size(), check.c_str(), seconds);
    out += line;
    for (const auto& n : notes) out += n + "\n";
    return out;
  }

  TempDir t;
  Session s{t.path()};
  fs::path py = t / "pyflakes-tree", js = t / "qs-tree";
  std::vector<ChatRecord> chats;
  fs::path store_path;
  std::map<std::string, std::vector<std::string>> seen;  // each chat's conversation as last read
  std::vector<std::string> problems;
  std::vector<std::string> notes;         // lines printed under the table
  std::vector<fs::path> never_written;    // files of commands whose client was killed first
  std::uint64_t window = 0;               // the current chat's own window
  int notes_step = 0;
  int exports_matching = 0, imports_matching = 0;
};

TEST_F(SessionSuite, TenUsersChatsKeepEveryAnswer) {
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < std::size(kChats); ++i) {
    play_chat(kChats[i], static_cast<int>(i));
    if (HasFatalFailure()) return;
  }
  check_exports();
  for (const auto& f : never_written)
    if (fs::exists(f)) problems.push_back(f.string() + " was written by a command whose client had been killed");
  // The git checks saw a .qyx to keep out.
  std::string made;
  for (const fs::path& tree : {py, js})
    if (fs::is_directory(tree / ".qyx")) made += (made.empty() ? "" : ", ") + tree.filename().string();
  if (made.empty()) problems.push_back("the server made no .qyx in either tree: the git checks saw nothing to keep out");
  notes.push_back(".qyx made in " + made + "; git saw none of it after any turn");
  ASSERT_TRUE(s.stop_server(SIGTERM));
  for (const auto& line : s.new_error_lines()) problems.push_back("server.log at the stop: " + line.substr(0, 400));
  const std::string check = integrity();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const std::string text = table(seconds, check);
  std::printf("%s", text.c_str());
  const fs::path artifacts = fs::path(server_bin()).parent_path().parent_path() / "test-artifacts" / "sessions";
  fs::create_directories(artifacts);
  write_text(artifacts / "session_table.txt", text);
  std::string all;
  for (const auto& p : problems) all += p + "\n";
  write_text(artifacts / "session_problems.txt", all);

  EXPECT_EQ(check, "ok");
  for (std::size_t i = 0; i < problems.size() && i < 40; ++i) ADD_FAILURE() << problems[i];
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, the first 40 above, all in " << (artifacts / "session_problems.txt");
}

}  // namespace
