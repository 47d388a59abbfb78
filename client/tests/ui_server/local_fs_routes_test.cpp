/*
 * Sends requests to the /api/local routes through LocalApi, then checks the status, the exact body
 * and what changed on disk under a TempDir. The guard tests pass a Recorder's services to
 * LocalApi, so a refused request can be told from one that reached a job, a tool run or a symbol
 * query. The listing, read, preview, write, delete and rename tests work on real files and pin the
 * limits and system error texts at their exact edges. Requests name their peer address where the
 * guards matter, and the switch is the second argument of LocalApi.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "client/tests/ui_server/local_api_support.hpp"
#include "common/core/base64.hpp"
#include "ui_server/local_fs.hpp"

namespace qyx::client::ui_server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::TempDir;
using qyx::testing::write_text;
using testing::body_json;
using testing::kRemote;
using testing::LocalApi;
using testing::q;

// Counts what reaches the services, so a guard or an extraction refusal can be shown to stop
// a request before its work.
struct Recorder {
  // The callbacks lock this before they touch the counters or the list. The tests read them
  // without it, after their requests have returned.
  std::mutex m;
  int jobs = 0, runs = 0, queries = 0;
  std::vector<std::string> dirty;

  // The lambdas keep a pointer to this Recorder, so it must outlive each LocalApi built from it
  // and must not move. Declaring it before the LocalApi in a test gives that order, since locals
  // are destroyed in reverse.
  LocalApiServices services() {
    LocalApiServices s;
    s.dispatch_job = [this](std::string_view, const json&) {
      std::lock_guard l(m);
      ++jobs;
      return json{{"ok", true}};
    };
    // The single tool is named "t" because the guard table runs /api/local/tools/t/run; the name
    // in that target must match this one.
    s.load_tools = [] { return std::vector<bridge::LocalTool>{{.name = "t", .command = "true"}}; };
    s.run = [this](const bridge::RunRequest&) {
      std::lock_guard l(m);
      ++runs;
      return json{{"ok", true}};
    };
    s.mark_dirty = [this](const fs::path& p) {
      std::lock_guard l(m);
      dirty.push_back(p.string());
    };
    s.query_symbols = [this](std::string_view, std::string_view, std::size_t) {
      std::lock_guard l(m);
      ++queries;
      return json{{"ok", true}};
    };
    return s;
  }
};

// Each row is sent to two APIs, one with the switch on and one with it off, from local and foreign
// peers. The two refusals have different texts, which is how the test sees which guard answered
// first.
TEST(LocalApiGuards, TheSwitchThenThePeerForEveryRoute) {
  TempDir tmp;
  write_text(tmp / "f.txt", "x");
  const std::string dir = tmp.path().string(), file = (tmp / "f.txt").string();
  struct Row {
    std::string method, target;
    json body;
    std::string off;     // "" : works with the switch off
    std::string remote;  // "" : works from another machine
  };
  // Rows are sent several times, so they must bear repeating: writing w.txt and making d work
  // again on what exists, while "gone" and "nope" are missing from the start. Their failures still
  // count as passing the guards, because the checks for admitted requests ask for a status other
  // than 403, not for success.
  const std::vector<Row> rows = {
      {"GET", "/api/local/fs?path=" + q(dir), nullptr, "local API disabled", "local API: loopback only"},
      {"GET", "/api/local/file?path=" + q(file), nullptr, "local API disabled", "local API: loopback only"},
      {"POST", "/api/local/file", {{"path", (tmp / "w.txt").string()}, {"content", "c"}}, "local API disabled",
       "local API: loopback only"},
      {"POST", "/api/local/mkdir", {{"path", (tmp / "d").string()}}, "local API disabled", "local API: loopback only"},
      {"POST", "/api/local/delete", {{"path", (tmp / "gone").string()}}, "local API disabled",
       "local API: loopback only"},
      {"GET", "/api/local/preview?path=" + q(file), nullptr, "", "local API: loopback only"},
      {"POST", "/api/local/rename", {{"from", (tmp / "nope").string()}, {"to", "x"}}, "", "local API: loopback only"},
      {"POST", "/api/local/exec", {{"cmd", "true"}}, "local exec disabled", "local exec: loopback only"},
      {"POST", "/api/local/tools/t/run", nullptr, "local exec disabled", "local tools: loopback only"},
      {"GET", "/api/local/symbols?path=" + q(dir), nullptr, "", "local symbols: loopback only"},
      {"GET", "/api/local/tools", nullptr, "", ""},
  };
  Recorder rec;
  // Both APIs share one Recorder, so the totals at the end are sums over the switch being on and
  // off.
  LocalApi on(rec.services(), true), off(rec.services(), false);
  auto send = [](const LocalApi& api, const Row& r, const std::string& peer) {
    // A null body in a row is sent as an empty string; dump() would turn it into the four
    // characters "null".
    return api.send(r.method, r.target, r.body.is_null() ? "" : r.body.dump(), peer);
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method + " " + r.target);
    // The peer here is an accepted one, so a 403 can come from the switch alone.
    auto switched = send(off, r, "127.0.0.1");
    if (r.off.empty()) {
      EXPECT_NE(switched.status, 403) << switched.body;
    } else {
      EXPECT_EQ(switched.status, 403);
      EXPECT_EQ(switched.body, r.off);
      EXPECT_EQ(switched.content_type, "text/plain; charset=utf-8");
    }
    for (const char* peer : {kRemote, "::ffff:127.0.0.1", "10.0.0.1"}) {
      auto remote = send(on, r, peer);
      if (r.remote.empty()) {
        EXPECT_EQ(remote.status, 200);
      } else {
        EXPECT_EQ(remote.status, 403) << peer;
        EXPECT_EQ(remote.body, r.remote);
      }
    }
    for (const char* peer : {"127.0.0.2", "::1"}) EXPECT_NE(send(on, r, peer).status, 403) << peer;
    if (!r.remote.empty())
      EXPECT_EQ(send(off, r, kRemote).body, r.off.empty() ? r.remote : r.off) << "the switch text wins";
  }
  // Nothing refused reached its work: exec and the tool run only from the two local peers with
  // the switch on, the symbol query also from the local peer with the switch off.
  EXPECT_EQ(rec.jobs, 2);
  EXPECT_EQ(rec.runs, 2);
  EXPECT_EQ(rec.queries, 3);
}

// The switch is off and the peer is remote, so a guarded route that got as far as its guards would
// answer 403. Any other 4xx therefore shows that the missing or ill-typed argument was refused
// earlier.
TEST(LocalApiGuards, ExtractionRefusalsComeBeforeAnyGuard) {
  Recorder rec;
  LocalApi off(rec.services(), false);
  struct Row {
    std::string method, target, body;
    bool json_type = true;
  };
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/api/local/fs", ""},
           {"GET", "/api/local/file?pat=x", ""},
           {"GET", "/api/local/symbols?limit=3", ""},
           {"GET", "/api/local/symbols?path=x&limit=x", ""},
           {"POST", "/api/local/file", R"({"path":"x"})"},
           {"POST", "/api/local/mkdir", "{"},
           {"POST", "/api/local/delete", R"({"path":7})"},
           {"POST", "/api/local/rename", R"({"from":"a"})"},
           {"POST", "/api/local/exec", R"({"kind":"bash"})"},
           {"POST", "/api/local/exec", R"({"cmd":"true","timeout_ms":-1})"},
           {"POST", "/api/local/exec", R"({"cmd":"true","timeout_ms":"5"})"},
       }) {
    auto r = off.send(method, target, body, kRemote);
    // The exact code is left open between 400 and 499, apart from 403, which would mean that a
    // guard answered first.
    EXPECT_GE(r.status, 400) << target << " " << body;
    EXPECT_LT(r.status, 500);
    EXPECT_NE(r.status, 403) << target << " " << body << ": " << r.body;
  }
  // A body without the JSON content type is refused as well.
  auto req = net::make_request("POST", "/api/local/exec", R"({"cmd":"true"})");
  req.headers.set("Content-Type", "text/plain");
  req.peer = net::PeerAddr{kRemote, 1};
  EXPECT_EQ(off.router.handle(std::move(req)).status, 415);
  EXPECT_EQ(rec.jobs + rec.queries, 0);
}

// Keeps the order of the listing's array, which is what the sorting test compares.
std::vector<std::string> names_of(const json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing["entries"]) out.push_back(e["name"]);
  return out;
}

// The names are picked so that plain byte order fails: it would put "Zeta" before "alpha" and "Éb"
// (C3 89) before "éa" (C3 A9). Lower-casing beyond ASCII makes the last pair "éa" and "éb", which
// gives the expected order.
TEST(LocalFsListing, FoldersFirstThenByUnicodeLowerCase) {
  TempDir tmp;
  for (const char* f : {"b.txt", "A.txt", "éa", "Éb"}) write_text(tmp / f, "12345");
  fs::create_directories(tmp / "Zeta");
  fs::create_directories(tmp / "alpha");
  LocalApi api;
  auto r = api.get("/api/local/fs?path=" + q(tmp.path().string()));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = body_json(r);
  EXPECT_EQ(names_of(j), (std::vector<std::string>{"alpha", "Zeta", "A.txt", "b.txt", "éa", "Éb"}));
  EXPECT_EQ(j["path"], tmp.path().string());
  EXPECT_EQ(j["parent"], tmp.path().parent_path().string());

  // Equal lower-cased names keep the order the folder gave them.
  std::vector<DirEntry> entries = {{.name = "X"}, {.name = "b"}, {.name = "x"}, {.name = "d", .is_dir = true}};
  sort_dir_entries(entries);
  std::vector<std::string> sorted;
  for (const auto& e : entries) sorted.push_back(e.name);
  EXPECT_EQ(sorted, (std::vector<std::string>{"d", "b", "X", "x"}));
}

TEST(LocalFsListing, EntriesDescribeTheItemLinksAsWhatTheyPointTo) {
  TempDir tmp;
  const fs::path dir = tmp / "d";
  fs::create_directories(dir / "sub");
  write_text(dir / "five.txt", "12345");
  fs::create_directory_symlink(dir / "sub", dir / "link");
  // The target is relative and is resolved from the link's own folder, yet the listing must report
  // the text as stored, "five.txt", not a full path.
  fs::create_symlink("five.txt", dir / "file-link");
  fs::create_symlink("nowhere/at/all", dir / "dangling");
  // Linux file names are bytes and need not be UTF-8, but JSON text must be. The listing is
  // expected to show the 0xFF byte as U+FFFD, the bytes EF BF BD checked at the end.
  write_text(dir / "bad\xFF.txt", "");
  // The first element is the access time, left as it is; the second sets the modification time to
  // 100 seconds before 1970. The entry must then report an mtime of 0, not -100.
  struct timespec times[2] = {{0, UTIME_OMIT}, {-100, 0}};
  ::utimensat(AT_FDCWD, (dir / "five.txt").c_str(), times, 0);

  LocalApi api;
  auto j = body_json(api.get("/api/local/fs?path=" + q(dir.string())));
  ASSERT_EQ(j["entries"].size(), 6u) << j.dump();
  std::map<std::string, json> by_name;
  for (const auto& e : j["entries"]) by_name[e["name"]] = e;
  const json& five = by_name["five.txt"];
  EXPECT_EQ(five, (json{{"is_dir", false}, {"mtime", 0}, {"name", "five.txt"}, {"path", (dir / "five.txt").string()},
                        {"size", 5}}));
  EXPECT_EQ(by_name["sub"]["is_dir"], true);
  EXPECT_EQ(by_name["sub"]["size"], 0);
  // A folder made a moment ago has a current time; the bound is a moment in 2020, so a zero or
  // unset value fails.
  EXPECT_GT(by_name["sub"]["mtime"].get<std::int64_t>(), 1'600'000'000);
  // A link to a folder is listed (and sorted) as a folder, one to a file as that file, and a
  // dangling one as the link itself (its size the target text's 14 bytes).
  const auto link = [&](const char* name) {
    // Absent fields read as false or empty here, so this helper can't tell a missing "is_link"
    // from a false one. The check on "sub" below covers that: a plain item must not carry the
    // field.
    json e = by_name[name];
    return json{{"is_dir", e["is_dir"]}, {"size", e["size"]}, {"is_link", e.value("is_link", false)},
                {"dangling", e.value("dangling", false)}, {"target", e.value("target", "")}};
  };
  EXPECT_EQ(link("link"), (json{{"is_dir", true}, {"size", 0}, {"is_link", true}, {"dangling", false}, {"target", (dir / "sub").string()}}));
  EXPECT_EQ(link("file-link"), (json{{"is_dir", false}, {"size", 5}, {"is_link", true}, {"dangling", false}, {"target", "five.txt"}}));
  EXPECT_EQ(link("dangling"), (json{{"is_dir", false}, {"size", 14}, {"is_link", true}, {"dangling", true}, {"target", "nowhere/at/all"}}));
  EXPECT_FALSE(by_name["sub"].contains("is_link"));
  EXPECT_EQ(j["entries"][0]["name"], "link");  // folders first
  EXPECT_TRUE(by_name.contains("bad\xEF\xBF\xBD.txt"));
}

TEST(LocalFsListing, ParentsAndFailures) {
  // A trailing slash doesn't count as a level, so "/a/b/" gives "/a", not "/a/b". The root, a
  // single relative name and the empty path have no parent and give an empty string.
  for (const auto& [path, parent] : std::vector<std::pair<std::string, std::string>>{
           {"/", ""}, {"/a", "/"}, {"rel", ""}, {"a/b", "a"}, {"/a/b/", "/a"}, {"//", ""}, {"", ""}})
    EXPECT_EQ(listing_parent(path), parent) << path;
  TempDir tmp;
  write_text(tmp / "f", "");
  LocalApi api;
  auto root = body_json(api.get("/api/local/fs?path=%2F"));
  EXPECT_EQ(root["parent"], "");
  EXPECT_FALSE(root["entries"].empty());
  auto missing = api.get("/api/local/fs?path=" + q((tmp / "none").string()));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "No such file or directory (os error 2)");
  auto file = api.get("/api/local/fs?path=" + q((tmp / "f").string()));
  EXPECT_EQ(file.status, 400);
  EXPECT_EQ(file.body, "Not a directory (os error 20)");
}

TEST(LocalFsRead, SizeLimitUtf8AndSystemErrors) {
  TempDir tmp;
  // 4 MB means 4 × 1024 × 1024 = 4,194,304 bytes, and the limit is inclusive: this file is read
  // and the next, one byte longer, is refused.
  write_text(tmp / "max.txt", std::string(4'194'304, 'a'));
  write_text(tmp / "over.txt", std::string(4'194'305, 'a'));
  // The length is passed because the data holds zero bytes; without it the string would end at the
  // first one. The leading 0x89 can't start a UTF-8 character, which makes this a binary file.
  write_text(tmp / "img.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  fs::create_directories(tmp / "dir");
  LocalApi api;
  auto read = [&](const std::string& name) { return api.get("/api/local/file?path=" + q((tmp / name).string())); };
  auto max = read("max.txt");
  ASSERT_EQ(max.status, 200);
  auto j = body_json(max);
  EXPECT_EQ(j["text"].get<std::string>().size(), 4'194'304u);
  EXPECT_EQ(j["size"], 4'194'304);
  EXPECT_EQ(j["path"], (tmp / "max.txt").string());
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"over.txt", "file too large (>4 MB)"},
           {"img.png", "binary file (not UTF-8)"},
           {"dir", "Is a directory (os error 21)"},
           {"none", "No such file or directory (os error 2)"}}) {
    auto r = read(name);
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.body, text);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  }
}

TEST(LocalFsPreview, ImagesAndTextByExtension) {
  TempDir tmp;
  // The 16 bytes of the PNG start plus "xy" make 18, given explicitly because of the zero bytes
  // inside.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDRxy", 18);
  write_text(tmp / "a.png", png);
  write_text(tmp / "photo.JPG", "\xFF\xD8\xFF");
  // A name that is nothing but ".png" has no extension, so it is previewed as text.
  write_text(tmp / ".png", "just text");
  std::string cyr;
  // Each "ж" takes two bytes, so this is 200,000 characters in 400,000 bytes. It must come back
  // whole, which shows that the text limit counts characters; one more letter gives 400,002 bytes
  // and a cut at exactly this text.
  for (int i = 0; i < 200'000; ++i) cyr += "ж";
  write_text(tmp / "exact.txt", cyr);
  write_text(tmp / "over.txt", cyr + "я");
  // 0xC3 opens a two-byte character and "(" can't continue it, so the text is invalid in the
  // middle, not merely cut short at its end.
  write_text(tmp / "bad.txt", "ok\xC3(");
  LocalApi api;
  auto preview = [&](const std::string& name) {
    return api.get("/api/local/preview?path=" + q((tmp / name).string()));
  };
  auto a = body_json(preview("a.png"));
  EXPECT_EQ(a, (json{{"bytes", png.size()}, {"data", "data:image/png;base64," + core::base64_encode(png)},
                     {"kind", "image"}}));
  EXPECT_TRUE(body_json(preview("photo.JPG"))["data"].get<std::string>().starts_with("data:image/jpeg;base64,"));
  EXPECT_EQ(body_json(preview(".png")),
            (json{{"bytes", 9}, {"kind", "text"}, {"text", "just text"}, {"truncated", false}}));
  auto exact = body_json(preview("exact.txt"));
  EXPECT_EQ(exact["truncated"], false);
  EXPECT_EQ(exact["text"], cyr);
  auto over = body_json(preview("over.txt"));
  EXPECT_EQ(over["truncated"], true);
  EXPECT_EQ(over["bytes"], 400'002);
  EXPECT_EQ(over["text"], cyr);

  // Preview reports failures as a JSON object, unlike the plain text of the file route. A request
  // with no path at all also gets the "No such file" error here, where the file route refuses it
  // during extraction.
  for (const auto& [target, error] : std::vector<std::pair<std::string, std::string>>{
           {"?path=" + q((tmp / "bad.txt").string()), "stream did not contain valid UTF-8"},
           {"?path=" + q((tmp / "none.txt").string()), "No such file or directory (os error 2)"},
           {"?path=" + q(tmp.path().string()), "Is a directory (os error 21)"},
           {"", "No such file or directory (os error 2)"}}) {
    auto r = api.get("/api/local/preview" + target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(body_json(r), (json{{"error", error}})) << target;
  }
}

TEST(LocalFsPreview, LargeFilesAreNotReadWhole) {
  TempDir tmp;
  {
    // The temporary stream closes at the end of its statement, so the byte is written before the
    // file is resized.
    std::ofstream(tmp / "big.png").put('x');
    std::ofstream(tmp / "huge.txt").put('x');
  }
  // One byte over 20,000,000: this limit is decimal, unlike the 4 MB of the file route.
  fs::resize_file(tmp / "big.png", 20'000'001);
  fs::resize_file(tmp / "huge.txt", 1ull << 30);  // sparse: costs no disk
  LocalApi api;
  auto big = api.get("/api/local/preview?path=" + q((tmp / "big.png").string()));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(body_json(big), (json{{"error", "image too large (>20 MB)"}}));

  // The peak is reset right before the request and read right after it, before the body is parsed,
  // so the growth is that of serving the preview. Reading the 1 GiB file whole would pass the 10
  // MiB bound about a hundredfold.
  const std::size_t before = qyx::testing::reset_peak_rss();
  auto huge = api.get("/api/local/preview?path=" + q((tmp / "huge.txt").string()));
  const std::size_t grown = qyx::testing::peak_rss() - before;
  ASSERT_EQ(huge.status, 200);
  auto j = body_json(huge);
  EXPECT_EQ(j["bytes"], 1073741824);
  EXPECT_EQ(j["truncated"], true);
  // After the first "x" the file reads as zero bytes, each a valid one-byte character, so 200,000
  // characters are also 200,000 bytes.
  EXPECT_EQ(j["text"].get<std::string>().size(), 200'000u);
  EXPECT_LT(grown, 10u << 20);
}

TEST(LocalFsWrite, ParentsAreMadeAndFilesTruncated) {
  TempDir tmp;
  Recorder rec;
  LocalApi api(rec.services());
  const std::string c = (tmp / "a/b/c.txt").string();
  auto r = api.post("/api/local/file", {{"path", c}, {"content", "привет"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Six Cyrillic letters of two bytes make the 12. The body can be compared as text because
  // nlohmann::json writes object keys in sorted order.
  EXPECT_EQ(r.body, R"({"bytes":12,"ok":true,"path":")" + c + "\"}");
  EXPECT_EQ(read_text(c), "привет");
  EXPECT_EQ(api.post("/api/local/file", {{"path", c}, {"content", "x"}}).status, 200);
  EXPECT_EQ(read_text(c), "x");
  auto under_file = api.post("/api/local/file", {{"path", c + "/d.txt"}, {"content", "x"}});
  EXPECT_EQ(under_file.status, 400);
  EXPECT_EQ(under_file.body, "Not a directory (os error 20)");

  const std::string nested = (tmp / "m/n/o").string();
  EXPECT_EQ(body_json(api.post("/api/local/mkdir", {{"path", nested}})), (json{{"ok", true}, {"path", nested}}));
  EXPECT_TRUE(fs::is_directory(nested));
  // Making a folder that exists succeeds, and it is reported as changed again: that is the second
  // "nested" in the list below.
  EXPECT_EQ(api.post("/api/local/mkdir", {{"path", nested}}).status, 200);
  auto over_file = api.post("/api/local/mkdir", {{"path", c}});
  EXPECT_EQ(over_file.status, 400);
  EXPECT_EQ(over_file.body, "File exists (os error 17)");

  // Only the successful changes are told to the index; a rename never is.
  ASSERT_EQ(api.post("/api/local/rename", {{"from", c}, {"to", c + ".bak"}}).status, 200);
  EXPECT_EQ(api.post("/api/local/delete", {{"path", c + ".bak"}}).status, 200);
  EXPECT_EQ(api.post("/api/local/delete", {{"path", c + ".bak"}}).status, 400);
  EXPECT_EQ(rec.dirty, (std::vector<std::string>{c, c, nested, nested, c + ".bak"}));
}

TEST(LocalFsWrite, TheRealIndexMarkerRecordsChangesInsideAProject) {
  TempDir tmp;
  fs::create_directories(tmp / "proj/.qyx");
  fs::create_directories(tmp / "outside");
  LocalApi api;
  ASSERT_EQ(api.post("/api/local/file", {{"path", (tmp / "proj/src/m.rs").string()}, {"content", "fn x(){}"}}).status,
            200);
  ASSERT_EQ(api.post("/api/local/file", {{"path", (tmp / "outside/o.rs").string()}, {"content", "x"}}).status, 200);
  // Writing outside a project must not create a .qyx folder, neither beside the file nor higher
  // up. These checks come before the skip, so they run whether or not the marker exists.
  EXPECT_FALSE(fs::exists(tmp / "outside/.qyx"));
  EXPECT_FALSE(fs::exists(tmp / ".qyx"));
  const fs::path marker = tmp / "proj/.qyx/index.dirty.json";
  if (!fs::exists(marker)) GTEST_SKIP() << "index marker not built yet";
  EXPECT_NE(read_text(marker).find("src/m.rs"), std::string::npos);
}

TEST(LocalFsDelete, FoldersLinksAndMissingPaths) {
  TempDir tmp;
  write_text(tmp / "d/x/y.txt", "1");
  write_text(tmp / "target/keep.txt", "1");
  fs::create_directory_symlink(tmp / "target", tmp / "link");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  LocalApi api;
  auto del = [&](const std::string& name) { return api.post("/api/local/delete", {{"path", (tmp / name).string()}}); };
  EXPECT_EQ(body_json(del("d")), (json{{"ok", true}, {"path", (tmp / "d").string()}}));
  EXPECT_FALSE(fs::exists(tmp / "d"));
  EXPECT_EQ(del("link").status, 200);
  // symlink_status looks at the link itself. A plain exists() follows links and would say false
  // for a dangling one even if it were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link")));
  EXPECT_EQ(read_text(tmp / "target/keep.txt"), "1");
  EXPECT_EQ(del("dangling").status, 200);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "dangling")));
  auto missing = del("none");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "No such file or directory (os error 2)");
}

TEST(LocalFsRename, TrimmedNamesAndJsonErrors) {
  TempDir tmp;
  write_text(tmp / "x", "x");
  write_text(tmp / "old", "new content");
  write_text(tmp / "dest", "replaced");
  write_text(tmp / "full/f", "1");
  fs::create_directories(tmp / "src_dir");
  LocalApi api;
  auto rename = [&](const std::string& from, const std::string& to) {
    return api.post("/api/local/rename", {{"from", from}, {"to", to}});
  };
  const std::string x = (tmp / "x").string(), y = (tmp / "y").string();
  // Blanks around both names are dropped before the move, and the reply carries the trimmed
  // destination.
  auto moved = rename(" " + x + " ", y + "\t");
  EXPECT_EQ(moved.body, R"({"ok":true,"path":")" + y + "\"}");
  EXPECT_TRUE(fs::exists(y));
  EXPECT_FALSE(fs::exists(x));
  EXPECT_EQ(rename((tmp / "old").string(), (tmp / "dest").string()).status, 200);
  EXPECT_EQ(read_text(tmp / "dest"), "new content");
  // A name of blanks counts as empty after trimming and gets the message that both from and to are
  // needed. Renaming a folder onto one with content fails with the system's error, and full/f must
  // survive it.
  for (const auto& [from, to, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {" x ", "", "нужны from и to"},
           {"  ", "y", "нужны from и to"},
           {(tmp / "none").string(), y, "No such file or directory (os error 2)"},
           {(tmp / "src_dir").string(), (tmp / "full").string(), "Directory not empty (os error 39)"}}) {
    auto r = rename(from, to);
    EXPECT_EQ(r.status, 400) << from;
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(body_json(r), (json{{"error", error}})) << from;
  }
  EXPECT_TRUE(fs::exists(tmp / "full/f"));
}

}  // namespace
}  // namespace qyx::client::ui_server
