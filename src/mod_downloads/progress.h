// The progress watcher: while a download runs, twice a second it takes the engine's count of
// received bytes and sends tab://download-progress {bytes, id, speed, total, win_id} to the
// download event targets. A stalled download sends nothing; the watcher ends by itself once its
// item ended or left the list. One runtime timer per download, re-armed after every tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kes::mod_downloads {
struct DownloadsState;
}

namespace kes::mod_downloads::progress {

inline constexpr std::string_view kProgressEvent = "tab://download-progress";
inline constexpr std::chrono::milliseconds kInterval{500};

using Clock = std::chrono::steady_clock;

// What one tick reports: the byte count and, from the second report on, the speed.
struct Report {
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> speed;
  bool operator==(const Report&) const = default;
};

// The sampling rule of one download between ticks. The first tick always reports (speed
// unknown); later ticks report only a changed count, with the bytes gained since the previous
// tick divided by the seconds elapsed, truncated.
class Sampler {
 public:
  std::optional<Report> tick(std::uint64_t count, Clock::time_point now);

 private:
  bool reported_ = false;
  std::uint64_t last_bytes_ = 0;
  std::optional<Clock::time_point> last_time_;
};

// The engine's latest report of a download, by the engine's id. The total is the Content-Length
// of the first report (none when it gave none or 0) and stays fixed after it.
struct Sample {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
};
void record_sample(std::uint64_t engine_id, std::uint64_t received,
                   std::optional<std::uint64_t> total);
std::optional<Sample> sample(std::uint64_t engine_id);
void forget_sample(std::uint64_t engine_id);

struct WatchOptions {
  std::chrono::steady_clock::duration interval = kInterval;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// Starts the watcher of the item `id` (called by the store once the item is in the list). The
// first tick runs at once. Without an engine id the count stays 0.
void spawn_watcher(DownloadsState& state, std::string id, std::string window_label,
                   std::optional<std::uint64_t> engine_id, WatchOptions options = {});

// Sends one tab://download-progress to every download event target.
void emit_progress(DownloadsState& state, std::string_view window_label, std::string_view id,
                   std::uint64_t bytes, std::optional<std::uint64_t> total,
                   std::optional<std::uint64_t> speed);

}  // namespace kes::mod_downloads::progress
