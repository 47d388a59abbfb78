// POST /api/aoci/build, /query and /graph through the server's own router on loopback, over a
// small git repository indexed for real.
#include <gtest/gtest.h>

#include "api/aoci_routes.hpp"
#include "server/tests/api/chats_api_fixture.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::ChatsApi;
namespace fs = std::filesystem;

namespace {

// Sets up a project of two Python and two JavaScript files, commits it to git and sends requests
// about it to the three index routes. Two kinds of failure are kept apart: a request that cannot
// be read gets a 4xx status with plain text, while a problem found by the index itself gets 200
// with "ok": false. The index is stored in .qyx/aoci.json inside the project, so its presence on
// disk shows whether a request got as far as building. Numbers out of range are clamped, not
// refused.
class AociApi : public ChatsApi {
 protected:
  void SetUp() override {
    ChatsApi::SetUp();
    root = home.root() / "proj";
    qyx::testing::write_text(root / "app" / "main.py", "from app import util\n\ndef main():\n    return util.helper()\n");
    qyx::testing::write_text(root / "app" / "util.py", "def helper():\n    return 1\n\nclass Box:\n    pass\n");
    qyx::testing::write_text(root / "web" / "index.js", "import { a } from './lib.js';\nexport function start() {}\n");
    qyx::testing::write_text(root / "web" / "lib.js", "export const a = 1;\nexport function other() {}\n");
    // Written well before the first build, so that the next build may take their entries over.
    for (const auto& e : fs::recursive_directory_iterator(root))
      fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    // The author is passed with -c, so the commit also works on a machine without a git identity.
    qyx::testing::command_output("git -C '" + root.string() + "' init -q && git -C '" + root.string() +
                            "' add -A && git -C '" + root.string() +
                            "' -c user.email=t@t -c user.name=t commit -qm init");
  }
  // Expects 200 unless told otherwise, as index failures are reported in the body. Text that is no
  // JSON becomes a discarded value instead of an exception, so the test goes on to its own checks.
  json post(const std::string& path, json body, int status = 200) {
    auto r = request("POST", path, body.dump());
    EXPECT_EQ(r.status, status) << path << " " << body.dump() << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Returns the body unparsed, for exact comparison and for replies that are plain text. The
  // content type can be changed to test its refusal.
  std::string raw(const std::string& path, const std::string& body, int status,
                  const std::string& type = "application/json") {
    auto r = request("POST", path, body, type);
    EXPECT_EQ(r.status, status) << path << " " << body << ": " << r.body;
    return r.body;
  }
  // Works on its own copy of the extra fields, so the tables that pass them in stay unchanged.
  json with_project(json extra = json::object()) {
    extra["project"] = root.string();
    return extra;
  }
  fs::path root;
};

// The first build reads all 4 files and reuses none, the second takes all 4 entries over, and
// force sets reuse back to 0.
TEST_F(AociApi, BuildReusesUnlessForcedAndReportsFailuresInTheBody) {
  const json first = post("/api/aoci/build", with_project());
  EXPECT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["files"], 4);
  EXPECT_EQ(first["reused"], 0);
  EXPECT_TRUE(fs::exists(root / ".qyx" / "aoci.json"));
  const json second = post("/api/aoci/build", with_project());
  EXPECT_EQ(second["reused"], 4) << second.dump();
  const json forced = post("/api/aoci/build", with_project({{"force", true}}));
  EXPECT_EQ(forced["reused"], 0) << forced.dump();
  EXPECT_EQ(forced["files"], 4);

  const std::string missing = (home.root() / "nope").string();
  // Compared as text, so the order of the keys counts too. The missing folder is an index failure
  // and therefore comes with status 200.
  EXPECT_EQ(raw("/api/aoci/build", json{{"project", missing}}.dump(), 200),
            R"({"ok":false,"error":"project не найден: )" + missing + R"("})");
}

// Valid JSON of the wrong shape gives 422: a missing project, a negative limit, a number as query,
// or the same key twice. Broken JSON gives 400 and a wrong content type 415.
TEST_F(AociApi, UnreadableBodiesAreRefusedBeforeTheIndexRuns) {
  for (const char* path : {"/api/aoci/build", "/api/aoci/query", "/api/aoci/graph"}) {
    EXPECT_TRUE(raw(path, "{}", 422).starts_with("Failed to deserialize the JSON body into the target type")) << path;
    EXPECT_TRUE(raw(path, with_project({{"limit", -1}}).dump(), 422).starts_with("Failed to deserialize")) << path;
    EXPECT_TRUE(raw(path, with_project({{"query", 5}}).dump(), 422).starts_with("Failed to deserialize")) << path;
    EXPECT_TRUE(raw(path, R"({"project":"a","project":"b"})", 422).starts_with("Failed to deserialize")) << path;
    EXPECT_TRUE(raw(path, "{", 400).starts_with("Failed to parse the request body as JSON")) << path;
    EXPECT_EQ(raw(path, with_project().dump(), 415, "text/plain"),
              "Expected request with `Content-Type: application/json`")
        << path;
  }
  EXPECT_FALSE(fs::exists(root / ".qyx"));

  // A relative project would be read against the server's working folder and indexed there.
  const fs::path cwd = fs::current_path();
  // The server runs in this process and shares its working folder. From here "app" names a real
  // folder, so the refusal must come from the path being relative and not from a missing project.
  fs::current_path(root);
  for (const char* path : {"/api/aoci/build", "/api/aoci/query", "/api/aoci/graph"})
    for (const char* relative : {"app", "../..", ".", ""}) {
      const std::string body = raw(path, json{{"project", relative}}.dump(), 400);
      EXPECT_TRUE(body.starts_with("project: нужен абсолютный путь")) << path << " " << relative << ": " << body;
    }
  // Put back before the remaining checks. The loop uses EXPECT only, so a failed check inside it
  // does not skip this line.
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(root / "app" / ".qyx"));
  EXPECT_FALSE(fs::exists(root / ".qyx"));
}

// Without a limit 8 applies; 0 is raised to 1, 1000 is lowered to 100, and 3 passes unchanged. The
// answer repeats the limit actually used, which is what makes the clamp visible.
TEST_F(AociApi, QueryClampsTheLimitAndBuildsAMissingIndex) {
  struct Case {
    json extra;
    int limit;
  } cases[] = {{json::object(), 8}, {{{"limit", 0}}, 1}, {{{"limit", 1000}}, 100}, {{{"limit", 3}}, 3}};
  for (const Case& c : cases) {
    const json r = post("/api/aoci/query", with_project(c.extra));
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["limit"], c.limit) << c.extra.dump();
    EXPECT_EQ(r["offset"], 0);
    EXPECT_EQ(r["scoring"], "bm25");
  }
  EXPECT_TRUE(fs::exists(root / ".qyx" / "aoci.json"));  // the first query built it
  const json hit = post("/api/aoci/query", with_project({{"query", "helper"}}));
  ASSERT_FALSE(hit["results"].empty()) << hit.dump();
  EXPECT_EQ(hit["query"], "helper");
}

// The map's file budget is the limit held between 10 and 400, or 140 without one. The symbol
// budget is six times that, up to 1200: 5 becomes 10 files and 60 symbols, 150 gives 900, and 1000
// gives 400 files but 1200 symbols instead of 2400.
TEST_F(AociApi, GraphPicksTheMapOrTheModuleWalkAndClampsItsNumbers) {
  post("/api/aoci/build", with_project());
  struct MapCase {
    json extra;
    int files, symbols;
  } maps[] = {{{{"mode", "map"}}, 140, 840},
              {{{"mode", "map"}, {"limit", 5}}, 10, 60},
              {{{"mode", "map"}, {"limit", 1000}}, 400, 1200},
              {{{"mode", "map"}, {"limit", 150}}, 150, 900},
              {{{"target", "*"}}, 140, 840},
              {{{"target", "__map__"}, {"depth", 3}}, 140, 840}};
  for (const MapCase& c : maps) {
    const json r = post("/api/aoci/graph", with_project(c.extra));
    EXPECT_EQ(r["source"], "project_map") << c.extra.dump() << r.dump();
    EXPECT_EQ(r["stats"]["max_files"], c.files) << c.extra.dump();
    EXPECT_EQ(r["stats"]["max_symbols"], c.symbols) << c.extra.dump();
  }
  // The mode is case-sensitive. "Map" therefore falls through to the module walk, which cannot run
  // without a target.
  EXPECT_EQ(raw("/api/aoci/graph", with_project({{"mode", "Map"}}).dump(), 200),
            R"x({"ok":false,"error":"aoci_graph: нужен target (путь модуля)"})x");

  // Depth is held between 1 and 6 and starts at 1 when absent. The last row shows that a limit
  // does not affect it.
  struct DepthCase {
    json extra;
    int depth;
  } depths[] = {{json::object(), 1}, {{{"depth", 0}}, 1}, {{{"depth", 10}}, 6}, {{{"depth", 2}, {"limit", 1}}, 2}};
  for (const DepthCase& c : depths) {
    json body = with_project(c.extra);
    body["target"] = "app/main.py";
    const json r = post("/api/aoci/graph", body);
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["depth"], c.depth) << c.extra.dump();
    EXPECT_EQ(r["direction"], "both");
  }
  const json deps = post("/api/aoci/graph", with_project({{"target", "app/main.py"}, {"direction", "deps"}}));
  EXPECT_EQ(deps["direction"], "deps");

  // An unknown module is answered with its name in the error and a list of modules that do exist.
  const json unknown = post("/api/aoci/graph", with_project({{"target", "no/such.py"}}));
  EXPECT_EQ(unknown["ok"], false) << unknown.dump();
  EXPECT_NE(unknown["error"].get<std::string>().find("no/such.py"), std::string::npos);
  EXPECT_TRUE(unknown["known"].is_array());
  EXPECT_FALSE(unknown["known"].empty());
}

TEST(AociClamps, OfTheRequestRecord) {
  api::AociReq r;
  EXPECT_FALSE(api::is_map_request(r));
  r.target = "**";
  EXPECT_FALSE(api::is_map_request(r));
  r.mode = "map";
  EXPECT_TRUE(api::is_map_request(r));
  // Checks both sides of the symbol cap: 199 * 6 is 1194, just below it, and 200 * 6 is exactly
  // 1200.
  r.limit = 199;
  EXPECT_EQ(api::aoci_map_budget(r).symbols, 1194u);
  r.limit = 200;
  EXPECT_EQ(api::aoci_map_budget(r).symbols, 1200u);
}

}  // namespace
