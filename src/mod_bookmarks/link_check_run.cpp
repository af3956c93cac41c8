// The link-check run: the one-run slot (AppState.link_check), the run thread this module owns,
// grouping, the local phase, the worker threads and the events.
//
// Locks: link_check only to test, fill, flag or empty it; settings only to read the user agent;
// the store's lock only inside each store call; the work queue only to take one host group. No
// lock is held while an address is tested or an event is sent.
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "events/events.h"
#include "logger/logger.h"
#include "mod_bookmarks/link_check.h"
#include "mod_bookmarks/model.h"
#include "settings/settings.h"
#include "util/clock.h"
#include "tab/tabs.h"

namespace kes::mod_bookmarks::linkcheck {

namespace {

using records::Bookmark;
using Flag = std::shared_ptr<std::atomic<bool>>;

// The local phase sends a progress event once it holds this many faults and writes the cache once
// it holds this many verdicts.
constexpr std::size_t kBatch = 100;
// Counted from the start of the run, so every verdict one run stores expires at the same moment.
constexpr std::int64_t kLifetimeSecs = 3600;

std::mutex& pacing_mutex() {
  static std::mutex m;
  return m;
}
Pacing& pacing() {
  static Pacing p;
  return p;
}
Pacing current_pacing() {
  std::lock_guard lock(pacing_mutex());
  return pacing();
}

// The thread of the last run started; joined before the next one starts and at shutdown.
std::mutex& thread_mutex() {
  static std::mutex m;
  return m;
}
// This slot and the flag slot below are read and written only with thread_mutex() held.
std::thread& run_thread_slot() {
  static std::thread t;
  return t;
}
// That run's cancel flag, for shutdown (which needs no state).
Flag& run_flag_slot() {
  static Flag f;
  return f;
}

// Bookmarks sharing exactly the same address text. The address is tested once and its outcome is
// then applied to each of them.
struct UrlGroup {
  std::string url;
  std::vector<Bookmark> bookmarks;
};
// The unit of work a worker takes whole, so one host's addresses are tested one after another by a
// single thread and the spacing between them holds.
struct HostGroup {
  std::string key;
  std::vector<UrlGroup> urls;
};

// Shared by the run thread and its workers. Everything but the two counters is set before the
// workers start and only read afterwards; the counters are atomic because several workers raise
// them.
struct Run {
  app::AppState* state = nullptr;
  std::string window;
  std::uint64_t total = 0;
  // Counts addresses, while abnormal counts bookmarks: one dead address held by three bookmarks
  // adds 1 here and 3 there, so abnormal can exceed total.
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> abnormal{0};
  std::int64_t expires_at = 0;
  store::VerdictMap snapshot;
  Flag cancel;

  bool cancelled() const { return cancel->load(std::memory_order_relaxed); }
};

// A cache failure never stops a run; the cost is that an address may be tested again later.
void log_cache_failure(std::string_view error) {
  logger::log(logger::Level::Debug, "linkcheck cache op failed: " + std::string(error));
}

// The batch is cleared even when the write failed, so its verdicts are dropped rather than
// retried.
void store_cache_entries(Run& run, std::vector<store::LinkVerdict>& pending) {
  if (pending.empty()) return;
  if (auto put = store::linkcheck_cache_put(*run.state, pending, run.expires_at); !put)
    log_cache_failure(put.error());
  pending.clear();
}

// An empty kind means the address passed. Otherwise the call also raises the abnormal counter, so
// it must be made exactly once for each bookmark.
std::optional<LinkCheckFault> fault_for(Run& run, const Bookmark& bm,
                                        const LinkCheckOutcome& outcome) {
  if (outcome.kind.empty()) return std::nullopt;
  run.abnormal.fetch_add(1);
  return LinkCheckFault{bm, outcome.kind, outcome.detail, outcome.status};
}

// The hits are only those passed in, not all found so far. With several workers, events can arrive
// with their done counts out of order, as each reads the counter for itself.
void emit_progress(Run& run, const std::vector<LinkCheckFault>& hits) {
  json::Array list;
  list.reserve(hits.size());
  for (const LinkCheckFault& f : hits) list.push_back(json::to_value(f));
  json::Object payload{{"done", json::Value(run.done.load())},
                       {"total", json::Value(run.total)},
                       {"hits", json::Value(std::move(list))}};
  events::emit(kProgressEvent, events::Target::window(std::string(run.window)),
               json::Value(std::move(payload)));
}

// The index holds positions, not pointers, because growing the vector may move its groups. For the
// same reason the returned reference holds only until the next group is added.
template <class Map>
UrlGroup& url_group_of(std::vector<UrlGroup>& groups, Map& index, const std::string& url) {
  auto [it, added] = index.try_emplace(url, groups.size());
  if (added) groups.push_back({url, {}});
  return groups[it->second];
}

// The false marks the outcome as not fetched, so worker_loop neither stores it again nor pauses
// after it, and the verdict keeps its first expiry.
LinkCheckOutcome cached_outcome(const store::CachedVerdict& v) {
  return {v.kind, v.detail, v.status, false};
}

// Runs on the run thread before any worker exists. A cancel ends the testing, but what was
// gathered until then is still stored and reported.
void local_phase(Run& run, const std::vector<UrlGroup>& files,
                 const std::vector<UrlGroup>& abouts) {
  std::vector<LinkCheckFault> faults;
  std::vector<store::LinkVerdict> entries;
  auto test = [&](const std::vector<UrlGroup>& groups, bool file) {
    for (const UrlGroup& g : groups) {
      if (run.cancelled()) return false;
      LinkCheckOutcome outcome;
      if (auto it = run.snapshot.find(g.url); it != run.snapshot.end()) {
        outcome = cached_outcome(it->second);
      } else {
        outcome = file ? check_file_url(g.url) : check_about_url(g.url);
        entries.push_back({g.url, outcome.kind, outcome.detail, std::nullopt});
      }
      run.done.fetch_add(1);
      for (const Bookmark& bm : g.bookmarks)
        if (auto f = fault_for(run, bm, outcome)) faults.push_back(std::move(*f));
      // Looked at only after a whole address, so an event can exceed the batch size: 99 faults
      // waiting plus an address with 5 bookmarks gives 104.
      if (faults.size() >= kBatch) {
        emit_progress(run, faults);
        faults.clear();
      }
      if (entries.size() >= kBatch) store_cache_entries(run, entries);
    }
    return true;
  };
  // A cancel during the file addresses makes the first call false, which skips the about
  // addresses.
  if (test(files, true)) test(abouts, false);
  store_cache_entries(run, entries);
  // Sent even without faults, so the window learns the done count reached by the local phase.
  emit_progress(run, faults);
}

// Waits out the spacing after a fetched address; a raised flag ends the wait at the next look.
void pause_between(const Run& run, const Pacing& p) {
  const auto until = std::chrono::steady_clock::now() + p.host_spacing;
  while (!run.cancelled()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    // Sleeps in slices of at most cancel_poll to notice a cancel early: a spacing of 1000 ms with
    // a poll of 300 ms sleeps about 300, 300, 300 and 100.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, p.cancel_poll));
  }
}

// Filled before the workers start and only emptied afterwards, so an empty queue means the worker
// can end.
struct WorkQueue {
  std::mutex mutex;
  std::deque<HostGroup> groups;

  std::optional<HostGroup> take() {
    std::lock_guard lock(mutex);
    if (groups.empty()) return std::nullopt;
    HostGroup g = std::move(groups.front());
    groups.pop_front();
    return g;
  }
};

// Each worker opens one session and keeps it for all the host groups it takes.
void worker_loop(Run& run, WorkQueue& queue, const std::shared_ptr<HttpClient>& client,
                 const Pacing& p) {
  auto session = open_session(client);
  while (!run.cancelled()) {
    auto group = queue.take();
    if (!group) return;
    for (std::size_t i = 0; i < group->urls.size() && !run.cancelled(); ++i) {
      const UrlGroup& g = group->urls[i];
      LinkCheckOutcome outcome;
      if (auto it = run.snapshot.find(g.url); it != run.snapshot.end()) {
        outcome = cached_outcome(it->second);
      } else {
        auto checked = session->check(g.url, *run.cancel);
        // Cut off by a cancel: neither done nor a fault, and not remembered.
        if (!checked) return;
        outcome = std::move(*checked);
      }
      // Raised before the events below, so they already count this address.
      run.done.fetch_add(1);
      if (outcome.fetched) {
        // Written at once rather than in batches, so a later cancel loses no verdict already
        // fetched.
        const store::LinkVerdict v{g.url, outcome.kind, outcome.detail, outcome.status};
        if (auto put = store::linkcheck_cache_put(*run.state, std::span(&v, 1), run.expires_at);
            !put)
          log_cache_failure(put.error());
      }
      // One event for each bookmark, with an empty hit list when the address passed, so progress
      // moves on either way.
      for (const Bookmark& bm : g.bookmarks) {
        std::vector<LinkCheckFault> hits;
        if (auto f = fault_for(run, bm, outcome)) hits.push_back(std::move(*f));
        emit_progress(run, hits);
      }
      // No pause follows a cached address, which made no request, or the last one, as the next
      // group belongs to another host key.
      if (outcome.fetched && i + 1 < group->urls.size()) pause_between(run, p);
    }
  }
}

// Groups the bookmarks, loads the remembered verdicts, tests the local addresses, then lets the
// workers test the remote ones. The done event goes out last, also after a cancel.
void run(Run& r, std::vector<Bookmark> bookmarks, const LinkCheckOptions& options,
         std::string user_agent) {
  std::vector<UrlGroup> files, abouts;
  std::unordered_map<std::string, std::size_t> file_index, about_index, host_index;
  std::vector<HostGroup> hosts;
  // Entry i indexes the addresses of hosts[i], so both vectors must grow together.
  std::vector<std::unordered_map<std::string, std::size_t>> host_url_index;
  for (Bookmark& bm : bookmarks) {
    LinkCheckTarget target = classify_url(bm.url, options);
    UrlGroup* group = nullptr;
    switch (target.kind) {
      case TargetKind::Skip:
        // Moves on to the next bookmark; a skipped one belongs to no group and is not in the
        // total.
        continue;
      case TargetKind::File:
        group = &url_group_of(files, file_index, bm.url);
        break;
      case TargetKind::About:
        group = &url_group_of(abouts, about_index, bm.url);
        break;
      case TargetKind::Remote: {
        auto [it, added] = host_index.try_emplace(target.host_key, hosts.size());
        if (added) {
          hosts.push_back({target.host_key, {}});
          host_url_index.emplace_back();
        }
        group = &url_group_of(hosts[it->second].urls, host_url_index[it->second], bm.url);
        break;
      }
    }
    // Moved only now, because the switch above still reads bm.url.
    group->bookmarks.push_back(std::move(bm));
  }
  // Distinct addresses, not bookmarks, fixed before the first event is sent.
  r.total = files.size() + abouts.size();
  for (const HostGroup& h : hosts) r.total += h.urls.size();

  const std::int64_t now = clock::now_secs();
  // Purging comes before the snapshot, so a verdict removed here cannot be reused in this run. If
  // the snapshot fails it stays empty and every address is tested afresh.
  if (auto purged = store::linkcheck_cache_purge(*r.state, now); !purged)
    log_cache_failure(purged.error());
  if (auto snapshot = store::linkcheck_live_verdicts(*r.state); snapshot) {
    r.snapshot = std::move(*snapshot);
  } else {
    logger::log(logger::Level::Debug, "linkcheck cache snapshot failed: " + snapshot.error());
  }
  r.expires_at = now + kLifetimeSecs;

  local_phase(r, files, abouts);

  auto client = make_http_client(
      {std::move(user_agent), time_limit_of(options.timeoutSecs), options.checkLocalhost});
  WorkQueue queue;
  for (HostGroup& h : hosts) queue.groups.push_back(std::move(h));
  // No more workers than host groups, but at least one: a limit of 8 with 3 hosts gives 3, and no
  // hosts gives 1, which finds the queue empty and ends.
  const std::size_t workers = std::max<std::size_t>(
      1, std::min<std::size_t>(worker_limit_of(options.concurrency), queue.groups.size()));
  // Copied once, so a set_pacing during the run affects only later runs.
  const Pacing p = current_pacing();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back([&] { worker_loop(r, queue, client, p); });
    } catch (const std::system_error&) {
      // The workers that did start take the remaining host groups.
    }
  }
  // The workers borrow r, queue, client and p by reference, so they must end before this function
  // returns; the counts below are then final.
  for (std::thread& t : threads) t.join();

  json::Object done{{"total", json::Value(r.total)},
                    {"done", json::Value(r.done.load())},
                    {"abnormal", json::Value(r.abnormal.load())},
                    {"cancelled", json::Value(r.cancelled())}};
  events::emit(kDoneEvent, events::Target::window(std::string(r.window)),
               json::Value(std::move(done)));
}

// Empties the slot so that a new run can start. The flag itself lives on through the other
// references to it.
void finish(app::AppState& state) {
  kes::ignore(state.link_check.with([](Flag& slot) { slot.reset(); }),
              "only a poisoned lock fails, and the state is past help then");
}

}  // namespace

// Returns the former pacing, so a caller can put it back.
Pacing set_pacing(Pacing p) {
  std::lock_guard lock(pacing_mutex());
  return std::exchange(pacing(), p);
}

// The bookmarks and the user agent are read before the slot is taken, so a failure there leaves
// nothing to release. The state must outlive the run, whose thread keeps a reference to it.
Result<void> start(app::AppState& state, std::string window_label,
                   const LinkCheckOptions& options) {
  auto bookmarks = store::list_link_targets(state, options.scopeParent);
  if (!bookmarks) return fail(std::move(bookmarks).error());
  auto user_agent = state.settings.with([](json::Value& map) { return settings::user_agent(map); });
  if (!user_agent) return fail(std::move(user_agent).error());
  Flag flag = std::make_shared<std::atomic<bool>>(false);
  // Testing and filling happen under one lock, so of two simultaneous starts only one gets the
  // slot.
  auto taken = state.link_check.with([&](Flag& slot) -> Result<void> {
    if (slot) return fail(std::string(kBusyText));
    slot = flag;
    return {};
  });
  // The outer result tells whether the lock could be had, the inner one whether a run was already
  // going.
  if (!taken) return fail(std::move(taken).error());
  if (!*taken) return fail(std::move(*taken).error());

  // Held until the new thread is in its slot, so shutdown sees either no new run or one it can
  // flag and join. The old thread must be joined first, as assigning over a joinable std::thread
  // terminates the process.
  std::lock_guard lock(thread_mutex());
  std::thread& slot = run_thread_slot();
  // The slot was empty, so the previous run has sent its done event; its thread is ending.
  if (slot.joinable()) slot.join();
  run_flag_slot() = flag;
  try {
    slot = std::thread([&state, window = std::move(window_label), list = std::move(*bookmarks),
                        options, agent = std::move(*user_agent), flag]() mutable {
      Run r;
      r.state = &state;
      r.window = std::move(window);
      r.cancel = flag;
      run(r, std::move(list), options, std::move(agent));
      finish(state);
    });
  } catch (const std::system_error& e) {
    // Without this the slot would stay taken and every later start would be refused as busy.
    finish(state);
    return fail(std::string(kThreadFailedPrefix) + e.what());
  }
  return {};
}

// Only raises the flag and does not wait; the run thread empties the slot itself. With no run
// going this succeeds and does nothing.
Result<void> cancel(app::AppState& state) {
  return state.link_check.with([](Flag& slot) {
    if (slot) slot->store(true);
  });
}

// Raises the flag before joining, so the wait is for a run that is stopping. The flag of a run
// already over may still be here, and raising it has no effect.
void shutdown() {
  std::lock_guard lock(thread_mutex());
  if (run_flag_slot()) run_flag_slot()->store(true);
  if (run_thread_slot().joinable()) run_thread_slot().join();
}

}  // namespace kes::mod_bookmarks::linkcheck
