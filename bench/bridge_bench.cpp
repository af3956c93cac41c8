// Bridge round trip measured inside a page: sequential calls of a no-op command through the real
// WebKitGTK bridge, timed in 20 spans of 100 calls; prints the mean per call and the spread of
// the spans in milliseconds. Needs a display (run under xvfb-run).
#include <cstdio>
#include <string>

#include "app/app_state.h"
#include "commands/bind_all.h"
#include "context/context.h"
#include "json/json.h"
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
  // The page clock is coarse (whole milliseconds here), so single calls cannot be timed: each
  // span times 100 sequential calls. The warm-up lets the engine compile the loop and the page
  // finish its own start-up calls, which would otherwise share the first spans.
  const std::string body = R"JS(
    // Posted as the app's pages post: through the top frame's bridge, which carries its token.
    const call = () => window.__kesBridge.post('get_app_data_version', {});
    for (let i = 0; i < 1000; i++) await call();
    const spans = [];
    for (let span = 0; span < 20; span++) {
      const begin = performance.now();
      for (let i = 0; i < 100; i++) await call();
      spans.push((performance.now() - begin) / 100);
    }
    const mean = spans.reduce((a, b) => a + b, 0) / spans.length;
    const sorted = [...spans].sort((a, b) => a - b);
    const sd = Math.sqrt(spans.reduce((a, b) => a + (b - mean) ** 2, 0) / spans.length);
    const ms = (x) => x.toFixed(3);
    return `mean ${ms(mean)} ms per call over 20 spans of 100 calls; ` +
        `spans (ms per call) min ${ms(sorted[0])}, median ${ms((sorted[9] + sorted[10]) / 2)}, ` +
        `max ${ms(sorted[19])}, sd ${ms(sd)}`;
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
        auto text = r ? json::parse(*r) : Result<json::Value>(fail(r.error()));
        result = text && text->is_string() ? text->as_string() : "error: " + (r ? *r : r.error());
        s.exit(0);
      });
    };
    return s.create_window(std::move(w));
  });
  std::printf("bridge round trip: %s\n", result.c_str());
  platform::install_shell(nullptr);
  return code;
}
