// The window on a virtual display (Xvfb with a window manager): title, size, closing, the
// hand-over to a running client, and the profile folder's rules.
#include "app/window.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "client/tests/app/client_run.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/recording_hub.hpp"
#include "tests/fixtures/virtual_screen.hpp"
#include "ui_server/client_env.hpp"

namespace qyx::client::testing {
namespace {

using qyx::testing::command_output;
using qyx::testing::read_text;
using qyx::testing::write_text;

TEST(WindowNames, TitleAndPageAddress) {
  EXPECT_EQ(app::window_title(48000), "Vandrel :48000");
  EXPECT_EQ(app::page_address(48000, std::nullopt), "http://127.0.0.1:48000/");
  EXPECT_EQ(app::page_address(48000, ""), "http://127.0.0.1:48000/");
  EXPECT_EQ(app::page_address(48000, "boot=chat"), "http://127.0.0.1:48000/?boot=chat");
  EXPECT_EQ(app::page_address(48000, "?boot=server"), "http://127.0.0.1:48000/?boot=server");
}

TEST(WindowNames, ProfileFolder) {
  qyx::testing::TempDir t;
  qyx::testing::ScopedEnv local("LOCALAPPDATA", t.path().c_str());
  app::StartupConfig c;
  EXPECT_EQ(app::webview_profile_dir(c), t.path() / "Vandrel" / "webview2");
  c.ui_port = 48000;
  EXPECT_EQ(app::webview_profile_dir(c), t.path() / "Vandrel" / "webview2-48000");
  c.ports = {{"profile_dir", " wv "}};
  EXPECT_EQ(app::webview_profile_dir(c), ui_server::client_exe_dir() / "wv");
  c.ports = {{"profile_dir", "/abs/p"}};
  EXPECT_EQ(app::webview_profile_dir(c), "/abs/p");
  c.ports = {{"profile_dir", "  "}};
  EXPECT_EQ(app::webview_profile_dir(c), t.path() / "Vandrel" / "webview2-48000");
}

// The reset wipes the computed profile folder before the view is made, even without a display.
TEST(WindowNames, ResetWipesTheProfileFolder) {
  ClientRun c;
  c.env["QYX_WEBVIEW_RESET"] = "1";
  c.env.erase("DISPLAY");
  c.env.erase("WAYLAND_DISPLAY");
  const auto profile = fs::path(c.env["LOCALAPPDATA"]) / "Vandrel" / ("webview2-" + std::to_string(c.ui_port));
  fs::create_directories(profile / "old");
  write_text(profile / "old" / "marker", "x");
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.wait_log("headless:")) << c.log();
  EXPECT_TRUE(fs::is_directory(profile));
  EXPECT_FALSE(fs::exists(profile / "old"));
  ::kill(c.child->pid(), SIGTERM);
  EXPECT_EQ(c.wait_exit(), 0);
}

// Xvfb with openbox managing its windows.
struct VirtualDisplay : qyx::testing::VirtualScreen {
  VirtualDisplay() : VirtualScreen({.size = "1600x1000", .window_manager = true}) {}
};

bool have_display_tools() {
  for (const char* t : {"Xvfb", "openbox", "xdotool", "wmctrl"})
    if (command_output(std::string("command -v ") + t).empty()) return false;
  return true;
}

TEST(Window, OpensTitledAtItsSizeHandsOverAndClosesWithZero) {
  if (!have_display_tools()) GTEST_SKIP() << "Xvfb, openbox, xdotool or wmctrl missing";
  VirtualDisplay x;
  ASSERT_TRUE(x.ok());
  ClientRun c;
  c.env["DISPLAY"] = x.display();
  c.env["QYX_UI_BOOT"] = "boot=chat";
  c.env["QYX_LOG"] = "debug";
  c.env["QYX_WEBVIEW_RESET"] = "1";
  // A preset profile folder is the one the view uses; the computed one is still made.
  const auto preset = c.root() / "preset-profile";
  c.env["WEBVIEW2_USER_DATA_FOLDER"] = preset.string();
  ASSERT_TRUE(c.start());
  const std::string title = "Vandrel :" + std::to_string(c.ui_port);
  // xdotool walks the whole window tree and gives up when a window goes away under it, as the
  // web view's helper windows do while the page loads: the id is the one a whole walk found.
  std::string win;
  ASSERT_TRUE(wait_until([&] {
    win = x.run("xdotool search --name '^" + title + "$' | head -1");
    return !win.empty();
  }, 60s)) << c.log();
  std::string geometry, icon;
  EXPECT_TRUE(wait_until([&] {
    geometry = x.run("xdotool getwindowgeometry " + win);
    return geometry.find("Geometry: 1280x820") != std::string::npos;
  }, 10s)) << geometry;
  EXPECT_TRUE(wait_until([&] {
    icon = x.run("xprop -id " + win + " -notype -len 8 _NET_WM_ICON");
    return icon.find("Icon (256 x 256)") != std::string::npos;
  }, 10s)) << win << ": " << icon;
  const auto profile = c.root() / "localappdata" / "Vandrel" / ("webview2-" + std::to_string(c.ui_port));
  EXPECT_TRUE(fs::is_directory(profile));
  EXPECT_TRUE(wait_until([&] { return fs::is_directory(preset) && !fs::is_empty(preset); }, 20s));
  EXPECT_TRUE(c.wait_log("page loaded http://127.0.0.1:" + std::to_string(c.ui_port) + "/?boot=chat\n")) << c.log();

  // A second start on the port raises this window and opens no browser.
  ClientRun second;
  second.ui_port = c.ui_port;
  second.env = c.env;
  const auto fake = second.root() / "fakebin";
  fs::create_directories(fake);
  write_text(fake / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + (second.root() / "opened.txt").string() + "\"\n");
  fs::permissions(fake / "xdg-open", fs::perms::owner_all);
  second.env["PATH"] = fake.string() + ":" + second.env["PATH"];
  x.run("xdotool windowminimize " + win);
  ASSERT_TRUE(wait_until([&] { return x.run("xdotool getactivewindow") != win; }, 10s));
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_NE(second.log().find("открываю существующий"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return x.run("xdotool getactivewindow") == win; }, 10s));
  EXPECT_FALSE(fs::exists(second.root() / "opened.txt"));

  x.run("wmctrl -c '" + title + "'");
  EXPECT_EQ(c.wait_exit(20s), 0) << c.log();
}

// The boot query reaches the page's own logic (its first part is the server base the page calls,
// here the hub; the client's own server address is a closed port), and what the page keeps in its
// storage (its client id, sent with every server call) is still there after a restart on the port.
TEST(Window, BootQueryReachesThePageAndItsStorageOutlivesARestart) {
  if (!have_display_tools()) GTEST_SKIP() << "Xvfb, openbox, xdotool or wmctrl missing";
  VirtualDisplay x;
  ASSERT_TRUE(x.ok());
  qyx::testing::RecordingHub hub(300ms, 0, true);
  const auto client_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& h : hub.hits("/api/config"))
      for (const auto& [k, v] : h.headers)
        if (k == "x-qyx-client") ids.push_back(v);
    return ids;
  };
  ClientRun c;
  c.env["DISPLAY"] = x.display();
  c.env["QYX_LOG"] = "debug";
  c.env["QYX_UI_BOOT"] = "boot=" + hub.base();
  ASSERT_TRUE(c.start());
  const std::string page = "http://127.0.0.1:" + std::to_string(c.ui_port) + "/?boot=" + hub.base();
  ASSERT_TRUE(c.wait_log("page loaded " + page, 60s)) << c.log();
  ASSERT_TRUE(hub.wait([&] { return !client_ids().empty(); }, 30s)) << c.log();
  const std::string first = client_ids().front();
  EXPECT_EQ(first.rfind("client-", 0), 0u) << first;
  const std::string title = "Vandrel :" + std::to_string(c.ui_port);
  x.run("wmctrl -c '" + title + "'");
  ASSERT_EQ(c.wait_exit(20s), 0) << c.log();

  const std::size_t before = client_ids().size();
  ClientRun again;
  again.ui_port = c.ui_port;
  again.env = c.env;
  ASSERT_TRUE(again.start());
  ASSERT_TRUE(hub.wait([&] { return client_ids().size() > before; }, 60s)) << again.log();
  EXPECT_EQ(client_ids().back(), first);
  x.run("wmctrl -c '" + title + "'");
  EXPECT_EQ(again.wait_exit(20s), 0) << again.log();
}

}  // namespace
}  // namespace qyx::client::testing
