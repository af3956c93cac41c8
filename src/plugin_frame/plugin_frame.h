// Frames between the browser and a parser child: a 4-byte big-endian payload length, then the
// payload, one compact JSON object with its keys in ascending byte order.
//
// - read_frame(fd, limit): one whole payload; a length above `limit` is refused before any
//   payload byte is read ("帧超长（{} 字节）").
// - write_frame(fd, ...): length and payload written completely, as one buffer.
// Interrupted calls are repeated and partial transfers continued on both sides.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"
#include "util/result.h"

namespace kes::plugin_frame {

// A file descriptor of a pipe or socket (not owned).
using Fd = int;

// The largest payload a reader accepts (16 MiB).
inline constexpr std::uint32_t kReadLimit = 16'777'216;

Result<std::string> read_frame(Fd fd, std::uint32_t limit = kReadLimit);

// Writes the payload bytes as they are.
Result<void> write_frame(Fd fd, std::string_view payload);
// Writes the value as compact JSON.
Result<void> write_frame(Fd fd, const json::Value& value);

// The bytes of one whole frame: length, then payload (payload at most 4,294,967,295 bytes).
Result<std::string> encode_frame(std::string_view payload);

}  // namespace kes::plugin_frame
