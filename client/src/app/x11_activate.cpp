// Raising a running client's window through the window manager (EWMH), with Xlib alone: a
// second start must not bring up a toolkit to do it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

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

}  // namespace

bool activate_window_titled(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const Window root = DefaultRootWindow(d);
  const Atom client_list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  const Atom wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const std::string list = property_bytes(d, root, client_list, XA_WINDOW);
  const auto* windows = reinterpret_cast<const unsigned long*>(list.data());
  const std::size_t n = list.size() / sizeof(unsigned long);
  Window found = 0;
  for (std::size_t i = 0; i < n && !found; ++i)
    if (property_bytes(d, windows[i], wm_name, utf8) == title) found = windows[i];
  if (found) {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, found, &attrs) && attrs.map_state != IsViewable) XMapRaised(d, found);
    // Source 2: a pager or the user asked, which window managers honour over focus stealing.
    send_root_message(d, found, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 2, CurrentTime, 0);
    XFlush(d);
  }
  XCloseDisplay(d);
  return found != 0;
}

}  // namespace qyx::client::app
