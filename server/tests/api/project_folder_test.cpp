// Project folders the routes refuse: the file system's root and the system's own folders are
// never indexed, written into (.qyx) or taken as a chat's project, on any route.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/net/http_server.hpp"
#include "server/tests/api/chats_api_fixture.hpp"

namespace qyx::api {
namespace {

using namespace qyx::testing;
namespace fs = std::filesystem;

using ProjectFolders = ChatsApi;

TEST_F(ProjectFolders, RootAndSystemFoldersAreRefusedOnEveryRouteLikeARelativeOne) {
  const std::string id = new_chat();
  const fs::path own = home / "proj";
  fs::create_directories(own);
  // A link to /etc from the user's own folder names /etc all the same.
  fs::create_directory_symlink("/etc", home / "etc-link");
  std::vector<std::string> refused = {"/",     "//",   "/etc", "/etc/",    "/usr", "/usr/../usr", "/bin", "/boot",
                                      "/dev",  "/proc", "/proc/self", "/sys", "/var", "/lib",  "/sbin", "/run",
                                      "/./etc", (home / "etc-link").string(), "relative"};
  // Another user's folder this process may not write (only checkable when not running as root).
  if (::geteuid() != 0) refused.push_back("/root");
  struct Route {
    std::string method, path;
    std::function<std::string(const std::string&)> body;
  };
  const std::vector<Route> routes = {
      {"POST", "/api/aoci/build", [](auto& p) { return json{{"project", p}}.dump(); }},
      {"POST", "/api/code/search", [](auto& p) { return json{{"project", p}, {"query", "x"}}.dump(); }},
      {"GET", "/api/spec/status?project=", nullptr},
      {"GET", "/api/skills/get?scope=project&name=x&project=", nullptr},
      {"POST", "/api/chats", [](auto& p) { return json{{"title", "t"}, {"project_path", p}}.dump(); }},
      {"PATCH", "/api/chats/" + id + "/project", [](auto& p) { return json{{"project_path", p}}.dump(); }},
  };
  for (const auto& r : routes)
    for (const auto& p : refused) {
      auto got = r.body ? request(r.method, r.path, r.body(p)) : request(r.method, r.path + net::percent_encode(p), {}, "");
      EXPECT_EQ(got.status, 400) << r.path << " " << p << ": " << got.body;
      EXPECT_EQ(got.body, "project: нужен абсолютный путь к папке проекта, получено \"" + p + "\"") << r.path << " " << p;
    }
  EXPECT_FALSE(fs::exists("/.qyx"));
  EXPECT_FALSE(fs::exists("/etc/.qyx"));
  EXPECT_EQ(chat(id).project_path, "");

  // The user's own folder, and one that does not exist yet, are projects.
  auto set = request("PATCH", "/api/chats/" + id + "/project", json{{"project_path", own.string()}}.dump());
  EXPECT_EQ(set.status, 200) << set.body;
  auto later = request("PATCH", "/api/chats/" + id + "/project", json{{"project_path", (home / "new").string()}}.dump());
  EXPECT_EQ(later.status, 200) << later.body;
  auto built = request("POST", "/api/aoci/build", json{{"project", own.string()}}.dump());
  EXPECT_EQ(built.status, 200) << built.body;
}

}  // namespace
}  // namespace qyx::api
