// Watches the screen of an X display as fast as it can read it, for the
// window tests that look at a window's first frames: one line a frame,
//   <ms since start> <share white> <share dark> <share light> <colours>
// over the pixels that are not the root's black (every 4th pixel of every
// 4th row), where white is every channel >= 250, dark a luminance below 80,
// light one above 200, and colours the distinct values seen, at most 1000.
// Runs until `ms` have passed or its standard input closes.
//
//   kavo_frame_probe <display> <ms>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <display> <ms>\n", argv[0]);
    return 2;
  }
  Display* dpy = XOpenDisplay(argv[1]);
  if (!dpy) {
    std::fprintf(stderr, "cannot open display %s\n", argv[1]);
    return 1;
  }
  const long limit = std::atol(argv[2]);
  Window root = DefaultRootWindow(dpy);
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, root, &attrs);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (ms > limit) break;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 0) > 0) {
      char c;
      if (read(STDIN_FILENO, &c, 1) <= 0) break;
    }
    XImage* img = XGetImage(dpy, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!img) break;
    long seen = 0, white = 0, dark = 0, light = 0;
    std::unordered_set<unsigned long> colours;
    for (int y = 0; y < attrs.height; y += 4) {
      for (int x = 0; x < attrs.width; x += 4) {
        unsigned long p = XGetPixel(img, x, y) & 0xffffff;
        if (p == 0) continue;
        int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
        ++seen;
        if (r >= 250 && g >= 250 && b >= 250) ++white;
        double lum = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        if (lum < 80) ++dark;
        if (lum > 200) ++light;
        if (colours.size() < 1000) colours.insert(p);
      }
    }
    XDestroyImage(img);
    double n = seen ? static_cast<double>(seen) : 1.0;
    std::printf("%ld %.3f %.3f %.3f %zu\n", ms, white / n, dark / n, light / n, colours.size());
    std::fflush(stdout);
  }
  XCloseDisplay(dpy);
  return 0;
}
