// The connection check's cost, and the page-load driver's per-start cost.
//
//   preflight_bench checks URL [N]   N connection checks of URL (default 200); prints
//                                    "check p50 <ms> p99 <ms>" (a failed check is an error)
//   preflight_bench starts [N]       N load starts of one tab (default 10,000) through the real
//                                    timer; prints "start <us>/start threads <before> <after>"
//
// bench/preflight_bench.sh runs the check against a local openssl s_server beside curl.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "page_load/netcheck.h"
#include "page_load/page_load.h"
#include "platform/headless/headless_shell.h"
#include "runtime/runtime.h"
#include "tab/tabs.h"

namespace {

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

int thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

int run_checks(const std::string& url, int n) {
  using namespace kes;
  page_load::NetcheckHooks hooks = page_load::standard_netcheck_hooks();
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto found = page_load::classify_network_error(url, hooks);
    auto end = std::chrono::steady_clock::now();
    if (found) {
      std::fprintf(stderr, "check failed: %s\n", page_load::load_failure_json(*found).c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::printf("check p50 %.3f p99 %.3f\n", percentile(ms, 0.5), percentile(ms, 0.99));
  return 0;
}

int run_starts(int n) {
  using namespace kes;
  platform::HeadlessShell shell;
  platform::install_shell(&shell);
  app::AppState state;
  app::install_app_state(&state);
  platform::WindowSpec spec;
  spec.label = "win-1";
  (void)shell.create_window(spec);
  (void)app::add_window_entry(state, "win-1");
  auto tab = app::create_tab(state, "win-1", "https://a.test/", true);
  if (!tab) return 1;
  // Warm the runtime's timer before counting threads.
  page_load::on_page_load(state, "win-1", tab->id,
                          {platform::LoadStage::Started, "https://a.test/"});
  shell.run_pending();
  const int before = thread_count();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    const std::string url = "https://a.test/p" + std::to_string(i % 7);
    page_load::on_page_load(state, "win-1", tab->id, {platform::LoadStage::Started, url});
  }
  auto end = std::chrono::steady_clock::now();
  const int after = thread_count();
  const double us = std::chrono::duration<double, std::micro>(end - start).count() / n;
  std::printf("start %.3f us/start threads %d %d\n", us, before, after);
  runtime::stop();
  app::install_app_state(nullptr);
  platform::install_shell(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "checks" && argc >= 3)
    return run_checks(argv[2], argc > 3 ? std::atoi(argv[3]) : 200);
  if (mode == "starts") return run_starts(argc > 2 ? std::atoi(argv[2]) : 10000);
  std::fprintf(stderr, "usage: preflight_bench checks URL [N] | starts [N]\n");
  return 2;
}
