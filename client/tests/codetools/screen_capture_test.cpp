// Screenshots: the job's choices over a fake display, and real captures on Xvfb.
#include "codetools/screen_capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "codetools/code_tools.hpp"
#include "common/core/base64.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::client::codetools {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Builds an opaque picture of one colour. The cast of w comes before the multiplications, so the
// byte count is worked out in size_t and not in int: 1920x1080 gives 8,294,400 bytes. A zero side
// gives an empty buffer, and the loop does not run.
RgbaImage solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbaImage img{std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4), w, h};
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
    img.pixels[i + 3] = 255;
  }
  return img;
}

// A desktop of one colour with listed windows; records what the capture asked of it.
struct FakeDisplay : DisplayLayer {
  // The primary screen is the left half of this desktop, so the width of a result tells which
  // screen was grabbed: 1920 for the whole, 960 for the primary.
  int width = 1920, height = 1080;
  std::vector<WindowInfo> windows;
  // These two steer window capture: print_ok = false makes both ways of printing fail, while
  // print_dark lets printing succeed with an all-black picture that the capture has to reject by
  // itself.
  bool print_ok = true, print_dark = false;
  std::vector<std::string> calls;
  std::vector<WindowInfo> list_windows() override { return windows; }
  bool is_visible(std::uint64_t) override { return true; }
  ScreenRect virtual_screen() override { return {0, 0, width, height}; }
  ScreenRect primary_screen() override { return {0, 0, width / 2, height}; }
  std::expected<RgbaImage, std::string> grab_screen(ScreenRect r) override {
    calls.push_back("grab");
    // Each side is raised to at least 1, so an empty or inverted rectangle still gives a picture
    // instead of a negative size.
    return solid(std::max(r.right - r.left, 1), std::max(r.bottom - r.top, 1), 200, 100, 50);
  }
  std::expected<RgbaImage, std::string> print_window(std::uint64_t, bool full) override {
    // Recorded before the failure check, so a failed attempt shows up in calls too, and the label
    // tells the full print from the plain one.
    calls.push_back(full ? "print2" : "print0");
    if (!print_ok) return std::unexpected("no");
    return print_dark ? solid(50, 40, 0, 0, 0) : solid(50, 40, 30, 60, 90);
  }
  void restore(std::uint64_t) override { calls.push_back("restore"); }
  std::optional<ScreenRect> window_rect(std::uint64_t) override {
    // With no rectangle to offer, a restored window leaves the capture only the position it was
    // listed with.
    calls.push_back("rect");
    return std::nullopt;
  }
  void activate(std::uint64_t) override { calls.push_back("activate"); }
  void minimize(std::uint64_t) override { calls.push_back("minimize"); }
  // Notes the delay instead of sleeping, so a test can check its exact length and still finish at
  // once.
  void wait(std::chrono::milliseconds ms) override { calls.push_back("wait" + std::to_string(ms.count())); }
};

json run(FakeDisplay& d, json args) { return capture_screenshot_with(args, &d); }

std::string uri_bytes(const std::string& uri) {
  // The payload starts after the first comma. Without a comma, npos + 1 wraps to 0 and the whole
  // string is decoded; text that does not decode becomes an empty string.
  auto comma = uri.find(',');
  return core::base64_decode(uri.substr(comma + 1)).value_or(std::string());
}

TEST(ScreenCapture, WholeScreenAsJpegInTheTempFolder) {
  qyx::testing::TempDir t;
  // A shot with no path of its own goes to the folder TMPDIR names, so the file lands in a folder
  // this test owns and its prefix can be checked.
  qyx::testing::ScopedEnv tmp("TMPDIR", t.path().c_str());
  FakeDisplay d;
  json r = run(d, json::object());
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["format"], "jpg");
  EXPECT_EQ(r["width"], 1920);
  EXPECT_EQ(r["height"], 1080);
  EXPECT_EQ(r["method"], "screen");
  EXPECT_EQ(r["mode"], "auto");
  EXPECT_EQ(r["note"], "");
  EXPECT_EQ(r["tiles"], 0);
  EXPECT_TRUE(r["window"].is_null());
  EXPECT_EQ(r["image_uris"], json::array({r["image_uri"]}));
  const std::string path = r["path"];
  EXPECT_TRUE(path.starts_with((t.path() / ("qyx_shot_" + std::to_string(::getpid()) + "_")).string())) << path;
  EXPECT_TRUE(path.ends_with(".jpg"));
  auto bytes = qyx::testing::read_text(path);
  ASSERT_GE(bytes.size(), 2u);
  // JPEG data opens with the bytes FF D8, so this checks the content and not just the file's
  // ending.
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(uri_bytes(r["image_uri"]), bytes);
  EXPECT_TRUE(r["image_uri"].get<std::string>().starts_with("data:image/jpeg;base64,"));
}

TEST(ScreenCapture, TilesByModeAndSize) {
  qyx::testing::TempDir t;
  qyx::testing::ScopedEnv tmp("TMPDIR", t.path().c_str());
  struct Case {
    int w, h;
    json args;
    int tiles;
  };
  // In the default mode 1920 pixels of width stay whole, and one more gives four tiles. The mode
  // "tiles" forces tiling even on a 300x200 cut, which fits in one tile. Mode names are
  // case-sensitive: "Tiles" counts as no tiling.
  for (const Case& c : {Case{1921, 1080, json::object(), 4}, Case{3840, 2160, json::object(), 12},
                        Case{1920, 1080, {{"mode", "tiles"}, {"region", "0,0,300,200"}}, 1},
                        Case{3840, 2160, {{"mode", "Tiles"}}, 0}, Case{3840, 2160, {{"mode", "single"}}, 0},
                        Case{3840, 2160, {{"format", "png"}}, 12}}) {
    FakeDisplay d;
    d.width = c.w;
    d.height = c.h;
    json r = run(d, c.args);
    SCOPED_TRACE(c.args.dump() + " " + std::to_string(c.w));
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_EQ(r["tiles"], c.tiles);
    if (c.tiles == 0) {
      EXPECT_TRUE(r["image_uri"].is_string());
      EXPECT_EQ(r["image_uris"].size(), 1u);
    } else {
      // With tiles the single-image field is null, so a reader has to take image_uris. The tiles
      // are JPEG even when the saved file was asked for as PNG.
      EXPECT_TRUE(r["image_uri"].is_null());
      ASSERT_EQ(r["image_uris"].size(), static_cast<std::size_t>(c.tiles));
      for (const auto& u : r["image_uris"]) EXPECT_TRUE(u.get<std::string>().starts_with("data:image/jpeg;base64,"));
    }
  }
  // The tile grid: the last tile of 1921x1080 is the 737x456 corner at (1184, 624).
  FakeDisplay d;
  d.width = 1921;
  json r = run(d, json::object());
  const std::string last = uri_bytes(r["image_uris"][3]);
  ASSERT_GT(last.size(), 200u);
  // FF C0 marks the frame header of a baseline JPEG. After the marker come two length bytes and
  // one precision byte, then height and width, which puts them at offsets 5 and 7.
  const auto sof = last.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // Both sizes are big-endian: 456 is 01 C8, so 1 * 256 + 200. Without the unsigned cast, a signed
  // char C8 would be -56 and spoil the result. The corner adds up too: 624 + 456 = 1080 and 1184 +
  // 737 = 1921.
  EXPECT_EQ((static_cast<unsigned char>(last[sof + 5]) << 8) | static_cast<unsigned char>(last[sof + 6]), 456);
  EXPECT_EQ((static_cast<unsigned char>(last[sof + 7]) << 8) | static_cast<unsigned char>(last[sof + 8]), 737);
}

TEST(ScreenCapture, FormatPathAndSaveErrors) {
  qyx::testing::TempDir t;
  qyx::testing::ScopedEnv tmp("TMPDIR", t.path().c_str());
  FakeDisplay d;
  for (const char* f : {"PNG", "Png"}) {
    json r = run(d, {{"format", f}});
    EXPECT_EQ(r["format"], "png");
    EXPECT_TRUE(r["image_uri"].get<std::string>().starts_with("data:image/png;base64,"));
    const std::string bytes = qyx::testing::read_text(r["path"].get<std::string>());
    // The depth and colour bytes follow 8 bytes of signature, 8 of chunk length and type, and 8 of
    // width and height, hence the offsets 24 and 25 below.
    ASSERT_GT(bytes.size(), 26u);
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    EXPECT_EQ(bytes[24], 8);  // bit depth
    EXPECT_EQ(bytes[25], 6);  // RGBA
  }
  // An unknown format is no error: it falls back to JPEG.
  for (const char* f : {"jpeg", "bmp"}) EXPECT_EQ(run(d, {{"format", f}})["format"], "jpg");
  // The "sub" folder does not exist yet, so saving has to create it. The .png ending does not
  // choose the format: with no "format" given, the bytes are still JPEG.
  const std::string named = (t.path() / "sub" / "o.png").string();
  json r = run(d, {{"path", named}});
  EXPECT_EQ(r["path"], named);
  EXPECT_EQ(qyx::testing::read_text(named).substr(0, 2), "\xFF\xD8");
  EXPECT_TRUE(run(d, {{"path", "   "}})["path"].get<std::string>().starts_with(t.path().string()));
  // A plain file stands where the parent folder should be, so the save must fail. The reply then
  // holds the error alone, with no leftover fields of a shot.
  qyx::testing::write_text(t.path() / "file", "x");
  json bad = run(d, {{"path", (t.path() / "file" / "o.jpg").string()}});
  ASSERT_TRUE(bad.contains("error")) << bad.dump();
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("save: "));
  EXPECT_EQ(bad.size(), 1u);
}

TEST(ScreenCapture, RegionCutAndErrors) {
  qyx::testing::TempDir t;
  qyx::testing::ScopedEnv tmp("TMPDIR", t.path().c_str());
  FakeDisplay d;
  // The part that is not a number is skipped, and the four left make the region 10,20,300,200.
  json r = run(d, {{"region", "10, 20, x, 300, 200"}});
  EXPECT_EQ(r["width"], 300);
  EXPECT_EQ(r["height"], 200);
  // Three numbers, or a zero width, make no region at all, so the whole screen is taken without an
  // error.
  for (const char* whole : {"10,20,300", "10,20,0,200"}) EXPECT_EQ(run(d, {{"region", whole}})["width"], 1920);
  EXPECT_EQ(run(d, {{"region", "1800,900,400,400"}}),
            json({{"error", "region 1800,900,400,400 вне захвата 1920x1080"}}));
  // The match is exact: "Primary" is not recognised and gives the whole desktop.
  EXPECT_EQ(run(d, {{"screen", "primary"}})["width"], 960);
  EXPECT_EQ(run(d, {{"screen", "Primary"}})["width"], 1920);
}

TEST(ScreenCapture, WindowLookupAndFallbacks) {
  qyx::testing::TempDir t;
  qyx::testing::ScopedEnv tmp("TMPDIR", t.path().c_str());
  FakeDisplay d;
  // The longer title is listed first, so picking "Note" for the query "note" shows that a full
  // match beats list order. The second window's corner at (100, 100) turns the region
  // 110,110,20,20 into a cut at offset (10, 10).
  d.windows = {{"Notes - Project", 1, {10, 10, 60, 50}, false}, {"Note", 2, {100, 100, 150, 140}, false}};
  struct Case {
    const char* query;
    const char* title;
    int matches;
  };
  for (const Case& c : {Case{"note", "Note", 2}, Case{"NOTE", "Note", 2}, Case{" proj ", "Notes - Project", 1}}) {
    json r = run(d, {{"window_title", c.query}});
    EXPECT_EQ(r["window"]["title"], c.title) << c.query;
    EXPECT_EQ(r["window"]["matches"], c.matches) << c.query;
    EXPECT_EQ(r["method"], "printwindow");
    EXPECT_EQ(r["window"]["capture"], "printwindow");
    EXPECT_EQ(r["window"]["minimized"], false);
    EXPECT_EQ(r["width"], 50);
  }
  json none = run(d, {{"window", "zzz"}});
  EXPECT_EQ(none["method"], "screen");
  EXPECT_EQ(none["note"], "window 'zzz' not found; full screen fallback");
  EXPECT_TRUE(none["window"].is_null());
  // An empty window_title still wins over window, so no window is looked up and the screen is
  // taken.
  EXPECT_EQ(run(d, {{"window_title", ""}, {"window", "Note"}})["method"], "screen");
  // A region is in screen coordinates, relative to the window's corner.
  EXPECT_EQ(run(d, {{"title", "Note"}, {"region", "110,110,20,20"}})["width"], 20);
}

TEST(ScreenCapture, WindowCaptureMethods) {
  struct Case {
    bool print_ok, dark, minimized;
    const char* method;
    std::vector<std::string> calls;
  };
  // A dark print goes straight to the screen grab, while a failed one is first retried the plain
  // way. A minimized window is restored before the grab, given a longer wait, and minimized again
  // afterwards, so the order of calls matters as much as their set.
  for (const Case& c : {
           Case{true, false, false, "printwindow", {"print2"}},
           Case{true, true, false, "screengrab", {"print2", "activate", "wait250", "grab"}},
           Case{true, true, true, "restore_screengrab",
                {"print2", "restore", "activate", "wait400", "rect", "grab", "minimize"}},
           Case{false, false, false, "screengrab", {"print2", "print0", "activate", "wait250", "grab"}},
       }) {
    FakeDisplay d;
    d.print_ok = c.print_ok;
    d.print_dark = c.dark;
    // The listed window is only 3x2, yet each way of capturing gives 8x8: a side below 8 is raised
    // to 8.
    auto shot = capture_window(d, {"W", 1, {0, 0, 3, 2}, c.minimized});
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_EQ(shot->method, c.method);
    EXPECT_EQ(d.calls, c.calls) << c.method;
    EXPECT_EQ(shot->image.width, 8);
    EXPECT_EQ(shot->image.height, 8);
  }
}

TEST(ScreenCapture, DarkThresholdAndCrop) {
  // 100 samples (every 97th pixel of 9700): 91 dark → kept, 92 → dark.
  for (int dark : {91, 92}) {
    RgbaImage img = solid(9700, 1, 200, 200, 200);
    // The picture is one row high, so sample i is pixel i * 97, at byte i * 97 * 4. Only three
    // bytes are filled, which leaves alpha at 255.
    for (int i = 0; i < dark; ++i) std::fill_n(img.pixels.begin() + i * 97 * 4, 3, 9);
    EXPECT_EQ(is_mostly_dark(img), dark == 92);
  }
  RgbaImage img = solid(10, 5, 1, 2, 3);
  // Inside the picture a zero width becomes 1, but a start past the right edge (12 of 10) leaves
  // nothing to cut, so the width is 0.
  EXPECT_EQ(crop_rgba(img, 2, 1, 0, 2).width, 1);
  EXPECT_EQ(crop_rgba(img, 12, 1, 4, 2).width, 0);
  // The fourth source byte is padding: its 0 must not become the alpha, or the picture would be
  // transparent.
  std::uint8_t bgrx[4] = {1, 2, 3, 0}, rgba[4];
  bgrx_to_rgba(bgrx, 1, rgba);
  EXPECT_EQ(std::vector<int>(rgba, rgba + 4), std::vector<int>({3, 2, 1, 255}));
}

TEST(ScreenCapture, NoDisplayIsAnError) {
  qyx::testing::ScopedEnv none("DISPLAY", nullptr);
  // No fake is passed here, so the real display layer is opened. With a window asked for, the same
  // failure gets a prefix and does not turn into a full-screen attempt.
  EXPECT_EQ(capture_screenshot(json::object()), json({{"error", "GetDC(null) failed: no X display"}}));
  EXPECT_EQ(capture_screenshot({{"window", "x"}}),
            json({{"error", "window capture failed: GetDC(null) failed: no X display"}}));
}

TEST(ScreenCapture, OldShotsOfThisUserAreRemoved) {
  qyx::testing::TempDir t;
  for (const char* n : {"qyx_shot_1_1.jpg", "qyx_shot_2_2.png", "other.jpg"}) qyx::testing::write_text(t.path() / n, "x");
  // One hour past the 24-hour limit. Removal needs both the age and the name prefix: the fresh
  // shot fails the first condition, other.jpg the second.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(25);
  std::filesystem::last_write_time(t.path() / "qyx_shot_1_1.jpg", old);
  std::filesystem::last_write_time(t.path() / "other.jpg", old);
  remove_old_shots(t.path().string(), std::chrono::hours(24));
  EXPECT_FALSE(std::filesystem::exists(t.path() / "qyx_shot_1_1.jpg"));
  EXPECT_TRUE(std::filesystem::exists(t.path() / "qyx_shot_2_2.png"));
  EXPECT_TRUE(std::filesystem::exists(t.path() / "other.jpg"));
}

}  // namespace
}  // namespace qyx::client::codetools
