/*
 * Reads time from a replaceable source, with one mutex guarding both its use and its replacement.
 */
#include "util/clock.h"

#include <mutex>
#include <utility>

namespace kes::clock {
namespace {

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}

Source& installed_source() {
  static Source source;
  return source;
}

}  // namespace

std::int64_t now_secs() {
  std::chrono::system_clock::time_point now;
  {
    // Held while the source runs, so a source must not call now_secs() or set_source() itself: the
    // mutex is not recursive.
    std::lock_guard lock(source_mutex());
    now = installed_source() ? installed_source()() : std::chrono::system_clock::now();
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  return secs.count() < 0 ? 0 : static_cast<std::int64_t>(secs.count());
}

Source set_source(Source source) {
  std::lock_guard lock(source_mutex());
  return std::exchange(installed_source(), std::move(source));
}

}  // namespace kes::clock
