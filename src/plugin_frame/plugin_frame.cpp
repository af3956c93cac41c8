/*
 * Carries length-prefixed messages over a file descriptor. Reading takes the four header bytes,
 * rebuilds the length from them, checks it against the limit and then fills a buffer of just that
 * size; writing builds header and payload in one string and sends that. Both directions rest on
 * loops that go on after partial transfers. No state is kept between calls, so after a failed read
 * the stream may stand in the middle of a frame.
 */
#include "plugin_frame/plugin_frame.h"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include "util/os_error.h"

namespace kes::plugin_frame {
namespace {

// Fills `size` bytes; the end of input before the last byte is an error, as is any read error.
Result<void> read_exact(Fd fd, char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // A read may return less than asked, so the next pass wants only the rest: after 3 of 10 bytes
    // it asks for 7 at out + 3.
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // An end of input between two frames lands here as well, so callers get the same error as
      // for a truncated frame.
      return kes::fail("failed to fill whole buffer");
    } else if (errno != EINTR) {
      return kes::fail(os_error_text(errno));
    }
  }
  return {};
}

Result<void> write_all(Fd fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0) {
      return kes::fail("failed to write whole buffer");
    } else if (errno != EINTR) {
      return kes::fail(os_error_text(errno));
    }
  }
  return {};
}

}  // namespace

Result<std::string> read_frame(Fd fd, std::uint32_t limit) {
  unsigned char head[4];
  KES_TRY(read_exact(fd, reinterpret_cast<char*>(head), sizeof head));
  // The first byte is the highest: 00 00 01 02 gives 1 * 256 + 2 = 258. Widening to unsigned
  // before the shift keeps a first byte of 128 or more out of the sign bit of int.
  const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                               (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  // Must come before the allocation, or a header alone could demand a buffer of almost 4 GiB.
  if (length > limit) return kes::fail("帧超长（" + std::to_string(length) + " 字节）");
  std::string payload(length, '\0');
  if (length > 0) KES_TRY(read_exact(fd, payload.data(), payload.size()));
  return payload;
}

Result<std::string> encode_frame(std::string_view payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    return kes::fail("帧超长（>4GB）");
  }
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(4 + payload.size());
  frame.push_back(static_cast<char>(length >> 24));
  frame.push_back(static_cast<char>(length >> 16));
  frame.push_back(static_cast<char>(length >> 8));
  frame.push_back(static_cast<char>(length));
  frame.append(payload);
  return frame;
}

Result<void> write_frame(Fd fd, std::string_view payload) {
  auto frame = encode_frame(payload);
  // An oversized payload fails here before any byte is sent, so the stream stays at a frame
  // boundary.
  if (!frame) return kes::fail(std::move(frame).error());
  return write_all(fd, *frame);
}

Result<void> write_frame(Fd fd, const json::Value& value) {
  return write_frame(fd, std::string_view(json::to_string(value)));
}

}  // namespace kes::plugin_frame
