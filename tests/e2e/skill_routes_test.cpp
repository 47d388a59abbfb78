// The skill routes of the real server on loopback, with the skills root in a temporary folder:
// listing and its query rules, reading, saving and its refusals, copy and delete, feedback,
// suggestion clamps and the folder import.
#include <gtest/gtest.h>

#include <thread>

#include "common/core/hash.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx::testing;
using nlohmann::json;

namespace {

// Sends HTTP requests to the skill routes of a running server and checks the status, the reply and
// the files left on disk. SetUp starts a server for each test, with the skills root at T(); a test
// then lays out skill folders under T(), a project or an import source, calls get or post, and
// reads the files back. Raw bodies are compared where key order or exact wording matters, and
// parsed ones where only values do. A test that needs other settings drops the server, takes a new
// port and calls start again.
struct SkillRoutes : ::testing::Test {
  // The environment is built afresh on each call and extra is laid over it, so extra wins over the
  // defaults, and settings from an earlier start do not carry over.
  void start(std::map<std::string, std::string> extra = {}) {
    auto env = isolated_env(t.path(), port);
    env["QYX_SKILLS_DIR"] = T().string();
    for (auto& [k, v] : extra) env[k] = v;
    server = ServerProcess::start(env, {}, server_bin());
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_ready()) << server->out() << server->err();
  }
  void SetUp() override { start({{"QYX_SKILL_BODY_MAX", "500"}}); }
  fs::path T() const { return t.path() / "skills"; }
  HttpReply get(const std::string& target) { return http_request(port, "GET", target); }
  // The JSON content type is required: the save route answers 415 to a text/plain body.
  HttpReply post(const std::string& path, const json& body) {
    return http_request(port, "POST", path, body.dump(), {"Content-Type: application/json"});
  }
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of
  // throwing out of the test.
  static json parsed(const HttpReply& r) { return json::parse(r.body, nullptr, false); }
  static bool lists(const json& list, const std::string& name) {
    for (const auto& s : list["skills"])
      if (s["name"] == name) return true;
    return false;
  }
  static std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& s : list["skills"]) out.push_back(s["name"]);
    return out;
  }
  // t must stay the first member and server the last, so that the server handle is released before
  // the temporary folder.
  TempDir t;
  int port = free_port();
  std::unique_ptr<ServerProcess> server;
};

// In alphabetical order, because the listing is compared with it as a whole, order included.
const std::vector<std::string> kBuiltIns{"autocad", "egm", "marketing", "spec-kit", "ub-mode"};

}  // namespace

TEST_F(SkillRoutes, TheListingShowsTheScopesAndReadsItsQueryStrictly) {
  auto r = get("/api/skills");
  ASSERT_EQ(r.status, 200) << r.body;
  // Checked on the raw text, since it is the order of keys in the reply that counts here.
  EXPECT_EQ(r.body.substr(0, 11), R"({"skills":[)");
  const json list = parsed(r);
  EXPECT_EQ(names(list), kBuiltIns);
  // SetUp asked for 500, yet the server reports 1000, so the setting is not used as given.
  EXPECT_EQ(list["body_cap"], 1000);
  // Takes everything from "roots" to the end of the body, so the comparison also proves that it is
  // the last key.
  const std::string roots = r.body.substr(r.body.find(R"("roots":)"));
  EXPECT_EQ(roots, R"("roots":{"system":")" + (T() / "system").string() + R"(","user":")" + (T() / "user").string() +
                       R"(","project":null}})");
  EXPECT_LT(r.body.find(R"("index":)"), r.body.find(R"("body_cap":)"));
  const std::string index = list["index"];
  EXPECT_TRUE(index.starts_with("- autocad — ")) << index;
  EXPECT_TRUE(index.ends_with("\n"));

  // Shares its name with a built-in skill. Each listed egm must then have the user scope, so a
  // system entry left beside it would fail the loop below.
  write_text(T() / "user" / "egm" / "SKILL.md", "---\nname: egm\ndescription: mine\n---\nb");
  const fs::path P = t.path() / "proj";
  write_text(P / ".qyx" / "skills" / "local" / "SKILL.md", "---\nname: local\ndescription: here\n---\nb");
  json withp = parsed(get("/api/skills?project=" + P.string()));
  for (const auto& s : withp["skills"]) {
    if (s["name"] == "egm") EXPECT_EQ(s["scope"], "user");
  }
  EXPECT_TRUE(lists(withp, "local"));
  EXPECT_EQ(withp["roots"]["project"], (P / ".qyx/skills").string());

  // Both values are equal, and the request is still refused: a repeated key is an error in itself.
  for (const char* key : {"project", "scope", "name"}) {
    auto twice = get(std::string("/api/skills?") + key + "=a&" + key + "=a");
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(twice.body, std::string("Failed to deserialize query string: duplicate field `") + key + "`");
  }
  // Keys are case-sensitive, so "Project" is passed over and no project is set.
  EXPECT_TRUE(parsed(get("/api/skills?Project=x"))["roots"]["project"].is_null());
  EXPECT_TRUE(parsed(get("/api/skills?project=%20%20"))["roots"]["project"].is_null());
  // Blanks alone mean no project, but blanks around a path are kept: "%20/p%20" becomes " /p " and
  // the root " /p /.qyx/skills".
  EXPECT_EQ(parsed(get("/api/skills?project=%20/p%20"))["roots"]["project"], " /p /.qyx/skills");
}

TEST_F(SkillRoutes, ReadingAnswersTheFileOrTheReason) {
  write_text(T() / "user" / "my_skill" / "SKILL.md", "---\nname: my_skill\n---\nhello");
  // Keys are percent-decoded too: %6E is "n". The scope ignores case and GLOBAL stands for user;
  // the name is trimmed and lower-cased for the lookup but echoed as it was sent.
  auto r = get("/api/skills/get?scope=GLOBAL&%6Eame=%20My_Skill%20");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"scope":"user","name":" My_Skill ","content":"---\nname: my_skill\n---\nhello"})");
  // The scope may also be this percent-encoded word outside ASCII, which reads the same user
  // skill.
  EXPECT_EQ(get("/api/skills/get?scope=%D0%BF%D0%BE%D0%BB%D1%8C%D0%B7%D0%BE%D0%B2%D0%B0%D1%82%D0%B5%D0%BB%D1%8C%D1%81%D0%BA%D0%B8%D0%B9&name=my_skill").status, 200);

  const fs::path P = t.path() / "proj";
  fs::create_directories(P);
  // Lies under .agents, not .qyx. The read route answers 404 for it, while the listing of the same
  // project shows it.
  write_text(P / ".agents" / "skills" / "agent-only" / "SKILL.md", "---\nname: agent-only\n---\nb");
  // Missing fields are reported one at a time: an empty query names scope, and name is named only
  // once scope is given. A field missing from the query is a 400, while a skill that cannot be
  // found or named is a 404.
  struct Case {
    std::string query;
    int status;
    std::string body;  // exact, or a prefix when it ends with "*"
  } cases[] = {
      {"scope=x&name=a", 400, "scope: system|user|project"},
      {"scope=user", 400, "Failed to deserialize query string: missing field `name`"},
      {"", 400, "Failed to deserialize query string: missing field `scope`"},
      {"scope=project&name=a", 404, "нужен project"},
      {"scope=user&name=absent", 404, "SKILL.md: *"},
      {"scope=user&name=a.b", 404, "имя скилла: только a-z, 0-9, -, _"},
      {"scope=project&project=" + P.string() + "&name=a", 404, "SKILL.md: *"},
      {"scope=project&project=" + P.string() + "&name=agent-only", 404, "SKILL.md: *"},
  };
  for (const auto& c : cases) {
    auto a = get("/api/skills/get?" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    // The star marks replies that go on with text the test does not fix, so only the part before
    // it is compared.
    if (c.body.ends_with('*'))
      EXPECT_TRUE(a.body.starts_with(c.body.substr(0, c.body.size() - 1))) << c.query << ": " << a.body;
    else
      EXPECT_EQ(a.body, c.body) << c.query;
  }
  // The test made only the project folder and .agents, so it was a request that created
  // .qyx/skills.
  EXPECT_TRUE(fs::is_directory(P / ".qyx" / "skills"));
  EXPECT_TRUE(lists(parsed(get("/api/skills?project=" + P.string())), "agent-only"));
}

TEST_F(SkillRoutes, SavingComposesTheFileAndRefusesBadInput) {
  const fs::path file = T() / "user" / "my_skill" / "SKILL.md";
  // Text without a header gets one whose description is its first line: "a\r\nb" gives "a", and
  // the body keeps its line breaks. Empty or absent content gets the description "skill". A header
  // already there is kept, but its name is set to the folder's: "other" becomes my_skill, and a
  // missing name is added. Blanks before the header are dropped.
  struct Case {
    json content;
    std::string written;
  } cases[] = {
      {"Do X", "---\nname: my_skill\ndescription: >\n  Do X\n---\n\nDo X"},
      {"---\ndescription: d\n---\nbody", "---\nname: my_skill\ndescription: d\n---\nbody"},
      {"  ---\nname: other\n---\nb", "---\nname: my_skill\n---\nb"},
      {"", "---\nname: my_skill\ndescription: >\n  skill\n---\n\n"},
      {nullptr, "---\nname: my_skill\ndescription: >\n  skill\n---\n\n"},
      {"a\r\nb", "---\nname: my_skill\ndescription: >\n  a\n---\n\na\r\nb"},
  };
  for (const auto& c : cases) {
    json body{{"scope", "user"}, {"name", " My_Skill "}};
    // A null in the table means that the content key is left out of the request, not sent as null.
    if (!c.content.is_null()) body["content"] = c.content;
    auto r = post("/api/skills/save", body);
    ASSERT_EQ(r.status, 200) << r.body;
    // Each case writes over the same file, since " My_Skill " is trimmed and lower-cased to
    // my_skill.
    EXPECT_EQ(read_text(file), c.written) << c.content;
    // The hash covers the whole written file, header included, and not the content that was sent.
    EXPECT_EQ(r.body, R"({"ok":true,"name":"my_skill","scope":"user","hash":")" + qyx::core::fnv1a64_hex(c.written) + "\"}");
  }
  // What the read route shows can be saved again without change, so no second header is put on
  // top.
  const std::string shown = parsed(get("/api/skills/get?scope=user&name=my_skill"))["content"];
  ASSERT_EQ(post("/api/skills/save", {{"scope", "user"}, {"name", "my_skill"}, {"content", shown}}).status, 200);
  EXPECT_EQ(read_text(file), shown);

  // One character above the limit of 80.
  const std::string long_name(81, 'a');
  struct Refusal {
    json body;
    std::string text;
  } refusals[] = {
      {{{"scope", "system"}, {"name", "x"}}, "system-скиллы read-only; скопируйте в user"},
      {{{"scope", "x"}, {"name", "x"}}, "scope: user|project"},
      {{{"scope", "user"}, {"name", long_name}}, "имя скилла: 1..80 символов"},
      {{{"scope", "user"}, {"name", ""}}, "имя скилла: 1..80 символов"},
      {{{"scope", "user"}, {"name", "   "}}, "имя скилла: 1..80 символов"},
      {{{"scope", "user"}, {"name", "a.b"}}, "имя скилла: только a-z, 0-9, -, _"},
      {{{"scope", "user"}, {"name", "a/b"}}, "имя скилла: только a-z, 0-9, -, _"},
      {{{"scope", "project"}, {"name", "x"}}, "нужен project"},
      {{{"scope", "project"}, {"name", "x"}, {"project", (t.path() / "nowhere").string()}}, "project path не существует"},
  };
  for (const auto& c : refusals) {
    auto r = post("/api/skills/save", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  // A refused save must leave nothing behind, neither a skill folder nor the project path that did
  // not exist.
  EXPECT_FALSE(fs::exists(T() / "system" / "x"));
  EXPECT_FALSE(fs::exists(T() / "user" / "x"));
  EXPECT_FALSE(fs::exists(t.path() / "nowhere"));

  // Written as raw text because a json object cannot hold the same key twice.
  auto repeated = http_request(port, "POST", "/api/skills/save", R"({"scope":"user","scope":"user","name":"a"})",
                               {"Content-Type: application/json"});
  EXPECT_EQ(repeated.status, 422) << repeated.body;
  // The body lacks its fields as well, yet the answer is 415, so the content type is judged before
  // the fields.
  EXPECT_EQ(http_request(port, "POST", "/api/skills/save", "{}", {"Content-Type: text/plain"}).status, 415);
}

TEST_F(SkillRoutes, ParallelSavesLeaveOneWholeText) {
  // The texts differ in letter and length, so a mixed file, or a short text written over the tail
  // of a longer one, matches neither.
  const std::string a = "---\nname: one\n---\n" + std::string(20000, 'a');
  const std::string b = "---\nname: one\n---\n" + std::string(30000, 'b');
  std::vector<std::jthread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] { post("/api/skills/save", {{"scope", "user"}, {"name", "one"}, {"content", i % 2 ? a : b}}); });
  // Destroying a jthread joins it, so every request has finished before the file is read.
  threads.clear();
  const std::string text = read_text(T() / "user" / "one" / "SKILL.md");
  EXPECT_TRUE(text == a || text == b) << text.size();
}

TEST_F(SkillRoutes, CopyAndDeleteKeepSystemSkillsReadOnly) {
  ASSERT_EQ(get("/api/skills").status, 200);  // lays out the built-in skills
  auto c = post("/api/skills/copy", {{"name", "egm"}, {"from", "system"}, {"to", "user"}});
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.body, R"({"ok":true,"scope":"user","name":"egm"})");
  // The user's copy must hold SKILL.md and nothing else.
  std::vector<std::string> copied;
  for (const auto& e : fs::directory_iterator(T() / "user" / "egm")) copied.push_back(e.path().filename());
  EXPECT_EQ(copied, std::vector<std::string>{"SKILL.md"});
  for (const auto& s : parsed(get("/api/skills"))["skills"])
    if (s["name"] == "egm") EXPECT_EQ(s["scope"], "user");

  // With both ends wrong the answer is "bad from", so the source scope is checked before the
  // target. Copying into system is refused even though the skill exists, and delete has its own
  // shorter text for system skills.
  struct Refusal {
    std::string path;
    json body;
    std::string text;  // a prefix when it ends with "*"
  } refusals[] = {
      {"/api/skills/copy", {{"name", "absent"}, {"from", "user"}, {"to", "user"}}, "SKILL.md: *"},
      {"/api/skills/copy", {{"name", "egm"}, {"from", "user"}, {"to", "system"}}, "system-скиллы read-only; скопируйте в user"},
      {"/api/skills/copy", {{"name", "egm"}, {"from", "x"}, {"to", "y"}}, "bad from"},
      {"/api/skills/copy", {{"name", "egm"}, {"from", "user"}, {"to", "y"}}, "bad to"},
      {"/api/skills/delete", {{"scope", "user"}, {"name", "absent"}}, "скилл не найден"},
      {"/api/skills/delete", {{"scope", "system"}, {"name", "egm"}}, "system-скиллы read-only"},
      {"/api/skills/delete", {{"scope", "x"}, {"name", "egm"}}, "bad scope"},
  };
  for (const auto& r : refusals) {
    auto a = post(r.path, r.body);
    EXPECT_EQ(a.status, 400) << r.body;
    if (r.text.ends_with('*'))
      EXPECT_TRUE(a.body.starts_with(r.text.substr(0, r.text.size() - 1))) << a.body;
    else
      EXPECT_EQ(a.body, r.text) << r.body;
  }

  ASSERT_EQ(post("/api/skills/delete", {{"scope", "user"}, {"name", "egm"}}).body, R"({"ok":true})");
  // Deleting again is reported as not found rather than passed over in silence.
  EXPECT_EQ(post("/api/skills/delete", {{"scope", "user"}, {"name", "egm"}}).body, "скилл не найден");
  // With the user's copy gone, the built-in skill of the same name shows again.
  for (const auto& s : parsed(get("/api/skills"))["skills"])
    if (s["name"] == "egm") EXPECT_EQ(s["scope"], "system");

  const fs::path kept = t.path() / "elsewhere";
  write_text(kept / "SKILL.md", "---\nname: linked\n---\nb");
  fs::create_symlink(kept, T() / "user" / "linked");
  ASSERT_EQ(post("/api/skills/delete", {{"scope", "user"}, {"name", "linked"}}).status, 200);
  // symlink_status looks at the link itself. A plain exists would follow it, and so could not tell
  // a removed link from a dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(T() / "user" / "linked")));
  // Deleting a linked skill removes the link only; the folder it points to keeps its files.
  EXPECT_TRUE(fs::exists(kept / "SKILL.md"));
}

TEST_F(SkillRoutes, FeedbackCountsVotesAndSaysWhenItCouldNot) {
  // A vote without "helpful" counts as false, and the name is trimmed before it is stored.
  EXPECT_EQ(post("/api/skills/feedback", {{"name", " Demo "}}).body, R"({"ok":true,"name":"Demo","helpful":false})");
  post("/api/skills/feedback", {{"name", "Demo"}, {"helpful", true}});
  post("/api/skills/feedback", {{"name", "Demo"}, {"helpful", true}});
  // Case matters here, unlike in skill lookups: "demo" gets a counter of its own, so Demo stays at
  // 2.
  post("/api/skills/feedback", {{"name", "demo"}, {"helpful", true}});
  json stats = json::parse(read_text(T() / "skill_stats.json"));
  EXPECT_EQ(stats["bad"]["Demo"], 1);
  EXPECT_EQ(stats["helpful"]["Demo"], 2);
  EXPECT_EQ(stats["helpful"]["demo"], 1);
  auto blank = post("/api/skills/feedback", {{"name", "  "}});
  // A blank name is answered with 200 and ok false, while a value of the wrong type is a 422.
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(blank.body, R"({"ok":false,"error":"name"})");
  EXPECT_EQ(post("/api/skills/feedback", {{"name", "Demo"}, {"helpful", "yes"}}).status, 422);

  // An unreadable file is set aside under .bad with its text intact and counting begins anew, so
  // Demo is back at 1 instead of 2.
  write_text(T() / "skill_stats.json", "{not json");
  post("/api/skills/feedback", {{"name", "Demo"}});
  EXPECT_EQ(read_text(T() / "skill_stats.json.bad"), "{not json");
  EXPECT_EQ(json::parse(read_text(T() / "skill_stats.json"))["bad"]["Demo"], 1);

  // A folder in the file's place makes the write fail, whoever runs the server.
  fs::remove(T() / "skill_stats.json");
  write_text(T() / "skill_stats.json" / "inside", "x");
  // The failed write must reach the caller as ok false with a non-empty text, not as a counted
  // vote.
  const json failed = parsed(post("/api/skills/feedback", {{"name", "Demo"}}));
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(failed["error"].is_string() && !failed["error"].get<std::string>().empty()) << failed;
}

TEST_F(SkillRoutes, SuggestionClampsItsLimitAndEchoesItsQuery) {
  auto r = get("/api/skills/suggest");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.starts_with(R"({"ok":true,"items":[)")) << r.body;
  EXPECT_TRUE(r.body.ends_with(R"(],"q":"","project":null})")) << r.body;
  // Without a limit, at most six items come back.
  EXPECT_LE(parsed(r)["items"].size(), 6u);
  // Twenty-five skills are more than the upper bound, so the 20 below comes from the clamp and not
  // from a shortage of skills.
  for (int i = 0; i < 25; ++i) write_text(T() / "user" / ("s" + std::to_string(i)) / "SKILL.md", "---\nname: s" + std::to_string(i) + "\n---\nb");
  EXPECT_EQ(parsed(get("/api/skills/suggest?limit=0"))["items"].size(), 1u);
  EXPECT_EQ(parsed(get("/api/skills/suggest?limit=100"))["items"].size(), 20u);
  // Only whole numbers from zero up are clamped: 0 becomes 1 and 100 becomes 20, but -1 and text
  // are refused.
  for (const char* bad : {"-1", "abc"}) {
    auto a = get(std::string("/api/skills/suggest?limit=") + bad);
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(a.body.starts_with("Failed to deserialize query string")) << a.body;
  }
  EXPECT_TRUE(parsed(get("/api/skills/suggest?project=%20%20"))["project"].is_null());
  // As in the listing, blanks around a project or a query are echoed untouched, and only an
  // all-blank project becomes null.
  const json echoed = parsed(get("/api/skills/suggest?project=%20/p%20&q=%20Hi%20"));
  EXPECT_EQ(echoed["project"], " /p ");
  EXPECT_EQ(echoed["q"], " Hi ");
}

TEST_F(SkillRoutes, ImportCopiesSkillFoldersAndGuardsTheUserScope) {
  // Of the five entries only a and b count: c has no SKILL.md, d is a plain file, and in e
  // SKILL.md is itself a folder. Hence "imported":2 below.
  const fs::path src = t.path() / "src";
  write_text(src / "a" / "SKILL.md", "---\nname: a\n---\nnew");
  write_text(src / "b" / "SKILL.md", "---\nname: b\n---\nb");
  fs::create_directories(src / "c");
  write_text(src / "d", "file");
  fs::create_directories(src / "e" / "SKILL.md");
  write_text(T() / "user" / "a" / "SKILL.md", "---\nname: a\n---\nold");
  // Absent from the source, so it shows whether the import replaces the whole skill folder or
  // merges into it; it must be gone afterwards.
  write_text(T() / "user" / "a" / "extra.txt", "x");

  auto r = post("/api/import/skills", {{"dir", src.string()}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"imported":2,"dir":")" + src.string() + "\"}");
  EXPECT_EQ(read_text(T() / "user" / "a" / "SKILL.md"), "---\nname: a\n---\nnew");
  EXPECT_FALSE(fs::exists(T() / "user" / "a" / "extra.txt"));
  EXPECT_FALSE(fs::exists(T() / "user" / "c"));
  EXPECT_FALSE(fs::exists(T() / "user" / "e"));

  // A source that cannot be read is named, with what to do.
  const auto none = post("/api/import/skills", {{"dir", ""}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "Не указана папка скиллов: укажите папку, где каждый скилл лежит в своей папке с SKILL.md.");
  const fs::path missing = t.path() / "нет такой";
  const auto gone = post("/api/import/skills", {{"dir", missing.string()}});
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body, "Папка скиллов " + missing.string() +
                           " не найдена: укажите папку, где каждый скилл лежит в своей папке с SKILL.md, или задайте её "
                           "в QYX_PY_SKILLS.");
  const auto file = post("/api/import/skills", {{"dir", (src / "d").string()}});
  EXPECT_EQ(file.body, "Путь " + (src / "d").string() + " — не папка: укажите папку со скиллами.");
  // The three ways to overlap: the user folder itself, a folder inside it, and one that contains
  // it.
  for (const fs::path& overlap : {T() / "user", T() / "user" / "a", T()}) {
    auto o = post("/api/import/skills", {{"dir", overlap.string()}});
    EXPECT_EQ(o.status, 400) << overlap;
    EXPECT_EQ(o.body, "источник пересекается с папкой user-скиллов");
  }
  // Read again after the refusals, to show that they changed nothing already imported.
  EXPECT_EQ(read_text(T() / "user" / "a" / "SKILL.md"), "---\nname: a\n---\nnew");
  EXPECT_EQ(read_text(T() / "user" / "b" / "SKILL.md"), "---\nname: b\n---\nb");

  // The default source of the platform layer, beside the chats of the chat import.
  const fs::path fallback = t.path() / "appdata" / "Vandrel" / "skills";
  write_text(fallback / "f" / "SKILL.md", "---\nname: f\n---\nb");
  // Without "dir" the default folder is used, whereas an empty "dir" was refused above.
  auto d = post("/api/import/skills", json::object());
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(parsed(d)["dir"], fallback.string());

  // A tree too deep to copy fails halfway, whoever runs the server.
  fs::path deep = src / "a";
  // Seventy nested folders inside skill a, whose SKILL.md can still be copied, so the failure
  // comes after work has begun.
  for (int i = 0; i < 70; ++i) deep /= "d";
  write_text(deep / "leaf.txt", "x");
  EXPECT_EQ(post("/api/import/skills", {{"dir", src.string()}}).status, 400);
  // The failed import must leave the user's earlier version of the skill whole.
  EXPECT_EQ(read_text(T() / "user" / "a" / "SKILL.md"), "---\nname: a\n---\nnew");
}

TEST_F(SkillRoutes, ImportReadsTheSourceFromTheEnvironmentWithoutDir) {
  const fs::path src = t.path() / "py";
  write_text(src / "g" / "SKILL.md", "---\nname: g\n---\nb");
  // The server from SetUp has no QYX_PY_SKILLS, and the environment is read at launch, so it is
  // dropped and another is started on a new port.
  server.reset();
  port = free_port();
  start({{"QYX_PY_SKILLS", src.string()}});
  auto r = post("/api/import/skills", json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"imported":1,"dir":")" + src.string() + "\"}");
  // Even with the variable set, an empty "dir" is an error: only a missing key falls back to the
  // environment.
  EXPECT_EQ(post("/api/import/skills", {{"dir", ""}}).status, 400);
}
