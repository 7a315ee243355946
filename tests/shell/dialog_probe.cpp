// Waits on an X display for a dialog window of the given title to be mapped,
// optionally saves a screenshot of the screen, then asks the window to close
// as a window manager would (WM_DELETE_WINDOW). Exits 0 when it found and
// closed one, 1 when none came within 60 s. Event-driven: no polling.
//   kavo_dialog_probe TITLE [SCREENSHOT.png]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/select.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The items of a window property of the given type, as bytes.
std::string property(Display* d, Window w, const char* name, Atom type_wanted) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type_wanted, &type, &format, &n, &after,
                         &data) == Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), n * (format == 32 ? sizeof(long) : format / 8));
    XFree(data);
  }
  return out;
}

std::string name_of(Display* d, Window w) { return property(d, w, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False)); }

bool is_dialog(Display* d, Window w) {
  const std::string atoms = property(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  const Atom dialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  for (std::size_t i = 0; i + sizeof(long) <= atoms.size(); i += sizeof(long)) {
    long a;
    std::memcpy(&a, atoms.data() + i, sizeof a);
    if (static_cast<Atom>(a) == dialog) return true;
  }
  return false;
}

// A mapped top-level dialog of that title, or 0.
Window find(Display* d, const std::string& title) {
  Window root_ret, parent, *kids = nullptr;
  unsigned int n = 0;
  Window hit = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n)) return 0;
  for (unsigned int i = 0; i < n && !hit; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && name_of(d, kids[i]) == title &&
        is_dialog(d, kids[i]))
      hit = kids[i];
  }
  if (kids) XFree(kids);
  return hit;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string title = argv[1];
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  // Every map and property change of a top-level window wakes the loop.
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask | PropertyChangeMask);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Window w = find(d, title);
  while (!w && std::chrono::steady_clock::now() < end) {
    while (!XPending(d)) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(ConnectionNumber(d), &fds);
      timeval tv{1, 0};
      select(ConnectionNumber(d) + 1, &fds, nullptr, nullptr, &tv);
      if (std::chrono::steady_clock::now() >= end) break;
    }
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify) XSelectInput(d, e.xmap.window, PropertyChangeMask);
    }
    w = find(d, title);
  }
  if (!w) {
    std::fprintf(stderr, "no dialog titled \"%s\" was shown\n", title.c_str());
    return 1;
  }
  std::printf("dialog shown: %s\n", title.c_str());
  std::fflush(stdout);
  if (argc > 2) {
    XSync(d, False);
    const std::string cmd = "import -window root '" + std::string(argv[2]) + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "no screenshot\n");
  }
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return 0;
}
