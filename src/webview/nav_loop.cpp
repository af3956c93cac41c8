/*
 * Counts consecutive page-load starts per tab and reports a loop once one address restarts often
 * enough in quick succession. The records live in the app state and change under its lock; the
 * clock is a replaceable function behind its own mutex.
 */
#include <map>
#include <mutex>
#include <utility>

#include "app/app_state.h"
#include "webview/webview.h"

namespace kes::webview {
namespace {

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
MonotonicClock& clock_slot() {
  static MonotonicClock c;
  return c;
}

std::chrono::steady_clock::time_point now() {
  MonotonicClock clock;
  {
    std::lock_guard lock(clock_mutex());
    clock = clock_slot();
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

}  // namespace

void set_nav_loop_clock(MonotonicClock clock) {
  std::lock_guard lock(clock_mutex());
  clock_slot() = std::move(clock);
}

bool detect_nav_loop(app::AppState& state, std::string_view tab_id, std::string_view url) {
  auto started = now();
  auto loop = state.nav_loop_watch.with([&](std::map<std::string, app::NavLoopRecord>& watch) {
    auto [it, fresh] = watch.try_emplace(std::string(tab_id));
    app::NavLoopRecord& record = it->second;
    // A new record has count 0 and no elapsed time, so a tab's first start takes the same-address
    // branch below and counts as 1.
    if (fresh) record = {std::string(url), started, 0};
    auto whole_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(started - record.last_start).count();
    // Whole seconds truncate: a gap of 4.9 s gives 4 and counts on, 5.0 s gives 5 and starts over
    // at 1.
    if (record.url == url && whole_seconds < kNavLoopWindowSeconds) {
      record.count += 1;
      record.last_start = started;
      if (record.count < kNavLoopStarts) return false;
      watch.erase(it);
      return true;
    }
    record = {std::string(url), started, 1};
    return false;
  });
  return loop && *loop;
}

}  // namespace kes::webview
