// The display layer of screenshots on X11: window list through the window manager's hints,
// screen copies from the root, window copies through a composite pixmap where one exists.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "codetools/screen_capture.hpp"

namespace qyx::client::codetools {

namespace {

// Xlib reports request errors through one process-wide handler; each capture thread keeps
// its own last error so a failed copy is a value, not the end of the process.
thread_local int g_last_error = 0;
int record_error(Display*, XErrorEvent* ev) {
  g_last_error = ev->error_code;
  return 0;
}

std::string property_bytes(Display* d, Window w, Atom name, Atom type, Atom* actual_out = nullptr) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, name, 0, 1 << 20, False, type, &actual, &format, &count, &after, &data) != Success ||
      !data)
    return {};
  std::string out;
  const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
  out.assign(reinterpret_cast<const char*>(data), count * unit);
  if (actual_out) *actual_out = actual;
  XFree(data);
  return out;
}

std::vector<long> long_list(const std::string& bytes) {
  std::vector<long> out(bytes.size() / sizeof(long));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(long));
  return out;
}

class X11Layer final : public DisplayLayer {
 public:
  explicit X11Layer(Display* d) : d_(d), root_(DefaultRootWindow(d)) {
    int ev = 0, er = 0;
    composite_ = XCompositeQueryExtension(d_, &ev, &er) != 0;
    if (XDamageQueryExtension(d_, &ev, &er)) damage_event_ = ev + XDamageNotify;
  }
  ~X11Layer() override { XCloseDisplay(d_); }

  std::vector<WindowInfo> list_windows() override {
    std::vector<Window> ids;
    const std::string clients = property_bytes(d_, root_, atom("_NET_CLIENT_LIST"), XA_WINDOW);
    if (!clients.empty()) {
      for (long id : long_list(clients)) ids.push_back(static_cast<Window>(id));
    } else {
      Window r = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      if (XQueryTree(d_, root_, &r, &parent, &children, &n)) {
        ids.assign(children, children + n);
        if (children) XFree(children);
      }
    }
    std::vector<WindowInfo> out;
    for (Window w : ids) {
      std::string title = property_bytes(d_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
      if (title.empty()) title = property_bytes(d_, w, XA_WM_NAME, XA_STRING);
      if (title.find_first_not_of(" \t\r\n") == std::string::npos) continue;
      auto rect = rect_of(w);
      if (!rect) continue;
      out.push_back({std::move(title), w, *rect, minimized(w)});
    }
    return out;
  }

  bool is_visible(std::uint64_t w) override {
    XWindowAttributes a{};
    return guarded([&] { return XGetWindowAttributes(d_, w, &a) != 0; }) && a.map_state == IsViewable;
  }

  ScreenRect virtual_screen() override {
    return {0, 0, DisplayWidth(d_, DefaultScreen(d_)), DisplayHeight(d_, DefaultScreen(d_))};
  }

  // The primary monitor (RandR 1.5 monitors include those set with xrandr --setmonitor), else
  // the primary output's CRTC, else the first CRTC, else the root.
  ScreenRect primary_screen() override {
    int ev = 0, er = 0;
    if (!XRRQueryExtension(d_, &ev, &er)) return virtual_screen();
    int count = 0;
    if (XRRMonitorInfo* mons = XRRGetMonitors(d_, root_, True, &count)) {
      std::optional<ScreenRect> chosen;
      for (int i = 0; i < count && !chosen; ++i)
        if (mons[i].primary && mons[i].width > 0 && mons[i].height > 0)
          chosen = ScreenRect{mons[i].x, mons[i].y, mons[i].x + mons[i].width, mons[i].y + mons[i].height};
      XRRFreeMonitors(mons);
      if (chosen) return *chosen;
    }
    if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(d_, root_)) {
      RROutput primary = XRRGetOutputPrimary(d_, root_);
      std::optional<ScreenRect> chosen;
      for (int i = 0; i < res->noutput && !chosen; ++i) {
        if (res->outputs[i] != primary) continue;
        if (XRROutputInfo* oi = XRRGetOutputInfo(d_, res, res->outputs[i])) {
          if (oi->crtc) chosen = crtc_rect(res, oi->crtc);
          XRRFreeOutputInfo(oi);
        }
      }
      for (int i = 0; i < res->ncrtc && !chosen; ++i) chosen = crtc_rect(res, res->crtcs[i]);
      XRRFreeScreenResources(res);
      if (chosen) return *chosen;
    }
    return virtual_screen();
  }

  std::expected<RgbaImage, std::string> grab_screen(ScreenRect r) override {
    const int w = std::max(r.right - r.left, 1), h = std::max(r.bottom - r.top, 1);
    // The copy may reach past the root; only the part on it is read, the rest stays black.
    RgbaImage out{std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0), w, h};
    for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
    const ScreenRect root = virtual_screen();
    const int x0 = std::max(r.left, root.left), y0 = std::max(r.top, root.top);
    const int x1 = std::min(r.left + w, root.right), y1 = std::min(r.top + h, root.bottom);
    if (x1 <= x0 || y1 <= y0) return out;
    auto part = read_drawable(root_, x0, y0, x1 - x0, y1 - y0);
    if (!part) return std::unexpected(std::string("BitBlt failed: ") + part.error());
    paste(out, *part, x0 - r.left, y0 - r.top);
    return out;
  }

  std::expected<RgbaImage, std::string> print_window(std::uint64_t w, bool full_content) override {
    XWindowAttributes a{};
    if (!guarded([&] { return XGetWindowAttributes(d_, w, &a) != 0; }) || a.map_state != IsViewable)
      return std::unexpected("window not viewable");
    if (full_content) {
      if (!composite_) return std::unexpected("no composite extension");
      // Redirected, the window gets storage of its own: what was covered is exposed there, and
      // its client draws it in answer to the Expose, some time after the redirect returns.
      RepaintWatch watch(*this, w);
      XCompositeRedirectWindow(d_, w, CompositeRedirectAutomatic);
      XSync(d_, False);
      watch.wait(std::chrono::seconds(2));
      Pixmap pix = XCompositeNameWindowPixmap(d_, w);
      XSync(d_, False);
      auto img = read_drawable(pix, 0, 0, a.width, a.height);
      XFreePixmap(d_, pix);
      XCompositeUnredirectWindow(d_, w, CompositeRedirectAutomatic);
      XSync(d_, False);
      return img;
    }
    return read_drawable(w, 0, 0, a.width, a.height);
  }

  // A restore is done when the window manager has mapped the window again and its client has
  // drawn it (as ShowWindow returns with the window shown), bounded for managers that ignore
  // the request and clients that draw nothing.
  void restore(std::uint64_t w) override {
    RepaintWatch watch(*this, w);
    XMapRaised(d_, w);
    XSync(d_, False);
    watch.wait(std::chrono::seconds(2));
  }
  std::optional<ScreenRect> window_rect(std::uint64_t w) override {
    return is_visible(w) ? rect_of(w) : std::nullopt;
  }
  void activate(std::uint64_t w) override {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XRaiseWindow(d_, w);
    XSync(d_, False);
  }
  void minimize(std::uint64_t w) override {
    XIconifyWindow(d_, w, DefaultScreen(d_));
    XSync(d_, False);
  }
  void wait(std::chrono::milliseconds ms) override { std::this_thread::sleep_for(ms); }

 private:
  // Follows one window's exposures and drawing: Expose events (which any client may listen
  // to) say the server has just uncovered parts of it, and damage reported after the last of
  // them is its client drawing them. wait() returns once that drawing has gone quiet, at once
  // when nothing was exposed, or at the limit.
  class RepaintWatch {
   public:
    RepaintWatch(X11Layer& x, Window w) : x_(x), w_(w) {
      XSelectInput(x_.d_, w_, ExposureMask);
      if (x_.damage_event_) damage_ = XDamageCreate(x_.d_, w_, XDamageReportRawRectangles);
      XSync(x_.d_, False);
      drop_pending();
    }
    ~RepaintWatch() {
      if (damage_) x_.guarded([&] { XDamageDestroy(x_.d_, damage_); return true; });
      XSelectInput(x_.d_, w_, NoEventMask);
      XSync(x_.d_, False);
      drop_pending();
    }
    void wait(std::chrono::milliseconds limit) {
      using clock = std::chrono::steady_clock;
      constexpr auto kQuiet = std::chrono::milliseconds(40);
      const auto end = clock::now() + limit;
      bool exposed = false, drawn = false;
      auto last = clock::now();
      for (;;) {
        while (XPending(x_.d_)) {
          XEvent ev;
          XNextEvent(x_.d_, &ev);
          if (ev.type == Expose && ev.xexpose.window == w_) {
            exposed = true;
            drawn = false;  // drawing counts from the last exposure on
          } else if (damage_ && ev.type == x_.damage_event_ && exposed) {
            drawn = true;
            last = clock::now();
          }
        }
        const auto now = clock::now();
        if (now >= end) return;
        // Shown and nothing uncovered a while after the request: nothing to wait for (an
        // exposure that came in with the answer to the visibility check is read first).
        // Without damage reports the drawing cannot be seen, so the client gets the quiet time
        // after the exposure.
        if (!exposed && now - start_ >= kQuiet && x_.is_visible(w_) && XPending(x_.d_) == 0) return;
        if (exposed && (drawn || !damage_) && now - last >= kQuiet) return;
        if (exposed && !damage_ && !drawn) { drawn = true; last = now; }
        pollfd pfd{ConnectionNumber(x_.d_), POLLIN, 0};
        ::poll(&pfd, 1, 10);
      }
    }

   private:
    void drop_pending() {
      while (XPending(x_.d_)) {
        XEvent ev;
        XNextEvent(x_.d_, &ev);
      }
    }
    X11Layer& x_;
    Window w_;
    Damage damage_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  };

  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  template <class F>
  bool guarded(F&& f) {
    g_last_error = 0;
    const bool ok = f();
    XSync(d_, False);
    return ok && g_last_error == 0;
  }

  bool minimized(Window w) {
    const std::string state = property_bytes(d_, w, atom("WM_STATE"), atom("WM_STATE"));
    if (auto v = long_list(state); !v.empty() && v[0] == IconicState) return true;
    for (long s : long_list(property_bytes(d_, w, atom("_NET_WM_STATE"), XA_ATOM)))
      if (static_cast<Atom>(s) == atom("_NET_WM_STATE_HIDDEN")) return true;
    return false;
  }

  std::optional<ScreenRect> rect_of(Window w) {
    XWindowAttributes a{};
    int x = 0, y = 0;
    Window child = 0;
    if (!guarded([&] {
          return XGetWindowAttributes(d_, w, &a) != 0 && XTranslateCoordinates(d_, w, root_, 0, 0, &x, &y, &child);
        }))
      return std::nullopt;
    return ScreenRect{x, y, x + a.width, y + a.height};
  }

  std::optional<ScreenRect> crtc_rect(XRRScreenResources* res, RRCrtc crtc) {
    XRRCrtcInfo* ci = XRRGetCrtcInfo(d_, res, crtc);
    if (!ci) return std::nullopt;
    std::optional<ScreenRect> r;
    if (ci->width > 0 && ci->height > 0)
      r = ScreenRect{ci->x, ci->y, ci->x + static_cast<int>(ci->width), ci->y + static_cast<int>(ci->height)};
    XRRFreeCrtcInfo(ci);
    return r;
  }

  std::expected<RgbaImage, std::string> read_drawable(Drawable dr, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return std::unexpected("empty drawable");
    XImage* img = nullptr;
    if (!guarded([&] {
          img = XGetImage(d_, dr, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
          return img != nullptr;
        }) || !img) {
      if (img) XDestroyImage(img);
      return std::unexpected("XGetImage failed");
    }
    RgbaImage out{std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4), w, h};
    if (img->bits_per_pixel == 32 && img->byte_order == LSBFirst) {
      for (int row = 0; row < h; ++row)
        bgrx_to_rgba(reinterpret_cast<const std::uint8_t*>(img->data) + static_cast<std::size_t>(row) * img->bytes_per_line,
                     static_cast<std::size_t>(w), out.pixels.data() + static_cast<std::size_t>(row) * w * 4);
    } else {
      // Other visuals: by the channel masks, slowly but right.
      auto shift = [](unsigned long m) { int s = 0; while (m && !(m & 1)) { m >>= 1; ++s; } return s; };
      auto width = [](unsigned long m) { int n = 0; while (m) { n += m & 1; m >>= 1; } return n; };
      const unsigned long masks[3] = {img->red_mask, img->green_mask, img->blue_mask};
      for (int row = 0; row < h; ++row)
        for (int col = 0; col < w; ++col) {
          const unsigned long p = XGetPixel(img, col, row);
          auto* o = out.pixels.data() + (static_cast<std::size_t>(row) * w + col) * 4;
          for (int c = 0; c < 3; ++c) {
            const int bits = width(masks[c]);
            const unsigned long v = (p & masks[c]) >> shift(masks[c]);
            o[c] = bits ? static_cast<std::uint8_t>(v * 255 / ((1ul << bits) - 1)) : 0;
          }
          o[3] = 255;
        }
    }
    XDestroyImage(img);
    return out;
  }

  static void paste(RgbaImage& dst, const RgbaImage& src, int x, int y) {
    for (int row = 0; row < src.height; ++row)
      std::copy_n(src.pixels.data() + static_cast<std::size_t>(row) * src.width * 4,
                  static_cast<std::size_t>(src.width) * 4,
                  dst.pixels.data() + (static_cast<std::size_t>(y + row) * dst.width + x) * 4);
  }

  Display* d_;
  Window root_;
  bool composite_ = false;
  int damage_event_ = 0;  // the damage extension's notify event, 0 without it
};

}  // namespace

std::expected<std::unique_ptr<DisplayLayer>, std::string> open_x11_layer() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::unexpected("GetDC(null) failed: no X display");
  Display* d = XOpenDisplay(name);
  if (!d) return std::unexpected(std::string("GetDC(null) failed: cannot open X display ") + name);
  static const bool installed = (XSetErrorHandler(record_error), true);
  (void)installed;
  return std::make_unique<X11Layer>(d);
}

}  // namespace qyx::client::codetools
