/*
 * Exercises the dirty marker, the JSON list in .qyx/index.dirty.json, from both of its ends:
 * mark_index_dirty adds records to it, and index_thread takes it and turns it into one pass over
 * the project. The marking tests read the file back through marker_of and marked_paths. The thread
 * tests mostly build a real index first, then leave a marker, run a pass and compare what the
 * fixture's recorder received. The .qyx folder has to exist before a marking, because marking does
 * not create it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "bridge/index_service.hpp"
#include "client/tests/bridge/index_service_fixture.hpp"
#include "common/core/fs.hpp"
#include "index-core/index_build.hpp"

namespace qyx::client::bridge::testing {
namespace {

using nlohmann::json;

// A missing file gives null and damaged text gives a discarded value, as the parser is told not to
// throw. Neither yields a path in marked_paths, so tests that care about the difference check the
// type or size.
json marker_of(const fs::path& root) {
  auto text = core::read_file(root / ".qyx/index.dirty.json");
  return text ? json::parse(*text, nullptr, false) : json();
}

// Elements without a path are skipped, but a path that is not a string makes get throw, so markers
// holding one are compared as plain JSON instead.
std::vector<std::string> marked_paths(const json& marker) {
  std::vector<std::string> out;
  for (const auto& e : marker)
    if (e.is_object() && e.contains("path")) out.push_back(e["path"].get<std::string>());
  return out;
}

using IndexMarking = IndexServiceTest;

TEST_F(IndexMarking, TheMarkerRecordsRelativePathsWithATimeInCompactForm) {
  const fs::path root = project();
  fs::create_directories(root / ".qyx");
  write(root / "src/a.py", "x");
  fs::create_directories(root / "made");
  mark_index_dirty(root / "src/a.py");
  mark_index_dirty(root / "gone.py");    // deleted paths are recorded like files
  mark_index_dirty(root / "made");       // a folder starts the search itself
  const std::string text = *core::read_file(root / ".qyx/index.dirty.json");
  // Holds only while no marked path contains a space, since the search covers the whole text.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  const json m = json::parse(text);
  EXPECT_EQ(marked_paths(m), (std::vector<std::string>{"src/a.py", "gone.py", "made"}));
  for (const auto& e : m) {
    EXPECT_EQ(e.size(), 2u);
    const std::string ts = e["ts"];
    EXPECT_TRUE(ts.ends_with("+00:00")) << ts;
    // A date such as 2024-05-01 fills indexes 0 to 9, so index 10 is the separator before the
    // time.
    EXPECT_EQ(ts[10], 'T');
  }
}

TEST_F(IndexMarking, MarkerCases) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> arrange;  // root has .qyx unless the case removes it
    std::function<fs::path(const fs::path& root)> mark;
    std::function<void(const fs::path& root)> check;
  };
  // Makes root/d1/d2/... and returns a file in the deepest folder without creating it. Looking up
  // from that file's folder, 11 levels make the root the twelfth folder and 12 levels the
  // thirteenth, so the first two cases pin the search at twelve folders.
  auto deep = [](const fs::path& root, int levels) {
    fs::path p = root;
    for (int i = 1; i <= levels; ++i) p /= "d" + std::to_string(i);
    fs::create_directories(p);
    return p / "f.py";
  };
  const std::vector<Case> cases = {
      {"11 folders below the root", {}, [&](const fs::path& r) { return deep(r, 11); },
       [](const fs::path& r) { ASSERT_EQ(marker_of(r).size(), 1u); EXPECT_TRUE(marked_paths(marker_of(r))[0].ends_with("d11/f.py")); }},
      {"12 folders below the root", {}, [&](const fs::path& r) { return deep(r, 12); },
       [](const fs::path& r) { EXPECT_FALSE(fs::exists(r / ".qyx/index.dirty.json")); }},
      {"no .qyx anywhere", [](const fs::path& r) { fs::remove_all(r / ".qyx"); }, [](const fs::path& r) { return r / "a.py"; },
       [](const fs::path& r) { EXPECT_FALSE(fs::exists(r / ".qyx")); }},
      {"the 201st record",
       [](const fs::path& r) {
         // The marker starts with 200 records, old0 to old199. Adding new.py would make 201, so
         // the oldest goes: the front becomes old1 and the count stays at 200.
         json full = json::array();
         for (int i = 0; i < 200; ++i) full.push_back({{"path", "old" + std::to_string(i)}, {"ts", "t"}});
         ::qyx::testing::write_text(r / ".qyx/index.dirty.json", full.dump());
       },
       [](const fs::path& r) { return r / "new.py"; },
       [](const fs::path& r) {
         auto paths = marked_paths(marker_of(r));
         ASSERT_EQ(paths.size(), 200u);
         EXPECT_EQ(paths.front(), "old1");
         EXPECT_EQ(paths.back(), "new.py");
       }},
      {"elements of another shape",
       [](const fs::path& r) { ::qyx::testing::write_text(r / ".qyx/index.dirty.json", R"([1,"x",{"p":2},{"path":3}])"); },
       [](const fs::path& r) { return r / "a.py"; },
       [](const fs::path& r) {
         // The four foreign elements keep their place and content, and the new record comes fifth.
         // marked_paths would throw here on {"path":3}.
         json m = marker_of(r);
         ASSERT_EQ(m.size(), 5u);
         EXPECT_EQ(json(std::vector<json>(m.begin(), m.begin() + 4)), json::parse(R"([1,"x",{"p":2},{"path":3}])"));
         EXPECT_EQ(m[4]["path"], "a.py");
       }},
      {"a damaged marker",
       [](const fs::path& r) { ::qyx::testing::write_text(r / ".qyx/index.dirty.json", "[{\"path\":"); },
       [](const fs::path& r) { return r / "a.py"; },
       [](const fs::path& r) { EXPECT_EQ(marked_paths(marker_of(r)), (std::vector<std::string>{"a.py"})); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a sibling folder, case0 to case5, so neither a reading nor the upward search
    // can meet the .qyx of another case.
    const fs::path root = project("case" + std::to_string(n++));
    fs::create_directories(root / ".qyx");
    if (c.arrange) c.arrange(root);
    mark_index_dirty(c.mark(root));
    c.check(root);
  }
}

// Eight threads mark 20 names each, 160 in all, which stays below the 200 records a marker keeps;
// with more, dropped old records would look like lost ones.
TEST_F(IndexMarking, ManyThreadsMarkingAtOnceLoseNothing) {
  const fs::path root = project();
  fs::create_directories(root / ".qyx");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) mark_index_dirty(root / ("t" + std::to_string(t) + "_" + std::to_string(i) + ".py"));
    });
  // Destroying a jthread joins it, so the marker is read after the last marking.
  threads.clear();
  const json m = marker_of(root);
  ASSERT_TRUE(m.is_array());
  auto paths = marked_paths(m);
  // Counting distinct names keeps a record written twice from hiding a lost one.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 160u);
}

using IndexThread = IndexServiceTest;

// One usable path is enough for an update, which gets the paths in marker order with repeats kept
// and other elements skipped. A marker with no usable path, damaged text, something other than a
// list, or no file at all leads to a full build without paths.
TEST_F(IndexThread, TheMarkerDecidesBetweenAnUpdateAndAFullBuild) {
  struct Case {
    const char* marker;  // nullptr: none
    bool build;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {R"([{"path":"a.py","ts":"1"},{"path":"b.py","ts":"2"},{"path":"a.py","ts":"3"},7])", false, {"a.py", "b.py", "a.py"}},
      {R"([{"path":1},{"p":"a.py"},"a.py"])", true, {}},
      {R"([{"path":"a.py")", true, {}},
      {R"({"path":"a.py"})", true, {}},
      {nullptr, true, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker ? c.marker : "no marker");
    const fs::path root = project("p" + std::to_string(n++));
    write(root / "a.py", "def a():\n    pass\n");
    write(root / "b.py", "def b():\n    pass\n");
    // The index exists before the pass, so a full build is owed to the marker and not to a missing
    // index.
    ASSERT_TRUE(index::build_index(root));
    if (c.marker) ::qyx::testing::write_text(root / ".qyx/index.dirty.json", c.marker);
    // Called directly, the pass runs to its end on this thread, so the recorder can be read
    // without waiting.
    index_thread(root.string());
    auto passes = recorder->passes(root.string());
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].build, c.build);
    EXPECT_EQ(passes[0].paths, c.paths);
    EXPECT_TRUE(passes[0].ok);
    EXPECT_FALSE(fs::exists(root / ".qyx/index.dirty.json"));
    for (const auto& e : fs::directory_iterator(root / ".qyx")) EXPECT_FALSE(e.path().extension() == ".taken");
  }
}

// The hook marks b.py when the pass already holds its own paths. That record must neither join the
// running pass nor vanish when the pass ends, so a.py is worked on alone and b.py is what the
// marker holds afterwards.
TEST_F(IndexThread, AMarkingDuringThePassSurvivesIntoTheNext) {
  const fs::path root = project();
  write(root / "a.py", "def a():\n    pass\n");
  ASSERT_TRUE(index::build_index(root));
  mark_index_dirty(root / "a.py");
  *before_work = [&](const index_testing::Pass& p) {
    if (p.root == root.string()) mark_index_dirty(root / "b.py");
  };
  index_thread(root.string());
  *before_work = nullptr;
  EXPECT_EQ(recorder->passes(root.string()).at(0).paths, (std::vector<std::string>{"a.py"}));
  EXPECT_EQ(marked_paths(marker_of(root)), (std::vector<std::string>{"b.py"}));
}

// Both halves read is_indexing without waiting once the pass is recorded, so the key has to be
// gone by the time the pass is reported. A key left behind would show the root as being indexed
// for good.
TEST_F(IndexThread, TheKeyLeavesTheSetWhenThePassFailsOrThrows) {
  // A root that does not exist: the build fails.
  const std::string missing = (tmp.path() / "missing").string();
  query_local_symbols(missing, "", 10);
  auto passes = recorder->wait_passes(missing, 1);
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_FALSE(passes[0].ok);
  EXPECT_FALSE(index_testing::is_indexing(missing));

  const fs::path root = project();
  *before_work = [&](const index_testing::Pass& p) {
    // Thrown on the service's own thread, where an exception nobody catches would end the whole
    // test program.
    if (p.root == root.string()) throw std::runtime_error("pass broke");
  };
  query_local_symbols(root.string(), "", 10);
  passes = recorder->wait_passes(root.string(), 1);
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_FALSE(passes[0].ok);
  EXPECT_FALSE(index_testing::is_indexing(root.string()));
  *before_work = nullptr;
}

}  // namespace
}  // namespace qyx::client::bridge::testing
