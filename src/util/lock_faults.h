// A call that may wait for the main thread, made while the calling thread holds a Guarded lock, is
// a fault: the main thread may be waiting for that lock. A check that catches one (the headless
// shell's strict mode) reports it here; test programs fail the running test on it, elsewhere the
// report goes nowhere.
#pragma once

#include <atomic>
#include <string_view>

namespace kes {

using LockFaultReporter = void (*)(std::string_view fault);

namespace detail {
inline std::atomic<LockFaultReporter> lock_fault_reporter{nullptr};
}  // namespace detail

// Installs `reporter` (none: reports go nowhere) and returns the one it replaces.
inline LockFaultReporter set_lock_fault_reporter(LockFaultReporter reporter) {
  return detail::lock_fault_reporter.exchange(reporter);
}

inline void report_lock_fault(std::string_view fault) {
  if (LockFaultReporter reporter = detail::lock_fault_reporter.load()) reporter(fault);
}

}  // namespace kes
