/*
 * Checks the support report, a zip of a description and masked log tails, from the POST route down
 * to the bytes on disk. The fixture serves the application's router on a loopback port over a
 * temporary home, and environment variables point the log and documents folders into it. Tests
 * fill those folders, ask for a report through the route or straight from the builder, then open
 * the archive. Reading it back is left to python3 and unzip, which must be installed, so a mistake
 * in the zip writer cannot hide behind a matching reader.
 */
#include "api/support_routes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "app/api_router.hpp"
#include "base/settings.hpp"
#include "common/core/redact.hpp"
#include "common/core/time.hpp"
#include "common/net/http_server.hpp"
#include "ops/support_report.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempHome;

// The archive as python3's zipfile reads it: [[name, size, date_time, compress_type, unix mode], ...].
json zip_listing(const fs::path& zip) {
  // The upper 16 bits of a zip entry's external attributes hold the Unix mode. The path is put
  // between single quotes for the shell, so it must not contain one itself.
  const std::string out = testing::command_output(
      "python3 -c 'import json,sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
      "print(json.dumps([[i.filename, i.file_size, list(i.date_time), i.compress_type, i.external_attr >> 16] "
      "for i in z.infolist()]))' '" +
      zip.string() + "'");
  // If python3 fails, its output does not parse and the result is a discarded value; callers check
  // for an array before using it.
  return json::parse(out, nullptr, false);
}

std::string zip_entry(const fs::path& zip, const std::string& name) {
  return testing::command_output("unzip -p '" + zip.string() + "' '" + name + "'");
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // The mask drops the file type bits. A path that cannot be read gives 0, which matches none of
  // the modes expected here.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class SupportReport : public ::testing::Test {
 protected:
  SupportReport() {
    // With these two unset, the report has to show the default data folder and port.
    t.env.unset("QYX_DATA_DIR");
    t.env.unset("QYX_PORT");
    t.env.set("LOCALAPPDATA", (t.root() / "local").string());
    t.env.set("QYX_DOCUMENTS_DIR", (t.root() / "docs").string());
    t.env.set("QYX_ROUTER_URL", "http://127.0.0.1:9/r");
    // Port 0 lets the system pick a free one; requests take the real number from server->port().
    auto srv = net::Server::bind(app::build_api_router(state), "127.0.0.1", 0);
    EXPECT_TRUE(srv) << srv.error();
    server = std::move(*srv);
    server->start();
  }

  testing::HttpReply post() { return testing::http_request(server->port(), "POST", "/api/support/report", "{}"); }

  // Members are destroyed in reverse order, so the server goes first, while the state and the
  // temporary home still exist.
  TempHome t;
  AppState state;
  std::unique_ptr<net::Server> server;
};

TEST_F(SupportReport, AnArchiveOfTheDescriptionAndTheMaskedLogTails) {
  const fs::path logs = base::server_logs_dir();
  fs::create_directories(logs);
  // 3,000,000 bytes whose last line names a key.
  std::string big(3'000'000 - 20, 'a');
  big += "\napi_key=sk-1 end.\n";
  // 2,999,980 letters and the 19 bytes of the key line make 2,999,999; the resize adds one dot to
  // reach exactly 3,000,000.
  big.resize(3'000'000, '.');
  testing::write_text(logs / "server.log", big);
  testing::write_text(logs / "ui_errors.jsonl", "{\"e\":1}\n");
  // The profile folder holds a folder where client.log would be; the client's real files are
  // in Documents.
  fs::create_directories(t.root() / "local" / "Vandrel" / "client.log");
  // The file is called qyx_agent.log here but must appear in the archive as logs/client.log. The
  // password in it shows whether the client's log is masked as well.
  testing::write_text(t.root() / "docs" / "qyx_agent.log", "client line password=hunter2\n");
  testing::write_text(t.root() / "docs" / "client-crash.log", "crash\n");

  auto r = post();
  ASSERT_EQ(r.status, 200) << r.body;
  json a = json::parse(r.body);
  const fs::path zip = a["path"].get<std::string>();
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(zip.parent_path(), t.home() / "reports");
  EXPECT_TRUE(zip.filename().string().starts_with("qyx-report-")) << zip;
  // The time in the name is not known in advance, so its length is compared; this also rules out a
  // suffix such as "-1".
  EXPECT_EQ(zip.filename().string().size(), std::string("qyx-report-YYYYmmdd-HHMMSS.zip").size()) << zip;
  EXPECT_EQ(a["size_bytes"], fs::file_size(zip));
  EXPECT_EQ(mode_of(zip), 0600u);
  EXPECT_EQ(mode_of(zip.parent_path()), 0700u);

  json listing = zip_listing(zip);
  ASSERT_TRUE(listing.is_array()) << listing.dump();
  std::vector<std::string> names, files;
  // The answer's "files" texts are rebuilt from the archive, with unpacked sizes. Each entry has
  // the same fixed date, the earliest that the zip format can hold, so the time of packing is not
  // recorded there.
  for (const auto& e : listing) {
    names.push_back(e[0]);
    files.push_back(e[0].get<std::string>() + " (" + std::to_string(e[1].get<std::uint64_t>()) + " B)");
    EXPECT_EQ(e[2], json::parse("[1980,1,1,0,0,0]")) << e[0];
    EXPECT_EQ(e[3], 8) << e[0];  // deflate
    // Unpacked, the logs and settings are the user's alone.
    EXPECT_EQ(e[4], 0100600) << e[0];
  }
  std::vector<std::string> want = {"info.json", "logs/server.log", "logs/ui_errors.jsonl", "logs/client.log",
                                   "logs/client-crash.log"};
  // ports.json may or may not be there, and both are accepted. When present it has to come last,
  // since the order of the names is compared.
  if (std::find(names.begin(), names.end(), "ports.json") != names.end()) want.push_back("ports.json");
  EXPECT_EQ(names, want);
  EXPECT_EQ(a["files"], json(files));

  const std::string tail = zip_entry(zip, "logs/server.log");
  EXPECT_EQ(tail.find("sk-1"), std::string::npos);
  // The last 1,500,000 bytes are cut first and masked afterwards, so the packed text can differ in
  // length from the cut. Comparing inside EXPECT_TRUE keeps a failure from printing both long
  // texts.
  EXPECT_TRUE(tail == core::redact_secrets(big.substr(big.size() - 1'500'000))) << tail.size();
  EXPECT_EQ(zip_entry(zip, "logs/client.log").find("hunter2"), std::string::npos);

  const std::string info_text = zip_entry(zip, "info.json");
  EXPECT_TRUE(info_text.starts_with("{\n  \"arch\": ")) << info_text;
  json info = json::parse(info_text);
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(info["schema"], "qyx-support-report-v1");
  EXPECT_EQ(info["version"], "0.3.60");
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["arch"], u.machine);
  // This is the default port as text, not the port that the test's server is listening on.
  EXPECT_EQ(info["server_port"], "47801");
  EXPECT_EQ(info["router_url"], "http://127.0.0.1:9/r");
  EXPECT_EQ(info["qyx_home"], t.home().string());
  EXPECT_EQ(info["data_dir"], t.data_dir().string());
  EXPECT_EQ(info["logs"]["server"], (logs / "server.log").string());
  EXPECT_EQ(info["logs"]["client"], (t.root() / "docs" / "qyx_agent.log").string());
  EXPECT_TRUE(core::parse_rfc3339(info["created_at"].get<std::string>()));

  const std::string log = testing::read_text(logs / "server.log");
  // The tail in the archive matched the log as written by the test, so this line must be added
  // after the log has been packed.
  EXPECT_NE(log.find("[INFO] support report: " + zip.string() + " (" + std::to_string(fs::file_size(zip)) + " B)"),
            std::string::npos);
}

TEST_F(SupportReport, AnEmptyPortAndATakenNameGetTheirOwnAnswers) {
  t.env.set("QYX_PORT", "");
  // Every name the next few seconds could give is taken.
  const fs::path reports = t.home() / "reports";
  fs::create_directories(reports);
  std::set<fs::path> taken;
  const std::time_t now = std::time(nullptr);
  // Names for ten seconds from now on are taken, so both reports must be built within that time
  // for the collision to happen.
  for (int d = 0; d < 10; ++d) {
    std::time_t s = now + d;
    std::tm tm{};
    ::gmtime_r(&s, &tm);
    char buf[64];
    // The names use UTC, as the builder's must for the collision to occur; local time would take
    // the wrong names on a machine in another zone.
    std::strftime(buf, sizeof buf, "qyx-report-%Y%m%d-%H%M%S.zip", &tm);
    testing::write_text(reports / buf, "earlier");
    taken.insert(reports / buf);
  }
  auto first = ops::build_support_report();
  auto second = ops::build_support_report();
  ASSERT_TRUE(first && second);
  const fs::path a = (*first)["path"].get<std::string>(), b = (*second)["path"].get<std::string>();
  // A taken name gets a "-1" suffix. The second report may fall in the same second or a later one,
  // so it is only required to differ from the first.
  EXPECT_TRUE(a.string().ends_with("-1.zip")) << a;
  EXPECT_NE(a, b);
  // The earlier files must keep their content: a collision may not overwrite or truncate them.
  for (const auto& p : taken) EXPECT_EQ(testing::read_text(p), "earlier") << p;
  // QYX_PORT is set but empty, and the report shows it as it is instead of putting in the default.
  EXPECT_EQ(json::parse(zip_entry(a, "info.json"))["server_port"], "");
  // No log of the client anywhere: the first place looked is named.
  EXPECT_EQ(json::parse(zip_entry(a, "info.json"))["logs"]["client"],
            (t.root() / "local" / "Vandrel" / "client.log").string());
}

TEST_F(SupportReport, AFileInPlaceOfTheReportsFolderIsA500) {
  fs::create_directories(t.home());
  // A plain file sits where the folder should be, so creating the folder fails and the error text
  // reaches the client.
  testing::write_text(t.home() / "reports", "x");
  auto r = post();
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("reports dir: ")) << r.body;
}

TEST(ReadFileTail, TheLastBytesOfARegularFileOnly) {
  testing::TempDir d;
  testing::write_text(d.path() / "f", "0123456789");
  // Four of the ten bytes are asked for, so reading starts at offset 6. A limit above the size
  // returns the whole file.
  EXPECT_EQ(ops::read_file_tail(d.path() / "f", 4), "6789");
  EXPECT_EQ(ops::read_file_tail(d.path() / "f", 100), "0123456789");
  // A folder and a missing path give no value rather than an empty text, so a caller can tell them
  // from an empty file.
  EXPECT_EQ(ops::read_file_tail(d.path(), 100), std::nullopt);
  EXPECT_EQ(ops::read_file_tail(d.path() / "none", 100), std::nullopt);
}

}  // namespace
}  // namespace qyx::api
