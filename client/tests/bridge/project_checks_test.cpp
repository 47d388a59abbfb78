// The project summary, the project check with the real cargo and Python, and the Rust gate.
#include <gtest/gtest.h>

#include "bridge/file_actions.hpp"
#include "client/tests/support/harness.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::client::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;
using qyx::testing::write_text;

// Any printed text counts as found, since command -v prints nothing for a program it cannot
// resolve. The name is pasted unquoted into the command line, so pass plain program names.
bool have(const char* program) { return !qyx::testing::command_output(std::string("command -v ") + program).empty(); }

TEST(ProjectSummary, Table) {
  TempDir tmp;
  const fs::path root = tmp / "proj";
  // 13 extensions: "txt" 3, "css" and "js" 2 each (ties in byte order), ten more once.
  for (const char* f : {"a.TXT", "b.txt", "c.txt", "s.css", "t.css", "u.js", "v.js", "Makefile", "x.none", "README.md",
                        "e1.e1", "e2.e2", "e3.e3", "e4.e4", "e5.e5", "e6.e6", "e7.e7", "e8.e8"})
    write_text(root / f, "");
  write_text(root / "Cargo.toml", "");
  write_text(root / "web/package.json", "{}");
  fs::create_directories(root / ".git");
  // Eleven docs folders here and l/docs below make twelve candidates for a list that must stop at
  // ten. The two made under node_modules and x/target must not take any of those places.
  for (int i = 0; i < 11; ++i) fs::create_directories(root / ("d" + std::to_string(i)) / "docs");
  fs::create_directories(root / "node_modules/m/docs");
  fs::create_directories(root / "x/target/docs");
  // The skip rules depend on how a folder is named and where it lies: my_node_modules is left out
  // like node_modules itself, my_target is counted, and dist is left out at the root but counted
  // under sub.
  write_text(root / "my_node_modules/skipped.zz", "");
  write_text(root / "my_target/counted.yy", "");
  write_text(root / "dist/skipped.zz", "");
  write_text(root / "sub/dist/counted.ww", "");
  fs::path deep = root;
  // Eight nested folders put the manifest nine levels below the root. A walk that went that far
  // would report a third manifest and a 23rd file.
  for (int i = 0; i < 8; ++i) deep /= "l";
  write_text(deep / "Cargo.toml", "");  // depth 9
  fs::create_directories(root / "l/docs");

  const json s = summarize_project(root.string());
  EXPECT_EQ(s["root"], root.string());
  EXPECT_EQ(s["git"], true);
  EXPECT_EQ(s["readme"], true);
  // "txt" reaches 3 only if a.TXT is folded to lower case. "none" reaches 2 because Makefile,
  // which has no extension, is counted together with x.none.
  json want_ext = json::parse(R"([{"ext":"txt","n":3},{"ext":"css","n":2},{"ext":"js","n":2},{"ext":"none","n":2}])");
  // Four entries above and e1 to e8 fill the twelve places. The other extensions also occur once,
  // but sort after "e8" in byte order.
  for (int i = 1; i <= 8; ++i) want_ext.push_back({{"ext", "e" + std::to_string(i)}, {"n", 1}});
  EXPECT_EQ(s["by_ext"], want_ext);  // 17 extensions; json, md, toml, ww and yy fall off
  // The named files, the two manifests, my_target's and sub/dist's; not the skipped ones nor
  // Cargo.toml at depth 9.
  EXPECT_EQ(s["files"], 22);
  EXPECT_EQ(s["docs"].size(), 10u);
  // Only the size and the forbidden prefixes are checked, because the order in which a directory
  // is walked is not fixed and any ten of the twelve may be listed.
  for (const auto& d : s["docs"]) {
    EXPECT_FALSE(d.get<std::string>().starts_with("node_modules")) << d;
    EXPECT_FALSE(d.get<std::string>().starts_with("x/target")) << d;
  }
  std::set<std::string> manifests;
  for (const auto& m : s["manifests"]) manifests.insert(m.get<std::string>());
  EXPECT_EQ(manifests, (std::set<std::string>{"Cargo.toml", "web/package.json"}));

  fs::create_directories(tmp / "docs");
  // Paths are reported relative to the folder asked about, so a root that is itself called docs
  // appears as an empty string.
  EXPECT_EQ(summarize_project((tmp / "docs").string())["docs"], json::array({""}));
  // A path to a single file is accepted too: it counts as one file, and as a manifest its relative
  // path is again empty.
  const json one = summarize_project((root / "Cargo.toml").string());
  EXPECT_EQ(one["files"], 1);
  EXPECT_EQ(one["manifests"], json::array({""}));
  // A path that does not exist gives the full set of keys with zero, false and empty values, so a
  // caller needs no separate error branch.
  EXPECT_EQ(summarize_project((tmp / "missing").string()),
            json({{"by_ext", json::array()}, {"docs", json::array()}, {"files", 0}, {"git", false},
                  {"manifests", json::array()}, {"readme", false}, {"root", (tmp / "missing").string()}}));
}

TEST(ProjectSummary, TiesInByteOrder) {
  TempDir tmp;
  // "aa" is first in byte order but occurs once, so it must come last: the count decides first and
  // the name only breaks ties. The js file is written before the css one to show that creation
  // order has no influence.
  for (const char* f : {"b.js", "a.css", "c.js", "d.css", "e.aa"}) write_text(tmp / f, "");
  EXPECT_EQ(summarize_project(tmp.path().string())["by_ext"],
            json::parse(R"([{"ext":"css","n":2},{"ext":"js","n":2},{"ext":"aa","n":1}])"));
}

void make_crate(const fs::path& dir, const std::string& lib, const std::string& other = "pub fn ok() {}\n") {
  write_text(dir / "Cargo.toml", "[package]\nname = \"probe\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n");
  write_text(dir / "src/lib.rs", "mod other;\n" + lib);
  write_text(dir / "src/other.rs", other);
}

TEST(ProjectCheck, CargoForms) {
  if (!have("cargo")) GTEST_SKIP() << "cargo is not installed";
  TempDir tmp;
  const fs::path crate = tmp / "crate";
  // One line holds both findings: the needless parentheses give the warning and the string
  // returned as u32 gives the error. That lint works on syntax, so it is reported even though type
  // checking fails, and the underscore in _a avoids a second warning.
  make_crate(crate, "pub fn f() -> u32 { let _a = (1); \"no\" }\n");
  const json r = check_project(crate.string());
  EXPECT_EQ(r["engine"], "cargo");
  EXPECT_EQ(r["errors"], 1) << r;
  EXPECT_EQ(r["warnings"], 1) << r;
  EXPECT_EQ(r["ok"], false);
  // The crate has two source files, but both findings lie in src/lib.rs, so the count is of files
  // with findings.
  EXPECT_EQ(r["files"], 1);
  EXPECT_TRUE(r["time_ms"].is_number_unsigned());
  ASSERT_EQ(r["top"].size(), 2u);
  for (const auto& item : r["top"]) {
    EXPECT_EQ(item["file"], "src/lib.rs");
    EXPECT_EQ(item["line"], 2);
    EXPECT_TRUE(item["message"].is_string());
  }
  EXPECT_FALSE(r.contains("stderr"));

  // An unclosed table header stops cargo before it compiles anything. No diagnostics arrive, so ok
  // has to be false with zero errors, and stderr is the only explanation left for the caller.
  write_text(crate / "Cargo.toml", "[package\n");
  const json broken = check_project(crate.string());
  EXPECT_EQ(broken["ok"], false);
  EXPECT_EQ(broken["errors"], 0);
  EXPECT_FALSE(broken["stderr"].get<std::string>().empty());
}

TEST(WriteGate, RustErrorsOnlyInTheWrittenFileReject) {
  if (!have("cargo")) GTEST_SKIP() << "cargo is not installed";
  // A setting inherited from the developer's shell must not decide whether the gate runs here.
  ScopedEnv gate("QYX_AUTO_CHECK", nullptr);
  TempDir tmp;
  const fs::path crate = tmp / "crate";
  make_crate(crate, "pub fn f() -> u32 { 1 }\n");
  const std::string good_lib = read_text(crate / "src/lib.rs");
  json r = local_fs({{"action", "write"}, {"path", (crate / "src/lib.rs").string()},
                     {"content", "mod other;\npub fn f() -> u32 { \"x\" }\n"}});
  ASSERT_EQ(r["check_failed"], true) << r;
  const std::string report = r["error"];
  EXPECT_NE(report.find("error"), std::string::npos);
  EXPECT_LE(std::count(report.begin(), report.end(), '\n'), 31);
  // After a rejected write the file must hold its earlier text, byte for byte.
  EXPECT_EQ(read_text(crate / "src/lib.rs"), good_lib);

  // A warning alone passes; an error in another file lets this file's write stand.
  r = local_fs({{"action", "write"}, {"path", (crate / "src/lib.rs").string()},
                {"content", "mod other;\npub fn f() -> u32 { let w = 2; 1 }\n"}});
  EXPECT_EQ(r["ok"], true) << r;
  // Written straight to disk and not through local_fs, so the gate does not see this change until
  // the next write to lib.rs makes cargo check the whole crate.
  write_text(crate / "src/other.rs", "pub fn broken() -> u8 { \"s\" }\n");
  r = local_fs({{"action", "write"}, {"path", (crate / "src/lib.rs").string()}, {"content", "mod other;\npub fn g() {}\n"}});
  EXPECT_EQ(r["ok"], true) << r;
  // "fn" alone is not valid Rust, so an empty result here means that no check took place, not that
  // the text passed one.
  EXPECT_EQ(auto_check_file(tmp / "loose.rs", "fn"), std::nullopt);  // outside any crate
}

TEST(ProjectCheck, PyrightForms) {
  TempDir tmp;
  const fs::path pkg = tmp / "py" / "pyright";
  // A stand-in module with pyright's command line and report shape.
  write_text(pkg / "__init__.py", "");
  // Python runs this file for "python -m pyright". It requires --outputjson as the first argument
  // and fails on sys.argv[2] when nothing follows it.
  write_text(pkg / "__main__.py",
             "import json,sys\n"
             "assert sys.argv[1:3] == ['--outputjson', sys.argv[2]]\n"
             "print(json.dumps({'summary': {'errorCount': 0, 'warningCount': 2, 'filesAnalyzed': 3, 'timeInSec': 1.5}}))\n");
  // Each call passes its own environment to the harness, so one case's PYTHONPATH does not carry
  // over into the next.
  auto run = [&](std::map<std::string, std::optional<std::string>> env) {
    return client::testing::run_harness("check_project", {{"path", tmp.path().string()}}, env).answer;
  };
  // Two warnings leave ok true; only errors turn it false.
  EXPECT_EQ(run({{"PYTHONPATH", (tmp / "py").string()}}),
            json::parse(R"({"errors":0,"files":3,"ok":true,"time_ms":1.5,"warnings":2})"));
  // Figures absent from the report become null and not 0, so "unknown" stays distinct from "none".
  write_text(pkg / "__main__.py", "print('{\"summary\": {\"errorCount\": 4}}')\n");
  EXPECT_EQ(run({{"PYTHONPATH", (tmp / "py").string()}}),
            json::parse(R"({"errors":4,"files":null,"ok":false,"time_ms":null,"warnings":null})"));
  // Here Python starts but finds no pyright module, so there is no report to parse and its stderr
  // is passed on. In the next case the interpreter itself cannot start, which gives a different
  // error and no stderr.
  const json missing = run({{"PYTHONPATH", (tmp / "nothing").string()}});
  EXPECT_EQ(missing["error"], "pyright: не удалось разобрать вывод") << missing;
  EXPECT_NE(missing["stderr"].get<std::string>().find("pyright"), std::string::npos);
  EXPECT_EQ(run({{"QYX_PYTHON", "/nonexistent/python"}}), json({{"error", "pyright не запустился"}}));
}

// The real type checker from npm (installed into the build folder by ./x setup), reached as
// "python -m pyright" through a small module that hands its arguments to it.
TEST(ProjectCheck, RealPyright) {
  const fs::path index =
      fs::path(qyx::testing::client_harness_bin()).parent_path().parent_path() / "npm/pyright/node_modules/pyright/index.js";
  if (!fs::exists(index) || !have("node")) GTEST_SKIP() << "pyright from npm is not installed";
  TempDir tmp;
  write_text(tmp / "py/pyright/__init__.py", "");
  write_text(tmp / "py/pyright/__main__.py", "import subprocess,sys\nsys.exit(subprocess.call(['node', '" +
                                                 index.string() + "'] + sys.argv[1:]))\n");
  // Passing a string to an int parameter is the one error. b.py has none, yet it still counts
  // among the analysed files, unlike in the cargo form.
  write_text(tmp / "proj/a.py", "def f(x: int) -> int:\n    return x\n\nf('text')\n");
  write_text(tmp / "proj/b.py", "y: int = 1\n");
  const json r = client::testing::run_harness("check_project", {{"path", (tmp / "proj").string()}},
                                              {{"PYTHONPATH", (tmp / "py").string()}})
                     .answer;
  EXPECT_EQ(r["errors"], 1) << r;
  EXPECT_EQ(r["files"], 2) << r;
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["time_ms"].is_number()) << r;  // pyright's seconds
  EXPECT_FALSE(r.contains("engine"));
}

}  // namespace
}  // namespace qyx::client::bridge

#include "bridge/check_runs.hpp"

namespace qyx::client::bridge {
namespace {

TEST(CheckRuns, ATimeOutEndsTheTreeAndAMissingProgramDoesNotStart) {
  TempDir tmp;
  const auto started = std::chrono::steady_clock::now();
  // The shell leaves one sleep in the background and waits for the other. The 15 s bound lies
  // between the 1 s limit and the 30 s sleeps, so a run that waited for either of them would fail.
  const CheckRun slow = run_check_program({"/bin/sh", "-c", "sleep 30 & sleep 30"}, tmp.path(), std::chrono::seconds(1));
  EXPECT_EQ(slow.state, CheckRun::State::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_EQ(run_check_program({"no-such-program-here"}, std::nullopt, std::chrono::seconds(5)).state,
            CheckRun::State::NotStarted);
  // A non-zero exit still counts as Ended: the state says how the run finished, the code says what
  // the program returned. The two output streams must stay apart.
  const CheckRun done = run_check_program({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, std::nullopt,
                                          std::chrono::seconds(30));
  EXPECT_EQ(done.state, CheckRun::State::Ended);
  EXPECT_EQ(done.code, 3);
  EXPECT_EQ(done.out, "out\n");
  EXPECT_EQ(done.err, "err\n");
}

}  // namespace
}  // namespace qyx::client::bridge
