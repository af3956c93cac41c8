/*
 * Turns the engine's byte reports into progress events by polling. record_sample stores the latest
 * count in a process-wide table under a mutex, and a watcher per item reads it from there. Each
 * tick first asks the store whether the item still runs, then lets the Sampler decide whether
 * there is something to report, and finally arms the next timer. When the item no longer runs, the
 * tick drops the sample and arms nothing, which ends the watcher.
 */
#include "mod_downloads/progress.h"

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "events/events.h"
#include "json/json.h"
#include "mod_downloads/store.h"
#include "runtime/runtime.h"

namespace kes::mod_downloads::progress {

// With 1000 bytes first and 3500 half a second later, the second report has speed 2500 / 0.5 =
// 5000. A count that went down is reported with speed 0, and without elapsed time the speed stays
// unknown.
std::optional<Report> Sampler::tick(std::uint64_t count, Clock::time_point now) {
  std::optional<Report> report;
  if (!reported_) {
    report = Report{count, std::nullopt};
    reported_ = true;
  } else if (count != last_bytes_) {
    Report r{count, std::nullopt};
    if (last_time_) {
      const double elapsed = std::chrono::duration<double>(now - *last_time_).count();
      if (elapsed > 0) {
        const double gained = count > last_bytes_ ? static_cast<double>(count - last_bytes_) : 0.0;
        const double speed = gained / elapsed;
        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        // Converting a double beyond the range of uint64 is undefined behaviour, so such speeds
        // are capped before the cast.
        r.speed = speed >= static_cast<double>(kMax) ? kMax : static_cast<std::uint64_t>(speed);
      }
    }
    report = r;
  }
  // Both values move on even when nothing is reported, so after a stall the speed covers just the
  // last interval and not the whole pause.
  last_bytes_ = count;
  last_time_ = now;
  return report;
}

namespace {

struct SampleTable {
  std::mutex mutex;
  std::map<std::uint64_t, Sample> by_engine_id;
};

SampleTable& samples() {
  static SampleTable table;
  return table;
}

// What one watcher carries from tick to tick. The state is a plain pointer, so it must outlive the
// pending timers.
struct Watch {
  DownloadsState* state = nullptr;
  std::string id;
  std::string window_label;
  std::optional<std::uint64_t> engine_id;
  WatchOptions options;
  Sampler sampler;
};

// Declared ahead because tick and schedule call each other.
void schedule(std::shared_ptr<Watch> watch, std::chrono::steady_clock::duration delay);

void tick(const std::shared_ptr<Watch>& watch) {
  if (store::item_state(*watch->state, watch->id) != store::ItemState::Running) {
    if (watch->engine_id) forget_sample(*watch->engine_id);
    return;
  }
  std::optional<Sample> current;
  if (watch->engine_id) current = sample(*watch->engine_id);
  const std::uint64_t count = current ? current->received : 0;
  const std::optional<std::uint64_t> total = current ? current->total : std::nullopt;
  if (auto report = watch->sampler.tick(count, watch->options.now())) {
    emit_progress(*watch->state, watch->window_label, watch->id, report->bytes, total,
                  report->speed);
  }
  schedule(watch, watch->options.interval);
}

void schedule(std::shared_ptr<Watch> watch, std::chrono::steady_clock::duration delay) {
  // The timer keeps the watch alive; nobody needs its handle.
  (void)runtime::run_after(delay, [watch = std::move(watch)] { tick(watch); });
}

}  // namespace

void record_sample(std::uint64_t engine_id, std::uint64_t received,
                   std::optional<std::uint64_t> total) {
  auto& table = samples();
  std::lock_guard lock(table.mutex);
  // Only the report that creates the entry may set the total: if it brings none and the next says
  // 1000, the total stays unknown.
  auto [it, first] = table.by_engine_id.try_emplace(engine_id);
  it->second.received = received;
  if (first && total && *total > 0) it->second.total = total;
}

std::optional<Sample> sample(std::uint64_t engine_id) {
  auto& table = samples();
  std::lock_guard lock(table.mutex);
  auto it = table.by_engine_id.find(engine_id);
  if (it == table.by_engine_id.end()) return std::nullopt;
  return it->second;
}

void forget_sample(std::uint64_t engine_id) {
  auto& table = samples();
  std::lock_guard lock(table.mutex);
  table.by_engine_id.erase(engine_id);
}

void spawn_watcher(DownloadsState& state, std::string id, std::string window_label,
                   std::optional<std::uint64_t> engine_id, WatchOptions options) {
  auto watch = std::make_shared<Watch>();
  watch->state = &state;
  watch->id = std::move(id);
  watch->window_label = std::move(window_label);
  watch->engine_id = engine_id;
  watch->options = std::move(options);
  // Even the first tick goes through the timer, so it is not called directly from here.
  schedule(std::move(watch), std::chrono::steady_clock::duration::zero());
}

void emit_progress(DownloadsState& state, std::string_view window_label, std::string_view id,
                   std::uint64_t bytes, std::optional<std::uint64_t> total,
                   std::optional<std::uint64_t> speed) {
  json::Object payload;
  payload.set("win_id", json::Value(window_label));
  payload.set("id", json::Value(id));
  payload.set("bytes", json::Value(bytes));
  // Unknown values are sent as null, so receivers find the same keys in every event.
  payload.set("total", total ? json::Value(*total) : json::Value());
  payload.set("speed", speed ? json::Value(*speed) : json::Value());
  const json::Value value(std::move(payload));
  // The targets come from the store and not from window_label, which is sent only as win_id.
  for (const auto& target : store::event_targets(state))
    events::emit(kProgressEvent, events::Target::window(target), value);
}

}  // namespace kes::mod_downloads::progress
