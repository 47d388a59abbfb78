// Pack tools in real chat turns: the server builds the command line, the real client runs it
// with the real rg, git and python3 in the chat's project folder, and the model reads the answer.
#include <gtest/gtest.h>

#include <regex>

#include "common/core/json_read.hpp"
#include "common/proc/process.hpp"
#include "tests/e2e/client_hub_fixture.hpp"

using namespace qyx::testing;
using nlohmann::json;

namespace {

// Plays whole chat turns in which a scripted model calls one tool, then checks the JSON that the
// tool message carries. Tests wait for the clients and put their files into the project before the
// first call, because the tools work on that folder. The screenshot fixture adds a local page
// server and a scripted vision reply. Its shot method saves the requests of the turn before
// resetting the fake, and vision_asked_with searches that copy.
struct ClientPackTools : ClientHubFixture {
  ClientPackTools() {
    // Debian's python3 carries pyflakes; a python3 of its own earlier on PATH may not.
    client_env["PATH"] = "/usr/bin:" + std::string(std::getenv("PATH"));
  }
  json result(const std::string& tool, const json& args) {
    // Without a hint, find returns npos and substr keeps the whole text. Text that is not a JSON
    // object is recorded as a failure, but the test goes on.
    const std::string text = tool_result(tool, args);
    // A failed command's answer comes with a hint for the model after it.
    auto v = qyx::core::parse_json(text.substr(0, text.find("\n\n⚠")));
    EXPECT_TRUE(v && v->is_object()) << tool << ": " << text;
    return v ? *v : json();
  }
  // A missing stdout turns into empty text, on which a check that something is absent would pass.
  // Such checks are therefore paired with one for text that must be there.
  static std::string out(const json& r) { return r.value("stdout", std::string()); }
  // The arguments go to the shell as written, so the caller quotes them, as the commit message
  // below does. A failed ASSERT leaves only this method, not the calling test.
  void git(const std::string& args) {
    ASSERT_EQ(std::system(("cd '" + project.string() + "' && git " + args + " >/dev/null 2>&1").c_str()), 0) << args;
  }
};

TEST_F(ClientPackTools, SearchGitAndChecksRunOnTheClient) {
  ASSERT_TRUE(wait_clients(3));
  write_text(project / "a.rs", "fn main() {}\n");
  // The first line looks like a ripgrep option and the second holds an apostrophe. Both are
  // searched for below, to show that a query arrives as plain text despite option parsing and
  // shell quoting.
  write_text(project / "b.txt", "--pre=sh\nit can't be\n");
  write_text(project / "u.py", "import os\n");
  write_text(project / "conf.txt", "api_key = abcdefghijkl\n");
  std::string body;
  for (int i = 1; i <= 40; ++i) body += "line " + std::to_string(i) + "\n";
  write_text(project / "l.txt", body);
  // Blame and log need committed history, so the files are committed before the first tool call.
  // Name and email are passed with -c, so the commit doesn't depend on the machine's git settings.
  git("init -q");
  git("add -A");
  git("-c user.name=t -c user.email=t@t commit -q -m \"fix: it's done\"");

  json r = result("rg_search", {{"query", "--pre=sh"}});
  EXPECT_NE(out(r).find("b.txt:1:--pre=sh"), std::string::npos) << r.dump();
  EXPECT_EQ(out(r).find("a.rs"), std::string::npos) << r.dump();
  r = result("rg_search", {{"query", "can't"}});
  EXPECT_NE(out(r).find("b.txt:2:it can't be"), std::string::npos) << r.dump();

  r = result("git_blame", {{"path", "l.txt"}, {"line", 10}, {"count", 5}});
  EXPECT_NE(out(r).find("line 10"), std::string::npos) << r.dump();
  EXPECT_NE(out(r).find("line 15"), std::string::npos) << r.dump();
  EXPECT_EQ(out(r).find("line 16"), std::string::npos) << r.dump();
  r = result("git_log_search", {{"query", "fix: it's"}});
  EXPECT_NE(out(r).find("fix: it's done"), std::string::npos) << r.dump();
  // A revision that starts with a dash must come back as an error, not reach git as an option.
  r = result("git_show", {{"rev", "-p"}});
  EXPECT_TRUE(r.contains("error")) << r.dump();

  r = result("lint", {{"path", "u.py"}});
  EXPECT_NE(out(r).find("'os' imported but unused"), std::string::npos) << r.dump();
  r = result("check_python_syntax", {{"code", "print('a b')"}});
  EXPECT_EQ(r["code"], 0) << r.dump();
  r = result("security_secrets", json::object());
  // Only the first four characters of the value are shown, followed by an ellipsis. The next check
  // searches the entire reply, so the full value may not appear in another field either.
  EXPECT_NE(out(r).find("conf.txt:1: credential abcd…"), std::string::npos) << r.dump();
  EXPECT_EQ(r.dump().find("abcdefghijkl"), std::string::npos) << r.dump();
}

TEST_F(ClientPackTools, CodeSearchRunsRipgrepOnTheClient) {
  ASSERT_TRUE(wait_clients(3));
  write_text(project / "a.txt", "foo bar\nfoo only\nit's here\n");
  write_text(project / "src" / "c.py", "bar foo = 1\n");
  json r = result("code_search", {{"query", "foo bar"}});
  EXPECT_EQ(r["engine"], "rg") << r.dump();
  // Three lines contain "foo", but only "foo bar" and "bar foo = 1" contain both words. The count
  // of 2 thus leaves out "foo only" and ignores word order.
  EXPECT_EQ(r["count"], 2) << r.dump();
  EXPECT_EQ(r["results"][0]["score"], 2) << r.dump();
  // "foo" occurs in both files, so a single result shows that path:src was used as a filter and
  // not as a search word.
  r = result("code_search", {{"query", "path:src foo"}});
  ASSERT_EQ(r["count"], 1) << r.dump();
  EXPECT_TRUE(r["results"][0]["file"].get<std::string>().ends_with("src/c.py")) << r.dump();
  // The right side of OR occurs nowhere, so the one result has to come from the quoted phrase with
  // its apostrophe.
  r = result("code_search", {{"query", "\"it's\" OR nothing-here"}});
  ASSERT_EQ(r["count"], 1) << r.dump();
  EXPECT_EQ(r["results"][0]["text"], "it's here");
}

// A page served by python3's http.server, captured by the real chromium the real client starts,
// read back and described by the scripted vision endpoint.
struct ClientPackScreenshots : ClientPackTools {
  // Temporary files of the server land inside the test's own directory, where leftovers can count
  // them. The folder itself is created by serve_page, so that call comes before the first shot.
  ClientPackScreenshots() { server_env["TMPDIR"] = (t / "stmp").string(); }
  std::unique_ptr<qyx::proc::Child> page_server;
  int page_port = free_port();

  void serve_page() {
    fs::create_directories(t / "stmp");
    write_text(t / "site" / "index.html", "<html><body><button>OK</button></body></html>");
    qyx::proc::SpawnOptions o;
    o.argv = {"python3", "-m", "http.server", std::to_string(page_port), "--bind", "127.0.0.1", "--directory",
              (t / "site").string()};
    auto child = qyx::proc::Child::spawn(o);
    ASSERT_TRUE(child) << child.error();
    page_server = std::move(*child);
    const auto end = std::chrono::steady_clock::now() + 20s;
    // The loop ends on success or after 20 seconds without telling which; the request after it
    // turns a timeout into a failure.
    while (std::chrono::steady_clock::now() < end && http_request(page_port, "GET", "/index.html").status != 200)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(http_request(page_port, "GET", "/index.html").status, 200);
  }
  // One turn: the model calls screenshot_context, the vision request gets `vision`, then the
  // model answers. The tool message and the turn's stream.
  std::pair<json, std::string> shot(const json& args, const json& vision, const std::string& tool = "screenshot_context") {
    // The chat is created on the first shot and reused, so later shots continue the same
    // conversation.
    if (chat_id.empty()) {
      auto created = http_request(port, "POST", "/api/chats", json{{"title", "t"}, {"project_path", project.string()}}.dump(),
                                  {"Content-Type: application/json"});
      chat_id = json::parse(created.body)["id"];
    }
    // Replies are queued in the order the turn needs them: the tool call, the vision reply, the
    // closing answer. For read_image the caller puts an ordinary answer in the second place.
    EXPECT_TRUE(fake.set_chat({fake_chat::stream({fake_chat::tool(0, "call_1", tool, args.dump()), fake_chat::done()}),
                               vision, fake_chat::answer({"готово"})}));
    SseReader reader(port, "/api/chats/" + chat_id + "/send", json{{"message", "сделай"}}.dump());
    EXPECT_TRUE(reader.wait_event("done", 120s)) << reader.body();
    const std::string text = tool_message("call_1");
    auto v = qyx::core::parse_json(text.substr(0, text.find("\n\n⚠")));
    EXPECT_TRUE(v && v->is_object()) << text;
    // The copy has to be taken before the reset. It holds the requests of the latest shot only.
    requests = fake.requests();
    fake.reset();
    return {v ? *v : json(), reader.body()};
  }
  json requests;
  // A vision request is recognised by an explicit "stream": false, the prompt and an embedded PNG.
  // A request without a stream field is treated as streaming and skipped.
  bool vision_asked_with(const std::string& prompt) {
    for (const auto& r : requests)
      if (r["json"].is_object() && r["json"].value("stream", true) == false && r["json"].dump().find(prompt) != std::string::npos &&
          r["json"].dump().find("data:image/png;base64,") != std::string::npos)
        return true;
    return false;
  }
  // The search covers the whole test directory, and each matching name adds 1. A picture kept
  // under a chosen name such as out.png does not count.
  std::size_t leftovers() {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(t.path()))
      n += e.path().filename().string().starts_with("qyx_ctx_");
    return n;
  }
};

json vision_answer(const std::string& text) {
  return fake_chat::plain_json({{"choices", {{{"message", {{"content", text}}}}}}});
}

TEST_F(ClientPackScreenshots, APageIsCapturedReadBackAndDescribed) {
  ASSERT_TRUE(wait_clients(3));
  serve_page();
  // The apostrophe in the query checks that the address survives on its way to the browser; the
  // page server's log is searched for it below.
  const std::string url = "http://127.0.0.1:" + std::to_string(page_port) + "/index.html?q=it's";
  auto [r, stream] = shot({{"url", url}}, vision_answer("Кнопка OK"));
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["description"], "Кнопка OK");
  // Length is counted in characters, not bytes: "Кнопка OK" has 6 + 1 + 2 = 9 characters but takes
  // 15 bytes in UTF-8.
  EXPECT_EQ(r["description_chars"], 9);
  EXPECT_EQ(r["vision_error"], nullptr);
  EXPECT_EQ(r["mime"], "image/png");
  EXPECT_GT(r.value("size", 0), 0);
  EXPECT_TRUE(std::regex_search(r.value("path", ""), std::regex("/stmp/qyx_ctx_[0-9a-f]{32}\\.png$"))) << r;
  EXPECT_NE(stream.find("event: chat_image"), std::string::npos);
  EXPECT_TRUE(vision_asked_with("Опиши скриншот: что видно, ключевые элементы UI, ошибки/аномалии. Кратко, по делу."));
  // The reply names a file in the temporary folder, yet none may remain once the turn is over.
  EXPECT_EQ(leftovers(), 0u);
  // The browser asked for the query as sent: the quote may come percent-encoded, never dropped.
  EXPECT_TRUE(std::regex_search(page_server->err(), std::regex("q=it('|%27)s"))) << page_server->err();

  // A failing vision endpoint still gives the picture; a named path in the project is kept.
  std::tie(r, stream) = shot({{"url", url}, {"path", "out.png"}, {"prompt", "что тут?"}}, fake_chat::status(500, "boom"));
  // A 500 from the vision endpoint does not fail the capture: ok stays true, the description is
  // empty and the error is reported in its own field.
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["description"], "");
  EXPECT_EQ(r["description_chars"], 0);
  EXPECT_TRUE(r["vision_error"].is_string()) << r;
  EXPECT_TRUE(vision_asked_with("что тут?"));
  EXPECT_EQ(r["path"], (project / "out.png").string());
  EXPECT_GT(fs::file_size(project / "out.png"), 0u);

  // The kept picture read back as an image of the turn.
  std::tie(r, stream) = shot({{"path", (project / "out.png").string()}}, fake_chat::answer({"готово"}), "read_image");
  EXPECT_EQ(r["mime"], "image/png") << r;
  EXPECT_EQ(r["size"], fs::file_size(project / "out.png"));
  EXPECT_NE(stream.find("event: chat_image"), std::string::npos);

  // A page the browser cannot open.
  const std::string closed = "http://127.0.0.1:" + std::to_string(free_port()) + "/";
  std::tie(r, stream) = shot({{"url", closed}}, vision_answer("не спрошено"));
  // Here the capture itself fails, so ok is false and the details are in "capture". The temporary
  // file must be gone on this path as well.
  EXPECT_EQ(r["ok"], false) << r;
  EXPECT_EQ(r["error"], "скриншот не создан");
  EXPECT_TRUE(r["capture"].is_object()) << r;
  EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
