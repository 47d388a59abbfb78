// The server-side pack families through the executor over the scripted hub: utilities and
// skills, the code-index tools, workflows and specs, knowledge and token reports, saved
// searches and Sourcegraph, and the image tools, with real data files in a temporary folder.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "common/core/json_read.hpp"
#include "llm/session_stats.hpp"
#include "packs/index_pack_ops.hpp"
#include "packs/pack_dispatch.hpp"
#include "packs/pack_shared.hpp"
#include "packs/sourcegraph_ops.hpp"
#include "server/tests/tools/tool_exec_fixture.hpp"

namespace qyx::packs {
namespace {

using nlohmann::json;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;
using qyx::testing::read_text;
using qyx::testing::write_text;
namespace fs = std::filesystem;

struct PackFamilies : qyx::testing::ToolExec {
  TempDir dir;
  std::string root = (dir / "p").string();
  fs::path data = dir / "data";
  ScopedEnv data_env{"QYX_DATA_DIR", (dir / "data").c_str()};

  PackFamilies() {
    install_pack_dispatch();
    fs::create_directories(root);
    fs::create_directories(data);
    ctx.project_path = root;
  }
  json ok(std::string_view tool, const json& args = json::object()) {
    auto r = call(tool, args);
    EXPECT_TRUE(r) << tool << ": " << (r ? "" : r.error());
    return r ? *r : json();
  }
  std::string failure(std::string_view tool, const json& args) {
    auto r = call(tool, args);
    EXPECT_FALSE(r) << tool << " answered " << (r ? r->dump() : "");
    return r ? "" : r.error();
  }
  static bool utc_time(const json& ts) {
    return ts.is_string() && std::regex_match(ts.get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)"));
  }
};

TEST_F(PackFamilies, TextUtilities) {
  struct Case {
    const char* tool;
    const char* text;
    const char* result;
  } cases[] = {
      {"encode_base64", "ж", "0LY="}, {"decode_base64", "YWJj", "abc"}, {"decode_base64", "", ""},
      {"url_decode", "a+b%20c%2", "a b c%2"}, {"url_decode", "%zz", "%zz"}, {"url_decode", "%C3%A9", "é"},
      {"url_decode", "%FF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(c.tool, {{"text", c.text}}), (json{{"result", c.result}})) << c.tool << " " << c.text;
  EXPECT_TRUE(failure("decode_base64", {{"text", "YWJ"}}).starts_with("base64: "));
  EXPECT_EQ(failure("decode_base64", {{"text", "/w=="}}), "base64: не UTF-8");

  const std::string a = ok("uuid_generate")["uuid"], b = ok("uuid_generate")["uuid"];
  const std::regex v4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  EXPECT_TRUE(std::regex_match(a, v4)) << a;
  EXPECT_TRUE(std::regex_match(b, v4)) << b;
  EXPECT_NE(a, b);
  EXPECT_EQ(hub->jobs().size(), 0u);
}

TEST_F(PackFamilies, ToolNamesAndSkills) {
  const json tools = ok("list_available_tools");
  ASSERT_TRUE(tools["tools"].is_array());
  EXPECT_EQ(tools["count"], tools["tools"].size());
  EXPECT_GT(tools["count"].get<std::size_t>(), 20u);

  // The skill catalogue is the project's, through the executor's services.
  tools::OutwardServices services;
  ScopedEnv body_max{"QYX_SKILL_BODY_MAX", "40000"};
  const std::string long_body(30000, 'x');
  write_text(dir / "skills" / "big" / "SKILL.md", "---\nname: big\n---\nё" + long_body);
  services.skills = [&](std::string_view) {
    agent::SkillEntry e;
    e.name = "big";
    e.path = dir / "skills" / "big";
    return std::vector<agent::SkillEntry>{e};
  };
  tools::Executor with_skills{jobs, services};
  auto r = with_skills.dispatch_tool_call("use_skill", R"({"name":" big "})", ctx, {});
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error() : "");
  const std::string text = (**r)["text"];
  EXPECT_EQ((**r)["name"], "big");
  EXPECT_EQ(text.size(), 2 + 19999u);  // 20000 characters, "ё" counted once, no marker
  r = with_skills.dispatch_tool_call("use_skill", R"({"name":"nope"})", ctx, {});
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error(), "skill не найден: nope");
}

TEST_F(PackFamilies, SymbolJobsAndTheirLimits) {
  struct Case {
    json limit;
    std::uint64_t sent;
  } cases[] = {{0, 1}, {10000, 500}, {nullptr, 100}, {7, 7}};
  for (const auto& c : cases) {
    json args{{"query", "Foo"}};
    if (!c.limit.is_null()) args["limit"] = c.limit;
    ok("search_symbols", args);
    EXPECT_EQ(last_job().kind, "local_symbols");
    EXPECT_EQ(last_job().args, (json{{"limit", c.sent}, {"path", root}, {"query", "Foo"}})) << c.limit;
  }

  // A file of the project is looked up in the project's index by its relative path (a subfolder
  // gets no index of its own); a same-named file elsewhere is not it; none at all: the file is scanned.
  write_text(fs::path(root) / "tool.py", "def main():\n  pass\nclass Foo:\n    async def run(self):\npub fn x()\nfn ök_1()\n");
  hub->answer("local_symbols", {{"symbols",
                                 {{{"file", "a/mod.rs"}, {"name", "a"}}, {{"file", "src/mod.rs"}, {"name", "b"}},
                                  {{"file", "src/sub/mod.rs"}, {"name", "c"}}, {{"file", "c.rs"}}}}});
  for (const char* path : {"src/mod.rs", "./src/mod.rs"}) {
    json mods = ok("file_symbols", {{"path", path}});
    EXPECT_EQ(mods["count"], 1) << path;
    EXPECT_EQ(mods["symbols"][0]["name"], "b") << path;
    EXPECT_EQ(last_job().args["path"], root) << path;
  }
  EXPECT_EQ(ok("file_symbols", {{"path", root + "/src/sub/mod.rs"}})["symbols"][0]["name"], "c");
  // Outside the project (the sandbox off) its folder is asked, by file name.
  ok("file_symbols", {{"path", dir.path().string() + "/elsewhere/mod.rs"}});
  EXPECT_EQ(last_job().args["path"], dir.path().string() + "/elsewhere");
  hub->answer("local_symbols", json::object());
  json scanned = ok("file_symbols", {{"path", "tool.py"}});
  EXPECT_EQ(scanned["file"], root + "/tool.py");
  const json want = {
      {{"file", "tool.py"}, {"kind", "fn"}, {"line", 1}, {"name", "main"}, {"source", "file_scan"}},
      {{"file", "tool.py"}, {"kind", "class"}, {"line", 3}, {"name", "Foo"}, {"source", "file_scan"}},
      {{"file", "tool.py"}, {"kind", "fn"}, {"line", 4}, {"name", "run"}, {"source", "file_scan"}},
      {{"file", "tool.py"}, {"kind", "fn"}, {"line", 6}, {"name", "ök_1"}, {"source", "file_scan"}},
  };
  EXPECT_EQ(scanned["symbols"], want);
  EXPECT_EQ(scanned["count"], 4);
}

TEST_F(PackFamilies, SymbolBodyAndRepoMap) {
  std::string text;
  for (int i = 1; i <= 60; ++i) text += "line " + std::to_string(i) + (i == 45 ? " target" : "") + "\n";
  hub->respond("local_fs", [&](const json& a) -> std::expected<json, std::string> {
    // The relative path the index tools answer is read in the project.
    if (a["action"] == "read") return a["path"] == root + "/a.txt" ? json{{"text", text}} : json{{"error", "нет файла"}};
    return json{{"entries",
                 {{{"name", ".git"}, {"is_dir", true}}, {{"name", "node_modules"}, {"is_dir", true}},
                  {{"name", "target"}, {"is_dir", true}}, {{"name", "src"}, {"is_dir", true}}, {{"name", "README.md"}}}}};
  });
  json first = ok("symbol_body", {{"path", "a.txt"}, {"line", 1}});
  EXPECT_EQ(first["line"], 1);
  const std::string body = first["body"];
  EXPECT_TRUE(body.starts_with("line 1\nline 2\n"));
  EXPECT_TRUE(body.ends_with("\nline 40"));
  EXPECT_EQ(ok("symbol_body", {{"path", "a.txt"}, {"name", "target"}})["line"], 45);
  EXPECT_EQ(ok("symbol_body", {{"path", "gone.txt"}}), (json{{"error", "файл не прочитан"}, {"path", "gone.txt"}}));

  EXPECT_EQ(ok("repo_map"), (json{{"dirs", {{"src", 1}}}, {"root", root}, {"root_files", 1}}));
  EXPECT_EQ(last_job().args, (json{{"action", "list"}, {"path", root}}));

  hub->set_no_client(true);
  json rebuilt = ok("rebuild_symbol_index");
  EXPECT_EQ(rebuilt["ok"], false);
  EXPECT_EQ(rebuilt["symbols"], 0);
  EXPECT_TRUE(rebuilt["ms"].is_number_unsigned());
  EXPECT_EQ(ok("index_health")["truncated"], nullptr);
}

TEST_F(PackFamilies, IndexToolsClampAndPrefixTheirFailures) {
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  install_index_pack_ops(IndexPackOps{
      .repair_shards = [](const std::string&) -> std::expected<json, std::string> { return std::unexpected("сломано"); },
      .chunks_for_files = [&](const std::string&, const std::vector<std::string>& f, std::uint64_t limit) {
        seen.emplace_back("files:" + std::to_string(f.size()), limit);
        return json::object();
      },
      .chunks_for_layer = [&](const std::string&, const std::string& layer, std::uint64_t limit) {
        seen.emplace_back("layer:" + layer, limit);
        return json::object();
      }});
  ok("aoci_chunks", {{"limit", 9000}, {"files", {"a.rs", 3, "b.rs"}}});
  ok("aoci_chunks", {{"limit", 0}, {"files", {1, 2}}, {"layer", "core"}});
  ok("aoci_chunks", {{"files", json::array()}});
  EXPECT_EQ(failure("aoci_repair", json::object()), "aoci_repair: сломано");
  install_index_pack_ops({});
  const std::vector<std::pair<std::string, std::uint64_t>> want = {{"files:2", 8000}, {"layer:core", 1}, {"layer:", 500}};
  EXPECT_EQ(seen, want);

  EXPECT_TRUE(failure("aoci_query_page", {{"path", "missing"}, {"query", "x"}}).starts_with("aoci_query_page: "));
  // The library's own repair: an empty project is rebuilt from its files.
  EXPECT_EQ(ok("aoci_repair")["repaired"], true);
  EXPECT_TRUE(ok("aoci_status").contains("state"));
  EXPECT_EQ(hub->jobs().size(), 0u);
}

TEST_F(PackFamilies, TheSandboxKeepsModelPathsInTheProject) {
  ScopedEnv on{"QYX_SANDBOX", "1"};
  EXPECT_EQ(ok("file_symbols", {{"path", "/etc/hosts"}}), (json{{"error", "sandbox: путь вне проекта: /etc/hosts"}}));
  const std::string outside = (dir / "other").string();
  EXPECT_EQ(ok("aoci_repair", {{"path", outside}}), (json{{"error", "sandbox: путь вне проекта: " + outside}}));
  EXPECT_FALSE(fs::exists(dir / "other"));
  // A link in the project that leads out of it.
  fs::create_directory_symlink("/etc", fs::path(root) / "etc_link");
  EXPECT_EQ(ok("file_symbols", {{"path", "etc_link/hosts"}}), (json{{"error", "sandbox: путь вне проекта: etc_link/hosts"}}));
  EXPECT_EQ(ok("aoci_status", {{"path", "etc_link"}}), (json{{"error", "sandbox: путь вне проекта: etc_link"}}));
  EXPECT_TRUE(ok("aoci_status", {{"path", "."}}).contains("state"));
  EXPECT_EQ(hub->jobs().size(), 0u);
}

TEST_F(PackFamilies, WorkflowsAreOneObjectFile) {
  const fs::path file = data / "workflows.json";
  EXPECT_EQ(ok("workflow_save", {{"name", "w"}, {"steps", "a; b"}}), (json{{"ok", true}}));
  json all = core::parse_json(read_text(file)).value();
  EXPECT_EQ(all["w"]["steps"], "a; b");
  EXPECT_TRUE(utc_time(all["w"]["ts"])) << all;
  EXPECT_EQ(read_text(file), all.dump(2));
  ok("workflow_save", {{"name", "v"}, {"steps", "c"}});
  ok("workflow_save", {{"name", "w"}, {"steps", "d"}});
  all = ok("workflow_list");
  EXPECT_EQ(all["w"]["steps"], "d");
  EXPECT_EQ(all["v"]["steps"], "c");
  EXPECT_EQ(ok("workflow_run", {{"name", "v"}})["workflow"], all["v"]);
  EXPECT_EQ(ok("workflow_run", {{"name", "zz"}}), (json{{"workflow", nullptr}}));
  EXPECT_FALSE(call("workflow_save", {{"name", "l"}, {"steps", {"a", "b"}}}));

  write_text(file, "[1]");
  json refused = ok("workflow_save", {{"name", "w"}, {"steps", "x"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(refused["error"].is_string());
  EXPECT_EQ(read_text(file), "[1]");

  fs::remove(file);
  std::vector<std::thread> savers;
  for (int i = 0; i < 20; ++i)
    savers.emplace_back([&, i] { ok("workflow_save", {{"name", "n" + std::to_string(i)}, {"steps", "s"}}); });
  for (auto& t : savers) t.join();
  EXPECT_EQ(ok("workflow_list").size(), 20u);
}

TEST_F(PackFamilies, AnUnwritableDataFolderIsReported) {
  // A data folder that is a plain file refuses every write, also to root.
  write_text(dir / "plain", "x");
  ScopedEnv blocked{"QYX_DATA_DIR", (dir / "plain").c_str()};
  for (auto [tool, args] : {std::pair{"workflow_save", json{{"name", "w"}}}, std::pair{"search_save", json{{"name", "s"}}},
                            std::pair{"knowledge_add", json{{"text", "t"}}}}) {
    json r = ok(tool, args);
    EXPECT_EQ(r["ok"], false) << tool;
    EXPECT_TRUE(r["error"].is_string()) << tool;
  }
}

TEST_F(PackFamilies, SpecCreateTakesNameAndBody) {
  json made = ok("spec_create", {{"name", "Вход по ключу"}, {"body", "описание"}});
  EXPECT_EQ(made["kind"], "feature");
  EXPECT_EQ(made["ok"], true);
  const std::string slug = made["slug"];
  EXPECT_NE(read_text(fs::path(made["dir"].get<std::string>()) / "spec.md").find("описание"), std::string::npos) << made;
  EXPECT_EQ(failure("spec_create", {{"body", "x"}}), "spec_create: нужен title/name");
  EXPECT_EQ(failure("spec_create", {{"title", "t"}, {"kind", "epic"}}), "spec_create: kind: feature|bug|idea");
  bool listed = false;
  const json listing = ok("spec_list");
  for (const auto& s : listing["items"]) listed |= s.value("slug", "") == slug;
  EXPECT_TRUE(listed) << listing;
}

TEST_F(PackFamilies, KnowledgeNotes) {
  // A note of nothing is refused before anything is written.
  EXPECT_EQ(failure("knowledge_add", json::object()), "knowledge_add: нет обязательного аргумента 'text'; ничего не выполнено");
  EXPECT_EQ(failure("knowledge_add", {{"text", "  "}}), "knowledge_add: аргумент 'text' пуст; ничего не выполнено");
  EXPECT_FALSE(fs::exists(data / "knowledge.jsonl"));
  EXPECT_EQ(ok("knowledge_add", {{"text", "first"}}), (json{{"ok", true}}));
  const std::string line = read_text(data / "knowledge.jsonl");
  json note = core::parse_json(line).value();
  EXPECT_EQ(line, note.dump() + "\n");
  EXPECT_EQ(note["tags"], "");
  EXPECT_EQ(note["text"], "first");
  EXPECT_TRUE(utc_time(note["ts"]));
  ok("knowledge_add", {{"text", "use docker compose"}, {"tags", "ops"}});
  ok("knowledge_add", {{"text", "Docker needs root"}});
  for (int i = 0; i < 12; ++i) ok("knowledge_add", {{"text", "n" + std::to_string(i)}});
  // Written by another hand: the query hides behind an escape.
  std::ofstream(data / "knowledge.jsonl", std::ios::app) << R"({"tags":"","text":"\u0044ocker escaped","ts":"x"})" "\n{half";

  json found = ok("knowledge_search", {{"query", " Docker "}});
  EXPECT_EQ(found["query"], "docker");
  ASSERT_EQ(found["count"], 3);
  EXPECT_EQ(found["results"][0]["text"], "use docker compose");
  EXPECT_EQ(found["results"][1]["text"], "Docker needs root");
  EXPECT_EQ(found["results"][2]["text"], "Docker escaped");
  EXPECT_EQ(ok("knowledge_search", {{"query", "docker"}, {"limit", 0}})["count"], 0);
  json first = ok("knowledge_search");
  EXPECT_EQ(first["count"], 10);
  EXPECT_EQ(first["results"][0], note);
}

TEST_F(PackFamilies, TokenReportsReadTheOldestLines) {
  std::string log;
  for (int i = 0; i < 500; ++i) {
    if (i % 10 == 9) {
      log += "not json\n";
      continue;
    }
    const std::string day = i < 100 ? "2026-01-02" : "2026-01-01";
    log += json{{"completion_tokens", 1}, {"prompt_cache_hit_tokens", 2}, {"prompt_cache_miss_tokens", 3},
                {"ts", day + "T10:00:00+00:00"}}.dump() + "\r\n";
  }
  log += json{{"completion_tokens", 5}, {"ts", "short"}}.dump() + "\n";
  write_text(data / "tokens.jsonl", log);
  json cost = ok("cost_track");
  EXPECT_EQ(cost["rows"], 180);
  EXPECT_EQ(cost["tokens"], (json{{"completion", 180}, {"hit", 360}, {"miss", 540}}));
  EXPECT_TRUE(cost["cost"].is_object());
  EXPECT_EQ(ok("cost_track", {{"limit", 0}})["rows"], 0);

  json days = ok("metrics_trend", {{"limit", 1000}})["days"];
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0]["day"], "2026-01-01");
  EXPECT_EQ(days[1]["day"], "2026-01-02");
  EXPECT_EQ(days[1]["hit"], 180);
  EXPECT_EQ(days[2], (json{{"completion", 5}, {"day", "short"}, {"hit", 0}, {"miss", 0}}));
}

TEST_F(PackFamilies, SessionViews) {
  EXPECT_EQ(ok("trace_stats"), llm::session_stats_json());
  json dcp = ok("dcp_stats");
  EXPECT_EQ(dcp["ok"], true);
  EXPECT_EQ(dcp["latest"], nullptr);
  EXPECT_EQ(dcp["source"], "session+ctxmgr");
  for (const char* key : {"context", "ctxmgr", "tokens", "turns"}) EXPECT_TRUE(dcp.contains(key)) << key;
  json note = ok("compress");
  EXPECT_EQ(note["note"], "компакция автоматическая (summary + anchor) при переполнении");
  EXPECT_TRUE(note.contains("context"));
}

TEST_F(PackFamilies, SavedSearches) {
  ok("search_save", {{"name", "s"}, {"query", "foo"}, {"lang", "rust"}});
  ok("search_save", {{"name", "t"}, {"query", "bar"}, {"path", "src"}});
  ok("search_save", {{"name", "s"}, {"query", "foo2"}});
  json all = ok("search_list");
  ASSERT_EQ(all["s"].size(), 2u);
  EXPECT_EQ(all["s"]["query"], "foo2");
  EXPECT_TRUE(utc_time(all["s"]["ts"]));
  EXPECT_EQ(all["t"]["path"], "src");
}

TEST_F(PackFamilies, SourcegraphCallsAndTheIndexer) {
  SourcegraphRefsArgs refs;
  CompanySearchArgs company;
  install_sourcegraph_ops(SourcegraphOps{
      .refs = [&](const SourcegraphRefsArgs& a) -> SearchReply { refs = a; return json{{"refs", 0}}; },
      .company_search = [&](const CompanySearchArgs& a) -> SearchReply { company = a; return std::unexpected("zoekt недоступен"); }});
  EXPECT_EQ(ok("sourcegraph_refs", {{"repo", "r"}, {"path", "a.go"}, {"line", "3"}, {"col", 4}}), (json{{"refs", 0}}));
  EXPECT_EQ(refs.line, 3u);
  EXPECT_EQ(refs.col, 4u);
  EXPECT_EQ(refs.path, "a.go");
  EXPECT_EQ(failure("search_company", {{"query", "q"}}), "zoekt недоступен");
  EXPECT_EQ(company.max_results, 50u);
  EXPECT_TRUE(ok("sourcegraph_status").is_object());
  install_sourcegraph_ops({});

  ScopedEnv py{"QYX_SG_INDEX_PYTHON", nullptr}, script{"QYX_SG_INDEX_SCRIPT", nullptr}, folder{"QYX_SG_INDEX_DIR", nullptr};
  json missing = ok("sourcegraph_index", {{"args", "x"}});
  EXPECT_NE(missing["error"].get<std::string>().find("QYX_SG_INDEX_PYTHON"), std::string::npos);
  EXPECT_EQ(hub->jobs().size(), 0u);

  // The data folder's file names them; the "interpreter" prints each argument on a line.
  write_text(fs::path(root) / "argv.sh", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\necho \"$PYTHONUTF8\"\n");
  fs::permissions(fs::path(root) / "argv.sh", fs::perms::owner_all);
  write_text(data / "sourcegraph_index.json",
             json{{"dir", root}, {"python", root + "/argv.sh"}, {"script", "scripts/sourcegraph_index.py"}}.dump());
  hub->run_commands(true);
  json ran = ok("sourcegraph_index", {{"args", "a;b  it's --full"}});
  EXPECT_EQ(last_job().kind, "local_exec");
  EXPECT_EQ(last_job().args["timeout_ms"], 3600000);
  EXPECT_EQ(last_job().args["cwd"], root);
  EXPECT_EQ(ran["stdout"], "[scripts/sourcegraph_index.py]\n[a;b]\n[it's]\n[--full]\n1\n") << ran;
}

TEST_F(PackFamilies, ReadImageMakesADataUri) {
  hub->answer("local_fs", {{"base64", "iVBO"}, {"size", 68}});
  json r = ok("read_image", {{"path", "a.png"}});
  EXPECT_EQ(r, (json{{"image_uri", "data:image/png;base64,iVBO"},
                     {"mime", "image/png"},
                     {"note", "изображение прочитано; base64 не включён в текст, vision-слой может приложить его к контексту"},
                     {"path", "a.png"},
                     {"size", 68}}));
  EXPECT_EQ(last_job().args, (json{{"action", "read_b64"}, {"path", "a.png"}}));
  hub->answer("local_fs", {{"error", "нет файла"}, {"ok", false}});
  EXPECT_EQ(ok("read_image", {{"path", "b.png"}}), (json{{"error", "нет файла"}, {"ok", false}}));
}

TEST_F(PackFamilies, ScreenshotsOnlyOfWebPages) {
  // No url: the executor's own capture.
  ok("screenshot_context", {{"path", "x.png"}});
  EXPECT_EQ(last_job().kind, "take_screenshot");
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)"}) {
    const auto before = hub->jobs().size();
    json r = ok("screenshot_context", {{"url", url}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "скриншот не создан");
    EXPECT_TRUE(r["capture"].contains("error"));
    EXPECT_EQ(hub->jobs().size(), before) << url;
  }
  // Where the picture goes.
  write_text(fs::path(root) / "old.png", "x");
  struct Case {
    const char* path;
    bool kept;
  } cases[] = {{"out.png", true}, {"old.png", false}, {"../out.png", false}, {"out.jpg", false}, {"", false}};
  hub->answer("local_fs", {{"error", "нет файла"}});
  for (const auto& c : cases) {
    json r = ok("screenshot_context", {{"url", "http://127.0.0.1:1/"}, {"path", c.path}});
    const std::string p = r["path"];
    if (c.kept)
      EXPECT_EQ(p, root + "/out.png");
    else
      EXPECT_TRUE(std::regex_search(p, std::regex("/qyx_ctx_[0-9a-f]{32}\\.png$"))) << c.path << " " << p;
  }
}

TEST(BrowserLine, QuotesTheUrlAndThePicture) {
  const std::string line = browser_capture_line("http://h/?q='a b'", "/tmp/x y.png");
  EXPECT_NE(line.find("--screenshot='/tmp/x y.png' 'http://h/?q='\\''a b'\\'''"), std::string::npos) << line;
}

}  // namespace
}  // namespace qyx::packs
