/*
 * Keeps gaps between neighbouring order values so that a move normally rewrites one row. Moves to
 * an end step past the outermost neighbour and moves inside take the midpoint; when a gap gets too
 * small, the result asks the caller to spread the group out again with `renumbered`.
 */
#include "mod_todos/model.h"

#include <algorithm>

namespace kes::mod_todos::model {
namespace {

constexpr std::int64_t kStep = 1000;
constexpr std::uint64_t kMinGap = 4;

// Adds as unsigned, where overflow wraps; signed overflow would be undefined behaviour.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// |a - b| of the wrapped difference, as an unsigned magnitude (|INT64_MIN| fits).
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  const std::int64_t d = wrapping_sub(a, b);
  const auto u = static_cast<std::uint64_t>(d);
  return d < 0 ? ~u + 1 : u;
}

}  // namespace

std::int64_t top_position(std::optional<std::int64_t> min_open) {
  return min_open ? wrapping_sub(*min_open, kStep) : 1;
}

// With others {1, 1001, 2001}, position 1 gives (1 + 1001) / 2 = 501 and position 3 gives 3001.
// Positions outside the list mean its nearest end.
MoveValue move_value(std::int64_t position, std::span<const std::int64_t> others) {
  const auto n = static_cast<std::int64_t>(others.size());
  const std::int64_t p = std::max<std::int64_t>(position, 0);
  const std::int64_t k = std::min(p, n);
  MoveValue out;
  if (n == 0) {
    out.value = 1;
  } else if (position <= 0) {
    out.value = wrapping_sub(others.front(), kStep);
  } else if (position >= n) {
    out.value = wrapping_add(others.back(), kStep);
  } else {
    // Integer division rounds toward zero, as the midpoint must.
    out.value = wrapping_add(others[position - 1], others[position]) / 2;
  }
  // Checks only neighbours that exist. Between 1 and 7 the value is 4, 3 away from both, so the
  // group is renumbered.
  out.renumber = (k > 0 && distance(out.value, others[k - 1]) < kMinGap) ||
                 (p < n && distance(others[k], out.value) < kMinGap);
  return out;
}

std::int64_t renumbered(std::int64_t index) {
  return wrapping_add(1, static_cast<std::int64_t>(static_cast<std::uint64_t>(index) * kStep));
}

}  // namespace kes::mod_todos::model
