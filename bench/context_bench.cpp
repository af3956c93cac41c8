// Times the work the context does on every start and on every call: building the context, the
// access check at the bridge (one lookup and a scan of at most 17 grants), and unpacking the
// largest front-end file as the page scheme does on every request. Not run by ctest.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "context/context.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  using namespace kes::context;
  auto start = std::chrono::steady_clock::now();
  const int builds = 20;
  for (int i = 0; i < builds; ++i) {
    auto ctx = build_app_context(AssetTable::embedded());
    if (!ctx) return std::fprintf(stderr, "%s\n", ctx.error().c_str()), 1;
  }
  std::printf("build_app_context: %.2f ms\n", seconds_since(start) / builds * 1e3);

  auto ctx = build_context_on_big_stack();
  if (!ctx) return std::fprintf(stderr, "%s\n", ctx.error().c_str()), 1;
  const CommandAccessTable& table = ctx->access.command_access;
  const std::vector<CallerInfo> callers = {
      {"win-1", "win-1", "kes://app/index.html"},
      {"tab-7", "tab-7", "https://www.example.com:8443/a/b?c=d"},
      {"popup-bookmark-star", "popup-bookmark-star", "kes://app/index.html"},
      {"bootstrap-0", "bootstrap-0", "about:blank"}};
  const std::vector<std::string> commands = {"get_settings", "page_report_nav",
                                             "plugin:webview|internal_toggle_devtools",
                                             "plugin:window|close", "no_such_command"};
  const int calls = 200000;
  std::size_t allowed = 0;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    const auto& caller = callers[i % callers.size()];
    const auto& command = commands[i % commands.size()];
    if (table.grants_for_call(command, caller)) ++allowed;
  }
  double t = seconds_since(start);
  std::printf("grants_for_call: %.0f ns per call (%zu of %d allowed)\n", t / calls * 1e9, allowed,
              calls);

  const AssetEntry* largest = nullptr;
  for (const auto& e : ctx->assets->entries())
    if (!largest || e.stored.size() > largest->stored.size()) largest = &e;
  const int gets = 200;
  std::size_t bytes = 0;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < gets; ++i) bytes += ctx->assets->get(largest->key)->size();
  t = seconds_since(start);
  std::printf("get %.*s (%zu stored, %zu unpacked): %.1f us per request\n",
              static_cast<int>(largest->key.size()), largest->key.data(), largest->stored.size(),
              bytes / gets, t / gets * 1e6);
  return 0;
}
