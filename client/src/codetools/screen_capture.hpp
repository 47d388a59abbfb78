// Screenshots for the agent: the job shaping (arguments, region, output file, encoding, tiles)
// over a small display layer, so the logic runs against a fake layer in tests and against X11
// in the client.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::client::codetools {

// Pixels R, G, B, A (A always 255), rows top-down, no padding.
struct RgbaImage {
  std::vector<std::uint8_t> pixels;
  int width = 0;
  int height = 0;
};

struct ScreenRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

struct WindowInfo {
  std::string title;
  std::uint64_t id = 0;
  ScreenRect rect;
  bool minimized = false;
};

// What a capture needs from the display. Failures are the texts the job reports.
class DisplayLayer {
 public:
  virtual ~DisplayLayer() = default;
  // Titled top-level windows in the window manager's order.
  virtual std::vector<WindowInfo> list_windows() = 0;
  virtual bool is_visible(std::uint64_t window) = 0;
  virtual ScreenRect virtual_screen() = 0;
  virtual ScreenRect primary_screen() = 0;
  // The screen's pixels of the rectangle, w and h at least 1.
  virtual std::expected<RgbaImage, std::string> grab_screen(ScreenRect r) = 0;
  // The window's own pixels; full_content renders covered parts too (an off-screen copy).
  virtual std::expected<RgbaImage, std::string> print_window(std::uint64_t window, bool full_content) = 0;
  // Restores a minimised window; returns once it is shown again and drawn, or has had its time.
  virtual void restore(std::uint64_t window) = 0;
  // Where the window is now, when that can be read (a restored window need not reappear where
  // it was listed while minimised).
  virtual std::optional<ScreenRect> window_rect(std::uint64_t window) = 0;
  virtual void activate(std::uint64_t window) = 0;
  virtual void minimize(std::uint64_t window) = 0;
  virtual void wait(std::chrono::milliseconds ms) = 0;
};

// The X11 layer on $DISPLAY, or the reason it cannot be had.
std::expected<std::unique_ptr<DisplayLayer>, std::string> open_x11_layer();

// Converts B, G, R, x pixels into R, G, B, 255.
void bgrx_to_rgba(const std::uint8_t* bgrx, std::size_t pixel_count, std::uint8_t* rgba);
RgbaImage crop_rgba(const RgbaImage& img, int x, int y, int w, int h);
bool is_mostly_dark(const RgbaImage& img);

std::expected<std::string, std::string> encode_png(const RgbaImage& img);
std::expected<std::string, std::string> encode_jpeg(const RgbaImage& img);

struct FoundWindow {
  WindowInfo window;
  int matches = 0;
};
std::optional<FoundWindow> find_window(DisplayLayer& layer, std::string_view query, bool include_hidden);

struct WindowCapture {
  RgbaImage image;
  std::string method;
};
std::expected<WindowCapture, std::string> capture_window(DisplayLayer& layer, const WindowInfo& window);

// The whole job over a given layer (or the reason no layer could be opened).
nlohmann::json capture_screenshot_with(const nlohmann::json& args,
                                       std::expected<DisplayLayer*, std::string> layer);

// Removes this user's qyx_shot_* files older than `age` from the folder.
void remove_old_shots(const std::string& folder, std::chrono::seconds age);

}  // namespace qyx::client::codetools
