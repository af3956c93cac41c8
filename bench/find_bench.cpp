// Find in page against the engine's own counter, in the real engine (run under xvfb-run; use
// bench/find_bench.sh). A generated page of about 5 MB holds the word once in every tenth
// paragraph; each round times the find script from its start to its report (its last step), and
// webkit_find_controller_count_matches (through Shell::count_matches) from its call to its
// answer. Prints the medians, both counts and `ratio R` (script / engine).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/gtk/gtk_shell.h"
#include "webview/webview.h"

namespace {

constexpr int kRounds = 7;
constexpr const char* kWord = "kestrel";

std::filesystem::path write_page() {
  const auto path = std::filesystem::temp_directory_path() /
                    ("kes-find-bench-" + std::to_string(getpid()) + ".html");
  std::ofstream out(path, std::ios::binary);
  out << "<!doctype html><meta charset=utf-8><title>find</title><body>\n";
  const std::string filler =
      "The quick brown fox jumps over the lazy dog while the river runs past the old mill. ";
  std::size_t written = 0;
  for (int paragraph = 0; written < 5'000'000; ++paragraph) {
    std::string p = "<p>" + filler + filler;
    if (paragraph % 10 == 0) p += std::string("A ") + kWord + " circles above. ";
    p += filler + "</p>\n";
    written += p.size();
    out << p;
  }
  out << "</body>\n";
  return path;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  using namespace kes;
  const auto page = write_page();
  auto shell = platform::make_gtk_shell({"com.kesoft.kes.findbench", "Kestrova"});
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().c_str());
    return 1;
  }
  platform::Shell& s = **shell;
  platform::install_shell(&s);

  // The script reports as its last step, so its end is the report; the count comes from the
  // state it leaves behind.
  const std::string body = webview::find_script(kWord) +
                           "\nreturn window.__kesfind ? {total: window.__kesfind.count} : null;";
  std::vector<double> script_ms, engine_ms;
  std::uint64_t script_count = 0, engine_count = 0;
  std::string failure;
  bool started = false;

  std::function<void(int)> round = [&](int n) {
    if (n == kRounds) {
      s.exit(0);
      return;
    }
    const auto script_start = Clock::now();
    s.eval_async("find-1", body, [&, n, script_start](Result<std::string> r) {
      script_ms.push_back(ms_since(script_start));
      auto report = r ? json::parse(*r) : Result<json::Value>(fail(r.error()));
      const json::Value* total = report ? report->find("total") : nullptr;
      if (!total || !total->is_u64()) {
        failure = "find script: " + (r ? *r : r.error());
        s.exit(1);
        return;
      }
      script_count = total->as_u64();
      const auto engine_start = Clock::now();
      s.count_matches("find-1", kWord, [&, n, engine_start](Result<std::uint32_t> count) {
        engine_ms.push_back(ms_since(engine_start));
        if (!count) {
          failure = "count_matches: " + count.error();
          s.exit(1);
          return;
        }
        engine_count = *count;
        round(n + 1);
      });
    });
  };

  int code = s.run([&]() -> Result<void> {
    platform::WindowSpec w;
    w.label = "find-1";
    w.url = "file://" + page.string();
    w.title = "find";
    w.inner_size = {1000, 800};
    w.callbacks.on_load = [&](const platform::LoadEvent& e) {
      if (e.stage != platform::LoadStage::Finished || started) return;
      started = true;
      round(0);
    };
    return s.create_window(std::move(w));
  });
  std::filesystem::remove(page);
  platform::install_shell(nullptr);
  if (code != 0 || script_ms.empty() || engine_ms.empty()) {
    std::fprintf(stderr, "find bench failed: %s\n", failure.c_str());
    return 1;
  }
  const double script = median(script_ms), engine = median(engine_ms);
  std::printf("page of about 5 MB, word \"%s\", %d rounds\n", kWord, kRounds);
  std::printf("find script to its report: median %.1f ms (%llu matches)\n", script,
              static_cast<unsigned long long>(script_count));
  std::printf("engine count_matches: median %.1f ms (%llu matches)\n", engine,
              static_cast<unsigned long long>(engine_count));
  std::printf("ratio %.2f\n", script / engine);
  return 0;
}
