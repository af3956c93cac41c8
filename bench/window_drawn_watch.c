/* Times a window from the key (or click) that opens it to the first screen that shows its
 * content, reading the screen back from the X server every few milliseconds.
 *
 *   window_drawn_watch [--timeout MS] KEY... [--click X Y]
 *       sends the keys one after another (XTest; X key names joined by "+", e.g. ctrl+alt+m,
 *       F10, Left, Return) and then the click, and times from the last of them. A window counts
 *       as on the screen once a top-level window that was not there before is viewable and
 *       overlaps the screen; it shows content once its pixels are not all of one colour (an
 *       empty rectangle, whatever its colour). Prints
 *         "window 0xID mapped_ms N drawn_ms N blank_ms N"
 *       (blank_ms: how long it stood on the screen empty); exit status 1 when no window showed
 *       content in time.
 *   window_drawn_watch --close 0xID
 *       asks the window to close as a window manager's close button does (WM_DELETE_WINDOW).
 *
 * Built and run by bench/windows_drawn.sh. */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAX_WINDOWS 4096

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int contains(const Window* list, int n, Window w) {
  for (int i = 0; i < n; ++i)
    if (list[i] == w) return 1;
  return 0;
}

/* Viewable top-level windows, in stacking order (bottom first). */
static int viewable_toplevels(Display* d, Window root, Window* out) {
  Window root_return, parent, *children = NULL;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root_return, &parent, &children, &n)) return 0;
  int count = 0;
  for (unsigned int i = 0; i < n && count < MAX_WINDOWS; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
        a.class == InputOutput)
      out[count++] = children[i];
  }
  if (children) XFree(children);
  return count;
}

/* The window's part of the screen, or 0 when none of it lies on the screen. */
static int on_screen_rect(Display* d, Window w, int sw, int sh, int* x, int* y, int* width,
                          int* height) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return 0;
  int x0 = a.x < 0 ? 0 : a.x, y0 = a.y < 0 ? 0 : a.y;
  int x1 = a.x + a.width > sw ? sw : a.x + a.width;
  int y1 = a.y + a.height > sh ? sh : a.y + a.height;
  if (x1 <= x0 || y1 <= y0) return 0;
  *x = x0;
  *y = y0;
  *width = x1 - x0;
  *height = y1 - y0;
  return 1;
}

/* The screen as it was before the key: what a window that paints nothing would show. */
static XImage* beneath;

static uint32_t pixel_at(const XImage* image, int x, int y) {
  return *(const uint32_t*)(image->data + (size_t)y * image->bytes_per_line + (size_t)x * 4);
}

/* Content: at least 0.1% of the pixels differ from the first one, and as many from what lay
 * beneath the window before (a window that has not painted may still show that). */
static int shows_content(Display* d, Window root, int x, int y, int width, int height) {
  XImage* image =
      XGetImage(d, root, x, y, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
  if (!image) return 0;
  const long needed = (long)width * height / 1000 + 1;
  long not_uniform = 0, not_beneath = 0;
  if (image->bits_per_pixel == 32 && beneath && beneath->bits_per_pixel == 32) {
    const uint32_t first = pixel_at(image, 0, 0) & 0xffffff;
    for (int row = 0; row < height; ++row)
      for (int col = 0; col < width; ++col) {
        const uint32_t p = pixel_at(image, col, row) & 0xffffff;
        if (p != first) ++not_uniform;
        if (p != (pixel_at(beneath, x + col, y + row) & 0xffffff)) ++not_beneath;
      }
  } else {
    const unsigned long first = XGetPixel(image, 0, 0);
    for (int row = 0; row < height; ++row)
      for (int col = 0; col < width; ++col)
        if (XGetPixel(image, col, row) != first) ++not_uniform;
    not_beneath = needed;
  }
  XDestroyImage(image);
  return not_uniform >= needed && not_beneath >= needed;
}

static void send_key(Display* d, const char* chord) {
  char buf[256];
  snprintf(buf, sizeof buf, "%s", chord);
  KeyCode codes[8];
  int n = 0;
  for (char* part = strtok(buf, "+"); part && n < 8; part = strtok(NULL, "+")) {
    const char* name = part;
    if (!strcasecmp(part, "ctrl")) name = "Control_L";
    else if (!strcasecmp(part, "alt")) name = "Alt_L";
    else if (!strcasecmp(part, "shift")) name = "Shift_L";
    else if (!strcmp(part, ",")) name = "comma";
    KeySym sym = XStringToKeysym(name);
    if (sym == NoSymbol) {
      fprintf(stderr, "unknown key: %s\n", part);
      exit(2);
    }
    codes[n++] = XKeysymToKeycode(d, sym);
  }
  for (int i = 0; i < n; ++i) XTestFakeKeyEvent(d, codes[i], True, CurrentTime);
  for (int i = n - 1; i >= 0; --i) XTestFakeKeyEvent(d, codes[i], False, CurrentTime);
  XFlush(d);
}

static int close_window(Display* d, Window w) {
  XEvent e;
  memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XSync(d, False);
  /* Gone, or at least off the screen, before the next open is timed. */
  const double start = now_ms();
  while (now_ms() - start < 5000) {
    XWindowAttributes a;
    XSync(d, False);
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return 0;
    usleep(10 * 1000);
  }
  return 1;
}

static int ignore_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0; /* a window may go between the query and the look at it */
}

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(NULL);
  XSetErrorHandler(ignore_errors);
  if (!d) {
    fprintf(stderr, "no display\n");
    return 2;
  }
  if (argc == 3 && !strcmp(argv[1], "--close")) return close_window(d, strtoul(argv[2], NULL, 0));
  Window root = DefaultRootWindow(d);
  const int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
  double timeout = 5000;
  int first_arg = 1;
  if (argc > 2 && !strcmp(argv[1], "--timeout")) {
    timeout = atof(argv[2]);
    first_arg = 3;
  }
  static Window before[MAX_WINDOWS], now[MAX_WINDOWS];
  int n_before = 0;
  double start = 0;
  for (int i = first_arg; i < argc; ++i) {
    const int last = i == argc - 1 || (!strcmp(argv[i], "--click") && i + 2 == argc - 1);
    if (i > first_arg) usleep(150 * 1000); /* a menu opens between two keys */
    /* What stands on the screen before the last press (an open menu included). */
    if (last) {
      XSync(d, False);
      n_before = viewable_toplevels(d, root, before);
      beneath = XGetImage(d, root, 0, 0, (unsigned)sw, (unsigned)sh, AllPlanes, ZPixmap);
    }
    if (!strcmp(argv[i], "--click") && i + 2 < argc) {
      XTestFakeMotionEvent(d, -1, atoi(argv[i + 1]), atoi(argv[i + 2]), CurrentTime);
      XSync(d, False);
      start = now_ms();
      XTestFakeButtonEvent(d, 1, True, CurrentTime);
      XTestFakeButtonEvent(d, 1, False, CurrentTime);
      XFlush(d);
      i += 2;
    } else {
      start = now_ms();
      send_key(d, argv[i]);
    }
  }
  Window shown = 0;
  double mapped_at = -1;
  while (now_ms() - start < timeout) {
    const int n = viewable_toplevels(d, root, now);
    /* The topmost new window that lies on the screen. */
    for (int i = n - 1; i >= 0; --i) {
      if (contains(before, n_before, now[i])) continue;
      int x, y, width, height;
      if (!on_screen_rect(d, now[i], sw, sh, &x, &y, &width, &height)) continue;
      const double t = now_ms();
      if (shown != now[i]) {
        shown = now[i];
        mapped_at = t;
      }
      if (getenv("WATCH_DUMP") && mapped_at == t) {
        XImage* image =
            XGetImage(d, root, x, y, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
        FILE* out = image ? fopen(getenv("WATCH_DUMP"), "wb") : NULL;
        if (out) {
          fprintf(out, "P6\n%d %d\n255\n", width, height);
          for (int row = 0; row < height; ++row)
            for (int col = 0; col < width; ++col) {
              const uint32_t p = pixel_at(image, col, row);
              fputc((p >> 16) & 0xff, out);
              fputc((p >> 8) & 0xff, out);
              fputc(p & 0xff, out);
            }
          fclose(out);
        }
        if (image) XDestroyImage(image);
      }
      if (shows_content(d, root, x, y, width, height)) {
        printf("window 0x%lx mapped_ms %.0f drawn_ms %.0f blank_ms %.0f\n", (unsigned long)shown,
               mapped_at - start, t - start, t - mapped_at);
        return 0;
      }
      break;
    }
    usleep(3000);
  }
  if (shown)
    printf("window 0x%lx mapped_ms %.0f drawn_ms none blank_ms none\n", (unsigned long)shown,
           mapped_at - start);
  else
    printf("window none mapped_ms none drawn_ms none blank_ms none\n");
  return 1;
}
