// Dispatch cost through invoke_handler: one million synchronous no-op calls
// (get_app_data_version) and 100,000 asynchronous ones (clear_cache), each timed from the call to
// its reply. Prints calls per second and the p50/p99 latencies. Goals: sync p50 < 2 us, async
// p50 < 50 us.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <vector>

#include "commands/bind_all.h"
#include "commands/dispatch.h"
#include "runtime/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kes;

// Takes samples in nanoseconds, sorts the caller's vector in place and prints microseconds. The
// vector must not be empty, since size() - 1 would wrap around.
void report(const char* what, std::vector<double>& ns, double total_s) {
  std::sort(ns.begin(), ns.end());
  // The index is rounded down: with 1,000,000 samples, p50 reads index 499999 and p99 index
  // 989999.
  auto at = [&](double q) { return ns[static_cast<size_t>(q * (ns.size() - 1))] / 1000.0; };
  std::printf("%-6s %8zu calls  %12.0f calls/s  p50 %8.3f us  p99 %8.3f us\n", what, ns.size(),
              ns.size() / total_s, at(0.50), at(0.99));
}

commands::Call make_call(const char* name) {
  return commands::Call{name, json::CallArgs::from_json(json::Object{}), "win-1", "win-1",
                        "kes://app/index.html"};
}

}  // namespace

int main() {
  if (!commands::bind_all()) return 1;
  runtime::start();

  {
    constexpr int kCalls = 1'000'000;
    std::vector<double> ns;
    ns.reserve(kCalls);
    // A plain counter is enough because this command replies on the calling thread before
    // invoke_handler returns. Only successful replies are counted.
    std::size_t replies = 0;
    auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      // Started before make_call, so each sample includes building the Call and its empty
      // arguments.
      auto t0 = Clock::now();
      commands::invoke_handler(make_call("get_app_data_version"),
                               [&](Result<std::string> r) { replies += r.has_value(); });
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    double total = std::chrono::duration<double>(Clock::now() - start).count();
    if (replies != kCalls) std::printf("missing replies: %zu\n", kCalls - replies);
    report("sync", ns, total);
  }

  {
    constexpr int kCalls = 100'000;
    std::vector<double> ns;
    ns.reserve(kCalls);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      // Written without the lock because the previous round waited for its reply, so no callback
      // is pending.
      done = false;
      auto t0 = Clock::now();
      commands::invoke_handler(make_call("clear_cache"), [&](Result<std::string>) {
        std::lock_guard lock(m);
        done = true;
        // Notifying under the lock keeps the main thread from leaving wait, and from destroying cv
        // after the last round, until notify_one has returned.
        cv.notify_one();
      });
      std::unique_lock lock(m);
      // The predicate handles a reply that arrives before the wait begins, whose notification
      // would otherwise be lost.
      cv.wait(lock, [&] { return done; });
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    double total = std::chrono::duration<double>(Clock::now() - start).count();
    report("async", ns, total);

    // Throughput with every call in flight at once.
    std::atomic<int> left{kCalls};
    std::promise<void> all;
    auto burst = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      commands::invoke_handler(make_call("clear_cache"), [&](Result<std::string>) {
        // fetch_sub returns the value before the subtraction, so only the last reply sees 1. The
        // promise is thus set once; a second set_value would throw.
        if (left.fetch_sub(1) == 1) all.set_value();
      });
    }
    // Also keeps left and the promise alive until the last reply has counted itself, as the
    // callbacks hold references to both.
    all.get_future().wait();
    double burst_s = std::chrono::duration<double>(Clock::now() - burst).count();
    std::printf("async burst: %d calls in flight, %.0f calls/s\n", kCalls, kCalls / burst_s);
  }
  runtime::stop();
  return 0;
}
