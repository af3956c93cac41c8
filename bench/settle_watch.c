/* Times a program from its exec to its settled first screen: the last change of the X screen
 * before the screen stays still for a while. The screen is read back whole every few
 * milliseconds and compared by a hash of its pixels.
 *
 *   settle_watch --hash                        prints the hash of the screen as it is now
 *   settle_watch [--still MS] [--timeout MS] [--baseline HASH] -- PROGRAM ARGS...
 *
 * With --baseline the program starts only once the screen shows HASH again (the screen of an
 * earlier run has gone). Prints "settled_ms N first_change_ms N changes N"; the program and its
 * process group are ended afterwards. Exit status 1 when the screen never settled. With
 * --frames DIR every distinct screen is also written there as DIR/NNN-MS.ppm (MS since exec), to
 * see what changed when (writing them slows the watch: for looking, not for timing). Built and
 * run by bench/startup_floor.sh. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static uint64_t screen_hash(Display* display, Window root, int width, int height) {
  XImage* image =
      XGetImage(display, root, 0, 0, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
  if (!image) return 0;
  uint64_t h = 1469598103934665603ull;
  const size_t bytes = (size_t)image->bytes_per_line * (size_t)image->height;
  const uint64_t* words = (const uint64_t*)image->data;
  for (size_t i = 0; i < bytes / 8; ++i) {
    h ^= words[i];
    h *= 1099511628211ull;
    h ^= h >> 29;
  }
  XDestroyImage(image);
  return h;
}

static void write_frame(Display* display, Window root, int width, int height, const char* dir,
                        int index, double ms) {
  XImage* image =
      XGetImage(display, root, 0, 0, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
  if (!image) return;
  char path[4096];
  snprintf(path, sizeof path, "%s/%03d-%05.0f.ppm", dir, index, ms);
  FILE* out = fopen(path, "wb");
  if (out) {
    fprintf(out, "P6\n%d %d\n255\n", width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        const unsigned char rgb[3] = {(unsigned char)(p >> 16), (unsigned char)(p >> 8),
                                      (unsigned char)p};
        fwrite(rgb, 1, 3, out);
      }
    fclose(out);
  }
  XDestroyImage(image);
}

static void end_group(pid_t pid) {
  kill(-pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, NULL, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, NULL, 0);
}

int main(int argc, char** argv) {
  double still = 1500, timeout = 30000;
  unsigned long long baseline = 0;
  int have_baseline = 0, only_hash = 0, i = 1;
  const char* frames = NULL;
  for (; i < argc; ++i) {
    if (!strcmp(argv[i], "--still") && i + 1 < argc) {
      still = atof(argv[++i]);
    } else if (!strcmp(argv[i], "--timeout") && i + 1 < argc) {
      timeout = atof(argv[++i]);
    } else if (!strcmp(argv[i], "--baseline") && i + 1 < argc) {
      baseline = strtoull(argv[++i], NULL, 16);
      have_baseline = 1;
    } else if (!strcmp(argv[i], "--frames") && i + 1 < argc) {
      frames = argv[++i];
    } else if (!strcmp(argv[i], "--hash")) {
      only_hash = 1;
    } else if (!strcmp(argv[i], "--")) {
      ++i;
      break;
    } else {
      break;
    }
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "settle_watch: cannot open the display\n");
    return 2;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  if (only_hash) {
    printf("%llx\n", (unsigned long long)screen_hash(display, root, width, height));
    return 0;
  }
  if (i >= argc) {
    fprintf(stderr, "settle_watch: no program given\n");
    return 2;
  }
  if (have_baseline) {
    const double give_up = now_ms() + 10000;
    while (screen_hash(display, root, width, height) != baseline) {
      if (now_ms() > give_up) {
        fprintf(stderr, "settle_watch: the screen of an earlier run has not gone\n");
        return 1;
      }
      usleep(20000);
    }
  }
  const uint64_t start_hash = screen_hash(display, root, width, height);
  const double t0 = now_ms();
  const pid_t pid = fork();
  if (pid < 0) {
    perror("settle_watch: fork");
    return 2;
  }
  if (pid == 0) {
    setpgid(0, 0);
    execvp(argv[i], argv + i);
    fprintf(stderr, "settle_watch: cannot run %s: %s\n", argv[i], strerror(errno));
    _exit(127);
  }
  setpgid(pid, pid);
  if (frames) fprintf(stderr, "settle_watch: exec at %.1f ms of the monotonic clock\n", t0);
  uint64_t last = start_hash;
  double last_change = -1, first_change = -1;
  int changes = 0, settled = 0;
  for (;;) {
    const uint64_t h = screen_hash(display, root, width, height);
    const double t = now_ms();
    if (h != last) {
      last = h;
      last_change = t;
      if (first_change < 0) first_change = t;
      ++changes;
      if (frames) write_frame(display, root, width, height, frames, changes, t - t0);
    }
    if (last_change >= 0 && t - last_change >= still) {
      settled = 1;
      break;
    }
    if (t - t0 > timeout) break;
    if (waitpid(pid, NULL, WNOHANG) == pid) {
      fprintf(stderr, "settle_watch: the program ended before its screen settled\n");
      return 1;
    }
    usleep(2000);
  }
  end_group(pid);
  if (!settled) {
    fprintf(stderr, "settle_watch: the screen did not settle within %.0f ms\n", timeout);
    return 1;
  }
  printf("settled_ms %.0f first_change_ms %.0f changes %d\n", last_change - t0, first_change - t0,
         changes);
  return 0;
}
