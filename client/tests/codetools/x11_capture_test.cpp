// Real captures on an Xvfb screen of its own: pixels against xsetroot and ImageMagick, window
// lookup of real xmessage windows.
#include <png.h>

#include <gtest/gtest.h>

#include "client/tests/app/client_run.hpp"
#include "codetools/code_tools.hpp"
#include "codetools/screen_capture.hpp"
#include "tests/fixtures/command_output.hpp"

namespace qyx::client::codetools {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using qyx::testing::command_output;

struct Decoded {
  std::vector<std::uint8_t> rgba;
  int width = 0, height = 0;
};

std::optional<Decoded> decode_png(const std::string& bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  Decoded out;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

class Screen {
 public:
  explicit Screen(const std::string& size) {
    proc::SpawnOptions so;
    so.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", size + "x24", "-nolisten", "tcp", "-noreset"};
    auto x = proc::Child::spawn(so);
    if (!x) return;
    xvfb_ = std::move(*x);
    if (xvfb_->wait_output([](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; },
                           20s))
      display_ = ":" + xvfb_->out().substr(0, xvfb_->out().find('\n'));
  }
  const std::string& display() const { return display_; }
  std::string run(const std::string& cmd) const { return command_output("DISPLAY=" + display_ + " " + cmd + " 2>/dev/null"); }
  std::unique_ptr<proc::Child> spawn(std::vector<std::string> argv) const {
    proc::SpawnOptions so;
    so.argv = std::move(argv);
    auto env = proc::current_environment();
    env["DISPLAY"] = display_;
    so.env = env;
    auto c = proc::Child::spawn(so);
    return c ? std::move(*c) : nullptr;
  }

 private:
  std::unique_ptr<proc::Child> xvfb_;
  std::string display_;
};

bool have_tools() {
  for (const char* t : {"Xvfb", "xsetroot", "xmessage", "import", "xwininfo"})
    if (command_output(std::string("command -v ") + t).empty()) return false;
  return true;
}

TEST(X11Capture, RootPixelsMatchTheReferenceAndWindowsAreFoundByTitle) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb, x11-utils, x11-xserver-utils or ImageMagick missing";
  Screen screen("1920x1080");
  ASSERT_FALSE(screen.display().empty());
  qyx::testing::TempDir t;
  qyx::testing::ScopedEnv tmp("TMPDIR", t.path().c_str());
  qyx::testing::ScopedEnv disp("DISPLAY", screen.display().c_str());

  screen.run("xsetroot -solid '#ff0000'");
  json jpg = capture_screenshot(json::object());
  ASSERT_TRUE(jpg.value("ok", false)) << jpg.dump();
  EXPECT_EQ(jpg["width"], 1920);
  EXPECT_EQ(jpg["height"], 1080);
  EXPECT_EQ(qyx::testing::read_text(jpg["path"].get<std::string>()).substr(0, 2), "\xFF\xD8");

  json png = capture_screenshot({{"format", "png"}});
  auto red = decode_png(qyx::testing::read_text(png["path"].get<std::string>()));
  ASSERT_TRUE(red);
  for (std::size_t i = 0; i < red->rgba.size(); i += 4 * 4099)
    ASSERT_EQ(std::vector<int>(red->rgba.begin() + i, red->rgba.begin() + i + 4), std::vector<int>({255, 0, 0, 255}));

  auto notes = screen.spawn({"xmessage", "-title", "Notes - Project", "-geometry", "+100+100", "notes"});
  auto note = screen.spawn({"xmessage", "-title", "Note", "-geometry", "+700+300", "note"});
  ASSERT_TRUE(notes && note);
  ASSERT_TRUE(testing::wait_until([&] {
    const std::string tree = screen.run("xwininfo -root -tree");
    return tree.find("\"Notes - Project\"") != std::string::npos && tree.find("\"Note\"") != std::string::npos &&
           screen.run("xwininfo -name Note").find("IsViewable") != std::string::npos &&
           screen.run("xwininfo -name 'Notes - Project'").find("IsViewable") != std::string::npos;
  }));

  // The root with the windows on it, against ImageMagick's copy of the same screen.
  json root = capture_screenshot({{"format", "png"}});
  const std::string reference = (t.path() / "ref.png").string();
  screen.run("import -window root " + reference);
  auto mine = decode_png(qyx::testing::read_text(root["path"].get<std::string>()));
  auto theirs = decode_png(qyx::testing::read_text(reference));
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(mine->width, theirs->width);
  EXPECT_TRUE(mine->rgba == theirs->rgba);

  struct Case {
    const char* query;
    const char* title;
    int matches;
  };
  for (const Case& c : {Case{"note", "Note", 2}, Case{"NOTE", "Note", 2}, Case{"proj", "Notes - Project", 1}}) {
    json r = capture_screenshot({{"window_title", c.query}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_EQ(r["window"]["title"], c.title);
    EXPECT_EQ(r["window"]["matches"], c.matches);
    EXPECT_EQ(r["window"]["minimized"], false);
    const json& rect = r["window"]["rect"];
    EXPECT_EQ(r["width"], rect["right"].get<int>() - rect["left"].get<int>());
    EXPECT_EQ(r["method"], "printwindow");
  }
  json none = capture_screenshot({{"window", "zzz"}});
  EXPECT_EQ(none["note"], "window 'zzz' not found; full screen fallback");
  EXPECT_EQ(none["width"], 1920);
  EXPECT_EQ(capture_screenshot({{"screen", "primary"}})["width"], 1920);
}

}  // namespace
}  // namespace qyx::client::codetools
