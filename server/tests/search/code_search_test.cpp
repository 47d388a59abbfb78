// The query language, and the code search over a real ripgrep run by a scripted desktop client
// under /bin/sh: intersection and scoring of terms, the limits and refusals, the listing, the
// symbol modes over a real code index, and the command line the client receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "common/core/fs.hpp"
#include "index-core/index_build.hpp"
#include "search/code_search.hpp"
#include "hub/client_hub.hpp"
#include "search/search_query.hpp"
#include "tests/fixtures/scripted_hub.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::search {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScriptedHub;
using testing::TempHome;
using testing::write_text;

// Tests parse_search_query on its own and code_search from query to result. Parsed groups are
// flattened here into plain strings, with /re marking a regex term, so that a table of cases can
// be compared. The search tests build a Project, a temporary tree with a ScriptedHub that either
// runs the command it receives or returns a canned answer, and they check the JSON result as well
// as the job the hub recorded. Tests with canned answers switch command running off before they
// set them.
std::vector<std::vector<std::string>> group_texts(const SearchQuery& q) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : q.groups) {
    out.emplace_back();
    for (const auto& t : g) out.back().push_back(t.text + (t.regex ? "/re" : ""));
  }
  return out;
}

TEST(SearchQuery, ParsesTheQueryLanguage) {
  using G = std::vector<std::vector<std::string>>;
  struct Case {
    const char* text;
    G groups;
    std::vector<std::string> negated;
  };
  // Words between ORs form a group, and an OR at either end or doubled adds none. Negated words
  // come back in lower case, the others keep theirs. A quote may open inside a word, so ab'c d'e
  // is the one term "abc de", and an unclosed quote runs to the end. Unknown prefixes stay text,
  // as in a:b and C:\src, and so does //, which has no pattern between its slashes.
  const Case cases[] = {
      {"", {{}}, {}},
      {"foo OR bar baz", {{"foo"}, {"bar", "baz"}}, {}},
      {"OR foo", {{"foo"}}, {}},
      {"foo OR", {{"foo"}}, {}},
      {"foo OR OR bar", {{"foo"}, {"bar"}}, {}},
      {"foo and bar", {{"foo", "bar"}}, {}},
      {"Foo -Test", {{"Foo"}}, {"test"}},
      {"NOT Foo bar", {{"bar"}}, {"foo"}},
      {"NOT path:src foo", {{}}, {"foo"}},
      {"/a.c/", {{"a.c/re"}}, {}},
      {"regex:a.b", {{"a.b/re"}}, {}},
      {"//", {{"//"}}, {}},
      {"- x", {{"-", "x"}}, {}},
      {"'hello world'", {{"hello world"}}, {}},
      {"ab'c d'e", {{"abc de"}}, {}},
      {"'or' x", {{}, {"x"}}, {}},
      {"a:b C:\\src", {{"a:b", "C:\\src"}}, {}},
      {"type:file", {{}}, {}},
      {"x\u3000y\u00a0z", {{"x", "y", "z"}}, {}},
      {"-ПРИВЕТ", {{}}, {"привет"}},
      {"'open quote", {{"open quote"}}, {}},
      {"it's", {{"its"}}, {}},
      {"\"it's\"", {{"it's"}}, {}},
  };
  for (const auto& c : cases) {
    SearchQuery q = parse_search_query(c.text);
    G expected = c.groups;
    // A lone empty group is a real expectation, as for the empty query, and is kept; beside other
    // groups it is removed, so {{}, {"x"}} compares as {{"x"}}. The test reads the size of
    // c.groups, which does not shrink while expected is being erased.
    std::erase_if(expected, [&](const auto& g) { return g.empty() && c.groups.size() > 1; });
    EXPECT_EQ(group_texts(q), expected) << c.text;
    EXPECT_EQ(q.negated, c.negated) << c.text;
  }
  // NOT passes over the filter: path is set as usual and the negation lands on foo.
  EXPECT_EQ(parse_search_query("NOT path:src foo").path, "src");
  SearchQuery sym = parse_search_query("symbol:Foo");
  // symbol: leaves no group at all, where type:file in the table leaves one empty group.
  EXPECT_TRUE(sym.groups.empty());
  EXPECT_EQ(sym.symbol, "Foo");
  // A repeated filter keeps its last value.
  EXPECT_EQ(parse_search_query("path:a path:b").path, "b");
  EXPECT_EQ(parse_search_query("path:'my dir' x").path, "my dir");
  SearchQuery all = parse_search_query("file:*.c lang:Py repo:r type:t path: x");
  EXPECT_EQ(all.file, "*.c");
  EXPECT_EQ(all.lang, "Py");
  EXPECT_EQ(all.repo, "r");
  EXPECT_EQ(all.type, "t");
  // A blank straight after the colon ends the value, so x is not taken as the path.
  EXPECT_EQ(all.path, "");
  EXPECT_EQ(lang_glob("PY"), "*.py");
  EXPECT_EQ(lang_glob("CPP"), "*.cpp");
  EXPECT_EQ(lang_glob("c++"), "*.cpp");
  // An unknown language has no glob, and the search then runs without that narrowing.
  EXPECT_EQ(lang_glob("kotlin"), std::nullopt);
}

// A project whose own folder name holds "src", with a src folder inside it.
struct Project {
  // Must stay the first member: root is computed from it during initialization, and it is
  // destroyed after the others.
  TempHome home;
  fs::path root = home.root() / "src-proj";
  std::shared_ptr<ScriptedHub> hub = std::make_shared<ScriptedHub>();

  Project() {
    write_text(root / "a.txt", "foo bar\nfoo only\nbar only\nit's here\nfoo bar test\n");
    write_text(root / "b.txt", "bar foo\nfoo\n" + std::string(300, 'x') + " foo   \n");
    write_text(root / "src" / "c.py", "foo = 1\nbar = 2\n");
    write_text(root / "lib" / "d.rs", "fn foo() {}\n");
    // Commands sent to this hub are really run, so ripgrep has to be installed; tests with canned
    // answers turn this off again.
    hub->run_commands(true);
  }
  json search(json args) { return code_search(hub_job_sender(hub), args, root.string()); }
  std::string file(const std::string& rel) const { return (root / rel).string(); }
};

std::vector<std::string> rows(const json& result) {
  std::vector<std::string> out;
  for (const auto& r : result["results"])
    out.push_back(fs::path(r["file"].get<std::string>()).filename().string() + ":" + std::to_string(r["line"].get<int>()) +
                  "=" + std::to_string(r["score"].get<int>()));
  return out;
}

TEST(CodeSearch, TermsOfAGroupIntersectAndGroupsScore) {
  Project p;
  json both = p.search({{"query", "foo bar"}});
  // Lines, not files: c.py holds both words on different lines.
  EXPECT_EQ(rows(both), (std::vector<std::string>{"a.txt:1=2", "a.txt:5=2", "b.txt:1=2"})) << both.dump();
  EXPECT_EQ(both["engine"], "rg");
  EXPECT_EQ(both["filters"], (json{{"file", ""}, {"lang", ""}, {"path", ""}}));
  EXPECT_EQ(both["query"], "foo bar");
  EXPECT_EQ(both["truncated"], false);
  // The JSON object iterates its keys in sorted order, so this list is alphabetical. It also shows
  // that a complete answer carries neither partial nor note.
  std::vector<std::string> keys;
  for (const auto& [k, v] : both.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"count", "engine", "filters", "ok", "query", "results", "truncated"}));

  json either = p.search({{"query", "foo OR bar"}});
  // Groups do not add up: a line holding both words still scores 1, since each group has one term.
  // In the next query a line with both scores 2, from the larger group, and not 3.
  for (const auto& r : either["results"]) EXPECT_EQ(r["score"], 1);
  json ranked = p.search({{"query", "foo bar OR foo"}});
  const auto& res = ranked["results"];
  // foo stands on eight lines of the tree, three of them with bar as well. More than four rows
  // therefore means that both scores, 2 and 1, are present.
  ASSERT_GT(res.size(), 4u);
  EXPECT_EQ(res[0]["score"], 2);
  EXPECT_EQ(res[res.size() - 1]["score"], 1);
  // Ripgrep may report files in any order, so equal scores are ordered by file and then by line to
  // keep results stable.
  EXPECT_TRUE(std::is_sorted(res.begin(), res.end(), [](const json& a, const json& b) {
    if (a["score"] != b["score"]) return a["score"] > b["score"];
    if (a["file"] != b["file"]) return a["file"] < b["file"];
    return a["line"] < b["line"];
  }));
  // The long line is cut to 240 characters, trailing blanks gone first.
  for (const auto& r : res)
    if (r["line"] == 3 && r["file"] == p.file("b.txt")) EXPECT_EQ(r["text"].get<std::string>(), std::string(240, 'x'));
  // Negation ignores case: -TEST removes the one line "foo bar test", which is why the count is
  // one below that of plain foo.
  json negated = p.search({{"query", "foo -TEST"}});
  for (const auto& r : negated["results"]) EXPECT_EQ(r["text"].get<std::string>().find("test"), std::string::npos);
  EXPECT_EQ(negated["count"].get<int>() + 1, p.search({{"query", "foo"}})["count"].get<int>());
}

TEST(CodeSearch, LimitsRefusalsAndSavedSearches) {
  Project p;
  struct LimitCase {
    json limit;
    std::size_t at_most;
  };
  // Zero still allows one row and 500 is held to 50; a negative number or a string is held to the
  // 20 of an absent limit.
  for (const auto& c : {LimitCase{0, 1}, LimitCase{500, 50}, LimitCase{-3, 20}, LimitCase{"7", 20}, LimitCase{2, 2}}) {
    json r = p.search({{"query", "foo OR bar OR x"}, {"limit", c.limit}});
    EXPECT_LE(r["results"].size(), c.at_most) << c.limit;
    EXPECT_EQ(r["count"], r["results"].size());
  }
  // foo has more than one matching line, so a limit of 1 has to report that rows were left out.
  EXPECT_EQ(p.search({{"query", "foo"}, {"limit", 1}})["truncated"], true);
  // --max-count follows the limit: 5 x 3 here, at most 200.
  p.search({{"query", "foo"}, {"limit", 3}});
  EXPECT_NE(p.hub->jobs().back().args["cmd"].get<std::string>().find(" --max-count 15 "), std::string::npos);
  p.search({{"query", "foo"}, {"limit", 50}});
  // Five times 50 would be 250, so this is the case where the cap of 200 takes over.
  EXPECT_NE(p.hub->jobs().back().args["cmd"].get<std::string>().find(" --max-count 200 "), std::string::npos);

  // Queries with nothing to look for, and the refusals below, are settled before a job reaches the
  // client; the unchanged job count proves it.
  const std::size_t before = p.hub->jobs().size();
  for (const char* q : {"-test", "", "   "}) {
    json r = p.search({{"query", q}});
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["count"], 0);
  }
  EXPECT_EQ(p.search(json{{"query", 5}})["count"], 0);
  EXPECT_EQ(p.hub->jobs().size(), before);
  EXPECT_EQ(p.search({{"query", "repo:x foo"}}),
            (json{{"error", "repo: — используй sourcegraph_search"}, {"ok", false}, {"repo", "x"}}));
  // The saved name is trimmed before the lookup, as the error shows it without its blanks.
  EXPECT_EQ(p.search({{"query", "foo"}, {"saved", " nope "}}),
            (json{{"error", "сохранённый поиск не найден: nope"}, {"ok", false}}));
  EXPECT_EQ(p.hub->jobs().size(), before);

  // mine is a full entry with its own filters, while odd is a number where an object is expected.
  ASSERT_TRUE(core::write_atomic(p.home.data_dir() / "saved_searches.json",
                                 json{{"mine", {{"query", "foo bar"}, {"path", "src"}, {"lang", "py"}, {"ts", "t"}}},
                                      {"odd", 5}}
                                     .dump()));
  json saved = p.search({{"query", "ignored"}, {"saved", "mine"}});
  EXPECT_EQ(saved["query"], "foo bar");
  EXPECT_EQ(saved["filters"], (json{{"file", ""}, {"lang", "py"}, {"path", "src"}}));
  EXPECT_EQ(rows(saved), std::vector<std::string>{});  // c.py has foo and bar on different lines
  json mine_or = p.search({{"query", "path:lib x"}, {"saved", "mine"}});
  EXPECT_EQ(mine_or["filters"]["path"], "src");  // the saved query replaces the argument whole
  json odd = p.search({{"query", "\"it's\""}, {"saved", "odd"}});
  EXPECT_EQ(rows(odd), std::vector<std::string>{"a.txt:4=1"});

}

// A search that could not run answers its failure, and one whose output the client cut says it
// read a part: neither is ever a complete empty result.
TEST(CodeSearch, FailuresAndCutOutputAreNeverAnEmptySuccess) {
  Project p;
  p.hub->set_no_client(true);
  EXPECT_EQ(p.search({{"query", "foo"}}), (json{{"error", ScriptedHub::kNoClient}, {"ok", false}, {"query", "foo"}}));
  EXPECT_EQ(p.search({{"query", "type:file"}})["error"], ScriptedHub::kNoClient);
  // A null hub yields the hub module's own text for a missing client, reported like any other
  // failed search.
  EXPECT_EQ(code_search(hub_job_sender(nullptr), {{"query", "foo"}}, p.root.string())["error"], hub::kNoClientText);
  p.hub->set_no_client(false);
  p.hub->run_commands(false);
  // One answer of the client and what the search must make of it. A null expectation stands for
  // success, whose fields are checked separately.
  struct Row {
    json answer;
    json expected;  // the error, or null for results
  };
  // One match event of ripgrep's JSON output. Its first 30 characters serve below as a line that
  // was cut off in the middle.
  const std::string match =
      R"({"type":"match","data":{"path":{"text":"/p/a.txt"},"lines":{"text":"foo\n"},"line_number":3}})";
  // Exit code 1 with an empty stderr is ripgrep's way of saying that nothing matched, so it counts
  // as success; 127, 2 and an error field are failures. The array hides the helper rows() for the
  // rest of this test.
  const Row rows[] = {
      {{{"code", 127}, {"ok", false}, {"stderr", "sh: 1: rg: not found\n"}, {"stdout", ""}},
       "ripgrep: код 127: sh: 1: rg: not found"},
      {{{"code", 2}, {"ok", false}, {"stderr", "regex parse error"}, {"stdout", ""}}, "ripgrep: код 2: regex parse error"},
      {{{"error", "timeout (дерево процессов убито)"}, {"ok", false}}, "ripgrep: timeout (дерево процессов убито)"},
      {{{"code", 1}, {"ok", false}, {"stderr", ""}, {"stdout", ""}}, nullptr},
      {{{"code", 0}, {"ok", true}, {"stdout", match + "\n" + match.substr(0, 30)}, {"stdout_truncated", true}, {"truncated", true}},
       nullptr},
      {{{"code", 0}, {"ok", true}, {"stdout", match.substr(0, 30)}, {"stdout_truncated", true}, {"truncated", true}}, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.answer.dump());
    p.hub->answer("local_exec", r.answer);
    const json got = p.search({{"query", "foo"}});
    if (r.expected.is_string()) {
      EXPECT_EQ(got, (json{{"error", r.expected}, {"ok", false}, {"query", "foo"}}));
      continue;
    }
    EXPECT_EQ(got["ok"], true);
    // A cut answer must show up three ways: truncated, partial and a note. On a full answer
    // partial is absent, hence the default of false.
    const bool cut = r.answer.value("truncated", false);
    EXPECT_EQ(got["truncated"], cut);
    EXPECT_EQ(got.value("partial", false), cut);
    EXPECT_EQ(got.contains("note"), cut);
  }
  // The last row's answer is still set, and it holds just half an event, which is skipped. With
  // row 4 the whole event before the broken one counts, giving 1.
  EXPECT_EQ(p.search({{"query", "foo"}})["count"], 0);
  p.hub->answer("local_exec", rows[4].answer);
  EXPECT_EQ(p.search({{"query", "foo"}})["count"], 1);
  // A file listing goes through local_fs, and its failure text is passed on without the ripgrep
  // prefix.
  p.hub->fail("local_fs", "gone");
  EXPECT_EQ(p.search({{"query", "type:file"}}), (json{{"error", "gone"}, {"ok", false}, {"query", "type:file"}}));
}

// The words of a group are matched on one line by one ripgrep run, each in the case its own
// letters ask for; a group too large to spell out runs a term at a time.
TEST(CodeSearch, AGroupIsOneRunOfItsLines) {
  Project p;
  write_text(p.root / "case.txt", "Foo bar\nfoo Bar\nFOO BAR\nbar.x foo\nbar-x foo\n");
  const std::size_t before = p.hub->jobs().size();
  EXPECT_EQ(rows(p.search({{"query", "Foo bar path:case"}})), (std::vector<std::string>{"case.txt:1=2"}));
  EXPECT_EQ(p.hub->jobs().size(), before + 1);
  // Both orders of the two words are spelled out as alternatives in a single pattern, so one run
  // is enough.
  EXPECT_NE(p.hub->jobs().back().args["cmd"].get<std::string>().find(" -e 'Foo.*(?i:bar)|(?i:bar).*Foo' "),
            std::string::npos)
      << p.hub->jobs().back().args["cmd"];
  EXPECT_EQ(rows(p.search({{"query", "foo bar path:case"}})).size(), 5u);
  // A fixed term's dot is a dot.
  EXPECT_EQ(rows(p.search({{"query", "bar.x foo path:case"}})), (std::vector<std::string>{"case.txt:4=2"}));
  EXPECT_EQ(rows(p.search({{"query", "/bar.x/ foo path:case"}})), (std::vector<std::string>{"case.txt:4=2", "case.txt:5=2"}));
  const std::size_t five = p.hub->jobs().size();
  // Five words have 120 possible orders, so each word gets a run of its own, and the server keeps
  // the lines found by all five.
  EXPECT_EQ(rows(p.search({{"query", "f o b a r path:case"}})).size(), 5u);
  EXPECT_EQ(p.hub->jobs().size(), five + 5);
}

TEST(CodeSearch, TheLineTheClientReceives) {
  Project p;
  // An apostrophe inside double quotes is a character of the term.
  json quoted = p.search({{"query", "\"it's\""}});
  EXPECT_EQ(rows(quoted), std::vector<std::string>{"a.txt:4=1"});
  const auto job = p.hub->jobs().back();
  EXPECT_EQ(job.kind, "local_exec");
  // For the shell, the apostrophe closes the quoted text, is added escaped and opens it again. -F
  // keeps the term literal, 100 is five times the default limit of 20, and -- ends the options
  // before the folder.
  EXPECT_EQ(job.args, (json{{"cmd", "rg --json -S -F --max-count 100 -e 'it'\\''s' -- '" + p.root.string() + "'"},
                            {"cwd", p.root.string()},
                            {"kind", "cmd"},
                            {"timeout_ms", 30000}}));
  json regex = p.search({{"query", "/fo+.b/"}});
  // fo+.b needs one character between foo and b, which two lines of a.txt have. With a regex in
  // play -F must be gone, or the pattern would be searched as plain text.
  EXPECT_EQ(regex["count"], 2);
  EXPECT_EQ(p.hub->jobs().back().args["cmd"].get<std::string>().find(" -F"), std::string::npos);
  json kotlin = p.search({{"query", "lang:kotlin foo"}});
  EXPECT_EQ(kotlin["filters"]["lang"], "kotlin");
  // The unknown language is still echoed in the filters, but no glob is made from it.
  EXPECT_EQ(p.hub->jobs().back().args["cmd"].get<std::string>().find(" -g "), std::string::npos);
  json py = p.search({{"query", "lang:python file:*.py foo"}});
  // lang and file give a glob each, even when both come out the same.
  EXPECT_NE(p.hub->jobs().back().args["cmd"].get<std::string>().find(" -g '*.py' -g '*.py' "), std::string::npos);
  EXPECT_EQ(rows(py), std::vector<std::string>{"c.py:1=1"});

  // A pattern that reads as an option stays a pattern: the preprocessor never runs.
  const fs::path marker = p.home.root() / "ran";
  // Ripgrep's --pre option runs a program on the files it searches. If the pattern were read as
  // that option, this script would leave the marker behind. It lies beside the project, so its own
  // text is not searched.
  const fs::path script = p.home.root() / "pre.sh";
  write_text(script, "#!/bin/sh\ntouch '" + marker.string() + "'\ncat \"$1\"\n");
  // Without the execute permission the script could not run at all, and a missing marker would
  // prove nothing.
  fs::permissions(script, fs::perms::owner_all);
  for (const std::string& q : {"regex:--pre=" + script.string(), "/--pre=" + script.string() + "/"}) {
    json r = p.search({{"query", q}});
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["count"], 0) << q;
  }
  EXPECT_FALSE(fs::exists(marker));
  // The path filter tests the path below the project, though the project's folder says "src".
  json in_src = p.search({{"query", "path:src foo"}});
  EXPECT_EQ(rows(in_src), std::vector<std::string>{"c.py:1=1"});
  EXPECT_EQ(in_src["results"][0]["file"], p.file("src/c.py"));
  // A backslash in the filter is read as a slash, so src\c.py finds src/c.py.
  EXPECT_EQ(p.search({{"query", "path:src\\c.py foo"}})["count"], 1);
}

// path: (and the tool's `path`) is handed to ripgrep as globs, so that what the client keeps of
// its output is of the narrowed tree; the exact test below the project still decides.
TEST(CodeSearch, ThePathFilterNarrowsRipgrepItself) {
  Project p;
  write_text(p.root / "lib" / "json" / "decoder.py", "def decode(s): pass\n");
  write_text(p.root / "lib" / "jsonish.py", "decode = 1\n");
  write_text(p.root / "lib" / "[x]" / "json.py", "decode = 2\n");
  // These thirty files match decode but not the path, and they are the bulk that the globs keep
  // out of the output.
  for (int i = 0; i < 30; ++i) write_text(p.root / "other" / ("m" + std::to_string(i) + ".py"), "decode = 3\n");
  auto cmd = [&] { return p.hub->jobs().back().args["cmd"].get<std::string>(); };
  json r = p.search({{"query", "path:json decode"}, {"limit", 50}});
  // Scores are equal, so paths decide the order: "[" sorts before "j", and the slash in json/
  // before the i in jsonish.
  EXPECT_EQ(rows(r), (std::vector<std::string>{"json.py:1=1", "decoder.py:1=1", "jsonish.py:1=1"}));
  // The first glob takes files whose own name holds the text, the second everything below a folder
  // whose name holds it.
  EXPECT_NE(cmd().find(" -g '**/*json*' -g '**/*json*/**' "), std::string::npos) << cmd();
  // Characters of the glob syntax stand for themselves; no text of the query leaves its quotes.
  EXPECT_EQ(rows(p.search({{"query", "path:[x] decode"}})), std::vector<std::string>{"json.py:1=1"});
  // Each bracket is wrapped in a character class of its own, so [x] is searched as three
  // characters and not as a set.
  EXPECT_NE(cmd().find(" -g '**/*[[]x[]]*' "), std::string::npos) << cmd();
  // The tool's path argument, absolute or below the project, narrows the same way.
  for (const std::string& path : {p.file("lib/json/"), std::string("lib/json/"), std::string("./lib/json/")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(rows(p.search({{"query", "decode"}, {"path", path}})), std::vector<std::string>{"decoder.py:1=1"});
    EXPECT_NE(cmd().find(" -g '**/*lib/json/*' "), std::string::npos) << cmd();
  }
  // Without the slash the path is a plain piece of text, and lib/jsonish.py contains it too.
  EXPECT_EQ(rows(p.search({{"query", "decode"}, {"path", "lib/json"}})),
            (std::vector<std::string>{"decoder.py:1=1", "jsonish.py:1=1"}));
  // The project folder itself narrows nothing: 30 files in other and 3 under lib make 33. The
  // limit is raised because the default would stop at 20.
  EXPECT_EQ(p.search({{"query", "decode"}, {"path", p.root.string()}, {"limit", 50}})["count"], 33);
}

TEST(CodeSearch, ListingAndSymbolModes) {
  Project p;
  p.hub->run_commands(false);
  json entries = json::array();
  for (const char* f : {"a.txt", "b.txt", "src/c.py", "lib/d.rs", "src/E.txt"}) entries.push_back({{"path", f}});
  p.hub->answer("local_fs", json{{"entries", entries}});
  json all = p.search({{"query", "type:file"}, {"limit", 5}});
  EXPECT_EQ(p.hub->jobs().back().kind, "local_fs");
  EXPECT_EQ(p.hub->jobs().back().args, (json{{"action", "glob"}, {"path", p.root.string()}, {"pattern", "**/*"}}));
  EXPECT_EQ(all["count"], 5);
  // Reaching the limit reads as truncated: five entries at limit 5 set the flag, and limit 6
  // clears it.
  EXPECT_EQ(all["truncated"], true);
  EXPECT_EQ(all["engine"], "files");
  EXPECT_EQ(all["results"][2], (json{{"file", "src/c.py"}, {"line", 0}, {"score", 1}, {"text", "src/c.py"}}));
  EXPECT_EQ(p.search({{"query", "type:file"}, {"limit", 6}})["truncated"], false);
  // file: replaces the pattern sent to the client, while path: and the word are applied on the
  // server, ignoring case. The canned answer still lists all five files, so E.txt alone remaining
  // is the server's doing.
  json words = p.search({{"query", "type:file path:SRC e.TXT file:*.txt"}});
  EXPECT_EQ(p.hub->jobs().back().args["pattern"], "*.txt");
  EXPECT_EQ(rows(words), std::vector<std::string>{"E.txt:0=1"});

  // No index and no folder to build one in.
  Project absent;
  fs::remove_all(absent.root);
  EXPECT_EQ(absent.search({{"query", "symbol:Foo"}}),
            (json{{"error", "индекс символов не готов"}, {"ok", false}, {"state", "absent"}}));
  EXPECT_EQ(p.search({{"query", "type:symbol"}}), (json{{"error", "type:symbol: нужен запрос"}, {"ok", false}}));

  // The hub runs no commands here, so the symbols come from an index of the files on disk and not
  // from a ripgrep run.
  write_text(p.root / "m.py", "class FooBar:\n    pass\n\ndef foo_helper():\n    return 1\n");
  json hit = p.search({{"query", "symbol:FooBar"}});
  ASSERT_EQ(hit["ok"], true) << hit.dump();
  EXPECT_EQ(hit["engine"], "index");
  ASSERT_EQ(hit["count"], 1) << hit.dump();
  EXPECT_EQ(hit["results"][0]["score"], 10);
  EXPECT_EQ(hit["results"][0]["text"], "FooBar");
  EXPECT_TRUE(hit["results"][0].contains("kind"));
  EXPECT_EQ(hit["query"], "symbol:FooBar");
  // Ignoring case, foo begins both FooBar and foo_helper, so it is the limit that leaves one row.
  json query = p.search({{"query", "type:symbol foo"}, {"limit", 1}});
  EXPECT_EQ(query["ok"], true) << query.dump();
  EXPECT_EQ(query["count"], 1);
  EXPECT_EQ(query["engine"], "index");
}

}  // namespace
}  // namespace qyx::search
