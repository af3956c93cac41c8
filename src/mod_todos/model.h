// Where to-do items go in their group: the place of a new item, the value a moved item takes and
// when its group must be renumbered. Pure arithmetic on order_pos values; sums and differences
// wrap as two's complement, so extreme stored values give a result, never undefined behaviour.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kes::mod_todos::model {

// A new item's order_pos: 1000 above the first open item, or 1 when there is none.
std::int64_t top_position(std::optional<std::int64_t> min_open);

struct MoveValue {
  std::int64_t value = 0;
  // The moved item came within 4 of a neighbour: the whole group is renumbered.
  bool renumber = false;
};

// The new order_pos of an item moved to index `position` among `others` (the order_pos values of
// the other items of its group, in list order).
MoveValue move_value(std::int64_t position, std::span<const std::int64_t> others);

// The order_pos of the i-th item of a renumbered group: 1, 1001, 2001, ...
std::int64_t renumbered(std::int64_t index);

}  // namespace kes::mod_todos::model
