// Pack tools in real chat turns: the server builds the command line, the real client runs it
// with the real rg, git and python3 in the chat's project folder, and the model reads the answer.
#include <gtest/gtest.h>

#include "common/core/json_read.hpp"
#include "tests/e2e/client_hub_fixture.hpp"

using namespace qyx::testing;
using nlohmann::json;

namespace {

struct ClientPackTools : ClientHubFixture {
  ClientPackTools() {
    // Debian's python3 carries pyflakes; a python3 of its own earlier on PATH may not.
    client_env["PATH"] = "/usr/bin:" + std::string(std::getenv("PATH"));
  }
  json result(const std::string& tool, const json& args) {
    const std::string text = tool_result(tool, args);
    // A failed command's answer comes with a hint for the model after it.
    auto v = qyx::core::parse_json(text.substr(0, text.find("\n\n⚠")));
    EXPECT_TRUE(v && v->is_object()) << tool << ": " << text;
    return v ? *v : json();
  }
  static std::string out(const json& r) { return r.value("stdout", std::string()); }
  void git(const std::string& args) {
    ASSERT_EQ(std::system(("cd '" + project.string() + "' && git " + args + " >/dev/null 2>&1").c_str()), 0) << args;
  }
};

TEST_F(ClientPackTools, SearchGitAndChecksRunOnTheClient) {
  ASSERT_TRUE(wait_clients(3));
  write_text(project / "a.rs", "fn main() {}\n");
  write_text(project / "b.txt", "--pre=sh\nit can't be\n");
  write_text(project / "u.py", "import os\n");
  write_text(project / "conf.txt", "api_key = abcdefghijkl\n");
  std::string body;
  for (int i = 1; i <= 40; ++i) body += "line " + std::to_string(i) + "\n";
  write_text(project / "l.txt", body);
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
  r = result("git_show", {{"rev", "-p"}});
  EXPECT_TRUE(r.contains("error")) << r.dump();

  r = result("lint", {{"path", "u.py"}});
  EXPECT_NE(out(r).find("'os' imported but unused"), std::string::npos) << r.dump();
  r = result("check_python_syntax", {{"code", "print('a b')"}});
  EXPECT_EQ(r["code"], 0) << r.dump();
  r = result("security_secrets", json::object());
  EXPECT_NE(out(r).find("conf.txt:1: credential abcd…"), std::string::npos) << r.dump();
  EXPECT_EQ(r.dump().find("abcdefghijkl"), std::string::npos) << r.dump();
}

TEST_F(ClientPackTools, CodeSearchRunsRipgrepOnTheClient) {
  ASSERT_TRUE(wait_clients(3));
  write_text(project / "a.txt", "foo bar\nfoo only\nit's here\n");
  write_text(project / "src" / "c.py", "bar foo = 1\n");
  json r = result("code_search", {{"query", "foo bar"}});
  EXPECT_EQ(r["engine"], "rg") << r.dump();
  EXPECT_EQ(r["count"], 2) << r.dump();
  EXPECT_EQ(r["results"][0]["score"], 2) << r.dump();
  r = result("code_search", {{"query", "path:src foo"}});
  ASSERT_EQ(r["count"], 1) << r.dump();
  EXPECT_TRUE(r["results"][0]["file"].get<std::string>().ends_with("src/c.py")) << r.dump();
  r = result("code_search", {{"query", "\"it's\" OR nothing-here"}});
  ASSERT_EQ(r["count"], 1) << r.dump();
  EXPECT_EQ(r["results"][0]["text"], "it's here");
}

}  // namespace
