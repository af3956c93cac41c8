// Waiting on a condition in a test: polled until it holds or a limit passes. A limit only bounds a
// broken run; it measures nothing, and the wait ends as soon as the condition holds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

namespace kes::test {

// Polls `condition` until it holds (true) or `limit` has passed (false), checking it once more at
// the end. The pause between checks grows with the time waited, from 1 ms to 100 ms: a condition
// that holds soon is seen at once, and one that takes long costs few checks.
inline bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  const auto end = start + limit;
  while (!condition()) {
    const auto now = steady_clock::now();
    if (now >= end) return false;
    const auto pause = std::clamp(duration_cast<milliseconds>(now - start) / 4, milliseconds(1),
                                  milliseconds(100));
    std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, end - now));
  }
  return true;
}

// The same, failing the running test with `what` (what was awaited, e.g. "the downloads popup")
// and the time waited when the limit passes.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                       std::string_view what) {
  const auto start = std::chrono::steady_clock::now();
  if (poll_until(condition, limit)) return true;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  ADD_FAILURE() << "gave up waiting for " << what << " after " << waited.count() << " ms";
  return false;
}

}  // namespace kes::test
