// The spec workflow routes over a temporary project folder: what each answers and what lands
// on disk.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "api/spec_routes.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string enc(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/') out += static_cast<char>(c);
    else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

class SpecRoutes : public ::testing::Test {
 protected:
  qyx::testing::TempHome t;
  api::AppState state;
  fs::path project;

  void SetUp() override {
    project = t / "proj";
    fs::create_directories(project);
  }
  net::Response get(net::Response (*h)(const api::AppState&, net::Request&), const std::string& query) {
    auto req = net::make_request("GET", "/api/spec/x?" + query);
    return h(state, req);
  }
  net::Response post(net::Response (*h)(const api::AppState&, net::Request&), const json& body) {
    auto req = net::make_request("POST", "/api/spec/x", body.dump());
    req.headers.set("Content-Type", "application/json");
    return h(state, req);
  }
  std::string p() const { return "project=" + enc(project.string()); }
};

TEST_F(SpecRoutes, CreateReadWriteAndStatusOnDisk) {
  auto made = post(api::handle_create_spec, {{"project", project.string()}, {"kind", "feature"}, {"title", "Login page"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const json m = json::parse(made.body);
  EXPECT_EQ(m["slug"], "login-page");
  EXPECT_EQ(m["file"], "spec.md");
  EXPECT_TRUE(fs::is_regular_file(project / ".qyx/spec/login-page/spec.md"));

  auto w = post(api::handle_write_spec, {{"project", project.string()}, {"slug", "Login-Page"}, {"file", "tasks.md"}, {"content", "- [x] a\n- [ ] b\n"}});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(slurp(project / ".qyx/spec/login-page/tasks.md"), "- [x] a\n- [ ] b\n");

  auto r = get(api::handle_read_spec, p() + "&slug=LOGIN-page&file=%20tasks.md%20");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), (json{{"content", "- [x] a\n- [ ] b\n"}, {"file", " tasks.md "}, {"ok", true}, {"slug", "LOGIN-page"}}));
  auto dflt = json::parse(get(api::handle_read_spec, p() + "&slug=login-page").body);
  EXPECT_EQ(dflt["file"], "spec.md");

  const json st = json::parse(get(api::handle_get_spec_status, p()).body);
  EXPECT_EQ(st["ok"], true);
  EXPECT_EQ(st["constitution"], false);
  ASSERT_EQ(st["items"].size(), 1u);
  EXPECT_EQ(st["items"][0]["slug"], "login-page");
  EXPECT_EQ(st["items"][0]["tasks"], (json{{"done", 1}, {"total", 2}}));
}

TEST_F(SpecRoutes, RefusalsAndTheirTexts) {
  struct Case {
    const char* what;
    net::Response got;
    int status;
    std::string text;
  };
  const std::string missing = (t / "nope").string();
  Case cases[] = {
      {"read without slug", get(api::handle_read_spec, p() + "&file=spec.md"), 400, "slug required"},
      {"read with an empty slug", get(api::handle_read_spec, p() + "&slug="), 404, "bad spec slug"},
      {"read of a case-changed file", get(api::handle_read_spec, p() + "&slug=a&file=Spec.md"), 404, "unknown spec file: Spec.md"},
      {"query without project", get(api::handle_get_spec_status, "slug=a"), 400, "Failed to deserialize query string: missing field `project`"},
      {"create of another kind", post(api::handle_create_spec, {{"project", project.string()}, {"kind", "epic"}, {"title", "x"}}), 400, "kind: feature|bug|idea"},
      {"write into a missing project", post(api::handle_write_spec, {{"project", missing}, {"slug", "a"}, {"file", "spec.md"}, {"content", "x"}}), 400, "project path не существует"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.status, c.status) << c.what << ": " << c.got.body;
    EXPECT_EQ(c.got.body, c.text) << c.what;
  }
  EXPECT_EQ(post(api::handle_create_spec, {{"project", project.string()}, {"kind", "bug"}}).status, 422);
  EXPECT_EQ(json::parse(get(api::handle_get_spec_status, "project=" + enc(missing)).body),
            (json{{"error", "project path не существует"}, {"ok", false}}));
}

TEST_F(SpecRoutes, ConstitutionNullUntilSavedThenItsText) {
  EXPECT_EQ(json::parse(get(api::handle_get_spec_constitution, p()).body), (json{{"content", nullptr}, {"ok", true}}));
  auto s = post(api::handle_save_spec_constitution, {{"project", project.string()}, {"content", "# Constitution\n\n## Core principles\n"}});
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(slurp(project / ".qyx/spec/constitution.md"), "# Constitution\n\n## Core principles\n");
  EXPECT_EQ(json::parse(get(api::handle_get_spec_constitution, p()).body)["content"], "# Constitution\n\n## Core principles\n");
}
