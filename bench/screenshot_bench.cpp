// Capture and save of the whole screen (run under Xvfb at 3840 x 2160 by bench/screenshot.sh):
// capture_region, then save_screenshot (file and clipboard copy), RUNS times; prints each run's
// milliseconds, the resident memory of the idle program (shell up, main loop running, before the
// first capture) and the process's peak resident memory.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "mod_screenshot/capture.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/shell.h"

namespace {

// A "VmRSS" / "VmHWM" line of /proc/self/status, in KiB.
long status_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  const char* folder = argc > 2 ? argv[2] : "/tmp/kes-screenshot-bench";
  auto made = kes::platform::make_gtk_shell({"com.kesoft.kes.bench", "Kestrova"});
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 2;
  }
  auto shell = std::move(*made);
  kes::platform::install_shell(shell.get());
  kes::app::AppState state;
  kes::app::install_app_state(&state);
  (void)state.settings.with([&](kes::json::Value& map) {
    kes::json::Object o;
    o.set("screenshot.save_dir", kes::json::Value(std::string(folder)));
    map = kes::json::Value(std::move(o));
  });
  int status = 0;
  return shell->run([&]() -> kes::Result<void> {
    // The captures wait for the main loop, so they run beside it.
    std::thread([&] {
      const auto monitors = kes::platform::shell().monitors();
      const auto& m = monitors.at(0).physical;
      std::printf("idle_rss_kb %ld\n", status_kb("VmRSS"));
      for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto png = kes::mod_screenshot::capture::capture_region(
            int(m.x), int(m.y), unsigned(m.width), unsigned(m.height));
        auto saved = png ? kes::mod_screenshot::capture::save_screenshot(state, std::move(*png))
                         : kes::Result<std::string>(kes::fail(png.error()));
        const auto ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        if (!saved) {
          std::fprintf(stderr, "run %d: %s\n", i, saved.error().c_str());
          status = 1;
          break;
        }
        std::printf("run_ms %.1f\n", ms);
        std::filesystem::remove(*saved);
      }
      std::printf("peak_rss_kb %ld\n", status_kb("VmHWM"));
      std::fflush(stdout);
      kes::platform::shell().exit(status);
    }).detach();
    return {};
  });
}
