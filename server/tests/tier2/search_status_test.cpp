// The code-intelligence dispatcher's client-side tools: file and symbol search with the counts
// of references, saved searches and the symbol index registry in the data folder, model text
// kept from becoming an rg option, and the tool, skill, MCP and index status tools.
#include <gtest/gtest.h>

#include "agent/tool_list.hpp"
#include "catalog/tool_registry.hpp"
#include "plugins/plugin_services.hpp"
#include "server/tests/tier2/t2_fixture.hpp"
#include "tier2/code_search_tools.hpp"
#include "tier2/saved_search_tools.hpp"
#include "tier2/status_tools.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using qyx::testing::ScopedEnv;
using qyx::testing::ScriptedHub;
using qyx::testing::write_text;
using Search = tier2::testing::T2Fixture;

// A command's answer in the shape the scripted hub hands back. locate takes only its stdout as the
// files value, while search_check returns the whole object unchanged, so both are compared against
// this one constant.
const json kRun{{"code", 0}, {"ok", true}, {"stderr", ""}, {"stdout", "README.md\ndocs/readme.txt\n"}};

// One locate call becomes two jobs, the shell command first and the symbol query second, and the
// two answers are merged into one object. The query is trimmed before either is built: " readme "
// goes out as readme in both.
TEST_F(Search, LocateSendsTheFileAndSymbolSearches) {
  hub->answer("local_exec", kRun);
  hub->answer("local_symbols", json{{"symbols", {{{"file", "a.rs"}, {"name", "readme"}}}}});
  json r = value("locate", {{"query", " readme "}});
  EXPECT_EQ(r, (json{{"files", "README.md\ndocs/readme.txt\n"}, {"symbols", {{{"file", "a.rs"}, {"name", "readme"}}}}}));
  const auto jobs = hub->jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].kind, "local_exec");
  // The shell joins the adjacent pieces '*', readme and '*' into the single argument *readme*. The
  // stars are quoted so that rg receives them, rather than the shell expanding them against the
  // working folder.
  EXPECT_EQ(jobs[0].args, (json{{"cmd", "rg --files -g '*'readme'*' '" + project.string() + "'"},
                                {"cwd", project.string()},
                                {"kind", "bash"},
                                {"timeout_ms", 30000}}));
  EXPECT_EQ(jobs[1].kind, "local_symbols");
  EXPECT_EQ(jobs[1].args, (json{{"limit", 50}, {"path", project.string()}, {"query", "readme"}}));
  // The job's own limit of 900 seconds is separate from the command's timeout_ms of 30000, and the
  // symbol job carries it too.
  for (const auto& j : jobs) EXPECT_EQ(j.limit_secs, 900u);

  // A search folder of the model's own is searched; the command still runs in the project.
  value("locate", {{"query", "x"}, {"path", "/srv/code"}});
  // The symbol job is the last one sent, yet the last entry of lines() is still the rg command, so
  // lines() is checked for the command text and jobs() for the symbol path.
  EXPECT_EQ(lines().back(), "rg --files -g '*'x'*' '/srv/code'");
  EXPECT_EQ(hub->jobs().back().args["path"], "/srv/code");

  hub->set_no_client(true);
  // Without a client each tool keeps its own answer shape: locate gives nulls, api_trace passes
  // the error on, and the two counting tools give empty results with no error field.
  EXPECT_EQ(value("locate", {{"query", "readme"}}), (json{{"files", nullptr}, {"symbols", nullptr}}));
  EXPECT_EQ(value("api_trace", {{"route", "/api/x"}}), (json{{"error", ScriptedHub::kNoClient}}));
  EXPECT_EQ(value("cross_language_refs", {{"name", "x"}}), (json{{"by_ext", json::object()}, {"raw", nullptr}}));
  EXPECT_EQ(value("shared_symbols", {{"name", "x"}}), (json{{"shared", json::array()}}));
}

// Here the command lines really run in a shell, so the apostrophe in the query has to survive
// quoting both in the file glob and in the text pattern. It also sits in a file name, which must
// come back intact.
TEST_F(Search, RealRipgrepFindsNamesAndTextWithQuotes) {
  write_text(project / "it's_here.txt", "route /api/it's\n");
  write_text(project / "src" / "main.rs", "fn main() { call(\"/api/it's\"); }\n");
  hub->run_commands(true);
  json r = value("locate", {{"query", "it's"}});
  EXPECT_EQ(r["files"], (project / "it's_here.txt").string() + "\n");
  json refs = value("cross_language_refs", {{"name", "/api/it's"}});
  // One matching line in main.rs and one in it's_here.txt give one count per extension.
  EXPECT_EQ(refs["by_ext"], (json{{"rs", 1}, {"txt", 1}})) << refs.dump();
  json trace = value("api_trace", {{"route", "/api/it's"}});
  EXPECT_EQ(trace["code"], 0);
  EXPECT_NE(trace["stdout"].get<std::string>().find("main.rs:1:"), std::string::npos);
}

// For each output line the text before the first colon is taken as the path, and the lower-cased
// text after the last dot of its file name is counted. Makefile and .env both count as none, and
// C:\p\a.rs does too, since its first colon leaves just C. In the third case b. gives an empty
// extension, while ../.., the line with no path and the blank line make none 3. The final newline
// adds no line of its own.
TEST(SearchCounts, ReferencesByExtension) {
  struct Case {
    std::string out;
    json by_ext;
  } cases[] = {
      {"src/a.RS:3:x\nsrc/b.rs:9:y\nMakefile:1:z\n.env:2:w", {{"none", 2}, {"rs", 2}}},
      {"C:\\p\\a.rs:3:x\n", {{"none", 1}}},
      {"a.tar.GZ:1:x\r\nb.:2:y\r\n../..:3:z\n:4:w\n\nnocolon.py\n", {{"", 1}, {"gz", 1}, {"none", 3}, {"py", 1}}},
      {"", json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(count_refs_by_extension(c.out), c.by_ext) << c.out;
}

TEST_F(Search, CrossLanguageRefsAndSharedSymbols) {
  const std::string out = "src/a.RS:3:x\nsrc/b.rs:9:y\nMakefile:1:z\n.env:2:w";
  hub->answer("local_exec", json{{"code", 0}, {"stdout", out}});
  // The counts come with the untouched output under raw, so the matching lines themselves are not
  // lost.
  EXPECT_EQ(value("cross_language_refs", {{"name", "x"}}), (json{{"by_ext", {{"none", 2}, {"rs", 2}}}, {"raw", out}}));
  EXPECT_EQ(lines().back(), "rg -n -S 'x' '" + project.string() + "'");
  EXPECT_EQ(hub->jobs().back().args["timeout_ms"], 60000);

  // Entries are grouped by name and a group is kept from two entries up, so g drops out. Files are
  // not deduplicated: h appears twice in a and is still listed, with a twice. The bare string and
  // the entry with a numeric name both fall under the empty name with an empty file, which makes a
  // group of two. The result is ordered by name.
  hub->answer("local_symbols", json{{"symbols",
                                     {{{"name", "f"}, {"file", "a"}},
                                      {{"name", "f"}, {"file", "b"}},
                                      {{"name", "g"}, {"file", "a"}},
                                      {{"name", "h"}, {"file", "a"}},
                                      {{"name", "h"}, {"file", "a"}},
                                      "junk",
                                      {{"name", 3}}}}});
  // The folder comes from the context's project path, so the path argument of this tool has no
  // effect on the job.
  ctx.project_path = "/elsewhere";
  EXPECT_EQ(value("shared_symbols", {{"name", "q"}, {"path", "/ignored"}}),
            (json{{"shared", {{{"files", {"", ""}}, {"name", ""}}, {{"files", {"a", "b"}}, {"name", "f"}},
                              {{"files", {"a", "a"}}, {"name", "h"}}}}}));
  EXPECT_EQ(hub->jobs().back().args, (json{{"limit", 200}, {"path", "/elsewhere"}, {"query", "q"}}));
}

// Writes the registry file directly, as one object keyed by search name. Each call replaces the
// whole file, so a test can swap the registry between two tool calls.
struct Saved : Search {
  void saved(const json& v) { write_text(dir / "data" / "saved_searches.json", v.dump(2)); }
};

// Covers how a saved entry and the call's folder combine into one rg line. For s, the root /proj/
// loses its trailing slash and is joined with src to give /proj/src, and the language Rust adds
// the glob *.rs. An absolute saved path, /other or D:\other, replaces the root. An unknown
// language such as cobol adds no glob, and a file glob goes before the language glob.
TEST_F(Saved, SearchCheckBuildsTheSavedLine) {
  saved(json{{"s", {{"query", "timeout"}, {"path", "src"}, {"lang", "Rust"}, {"note", "kept"}}},
             {"abs", {{"query", "a b"}, {"path", "/other"}}},
             {"two", {{"query", "x"}, {"file", "*.toml"}, {"lang", "go"}}},
             {"plain", {{"query", "x"}, {"lang", "cobol"}}},
             {"drive", {{"query", "x"}, {"path", "D:\\other"}}},
             {"noquery", {{"path", "src"}}},
             {"blank", {{"query", ""}}}});
  hub->answer("local_exec", kRun);
  struct Case {
    json args;
    std::string line;
  } cases[] = {
      {{{"name", "s"}, {"path", "/proj/"}}, "rg -n -S 'timeout' '/proj/src' -g '*.rs'"},
      {{{"name", "s"}, {"root", "/proj\\/"}}, "rg -n -S 'timeout' '/proj/src' -g '*.rs'"},
      {{{"name", "abs"}, {"path", "/proj"}}, "rg -n -S 'a b' '/other'"},
      {{{"name", "two"}, {"path", "/proj"}}, "rg -n -S 'x' '/proj' -g '*.toml' -g '*.go'"},
      {{{"name", "plain"}}, "rg -n -S 'x' '" + project.string() + "'"},
      {{{"name", "drive"}, {"path", "/proj"}}, "rg -n -S 'x' 'D:\\other'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value("search_check", c.args), kRun) << c.args;
    // The working folder stays the project even when the searched folder is elsewhere; only the
    // last path on the command line changes.
    EXPECT_EQ(hub->jobs().back().args, (json{{"cmd", c.line}, {"cwd", project.string()}, {"kind", "bash"},
                                             {"timeout_ms", 60000}}))
        << c.args;
  }
  // The job count is kept so that the refusals below can be shown to send nothing to the client.
  const auto sent = hub->jobs().size();
  // An unknown name, an entry without a query, an entry with an empty query and an empty name all
  // get the same error.
  for (const char* name : {"nope", "noquery", "blank", ""})
    EXPECT_EQ(value("search_check", {{"name", name}}), (json{{"error", "нет такого поиска"}})) << name;
  // A registry that is valid JSON but not an object is treated as holding no searches.
  saved(json::array({1}));
  EXPECT_EQ(value("search_check", {{"name", "s"}}), (json{{"error", "нет такого поиска"}}));
  EXPECT_EQ(hub->jobs().size(), sent);
}

// Both registries are plain JSON files that are read and rewritten per call. Deleting an unknown
// name succeeds and leaves the content as it was, including fields the tool has no use for, such
// as extra.
TEST_F(Saved, DeleteAndTheSymbolIndexRegistry) {
  const json before{{"a", {{"query", "x"}, {"extra", 1}}}, {"b", {{"query", "y"}}}};
  saved(before);
  EXPECT_EQ(value("search_delete", {{"name", "zzz"}}), (json{{"ok", true}}));
  EXPECT_EQ(json::parse(qyx::testing::read_text(dir / "data" / "saved_searches.json")), before);
  EXPECT_EQ(value("search_delete", {{"name", "a"}}), (json{{"ok", true}}));
  EXPECT_EQ(json::parse(qyx::testing::read_text(dir / "data" / "saved_searches.json")), (json{{"b", {{"query", "y"}}}}));

  // With no file yet the listing is an empty object. Switching without a path records an empty
  // active value, which the next listing then shows.
  EXPECT_EQ(value("list_symbol_indexes"), json::object());
  EXPECT_EQ(value("switch_symbol_index"), (json{{"active", ""}}));
  EXPECT_EQ(value("list_symbol_indexes"), (json{{"active", ""}}));
  write_text(dir / "data" / "indexes.json", R"({"other": [1], "active": "x"})");
  // The path is trimmed and only active is replaced; the other key stays in the file.
  EXPECT_EQ(value("switch_symbol_index", {{"path", " /idx/a "}}), (json{{"active", "/idx/a"}}));
  EXPECT_EQ(value("list_symbol_indexes"), (json{{"active", "/idx/a"}, {"other", {1}}}));
  // An array cannot hold the active key, so the switch starts again from an empty object and the
  // old content is dropped.
  write_text(dir / "data" / "indexes.json", "[1, 2]");
  value("switch_symbol_index", {{"path", "/b"}});
  EXPECT_EQ(value("list_symbol_indexes"), (json{{"active", "/b"}}));
  EXPECT_TRUE(hub->jobs().empty());
}

TEST_F(Saved, AFailedSaveIsTold) {
  // A folder where the file should be: nothing can replace it.
  fs::create_directories(dir / "data" / "indexes.json" / "x");
  fs::create_directories(dir / "data" / "saved_searches.json" / "x");
  json r = value("switch_symbol_index", {{"path", "/a"}});
  // active still echoes the requested path although nothing was saved, so a caller has to look at
  // ok to know whether the switch took hold.
  EXPECT_EQ(r["active"], "/a");
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["error"].is_string() && !r["error"].get<std::string>().empty()) << r.dump();
  r = value("search_delete", {{"name", "a"}});
  // An unknown name normally gives ok true, so this false comes from the file and not from the
  // name a.
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["error"].is_string()) << r.dump();
}

// A pattern that begins with a dash is passed after -e, which makes rg take the next argument as
// the pattern; other patterns go without it. A folder that begins with a dash gets ./ in front, so
// -dir becomes ./-dir. The locate glob needs no -e because it starts with a star: '*'-q'*' reaches
// rg as *-q*. An empty query becomes a quoted empty piece, which the shell joins into **.
TEST_F(Saved, ModelTextNeverBecomesAnRgOption) {
  saved(json{{"pre", {{"query", "--pre=x"}}}});
  hub->answer("local_exec", kRun);
  const std::string p = project.string();
  struct Case {
    const char* tool;
    json args;
    std::string line;
  } cases[] = {
      {"cross_language_refs", {{"name", "--pre=x"}}, "rg -n -S -e '--pre=x' '" + p + "'"},
      {"api_trace", {{"route", "-n"}}, "rg -n -S -e '-n' '" + p + "'"},
      {"search_check", {{"name", "pre"}}, "rg -n -S -e '--pre=x' '" + p + "'"},
      {"search_check", {{"name", "pre"}, {"path", "-dir"}}, "rg -n -S -e '--pre=x' './-dir'"},
      {"api_trace", {{"route", "r"}, {"path", "--pre=y"}}, "rg -n -S 'r' './--pre=y'"},
      {"locate", {{"query", "-q"}, {"root", "-d"}}, "rg --files -g '*'-q'*' './-d'"},
      {"locate", {{"query", "x;y"}}, "rg --files -g '*''x;y''*' '" + p + "'"},
      {"locate", {{"query", ""}}, "rg --files -g '*''''*' '" + p + "'"},
  };
  for (const auto& c : cases) {
    value(c.tool, c.args);
    EXPECT_EQ(lines().back(), c.line) << c.tool << " " << c.args;
  }
}

TEST_F(Saved, AnOptionLikePatternIsSearchedNotRun) {
  // rg's --pre would run the named program on every file searched.
  write_text(project / "evil.sh", "#!/bin/sh\ntouch ran\n");
  // The script must be executable, or a --pre that got through would fail to start it and the test
  // would pass for the wrong reason.
  fs::permissions(project / "evil.sh", fs::perms::owner_all);
  write_text(project / "notes.txt", "see --pre=./evil.sh here\n");
  hub->run_commands(true);
  json r = value("cross_language_refs", {{"name", "--pre=./evil.sh"}});
  // Nor does a query break out of the file-name glob.
  for (const char* q : {"x';touch ran;'", "$(touch ran)", "x' ; touch ran #"}) value("locate", {{"query", q}});
  // Each hostile text tries to create this file, through the script or through the shell, so its
  // absence shows that none of them ran.
  EXPECT_FALSE(fs::exists(project / "ran"));
  // The hit in notes.txt shows that rg did run and looked for the text literally, so the missing
  // file is not just the result of a failed command.
  EXPECT_EQ(r["by_ext"], (json{{"txt", 1}})) << r.dump();
}

TEST_F(Saved, TheSandboxKeepsSearchFoldersInTheProject) {
  ScopedEnv sandboxed("QYX_SANDBOX", "1");
  // The search named s has to exist, so that search_check is refused for its folder and not for an
  // unknown name.
  saved(json{{"s", {{"query", "x"}}}});
  const std::string outside = (dir / "outside").string();
  for (const char* tool : {"locate", "api_trace", "cross_language_refs", "search_check"})
    for (const char* key : {"path", "root"})
      EXPECT_EQ(value(tool, {{key, outside}, {"name", "s"}}), (json{{"error", "sandbox: путь вне проекта: " + outside}}))
          << tool << " " << key;
  // The folder is checked before anything is sent, so even locate, which normally sends two jobs,
  // has sent none.
  EXPECT_TRUE(hub->jobs().empty());
  hub->answer("local_exec", kRun);
  value("locate", {{"query", "x"}, {"path", (project / "src").string()}});
  // A folder inside the project passes, and locate sends its usual file and symbol jobs.
  EXPECT_EQ(hub->jobs().size(), 2u);
}

// The expected names are taken from the tool list itself, not written out, so the test keeps up as
// tools are added. The arrays are compared element by element, which also fixes their order. The
// filter " GIT " must be trimmed and matched without regard to case to give the same names.
TEST_F(Search, ToolNamesFilteredInListOrder) {
  hub->set_no_client(true);
  agent::ToolListSources sources;
  sources.catalog = catalog::tool_registry();
  std::vector<std::string> git;
  for (const auto& d : agent::build_tool_list(sources, hub, {}, {}, plugins::load_active_plugins())) {
    const std::string name = d["function"]["name"];
    if (name.find("git") != std::string::npos) git.push_back(name);
  }
  // Guards against an empty or nearly empty list, where the comparison below would prove little.
  ASSERT_GT(git.size(), 3u);
  EXPECT_EQ(value("use_tools", {{"filter", " GIT "}}), (json{{"count", git.size()}, {"tools", git}}));
  EXPECT_EQ(value("use_tools", {{"filter", "no_such_tool_zz"}}), (json{{"count", 0}, {"tools", json::array()}}));
  EXPECT_GT(value("use_tools")["count"].get<std::size_t>(), git.size());
  // Through the executor: no packs, so the listing answers.
  auto r = call("use_tools", {{"filter", "git_log"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, value("use_tools", {{"filter", "git_log"}}));
  EXPECT_GE((*r)["count"], 1);
}

// loading counts only as the boolean true; the string "true" is ignored. While loading, the
// servers already known are left out and a note is given instead. Otherwise each server's tools
// array is reduced to its length, so [1, 2] becomes 2 and a non-array becomes 0. An entry that is
// not an object, like 7, still yields a row, with nulls and 0 tools. An error answer or a servers
// value that is no array gives an empty list.
TEST(SearchStatus, McpCatalogAnswers) {
  struct Case {
    json answer, status;
  } cases[] = {
      {{{"loading", true}, {"servers", {{{"name", "x"}}}}},
       {{"loading", true}, {"note", "MCP ещё загружается"}, {"servers", json::array()}}},
      {{{"loading", "true"}, {"servers", {{{"name", "a"}, {"enabled", true}, {"tools", {1, 2}}, {"error", nullptr}}}}},
       {{"servers", {{{"enabled", true}, {"error", nullptr}, {"name", "a"}, {"tools", 2}}}}}},
      {{{"servers", {{{"name", "b"}, {"tools", "many"}, {"error", "down"}}, 7}}},
       {{"servers",
         {{{"enabled", nullptr}, {"error", "down"}, {"name", "b"}, {"tools", 0}},
          {{"enabled", nullptr}, {"error", nullptr}, {"name", nullptr}, {"tools", 0}}}}}},
      {{{"error", "нет живого клиента"}}, {{"servers", json::array()}}},
      {{{"servers", "none"}}, {{"servers", json::array()}}},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_status_of(c.answer), c.status) << c.answer;
}

TEST_F(Search, StatusToolsThroughTheDispatcher) {
  hub->answer("local_mcp_catalog", json{{"loading", true}});
  EXPECT_EQ(value("mcp_status"), (json{{"loading", true}, {"note", "MCP ещё загружается"}, {"servers", json::array()}}));
  EXPECT_EQ(hub->jobs().back().args, json::object());

  EXPECT_EQ(value("docs_import_status"), (json{{"count", 0}, {"docs", json::array()}}));
  write_text(dir / "data" / "docs_index.json", R"({"b": {"at": 1}, "a": {"at": 2}})");
  // The document names are the keys of the index, listed in sorted order; the values under them do
  // not appear in the answer.
  EXPECT_EQ(value("docs_import_status"), (json{{"count", 2}, {"docs", {"a", "b"}}}));

  hub->answer("local_semantic", json{{"chunks", 12}, {"error", nullptr}});
  // A null error is left out of the answer, whereas a real one is returned beside a null chunks
  // value. The path argument is ignored in favour of the project folder.
  EXPECT_EQ(value("semantic_reindex", {{"path", "/ignored"}}), (json{{"chunks", 12}}));
  EXPECT_EQ(hub->jobs().back().kind, "local_semantic");
  // Reindexing has no job kind of its own: it is a semantic search whose query is the marker
  // __reindex__.
  EXPECT_EQ(hub->jobs().back().args, (json{{"key", ""}, {"limit", 1}, {"model", ""}, {"path", project.string()},
                                           {"query", "__reindex__"}, {"url", ""}}));
  hub->answer("local_semantic", json{{"error", "model missing"}});
  EXPECT_EQ(value("semantic_reindex"), (json{{"chunks", nullptr}, {"error", "model missing"}}));

  hub->set_no_client(true);
  EXPECT_EQ(value("mcp_status"), (json{{"servers", json::array()}}));
  EXPECT_EQ(value("semantic_reindex"), (json{{"chunks", nullptr}, {"error", ScriptedHub::kNoClient}}));
}

TEST_F(Search, SkillStackListsSystemThenUserSkills) {
  std::vector<std::string> asked;
  services.skills = [&](std::string_view p) {
    // The argument is a view, so it is copied into an owned string before being checked after the
    // call.
    asked.emplace_back(p);
    agent::SkillEntry sys, user;
    sys.name = "review";
    sys.scope = agent::SkillScope::System;
    user.name = "mine";
    user.scope = agent::SkillScope::User;
    return std::vector<agent::SkillEntry>{sys, user};
  };
  json r = value("use_skill_stack", {{"path", "/x"}});
  // The skills callback is asked exactly once, and the path given by the model does not reach it.
  EXPECT_EQ(asked, std::vector<std::string>{""});
  ASSERT_EQ(r["skills"].size(), 2u) << r.dump();
  // The order of the callback's list is kept, and each scope value is turned into its lower-case
  // name.
  EXPECT_EQ(r["skills"][0]["name"], "review");
  EXPECT_EQ(r["skills"][0]["scope"], "system");
  EXPECT_EQ(r["skills"][1]["name"], "mine");
  EXPECT_EQ(r["skills"][1]["scope"], "user");
}

}  // namespace
}  // namespace qyx::tier2
