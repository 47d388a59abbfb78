// The agent registry and the hand-off notes: the written registry, path normalising, overlaps
// and liveness, claim replacement, the status list, release, real git heads, concurrent claims,
// the notes' text, their reading budget, damaged files and the sandbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/proc/process.hpp"
#include "server/tests/tools/tool_exec_fixture.hpp"
#include "tier2/t2_dispatch.hpp"
#include "tools/area_arms.hpp"
#include "workflow/handoff.hpp"
#include "workflow/nexus.hpp"

namespace qyx::workflow {
namespace {

using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;
using qyx::testing::write_text;

// An empty agent argument is recorded under this name. The tests call the registry in their own
// process, so the pid matches the one the code under test sees.
const std::string kMe = "QYX-" + std::to_string(::getpid());

// Read back from disk, so the checks see what a later call would load and not only what the call
// returned. A missing or broken file makes the parse throw, which fails the test.
json registry(const TempDir& dir) { return json::parse(read_text(dir / ".qyx/nexus.json")); }
// Replaces the registry without going through a claim. This is how the tests set up old last_seen
// times and entries that lack fields.
void put_registry(const TempDir& dir, const json& value) { write_text(dir / ".qyx/nexus.json", value.dump(2)); }
// Signed, so that taking an age away from it gives an ordinary earlier time.
std::int64_t now() { return static_cast<std::int64_t>(core::unix_seconds()); }

// A failed claim is reported with EXPECT because ASSERT cannot be used in a function that returns
// a value. The caller then gets a null JSON, and its own comparisons fail instead of reading the
// value of a failed result.
json claim(const TempDir& dir, NexusClaimArgs args) {
  auto r = nexus_claim(dir.path().string(), args);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : json();
}

TEST(Nexus, FirstClaimWritesTheRegistry) {
  TempDir dir;
  const json r = claim(dir, {.files = "src/main.rs", .note = "n"});
  // No agent was given, so the pid name appears. Here "files" is the number of paths claimed; in
  // the registry the same key holds the list of paths.
  EXPECT_EQ(r, (json{{"agent", kMe}, {"conflict", false}, {"conflicts", json::array()}, {"files", 1}, {"ok", true},
                     {"project", dir.path().string()}, {"spec", ""}}));
  const std::string text = read_text(dir / ".qyx/nexus.json");
  EXPECT_NE(text.back(), '\n');
  const json reg = json::parse(text);
  EXPECT_EQ(text, reg.dump(2));  // two-space pretty, sorted keys
  EXPECT_EQ(reg["version"], 1);
  const json& a = reg["agents"][kMe];
  EXPECT_EQ(a["status"], "active");
  EXPECT_EQ(a["session"], "");
  EXPECT_EQ(a["branch"], "");
  // The first claim uses one moment for started, last_seen and the claim's own "at", so the fields
  // can be compared with each other without knowing the clock.
  EXPECT_EQ(a["started"], a["last_seen"]);
  EXPECT_EQ(a["claims"], (json::array({json{{"at", a["last_seen"]}, {"files", {"src/main.rs"}}, {"note", "n"}, {"spec", ""}}})));
  // Needed beside the equalities above: nlohmann compares 1 and 1.0 as equal, so a time written as
  // a floating-point number would pass them.
  EXPECT_TRUE(a["last_seen"].is_number_integer());
}

TEST(Nexus, NormalizesClaimPaths) {
  // 250 distinct names with a comma after the last one: the result must stop at the first 200, p0
  // to p199.
  std::string many;
  for (int i = 0; i < 250; ++i) many += "p" + std::to_string(i) + ",";
  std::vector<std::string> first200;
  for (int i = 0; i < 200; ++i) first200.push_back("p" + std::to_string(i));
  // The first row shows the steps together: commas, semicolons, blanks and line breaks separate
  // paths, backslashes become slashes, quotes, a leading ./ and a trailing slash go, and the
  // second a/b.rs is dropped as a repeat. A path of 501 characters is left out whole, not
  // shortened, while one of 500 stays. A leading slash is removed too, so /abs/dir/ becomes
  // abs/dir.
  const struct {
    std::string text;
    std::vector<std::string> paths;
  } cases[] = {{"a\\b.rs;./c/ ,\"d\"\n'a/b.rs'", {"a/b.rs", "c", "d"}},
               {std::string(501, 'x') + ",ok", {"ok"}},
               {std::string(500, 'x'), {std::string(500, 'x')}},
               {many, first200},
               {"././x", {"x"}},
               {" , ;\r\n", {}},
               {"/abs/dir/", {"abs/dir"}}};
  // Only the first 40 bytes label a failure, since some inputs run to hundreds of characters.
  for (const auto& c : cases) EXPECT_EQ(normalize_claim_paths(c.text), c.paths) << c.text.substr(0, 40);
}

TEST(Nexus, OverlapsOfLiveAgents) {
  // The wider of two nested paths is what gets reported, whichever side holds it. The next line
  // has it on the left, and two files under src still give a single "src".
  EXPECT_EQ(claim_overlap({"src/main.rs"}, {"src"}), std::vector<std::string>{"src"});
  EXPECT_EQ(claim_overlap({"src"}, {"src/a", "src/b", "x"}), std::vector<std::string>{"src"});
  // A shared beginning is not enough: the match must end at a slash or at the end of the path.
  EXPECT_TRUE(claim_overlap({"src"}, {"src2/x"}).empty());
  EXPECT_EQ(claim_overlap({"b", "a"}, {"a", "b"}), (std::vector<std::string>{"a", "b"}));
  // '-' and '.' sort before '/', so src-x/a and src.b stand between src and src/a/b in a sorted
  // list. A search that stopped at the first neighbour outside src would miss src/a/b.
  EXPECT_EQ(claim_overlap({"src-x", "src"}, {"src-x/a", "src.b", "src/a/b"}), (std::vector<std::string>{"src", "src-x"}));
  // Both ancestors of a/b/c are reported, not just the nearest one.
  EXPECT_EQ(claim_overlap({"a/b/c"}, {"a", "a/b"}), (std::vector<std::string>{"a", "a/b"}));
  EXPECT_TRUE(claim_overlap({"a/bc"}, {"a/b"}).empty());

  TempDir dir;
  claim(dir, {.files = "src", .agent = "A"});
  // A conflict is a warning and not a refusal: B is told about A's src, and its claim is still
  // stored, as the registry check below shows.
  json r = claim(dir, {.files = "src/main.rs", .agent = "B"});
  EXPECT_EQ(r["conflict"], true);
  EXPECT_EQ(r["conflicts"], (json::array({json{{"agent", "A"}, {"files", {"src"}}}})));
  EXPECT_EQ(registry(dir)["agents"]["B"]["claims"][0]["files"], json::array({"src/main.rs"}));

  // Liveness under the call's window: 9 hours back is past the default 8; 0.5 hours drops 40 minutes.
  const struct {
    // The age is in seconds and the window in hours: 40 * 60 seconds is about 0.67 hours, which is
    // past a window of 0.5.
    std::int64_t seen_ago;
    double ttl;
    bool conflict;
  } windows[] = {{9 * 3600, 8, false}, {7 * 3600, 8, true}, {40 * 60, 0.5, false}, {20 * 60, 0.5, true}};
  for (const auto& w : windows) {
    // Read again in each round, because B's claim rewrites the file. Only A's last_seen is
    // changed, so its claim on src stays in place for the comparison.
    json reg = registry(dir);
    reg["agents"]["A"]["last_seen"] = now() - w.seen_ago;
    put_registry(dir, reg);
    // B repeats a claim it already holds. The rows that expect no conflict also show that an agent
    // does not clash with itself.
    r = claim(dir, {.files = "src/main.rs", .agent = "B", .ttl_hours = w.ttl});
    EXPECT_EQ(r["conflict"], w.conflict) << w.seen_ago << " " << w.ttl;
  }
  // Zero, negative, text and null values fall back to 8 hours. The text "12" is not converted
  // here; the executor test at the end covers that conversion.
  for (const json& ttl : {json(0), json(-1), json("12"), json(nullptr)}) EXPECT_EQ(nexus_ttl_hours(&ttl), 8) << ttl;
  const json half = 0.5;
  EXPECT_EQ(nexus_ttl_hours(&half), 0.5);
  // A null pointer stands for an absent argument, a different case from the JSON null in the loop
  // above.
  EXPECT_EQ(nexus_ttl_hours(nullptr), 8);
}

TEST(Nexus, ClaimReplacement) {
  TempDir dir;
  // Spec s1 is claimed twice. The second claim removes the first one's files and goes to the end
  // of the list, so a, b, c leaves b, c.
  claim(dir, {.files = "a", .spec = "s1", .agent = "A"});
  claim(dir, {.files = "b", .spec = "s2", .agent = "A"});
  claim(dir, {.files = "c", .spec = "s1", .agent = "A"});
  auto files = [&] {
    std::vector<std::string> out;
    // Held in a named variable: looping straight over a part of the temporary that registry()
    // returns would leave the loop with a destroyed object.
    const json reg = registry(dir);
    for (const json& c : reg["agents"]["A"]["claims"]) out.push_back(c["files"][0]);
    return out;
  };
  EXPECT_EQ(files(), (std::vector<std::string>{"b", "c"}));
  // A claim without a spec replaces the agent's whole list, including the claims made under s1 and
  // s2.
  claim(dir, {.files = "d", .agent = "A"});
  EXPECT_EQ(files(), std::vector<std::string>{"d"});
}

TEST(Nexus, StatusRowsAndClashes) {
  TempDir dir;
  // No registry file exists yet, and that is a normal empty answer with ok set, not a failure.
  auto empty = nexus_status(dir.path().string(), 8);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (json{{"agents", json::array()}, {"alive", 0}, {"clashes", json::array()}, {"ok", true},
                          {"project", dir.path().string()}, {"ttl_hours", 8.0}}));

  json agents = json::object();
  // Fifteen agents, a10 to a24, each seen a minute before the previous one, all within the 8
  // hours. They share f100; a13 alone has 25 files, f100 to f124.
  for (int i = 0; i < 15; ++i) {
    json files = json::array();
    for (int f = 0; f < (i == 3 ? 25 : 1); ++f) files.push_back("f" + std::to_string(100 + f));
    agents["a" + std::to_string(10 + i)] = {{"claims", {{{"files", files}, {"spec", i == 3 ? "s" : ""}}}},
                                            {"last_seen", now() - i * 60}};
  }
  // Has no last_seen at all, so it must not count as alive.
  agents["z-never"] = {{"claims", json::array()}};
  put_registry(dir, json{{"agents", agents}, {"version", 1}});
  auto r = nexus_status(dir.path().string(), 8);
  ASSERT_TRUE(r);
  // Counted before the list is cut: 15 are alive, while just 12 of the 16 agents get a row.
  EXPECT_EQ((*r)["alive"], 15);
  ASSERT_EQ((*r)["agents"].size(), 12u);
  EXPECT_EQ((*r)["agents"][0]["agent"], "a10");  // most recently seen first
  EXPECT_EQ((*r)["agents"][11]["agent"], "a21");
  // Refers into r, so it must not be used after r is assigned again below.
  const json& many = (*r)["agents"][3];
  EXPECT_EQ(many["agent"], "a13");
  // The row lists at most 20 files, and files_total keeps the real number, 25.
  EXPECT_EQ(many["files"].size(), 20u);
  EXPECT_EQ(many["files_total"], 25);
  EXPECT_EQ(many["specs"], json::array({"s"}));
  EXPECT_EQ(many["status"], "жив");
  // The entries written above have no branch, and the row shows null for it, not an empty text.
  EXPECT_EQ(many["branch"], nullptr);
  // 15 agents sharing one file make 15 * 14 / 2 = 105 pairs; the list is cut to five.
  EXPECT_EQ((*r)["clashes"].size(), 5u);  // every pair shares f100
  EXPECT_EQ((*r)["clashes"][0], (json{{"a", "a10"}, {"b", "a11"}, {"files", {"f100"}}}));

  // With only two rows, the never-seen agent sorts last.
  put_registry(dir, json{{"agents", {{"z-never", agents["z-never"]}, {"a", agents["a10"]}}}});
  r = nexus_status(dir.path().string(), 8);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["agents"][1]["agent"], "z-never");
  // An agent without last_seen is given this fixed age, which puts it behind the others and
  // outside the window.
  EXPECT_EQ((*r)["agents"][1]["age_h"], 999.0);
  EXPECT_EQ((*r)["agents"][1]["alive"], false);
  EXPECT_EQ((*r)["agents"][1]["status"], "просрочен");
}

TEST(Nexus, Release) {
  TempDir dir;
  const std::string p = dir.path().string();
  write_text(dir / ".qyx/nexus.json", "{\"version\": 1}");
  // Refusals of a release come back as JSON with ok false, not as the error side of the result, so
  // the value can be read directly.
  EXPECT_EQ(*nexus_release(p, "X"), (json{{"error", "nexus: реестр пуст"}, {"ok", false}}));
  // A refused release leaves the file's text untouched. The short form written above would look
  // different if it had been saved again.
  EXPECT_EQ(read_text(dir / ".qyx/nexus.json"), "{\"version\": 1}");
  claim(dir, {.files = "a,b,c"});
  const std::string before = read_text(dir / ".qyx/nexus.json");
  EXPECT_EQ(*nexus_release(p, "X"), (json{{"agent", "X"}, {"error", "агент не найден"}, {"ok", false}}));
  EXPECT_EQ(read_text(dir / ".qyx/nexus.json"), before);
  // An empty name means this process's agent. The answer counts released files, three here,
  // although they came from a single claim.
  EXPECT_EQ(*nexus_release(p, ""), (json{{"agent", kMe}, {"ok", true}, {"released", 3}}));
  // The entry outlives its claims, so releasing again succeeds with nothing to release instead of
  // reporting an unknown agent.
  EXPECT_EQ((*nexus_release(p, ""))["released"], 0);
  const json row = (*nexus_status(p, 8))["agents"][0];
  // The row's status comes from how recently the agent was seen, so it still reads as alive while
  // the registry holds "released".
  EXPECT_EQ(row["status"], "жив");
  EXPECT_EQ(row["files"], json::array());
  EXPECT_EQ(registry(dir)["agents"][kMe]["status"], "released");
}

TEST(Nexus, GitBranchFromRealRepositories) {
  TempDir dir;
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir.path().string()});
    // Each argument is put in single quotes for the shell, so an argument must not contain one
    // itself. A failed ASSERT leaves only this lambda, and the test goes on.
    std::string cmd;
    for (const auto& a : args) cmd += "'" + a + "' ";
    ASSERT_EQ(std::system((cmd + ">/dev/null 2>&1").c_str()), 0) << cmd;
  };
  // A folder that is not a repository gives an empty name, not an error.
  EXPECT_EQ(read_git_branch(dir.path()), "");
  // There is no commit yet, so the branch must be read from HEAD alone. Only the part after the
  // last slash is kept.
  git({"init", "-q", "-b", "feature/login"});
  EXPECT_EQ(read_git_branch(dir.path()), "login");
  // Detaching needs a commit to point at. The identity is passed on the command line so that the
  // test does not depend on the machine's git settings.
  git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "x"});
  git({"checkout", "-q", "--detach"});
  // A detached HEAD holds the commit hash itself, and its first 12 characters stand in for the
  // branch name.
  const std::string head = read_text(dir / ".git/HEAD");
  EXPECT_EQ(read_git_branch(dir.path()), head.substr(0, 12));
  EXPECT_EQ(read_git_branch(dir.path()).size(), 12u);
  claim(dir, {.files = "a"});
  EXPECT_EQ(registry(dir)["agents"][kMe]["branch"], head.substr(0, 12));
}

TEST(Nexus, ConcurrentClaimsLoseNothing) {
  TempDir dir;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] { (void)nexus_claim(dir.path().string(), {.files = "f", .agent = "A" + std::to_string(i)}); });
  // Destroying a jthread joins it, so all claims have finished before the registry is read.
  threads.clear();
  // Twenty different agents wrote one file; a load and save that overlapped another would leave
  // fewer entries.
  EXPECT_EQ(registry(dir)["agents"].size(), 20u);
}

TEST(Nexus, DamagedRegistryIsKeptOnce) {
  TempDir dir;
  write_text(dir / ".qyx/nexus.json", "{broken");
  // Reading treats the damaged file as an empty registry. The claim that follows is what has to
  // keep the old text before writing over it.
  EXPECT_EQ((*nexus_status(dir.path().string(), 8))["agents"], json::array());
  claim(dir, {.files = "a"});
  EXPECT_EQ(read_text(dir / ".qyx/nexus.json.bad"), "{broken");
  EXPECT_EQ(registry(dir)["agents"].size(), 1u);
  // This claim finds a sound registry, so the kept copy must still hold the first damaged text.
  claim(dir, {.files = "b", .agent = "B"});
  EXPECT_EQ(read_text(dir / ".qyx/nexus.json.bad"), "{broken");
}

TEST(Handoff, WritesTheNoteAndRecordsIt) {
  // The note carries a local time. Setting TZ is not enough by itself: tzset makes the C library
  // take up the new value.
  ScopedEnv tz("TZ", "UTC");
  tzset();
  TempDir dir;
  const std::string p = dir.path().string();
  auto r = handoff_write(p, {.title = "Fix login: OAuth_flow / step 2", .done = "a", .files = "x.rs"});
  ASSERT_TRUE(r) << r.error();
  const std::string name = (*r)["name"];
  // 13 for the time stamp, 1 for the hyphen, 27 for the slug and 3 for ".md". It is an ASSERT
  // because the pieces cut out below rely on this length.
  ASSERT_EQ(name.size(), 13u + 1 + 27 + 3);
  const std::string stamp = name.substr(0, 13);
  EXPECT_EQ(name, stamp + "-fix-login-oauth-flow-step-2.md");
  const std::string text = read_text(dir / ".qyx/handoff" / name);
  // Taken from the note instead of the clock, so that the whole text can be compared without
  // knowing the minute it was written in.
  const std::string created = text.substr(text.find("- создано: ") + std::string("- создано: ").size(), 16);
  EXPECT_EQ(text, "# HANDOFF " + stamp + " — Fix login: OAuth_flow / step 2\n\n- агент: " + kMe +
                      "\n- ветка: \n- создано: " + created +
                      "\n\n## Сделано\na\n\n## Дальше\n(не заполнено)\n\n## Файлы\n- x.rs\n\n## НЕ трогать\n(нет ограничений)\n");
  EXPECT_EQ(created.substr(0, 4), stamp.substr(0, 4));
  EXPECT_EQ((*r)["relative"], ".qyx/handoff/" + name);
  EXPECT_EQ((*r)["path"], (dir / ".qyx/handoff" / name).string());
  // Characters, not bytes: the Cyrillic headings make the two numbers differ.
  EXPECT_EQ((*r)["chars"], core::utf8_length(text));
  EXPECT_FALSE(r->contains("registry_error"));
  const json entry = registry(dir)["agents"][kMe];
  EXPECT_EQ(entry["handoff"], name);
  EXPECT_EQ(entry["claims"], json::array());
  EXPECT_TRUE(entry.contains("started") && entry.contains("last_seen"));
  // An entry made by a note alone has empty claims and no status; nexus_claim is what sets
  // "active".
  EXPECT_FALSE(entry.contains("status"));

  EXPECT_EQ(handoff_write(p, {}).error(), "handoff_write: нужен title");
  auto none = handoff_write(p, {.title = "Только кириллица"});
  ASSERT_TRUE(none);
  // No letter of this title survives in the slug, so the fixed word takes its place.
  EXPECT_TRUE(std::string((*none)["name"]).ends_with("-handoff.md"));
  EXPECT_NE(read_text(dir / ".qyx/handoff" / std::string((*none)["name"])).find("## Файлы\n(не указаны)\n"),
            std::string::npos);
}

TEST(Handoff, AFailedRegistrySaveKeepsTheNote) {
  TempDir dir;
  std::filesystem::create_directories(dir / ".qyx/nexus.json");  // a folder: the save cannot replace it
  // The note and the registry are saved separately: the call still succeeds, and the registry's
  // failure is passed on in its own field.
  auto r = handoff_write(dir.path().string(), {.title = "t"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_FALSE((*r)["registry_error"].get<std::string>().empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / ".qyx/handoff" / (*r)["name"].get<std::string>()));
}

TEST(Handoff, Slugs) {
  // Runs of blanks, punctuation, underscores and hyphens become one hyphen, with none at the ends.
  // Other non-ASCII letters are dropped, while the no-break space separates words. The slug is cut
  // to 40 characters, and the title before that to 120: 119 blanks and "ab" leave only the a.
  const struct {
    std::string title, slug;
  } cases[] = {{"Fix login: OAuth_flow / step 2", "fix-login-oauth-flow-step-2"},
               {"Только кириллица", "handoff"},
               {std::string(200, 'a'), std::string(40, 'a')},
               {"--a  b__c--", "a-b-c"},
               {std::string(119, ' ') + "ab", "a"},
               {"Ünïcode\u00a0Ok", "ncode-ok"}};
  for (const auto& c : cases) EXPECT_EQ(handoff_slug(c.title), c.slug) << c.title;
}

TEST(Handoff, ReadsTheNewestWithinTheBudget) {
  TempDir dir;
  const std::string p = dir.path().string();
  // A missing folder gets a note and no count; an existing but empty one, just below, gets a count
  // of zero and no note.
  EXPECT_EQ(*handoff_read(p, 1), (json{{"items", json::array()}, {"note", ".qyx/handoff/ ещё нет"}, {"ok", true}}));
  const auto folder = dir / ".qyx/handoff";
  std::filesystem::create_directories(folder);
  EXPECT_EQ(*handoff_read(p, 1), (json{{"count", 0}, {"items", json::array()}, {"ok", true}}));

  // The last three must be skipped: the ending is matched with its case, a bare .md has no name,
  // and the other is a hidden temporary file.
  for (const char* n : {"1.md", "2.md", "3.md", "4.md", "5.md", "9.MD", ".md", ".9.md.tmp-1-0"})
    write_text(folder / n, n);
  auto names = [&](std::size_t n) {
    std::vector<std::string> out;
    const json read = *handoff_read(p, n);
    for (const json& item : read["items"]) out.push_back(item["name"]);
    return out;
  };
  // Newest means last by name. The last three are chosen and then listed in ascending order.
  EXPECT_EQ(names(3), (std::vector<std::string>{"3.md", "4.md", "5.md"}));
  EXPECT_EQ(names(50), (std::vector<std::string>{"1.md", "2.md", "3.md", "4.md", "5.md"}));
  // Anything but a positive whole number asks for one note. The upper limit of 10 is applied here
  // too, while handoff_read itself accepted 50 above.
  for (const json& n : {json(0), json(-1), json(1.5), json("3")}) EXPECT_EQ(handoff_count(&n), 1u) << n;
  const json fifty = 50;
  EXPECT_EQ(handoff_count(&fifty), 10u);

  // The budget goes to the newest first; the order stays ascending.
  for (const char* n : {"1.md", "2.md", "3.md", "4.md", "5.md"}) std::filesystem::remove(folder / n);
  // 3000 characters but 4500 bytes, so a budget counted in bytes would give other lengths below.
  std::string note(1500, 'x');
  for (int i = 0; i < 1500; ++i) note += "ж";
  for (const char* n : {"a.md", "b.md", "c.md"}) write_text(folder / n, note);
  // The three notes share 3500 characters: c.md takes 3000, b.md the remaining 500, and a.md
  // nothing, though it is still listed and marked as truncated.
  const json items = (*handoff_read(p, 3))["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["name"], "a.md");
  EXPECT_EQ(items[2]["content"], note);
  EXPECT_EQ(items[0]["content"], "");
  EXPECT_EQ(items[0]["truncated"], true);
  EXPECT_EQ(core::utf8_length(items[1]["content"].get<std::string>()), 500u);
  EXPECT_EQ(items[1]["truncated"], true);
  EXPECT_EQ(core::utf8_length(items[2]["content"].get<std::string>()), 3000u);
  EXPECT_EQ(items[2]["truncated"], false);
}

// Through the executor: arguments normalised by declared type, failures as failure texts, and
// the sandbox.
struct CoordExec : qyx::testing::ToolExec {
  TempDir dir;
  // Installing returns the arm that was there before. The destructor puts it back, so tests that
  // run later in this process are not affected.
  tools::AreaArm before = tools::install_t2_arm(tier2::dispatch_t2_tool);
  ~CoordExec() override { tools::install_t2_arm(std::move(before)); }
};

TEST_F(CoordExec, FailureTextsAndSandbox) {
  ctx.project_path = dir.path().string();
  // One call suits all five tools, because the missing project is reported before anything else
  // about their arguments.
  for (const char* tool : {"nexus_claim", "nexus_status", "nexus_release", "handoff_write", "handoff_read"}) {
    auto r = call(tool, json{{"path", "/nope"}, {"title", "t"}});
    ASSERT_FALSE(r) << tool;
    EXPECT_EQ(r.error(), "project не найден: /nope") << tool;
  }
  // Without a path the context's project is used. The text "12" becomes a number in the executor,
  // before nexus_ttl_hours would turn it into the default.
  auto ok = call("nexus_claim", json{{"files", "a"}, {"ttl_hours", "12"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["agent"], kMe);
  auto status = call("nexus_status", json{{"ttl_hours", "12"}});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["ttl_hours"], 12.0);

  TempDir outside;
  ScopedEnv sandboxed("QYX_SANDBOX", "1");
  auto refused = call("handoff_write", json{{"path", outside.path().string()}, {"title", "t"}});
  // A sandbox refusal is a successful call whose result carries an error field, unlike the missing
  // project above, which fails the call.
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "sandbox: путь вне проекта: " + outside.path().string());
  // The check must come before any folder is made, so the refused path stays untouched.
  EXPECT_FALSE(std::filesystem::exists(outside / ".qyx"));
}

}  // namespace
}  // namespace qyx::workflow
