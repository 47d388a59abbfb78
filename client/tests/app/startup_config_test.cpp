/*
 * Pins down how the client's ports, bind address and server URL are resolved from a JSON settings
 * file, environment variables and defaults, and how the host is taken from a URL and judged local.
 * The resolution tests share a fixture that clears the variables first, so each case sees only
 * what it sets. Table rows give an input beside its expected result, and the input is printed when
 * a row fails.
 */
#include "app/startup_config.hpp"

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"

namespace qyx::client::app {
namespace {

using nlohmann::json;

class Resolution : public ::testing::Test {
 protected:
  // An inherited variable would win over the file values and defaults under test, so all four are
  // removed before each test.
  Resolution() {
    for (const char* n : {"QYX_API_PORT", "QYX_SERVER_URL", "QYX_UI_PORT", "QYX_UI_BIND"}) env.unset(n);
  }
  qyx::testing::ScopedEnvs env;
};

TEST_F(Resolution, Defaults) {
  auto c = resolve_startup_config(json::object());
  EXPECT_EQ(c.api_port, 47801);
  EXPECT_EQ(c.ui_port, 47800);
  EXPECT_EQ(c.server_url, "http://127.0.0.1:47801");
  EXPECT_EQ(c.ui_bind, "0.0.0.0");
}

// Unusable values are passed over, not reported: an api_port of 0 gives way to server_port 9001,
// and "48000x" is refused whole, so client_port 48001 is used, or 47800 without it. Spaces around
// a number are trimmed, as are slashes ending a URL. A blank URL is built from the API port
// instead, and a root that is an array counts as no settings.
TEST_F(Resolution, FileKeys) {
  struct Case {
    const char* file;
    std::uint16_t api, ui;
    const char* url;
  } cases[] = {
      {R"({"server_port": 9001, "api_port": 0})", 9001, 47800, "http://127.0.0.1:9001"},
      {R"({"ui_port": " 48000 "})", 47801, 48000, "http://127.0.0.1:47801"},
      {R"({"ui_port": "48000x", "client_port": 48001})", 47801, 48001, "http://127.0.0.1:47801"},
      {R"({"ui_port": "48000x"})", 47801, 47800, "http://127.0.0.1:47801"},
      {R"({"server_url": "http://192.0.2.10:9000///"})", 47801, 47800, "http://192.0.2.10:9000"},
      {R"({"server_url": "   "})", 47801, 47800, "http://127.0.0.1:47801"},
      {R"([{"api_port": 9001}])", 47801, 47800, "http://127.0.0.1:47801"},
  };
  for (const auto& c : cases) {
    auto r = resolve_startup_config(json::parse(c.file));
    EXPECT_EQ(r.api_port, c.api) << c.file;
    EXPECT_EQ(r.ui_port, c.ui) << c.file;
    EXPECT_EQ(r.server_url, c.url) << c.file;
  }
}

TEST_F(Resolution, EnvironmentWinsAndIsTakenUnchanged) {
  const json file = {{"api_port", 9001}, {"ui_port", 9002}, {"server_url", "http://h:1"}};
  env.set("QYX_SERVER_URL", "http://127.0.0.1:47801/");
  EXPECT_EQ(resolve_startup_config(file).server_url, "http://127.0.0.1:47801/");
  // A variable that is set but empty still wins over the file; only unsetting it brings the file's
  // value back.
  env.set("QYX_SERVER_URL", "");
  EXPECT_EQ(resolve_startup_config(file).server_url, "");
  env.unset("QYX_SERVER_URL");
  // The environment is read by other rules than the file: a leading space is not trimmed, so "
  // 8080" falls back to the file's 9001, yet 0 is accepted. 65536 is one past the 16-bit range and
  // falls back too.
  const std::pair<const char*, std::uint16_t> ports[] = {{"+8080", 8080}, {" 8080", 9001}, {"0", 0}, {"65536", 9001}};
  for (const auto& [value, want] : ports) {
    env.set("QYX_API_PORT", value);
    EXPECT_EQ(resolve_startup_config(file).api_port, want) << value;
  }
  env.set("QYX_API_PORT", "8080");
  // With no URL given, the default one follows the port resolved from the environment, not the
  // built-in 47801.
  EXPECT_EQ(resolve_startup_config(json::object()).server_url, "http://127.0.0.1:8080");
  env.set("QYX_UI_PORT", "0");
  EXPECT_EQ(resolve_startup_config(file).ui_port, 0);
  env.set("QYX_UI_BIND", "");
  EXPECT_EQ(resolve_startup_config(file).ui_bind, "");
}

// The path is cut off, a missing port becomes 47801, and a doubled scheme is stripped twice.
TEST(ServerHost, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:47801", "127.0.0.1:47801"},
      {"http://localhost/", "localhost:47801"},
      {"https://192.0.2.10:9000/api/", "192.0.2.10:9000"},
      {"http://127.0.0.1:47801/", "127.0.0.1:47801"},
      {"http://http://h:1", "h:1"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(server_host(url), host) << url;
}

// Any 127.x.x.x address counts, and the case of a name does not matter. A name that merely begins
// like a local one, such as 127.0.0.10.example, must not match, nor may an empty host.
TEST(HostIsLocal, Table) {
  for (const char* h : {"127.0.0.1:47801", "127.5.5.5:1", "localhost:1", "LOCALHOST:47801", "[::1]:47801"})
    EXPECT_TRUE(host_is_local(h)) << h;
  for (const char* h : {"localhost.example:80", "127.0.0.10.example:80", "192.168.1.2:47801", "[::2]:1", ":47801",
                        "128.0.0.1:1"})
    EXPECT_FALSE(host_is_local(h)) << h;
}

}  // namespace
}  // namespace qyx::client::app
