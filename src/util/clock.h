// The wall clock behind every stored time stamp, with a seam for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kes::clock {

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::int64_t now_secs();

// The clock behind now_secs(); tests install their own. Returns the previous one (empty means the
// system clock). Safe from any thread.
using Source = std::function<std::chrono::system_clock::time_point()>;
Source set_source(Source source);

}  // namespace kes::clock
