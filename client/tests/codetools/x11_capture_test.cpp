// Real captures on an Xvfb screen of its own: pixels against xsetroot and ImageMagick, window
// lookup of real xmessage windows.
#include <png.h>

#include <gtest/gtest.h>

#include "bridge/local_jobs.hpp"
#include "codetools/code_tools.hpp"
#include "codetools/screen_capture.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/virtual_screen.hpp"

namespace qyx::client::codetools {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using qyx::testing::VirtualScreen;

// Pixels as decode_png leaves them: four bytes each in R, G, B, A order, rows from the top with no
// padding, so pixel x, y starts at byte (y * width + x) * 4. block counts on this layout.
struct Decoded {
  std::vector<std::uint8_t> rgba;
  int width = 0, height = 0;
};

// Uses libpng's simplified reader: the first call parses the header, the second converts whatever
// the file holds to RGBA. Bytes that are not a PNG, or that break off midway, give nullopt.
std::optional<Decoded> decode_png(const std::string& bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::nullopt;
  // Must stand between the two reads: the header read fills in the file's own format, and
  // PNG_IMAGE_SIZE below counts from this field. A 1920x1080 image needs 1920 * 1080 * 4 = 8294400
  // bytes.
  img.format = PNG_FORMAT_RGBA;
  Decoded out;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  // A row stride of 0 means tightly packed rows. No background colour is needed because the alpha
  // channel is kept.
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// The programs that all the tests here need; a test that needs more asks for them itself, and
// without them it is skipped rather than failed.
bool have_tools() { return VirtualScreen::have({"Xvfb", "xsetroot", "xmessage", "import", "xwininfo"}); }

// A capture's PNG file, decoded.
std::optional<Decoded> png_of(const json& shot) {
  // The path is read only from a successful capture. Callers must have asked for "png": the
  // default format is JPEG, which would decode to nullopt.
  if (!shot.value("ok", false)) return std::nullopt;
  return decode_png(qyx::testing::read_text(shot["path"].get<std::string>()));
}

// The w x h block at x, y of a decoded image.
std::vector<std::uint8_t> block(const Decoded& img, int x, int y, int w, int h) {
  // The block must lie inside the image, since nothing is clipped. For 1000, 100 in a 1920 wide
  // image the first row starts at (100 * 1920 + 1000) * 4 = 772000.
  std::vector<std::uint8_t> out;
  for (int row = y; row < y + h; ++row) {
    const auto* p = img.rgba.data() + (static_cast<std::size_t>(row) * img.width + x) * 4;
    out.insert(out.end(), p, p + static_cast<std::size_t>(w) * 4);
  }
  return out;
}

// A screen of its own as this process's display, and the temporary folder in a test folder.
struct OnScreen {
  explicit OnScreen(VirtualScreen::Options o = {})
      : screen(std::move(o)), tmp("TMPDIR", t.path().c_str()), disp("DISPLAY", screen.display().c_str()) {}
  // Opens an xmessage window (`args` after its title) and waits until it is shown; its own
  // capture as PNG.
  json open_window(const std::string& title, std::vector<std::string> args) {
    // The program and its title go in front, so callers pass only the options and the message
    // text.
    args.insert(args.begin(), {"xmessage", "-title", title});
    auto w = screen.spawn(std::move(args));
    // An empty object has neither "ok" nor "method", so the caller's own assertion fails on it.
    if (!w || !screen.wait_viewable(title)) return json::object();
    // The handle is kept so that the child object lives as long as the fixture, not just this
    // call.
    windows.push_back(std::move(w));
    return capture_screenshot({{"window", title}, {"format", "png"}});
  }
  // The order of these members matters. The screen and the folder are built before the two
  // environment guards that take their values, and destruction runs backwards: the windows go
  // first, while the display and the folder still exist.
  VirtualScreen screen;
  qyx::testing::TempDir t;
  qyx::testing::ScopedEnv tmp, disp;
  std::vector<std::unique_ptr<proc::Child>> windows;
};

TEST(X11Capture, RootPixelsMatchTheReferenceAndWindowsAreFoundByTitle) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb, x11-utils, x11-xserver-utils or ImageMagick missing";
  OnScreen on;
  ASSERT_TRUE(on.screen.ok());
  VirtualScreen& screen = on.screen;
  const qyx::testing::TempDir& t = on.t;

  // One known colour over the whole root gives an expected value for every pixel of the PNG
  // capture below.
  screen.run("xsetroot -solid '#ff0000'");
  json jpg = capture_screenshot(json::object());
  ASSERT_TRUE(jpg.value("ok", false)) << jpg.dump();
  EXPECT_EQ(jpg["width"], 1920);
  EXPECT_EQ(jpg["height"], 1080);
  // FF D8 opens every JPEG, so this shows the format used when none is asked for.
  EXPECT_EQ(qyx::testing::read_text(jpg["path"].get<std::string>()).substr(0, 2), "\xFF\xD8");

  json png = capture_screenshot({{"format", "png"}});
  auto red = decode_png(qyx::testing::read_text(png["path"].get<std::string>()));
  ASSERT_TRUE(red);
  // Samples every 4099th pixel instead of all 2073600, which makes 506 checks. As 4099 = 2 * 1920
  // + 259, each sample lies two rows down and 259 columns on, wrapping at the edge, so the checks
  // spread over all parts of the screen.
  for (std::size_t i = 0; i < red->rgba.size(); i += 4 * 4099)
    ASSERT_EQ(std::vector<int>(red->rgba.begin() + i, red->rgba.begin() + i + 4), std::vector<int>({255, 0, 0, 255}));

  // The titles overlap on purpose: "Note" is also the start of "Notes - Project", so one query can
  // match both.
  auto notes = screen.spawn({"xmessage", "-title", "Notes - Project", "-geometry", "+100+100", "notes"});
  auto note = screen.spawn({"xmessage", "-title", "Note", "-geometry", "+700+300", "note"});
  ASSERT_TRUE(notes && note);
  ASSERT_TRUE(screen.wait_viewable("Note") && screen.wait_viewable("Notes - Project"));

  // The root with the windows on it, against ImageMagick's copy of the same screen.
  json root = capture_screenshot({{"format", "png"}});
  const std::string reference = (t.path() / "ref.png").string();
  screen.run("import -window root " + reference);
  auto mine = decode_png(qyx::testing::read_text(root["path"].get<std::string>()));
  auto theirs = decode_png(qyx::testing::read_text(reference));
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(mine->width, theirs->width);
  // Compares every byte, alpha included. Both copies are taken after the two windows are viewable.
  EXPECT_TRUE(mine->rgba == theirs->rgba);

  struct Case {
    const char* query;
    const char* title;
    int matches;
  };
  // A query is a part of the title in any letter case. "note" and "NOTE" each match both windows
  // and must give the one titled "Note"; "proj" matches just the other.
  for (const Case& c : {Case{"note", "Note", 2}, Case{"NOTE", "Note", 2}, Case{"proj", "Notes - Project", 1}}) {
    json r = capture_screenshot({{"window_title", c.query}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_EQ(r["window"]["title"], c.title);
    EXPECT_EQ(r["window"]["matches"], c.matches);
    EXPECT_EQ(r["window"]["minimized"], false);
    const json& rect = r["window"]["rect"];
    // The right edge is exclusive: width is right minus left, with no 1 added.
    EXPECT_EQ(r["width"], rect["right"].get<int>() - rect["left"].get<int>());
    EXPECT_EQ(r["method"], "printwindow");
  }
  // With the sandbox on, a path that leaves the project is refused before anything is taken.
  const std::filesystem::path proj = t.path() / "proj", outside = t.path() / "outside.png";
  std::filesystem::create_directories(proj);
  // The folder is also TMPDIR, so an equal count after the refusal shows that neither outside.png
  // nor a temporary capture was left. It is taken after proj is created, which would otherwise
  // change it.
  const auto files = std::distance(std::filesystem::directory_iterator(t.path()), {});
  EXPECT_EQ(bridge::dispatch_local_job("take_screenshot", {{"path", outside.string()}, {"sandbox_root", proj.string()}}),
            json({{"error", "sandbox: путь вне проекта: " + outside.string()}}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path()), {}), files);
  json inside = bridge::dispatch_local_job("take_screenshot", {{"path", (proj / "in.jpg").string()}, {"sandbox_root", proj.string()}});
  EXPECT_EQ(inside["path"], (proj / "in.jpg").string()) << inside.dump();
  EXPECT_TRUE(std::filesystem::exists(proj / "in.jpg"));

  // A title that matches nothing is not an error: the whole screen is captured and the note says
  // so.
  json none = capture_screenshot({{"window", "zzz"}});
  EXPECT_EQ(none["note"], "window 'zzz' not found; full screen fallback");
  EXPECT_EQ(none["width"], 1920);
  EXPECT_EQ(capture_screenshot({{"screen", "primary"}})["width"], 1920);
}

// A window under another is captured with its own pixels (its composite storage), while the
// screen at its place shows the one on top.
TEST(X11Capture, ACoveredWindowIsCapturedWithItsOwnContent) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb, x11-utils, x11-xserver-utils or ImageMagick missing";
  OnScreen on;
  ASSERT_TRUE(on.screen.ok());
  VirtualScreen& screen = on.screen;
  // Taken while nothing lies over the window, this capture is the reference for the covered one.
  json alone = on.open_window("Covered", {"-geometry", "+200+200", "the text below, line one\nline two"});
  ASSERT_EQ(alone["method"], "printwindow") << alone.dump();
  auto own = png_of(alone);
  ASSERT_TRUE(own);

  // Starts 10 pixels up and left of the first window, in colours that differ from it, so an
  // overlap shows in the pixels.
  ASSERT_TRUE(on.open_window("Lid", {"-geometry", "+190+190", "-bg", "blue", "-fg", "yellow",
                                     "on top, on top, on top, on top, on top\n\n\n\n"})
                  .value("ok", false));
  const json& rect = alone["window"]["rect"];
  const std::string region = std::to_string(rect["left"].get<int>()) + "," + std::to_string(rect["top"].get<int>()) +
                             "," + std::to_string(own->width) + "," + std::to_string(own->height);
  // The lid is drawn once its own pixels are on the screen.
  ASSERT_TRUE(qyx::testing::poll_until([&] {
    auto seen = png_of(capture_screenshot({{"region", region}, {"format", "png"}}));
    // A failed capture counts as "not yet". Without this wait the last comparison could pass
    // simply because the lid was not painted.
    return seen && seen->rgba != own->rgba;
  }));
  json covered = capture_screenshot({{"window", "Covered"}, {"format", "png"}});
  ASSERT_EQ(covered["method"], "printwindow") << covered.dump();
  auto again = png_of(covered);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->rgba == own->rgba);
}

// With two monitors on one screen, "primary" is the primary one's rectangle, and a region is
// in screen coordinates from its corner.
TEST(X11Capture, PrimaryIsThePrimaryMonitor) {
  if (!have_tools() || !VirtualScreen::have({"xrandr"})) GTEST_SKIP() << "Xvfb, xrandr or x11-utils missing";
  OnScreen on;
  ASSERT_TRUE(on.screen.ok());
  VirtualScreen& screen = on.screen;
  // Splits the 1920 pixel screen into two monitors of 960x1080, given as pixels/millimetres; the
  // leading * in the next command makes the right one primary.
  screen.run("xrandr --setmonitor left 960/254x1080/286+0+0 screen");
  screen.run("xrandr --setmonitor '*right' 960/254x1080/286+960+0 none");
  ASSERT_NE(screen.run("xrandr --listmonitors").find("*right"), std::string::npos);
  // At x = 1000 the window falls in the right half, which begins at 960, so the comparisons cover
  // more than bare background.
  ASSERT_TRUE(on.open_window("Right", {"-geometry", "+1000+100", "on the right"}).value("ok", false));

  auto whole = png_of(capture_screenshot({{"format", "png"}}));
  json primary = capture_screenshot({{"screen", "primary"}, {"format", "png"}});
  auto right = png_of(primary);
  ASSERT_TRUE(whole && right) << primary.dump();
  EXPECT_EQ(right->width, 960);
  EXPECT_EQ(right->height, 1080);
  EXPECT_TRUE(right->rgba == block(*whole, 960, 0, 960, 1080));
  // The region's x counts from the screen's corner. Counted from the monitor's, it would start at
  // 960 + 1000 = 1960, past the screen's edge.
  auto cut = png_of(capture_screenshot({{"screen", "primary"}, {"region", "1000,100,200,50"}, {"format", "png"}}));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->rgba == block(*whole, 1000, 100, 200, 50));
  // This region is on the screen but wholly on the left monitor, so it is refused, and the message
  // gives the primary monitor's size.
  EXPECT_EQ(capture_screenshot({{"screen", "primary"}, {"region", "10,10,20,20"}})["error"],
            "region 10,10,20,20 вне захвата 960x1080");
}

// Under a window manager a minimised window is restored, copied from the screen with what its
// client drew, and minimised again.
TEST(X11Capture, AMinimisedWindowIsRestoredCapturedAndMinimisedAgain) {
  if (!have_tools() || !VirtualScreen::have({"openbox", "wmctrl", "xdotool", "xprop"}))
    GTEST_SKIP() << "Xvfb, openbox, wmctrl, xdotool or x11-utils missing";
  OnScreen on({.window_manager = true});
  ASSERT_TRUE(on.screen.ok());
  VirtualScreen& screen = on.screen;
  json shown = on.open_window("Sleeper", {"-geometry", "+150+150", "drawn again after the restore"});
  ASSERT_EQ(shown["method"], "printwindow") << shown.dump();
  auto drawn = png_of(shown);
  ASSERT_TRUE(drawn);

  // WM_STATE is kept by the window manager, which is why this test starts one.
  auto iconic = [&] { return screen.run("xprop -name Sleeper WM_STATE").find("Iconic") != std::string::npos; };
  screen.run("xdotool search --name '^Sleeper$' windowminimize");
  ASSERT_TRUE(qyx::testing::poll_until(iconic));
  json restored = capture_screenshot({{"window", "Sleeper"}, {"format", "png"}});
  ASSERT_EQ(restored["method"], "restore_screengrab") << restored.dump();
  // Reports the state in which the window was found, not the restored one in which it was copied.
  EXPECT_EQ(restored["window"]["minimized"], true);
  auto copied = png_of(restored);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->width, drawn->width);
  EXPECT_EQ(copied->height, drawn->height);
  EXPECT_TRUE(copied->rgba == drawn->rgba);
  // Polled, because the window manager handles the request in its own time.
  EXPECT_TRUE(qyx::testing::poll_until(iconic));
}

}  // namespace
}  // namespace qyx::client::codetools
