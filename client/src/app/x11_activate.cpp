// Raising a running client's window through the window manager (EWMH), with Xlib alone: a
// second start must not bring up a toolkit to do it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "app/single_instance.hpp"

namespace qyx::client::app {

namespace {

// A window property as bytes; empty when missing.
std::string property_bytes(Display* d, Window w, Atom name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, name, 0, 1 << 20, False, type, &actual, &format, &count, &after, &data) != Success ||
      !data)
    return {};
  std::string out;
  if (actual == type) {
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    out.assign(reinterpret_cast<const char*>(data), count * unit);
  }
  XFree(data);
  return out;
}

void send_root_message(Display* d, Window w, Atom type, long l0, long l1, long l2) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = l0;
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

// A window that goes away while we read it (the web view's helper windows come and go while a
// page loads) must not end this process through Xlib's default handler.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

std::string window_name(Display* d, Window w, Atom wm_name, Atom utf8) {
  std::string name = property_bytes(d, w, wm_name, utf8);
  if (name.empty()) name = property_bytes(d, w, XA_WM_NAME, XA_STRING);
  return name;
}

// The managed windows first; then the whole tree, for a window the manager has not listed yet.
Window find_titled(Display* d, const std::string& title, Atom client_list, Atom wm_name, Atom utf8) {
  const std::string list = property_bytes(d, DefaultRootWindow(d), client_list, XA_WINDOW);
  const auto* windows = reinterpret_cast<const unsigned long*>(list.data());
  for (std::size_t i = 0; i < list.size() / sizeof(unsigned long); ++i)
    if (window_name(d, windows[i], wm_name, utf8) == title) return windows[i];
  std::vector<Window> pending{DefaultRootWindow(d)};
  while (!pending.empty()) {
    const Window w = pending.back();
    pending.pop_back();
    Window root_ret = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &root_ret, &parent, &children, &count)) continue;
    for (unsigned int i = 0; i < count; ++i) {
      if (window_name(d, children[i], wm_name, utf8) == title) {
        const Window hit = children[i];
        XFree(children);
        return hit;
      }
      pending.push_back(children[i]);
    }
    if (children) XFree(children);
  }
  return 0;
}

}  // namespace

bool activate_window_titled(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const auto previous = XSetErrorHandler(ignore_x_error);
  const Atom client_list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  const Atom wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  // The running client may still be making its window (two starts in quick succession).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  Window found = find_titled(d, title, client_list, wm_name, utf8);
  while (!found && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    found = find_titled(d, title, client_list, wm_name, utf8);
  }
  if (found) {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, found, &attrs) && attrs.map_state != IsViewable) XMapRaised(d, found);
    // Source 2: a pager or the user asked, which window managers honour over focus stealing.
    send_root_message(d, found, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 2, CurrentTime, 0);
  }
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return found != 0;
}

}  // namespace qyx::client::app
