// The screenshot job: which target, which region, which file, which data URIs.
#include "codetools/screen_capture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "codetools/code_tools.hpp"
#include "common/core/base64.hpp"
#include "common/core/fs.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::client::codetools {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Captures a window or the desktop through a DisplayLayer, cuts an optional region, writes one
// file and returns a JSON answer with data URIs. capture_screenshot opens the X11 layer and hands
// it to capture_screenshot_with, which picks the target through find_window and capture_window or
// grabs a screen. Whichever path is taken leaves the pixels and their screen origin in the same
// locals, so the region, encoding and tiling steps need not know the source. A failure that ends
// the job comes back as an object with a single "error" text.
constexpr int kTileW = 1280, kTileH = 720, kStepX = 1184, kStepY = 624, kMaxTiles = 12;

// Gives a pointer into args, so it is valid only while args lives unchanged. A missing key and a
// value of another type both read as nullptr, which lets callers treat them alike.
const std::string* string_arg(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

struct Region {
  int x, y, w, h;
};

// Reads "x,y,w,h" by collecting the pieces that are whole integers and dropping the others, so "
// +10, 20,300,200" and "10,,20,300,200" both give 10,20,300,200. Other than four numbers, or a
// width or height below 1, yields nullopt; x and y may be negative.
std::optional<Region> parse_region(std::string_view text) {
  std::vector<int> nums;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = core::trim_unicode(text.substr(start, comma - start));
    // from_chars takes a minus sign but no plus, so a leading plus is removed first.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    int v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // The end check refuses trailing text such as "12px"; a number too large for int fails through
    // ec.
    if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) nums.push_back(v);
    start = comma + 1;
  }
  if (nums.size() != 4 || nums[2] <= 0 || nums[3] <= 0) return std::nullopt;
  return Region{nums[0], nums[1], nums[2], nums[3]};
}

std::string temp_folder() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

std::string data_uri(std::string_view media, std::string_view bytes) {
  return "data:" + std::string(media) + ";base64," + core::base64_encode(bytes);
}

json window_json(const FoundWindow& found, const std::string& method) {
  const ScreenRect& r = found.window.rect;
  return {{"title", found.window.title},
          {"minimized", found.window.minimized},
          {"rect", {{"left", r.left}, {"top", r.top}, {"right", r.right}, {"bottom", r.bottom}}},
          {"matches", found.matches},
          {"capture", method}};
}

json error(std::string text) { return {{"error", std::move(text)}}; }

}  // namespace

// The source's fourth byte is not read as alpha; every output pixel is opaque. Each pixel is read
// into locals before it is written, so converting a buffer onto itself also works.
void bgrx_to_rgba(const std::uint8_t* bgrx, std::size_t pixel_count, std::uint8_t* rgba) {
  for (std::size_t i = 0; i < pixel_count; ++i, bgrx += 4, rgba += 4) {
    const std::uint8_t b = bgrx[0], g = bgrx[1], r = bgrx[2];
    rgba[0] = r;
    rgba[1] = g;
    rgba[2] = b;
    rgba[3] = 255;
  }
}

// Clamps the rectangle to the image instead of failing: on an image 100 wide, x=90 and w=50 give
// 10 columns. An x or y on the far edge gives a size of 0 there and an empty pixel buffer.
RgbaImage crop_rgba(const RgbaImage& img, int x, int y, int w, int h) {
  x = std::clamp(x, 0, img.width);
  y = std::clamp(y, 0, img.height);
  w = std::min(std::max(w, 1), img.width - x);
  h = std::min(std::max(h, 1), img.height - y);
  RgbaImage out;
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (int row = 0; row < h && w > 0; ++row) {
    const auto* src = img.pixels.data() + (static_cast<std::size_t>(y + row) * img.width + x) * 4;
    std::copy_n(src, static_cast<std::size_t>(w) * 4, out.pixels.data() + static_cast<std::size_t>(row) * w * 4);
  }
  return out;
}

// Tests every 97th pixel, which is enough to spot a blank window copy. A 100x100 image gives 104
// samples, and 96 of them must have R, G and B all below 10 to reach 92 percent. An image without
// pixels counts as not dark.
bool is_mostly_dark(const RgbaImage& img) {
  const std::size_t count = img.pixels.size() / 4;
  std::size_t samples = 0, dark = 0;
  for (std::size_t i = 0; i < count; i += 97) {
    const auto* p = img.pixels.data() + i * 4;
    ++samples;
    if (p[0] < 10 && p[1] < 10 && p[2] < 10) ++dark;
  }
  return samples > 0 && dark * 100 / samples >= 92;
}

// Matches the query as a case-insensitive part of the title. A title equal to the query apart from
// case wins over partial ones, otherwise the first in the layer's order is taken; matches counts
// all candidates, so a caller can see that the choice was ambiguous.
std::optional<FoundWindow> find_window(DisplayLayer& layer, std::string_view query, bool include_hidden) {
  const std::string q = core::unicode_lower(query);
  std::vector<WindowInfo> candidates;
  for (auto& w : layer.list_windows()) {
    // A minimised window is normally not viewable either, so it is let through here without the
    // visibility test; capture_window knows how to restore it.
    if (!include_hidden && !w.minimized && !layer.is_visible(w.id)) continue;
    if (core::unicode_lower(w.title).find(q) == std::string::npos) continue;
    candidates.push_back(std::move(w));
  }
  if (candidates.empty()) return std::nullopt;
  auto exact = std::ranges::find_if(candidates, [&](const WindowInfo& w) { return core::iequals(w.title, query); });
  FoundWindow found{exact != candidates.end() ? *exact : candidates.front(), static_cast<int>(candidates.size())};
  return found;
}

// Tries the window's own pixels first, as that does not disturb the desktop, and falls back to
// raising the window and copying the screen. The result has the listed size, at least 8x8,
// whichever way it was obtained, and method names the way that supplied the pixels.
std::expected<WindowCapture, std::string> capture_window(DisplayLayer& layer, const WindowInfo& window) {
  const ScreenRect r = window.rect;
  const int w = std::max(r.right - r.left, 8), h = std::max(r.bottom - r.top, 8);
  // The window's own pixels on a canvas of the listed size; what it does not cover stays black.
  auto on_canvas = [&](const RgbaImage& src) {
    RgbaImage canvas{std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0), w, h};
    for (std::size_t i = 3; i < canvas.pixels.size(); i += 4) canvas.pixels[i] = 255;
    // The printed copy may be smaller or larger than the listed size, so only the common part is
    // copied.
    const int cw = std::min(w, src.width), ch = std::min(h, src.height);
    for (int row = 0; row < ch; ++row)
      std::copy_n(src.pixels.data() + static_cast<std::size_t>(row) * src.width * 4, static_cast<std::size_t>(cw) * 4,
                  canvas.pixels.data() + static_cast<std::size_t>(row) * w * 4);
    return canvas;
  };
  std::optional<RgbaImage> image;
  std::string method = "printwindow";
  auto printed = layer.print_window(window.id, true);
  // The plain print is tried only when the full one reports an error, not when it returns a dark
  // picture.
  if (!printed) {
    method = "printwindow0";
    printed = layer.print_window(window.id, false);
  }
  if (printed) image = on_canvas(*printed);
  // A mostly dark print is kept in image while the screen is tried, so a window that really is
  // dark still yields a picture if the grab fails.
  if (image && !is_mostly_dark(*image)) return WindowCapture{std::move(*image), method};
  ScreenRect grab{r.left, r.top, r.left + w, r.top + h};
  if (window.minimized) {
    layer.restore(window.id);
    layer.activate(window.id);
    layer.wait(std::chrono::milliseconds(400));
    // Read after the wait: a window manager may still be placing the window while it shows it.
    if (auto shown = layer.window_rect(window.id)) grab = {shown->left, shown->top, shown->left + w, shown->top + h};
    if (auto shot = layer.grab_screen(grab)) {
      image = std::move(*shot);
      method = "restore_screengrab";
    }
    // Runs whether or not the grab succeeded, so a window that was minimised before the capture is
    // put back.
    layer.minimize(window.id);
  } else {
    // The screen copy shows whatever lies on top, so the window is raised and given 250 ms before
    // the grab.
    layer.activate(window.id);
    layer.wait(std::chrono::milliseconds(250));
    if (auto shot = layer.grab_screen(grab)) {
      image = std::move(*shot);
      method = "screengrab";
    }
  }
  if (!image) return std::unexpected("PrintWindow failed (method=" + method + ")");
  return WindowCapture{std::move(*image), method};
}

// Best effort: errors are not reported. A folder that cannot be opened ends the loop at once,
// while trouble with a single file goes to tec and lets the scan continue.
void remove_old_shots(const std::string& folder, std::chrono::seconds age) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("qyx_shot_")) continue;
    struct stat st{};
    // lstat does not follow links, so a symbolic link with a matching name is skipped, as are
    // directories and files of other users.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
    std::error_code tec;
    const auto written = fs::last_write_time(it->path(), tec);
    if (tec || now - written <= age) continue;
    fs::remove(it->path(), tec);
  }
}

json capture_screenshot_with(const json& args, std::expected<DisplayLayer*, std::string> layer) {
  std::string title;
  // The first key holding a string decides, even if it is blank; a blank title then means a
  // desktop capture.
  for (const char* key : {"window_title", "window", "title"})
    if (const std::string* v = string_arg(args, key)) {
      title = std::string(core::trim_unicode(*v));
      break;
    }
  const bool include_hidden = args.is_object() && args.value("include_hidden", json()).is_boolean() &&
                              args["include_hidden"].get<bool>();
  const std::string* screen = string_arg(args, "screen");
  const std::string* region_text = string_arg(args, "region");
  const std::string* format_text = string_arg(args, "format");
  const bool png = format_text && core::unicode_lower(*format_text) == "png";
  const std::string* path_text = string_arg(args, "path");
  const std::string* mode_text = string_arg(args, "mode");
  const std::string mode = mode_text ? *mode_text : "auto";

  // Checked after the arguments because the wording depends on whether a window was asked for.
  if (!layer) return error(title.empty() ? layer.error() : "window capture failed: " + layer.error());
  DisplayLayer& dl = **layer;

  RgbaImage image;
  int origin_x = 0, origin_y = 0;
  std::string method = "screen", note;
  json window = nullptr;
  auto grab_desktop = [&](ScreenRect r) -> std::optional<std::string> {
    auto shot = dl.grab_screen(r);
    if (!shot) return shot.error();
    image = std::move(*shot);
    origin_x = r.left;
    origin_y = r.top;
    return std::nullopt;
  };
  std::optional<FoundWindow> found;
  if (!title.empty()) found = find_window(dl, title, include_hidden);
  if (found) {
    auto shot = capture_window(dl, found->window);
    if (!shot) return error("window capture failed: " + shot.error());
    image = std::move(shot->image);
    method = shot->method;
    origin_x = found->window.rect.left;
    origin_y = found->window.rect.top;
    window = window_json(*found, method);
  } else if (!title.empty()) {
    note = "window '" + title + "' not found; full screen fallback";
    if (auto err = grab_desktop(dl.virtual_screen())) return error(*err);
  } else if (auto err = grab_desktop(screen && *screen == "primary" ? dl.primary_screen() : dl.virtual_screen())) {
    return error(*err);
  }

  if (auto region = region_text ? parse_region(*region_text) : std::nullopt) {
    // A region is given in screen coordinates, so the capture's origin is subtracted: with a
    // window at 100,50 the region 150,80,200,100 is cut at 50,30. It must lie wholly inside, since
    // crop_rgba would otherwise shrink it silently. A region text that does not parse is ignored
    // and the whole capture stays.
    const long rx = static_cast<long>(region->x) - origin_x, ry = static_cast<long>(region->y) - origin_y;
    if (rx < 0 || ry < 0 || rx + region->w > image.width || ry + region->h > image.height)
      return error("region " + std::to_string(region->x) + "," + std::to_string(region->y) + "," +
                   std::to_string(region->w) + "," + std::to_string(region->h) + " вне захвата " +
                   std::to_string(image.width) + "x" + std::to_string(image.height));
    image = crop_rgba(image, static_cast<int>(rx), static_cast<int>(ry), region->w, region->h);
  }

  const std::string folder = temp_folder();
  std::string path;
  // A caller's path is used exactly as given: its extension does not choose the format, and no old
  // shots are removed.
  if (path_text && !core::trim_unicode(*path_text).empty()) {
    path = *path_text;
  } else {
    remove_old_shots(folder, std::chrono::hours(24));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    // The process id and nanosecond time keep names apart between processes and successive shots;
    // the prefix must stay the one remove_old_shots looks for.
    path = (fs::path(folder) / ("qyx_shot_" + std::to_string(::getpid()) + "_" +
                                std::to_string(std::max<long long>(ns, 0)) + (png ? ".png" : ".jpg")))
               .string();
  }
  std::error_code ec;
  if (fs::path parent = fs::path(path).parent_path(); !parent.empty()) fs::create_directories(parent, ec);

  // The file holds the whole picture in the chosen format even when the answer carries tiles,
  // which are JPEG in either case.
  auto encoded = png ? encode_png(image) : encode_jpeg(image);
  if (!encoded) return error("encode: " + encoded.error());
  if (auto saved = core::write_atomic(path, *encoded); !saved) return error("save: " + saved.error());

  json uris = json::array();
  json image_uri;
  int tiles = 0;
  // In auto mode 1920x1080 stays one image and 1921x1080 is tiled. A mode other than "tiles" or
  // "auto" gives one image of any size.
  const bool tiling = mode == "tiles" || (mode == "auto" && (image.width > 1920 || image.height > 1080));
  if (!tiling) {
    image_uri = data_uri(png ? "image/png" : "image/jpeg", *encoded);
    uris.push_back(image_uri);
  } else {
    // Neighbouring tiles overlap by 96 pixels (1280-1184 and 720-624), so text on a seam is whole
    // in one of them if it fits the overlap. A 2560x1440 capture starts columns at 0, 1184 and
    // 2368 and rows at 0, 624 and 1248, giving 9 tiles. The cap counts row by row from the top.
    for (int y = 0; y < image.height && tiles < kMaxTiles; y += kStepY)
      for (int x = 0; x < image.width && tiles < kMaxTiles; x += kStepX) {
        auto tile = encode_jpeg(crop_rgba(image, x, y, std::min(kTileW, image.width - x), std::min(kTileH, image.height - y)));
        if (!tile) continue;
        uris.push_back(data_uri("image/jpeg", *tile));
        ++tiles;
      }
    // With tiles the single URI is null and image_uris holds the pictures; an empty string says
    // that no tile could be encoded.
    image_uri = tiles > 0 ? json(nullptr) : json("");
  }
  return {{"ok", true},         {"path", path},      {"format", png ? "png" : "jpg"},
          {"width", image.width}, {"height", image.height}, {"method", method},
          {"window", window},   {"note", note},      {"tiles", tiles},
          {"mode", mode},       {"image_uri", image_uri}, {"image_uris", uris}};
}

// The unique_ptr here owns the layer; the job only borrows the raw pointer and must not keep it
// past the call.
nlohmann::json capture_screenshot(const nlohmann::json& args) {
  auto layer = open_x11_layer();
  if (!layer) return capture_screenshot_with(args, std::unexpected(layer.error()));
  return capture_screenshot_with(args, layer->get());
}

}  // namespace qyx::client::codetools
