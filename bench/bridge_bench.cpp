// Bridge round trip measured inside a page: 1,000 calls of a no-op command through the real
// WebKitGTK bridge; prints p50 and p99 in milliseconds. Needs a display (run under xvfb-run).
#include <cstdio>
#include <string>

#include "app/app_state.h"
#include "commands/bind_all.h"
#include "context/context.h"
#include "lib/bridge.h"
#include "lib/startup.h"
#include "platform/gtk/gtk_shell.h"

int main() {
  using namespace kes;
  if (!commands::bind_all()) return 1;
  auto state = app::AppState::create();
  app::install_app_state(state.get());
  lib::Startup start;
  lib::install_startup(&start);
  auto shell = platform::make_gtk_shell({"com.kesoft.kes.bench", "Kestrova"});
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().c_str());
    return 1;
  }
  platform::Shell& s = **shell;
  platform::install_shell(&s);
  auto ctx = context::build_app_context(context::AssetTable::embedded());
  if (!ctx || !lib::install_bridge(s, *ctx)) return 1;
  const std::string body = R"JS(
    const times = [];
    const begin = performance.now();
    for (let i = 0; i < 1000; i++) {
      const t = performance.now();
      await window.webkit.messageHandlers.kes.postMessage({cmd: 'get_app_data_version', args: {}});
      times.push(performance.now() - t);
    }
    const mean = (performance.now() - begin) / 1000;
    times.sort((a, b) => a - b);
    // The page clock may be coarse (1 ms steps); the mean over all calls is exact.
    return {p50: times[500], p99: times[990], mean: mean};
  )JS";
  std::string result;
  bool started = false;
  int code = s.run([&]() -> Result<void> {
    platform::WindowSpec w;
    w.label = "win-1";
    w.url = "kes://app/index.html";
    w.title = "Kestrova";
    w.callbacks.on_load = [&](const platform::LoadEvent& e) {
      if (e.stage != platform::LoadStage::Finished || started) return;
      started = true;
      s.eval_async("win-1", body, [&](Result<std::string> r) {
        result = r ? *r : "error: " + r.error();
        s.exit(0);
      });
    };
    return s.create_window(std::move(w));
  });
  std::printf("bridge round trip (ms): %s\n", result.c_str());
  platform::install_shell(nullptr);
  return code;
}
