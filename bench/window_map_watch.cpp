// Prints one line "<CLOCK_REALTIME ns> <window id>" for every top-level window that is mapped
// on the display, from the X server's map notifications. Window benchmarks use it instead of
// polling a window search, whose cost grows with the number of windows already open and so would
// bend a "later windows against early ones" figure. Menus, tooltips and other override-redirect
// windows are left out. Runs until killed.
#include <X11/Xlib.h>

#include <cstdio>
#include <ctime>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "window_map_watch: cannot open the display\n");
    return 1;
  }
  Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("ready\n");
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != MapNotify || event.xmap.override_redirect) continue;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    std::printf("%lld %lu\n", ns, static_cast<unsigned long>(event.xmap.window));
  }
}
