// The frame codec over a socketpair: what reaches the peer byte for byte, and what a reader makes
// of lengths at and past its limit or input that ends early.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "plugin_frame/plugin_frame.h"

namespace {

using namespace kes;

// Owns both ends of a connected stream pair, with -1 marking an end that is already closed. Tests
// write on a and read on b.
struct SocketPair {
  int a = -1;
  int b = -1;
  SocketPair() {
    int fds[2];
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  // Nothing reads while this runs, so the bytes must fit in the socket buffer or the write would
  // block.
  void send(const std::string& bytes) const {
    ASSERT_EQ(::write(a, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void end_input() {
    ::close(a);
    // Keeps the destructor from closing the same number again. Bytes already sent stay readable on
    // b, followed by end of input.
    a = -1;
  }
  std::string received(std::size_t size) const {
    std::string out(size, '\0');
    std::size_t got = 0;
    // A stream read may return fewer bytes than asked, so it repeats until size is reached, the
    // input ends or a read fails. While a is open, asking for more than was sent blocks.
    while (got < size) {
      const ssize_t n = ::read(b, out.data() + got, size - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }
};

// Puts the high byte first: 300 is 0x12c and becomes 00 00 01 2c.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

TEST(PluginFrame, WrittenFrameIsLengthThenCompactSortedJson) {
  SocketPair pair;
  // The keys are given as type, html, done and must come out sorted as done, html, type.
  json::Object frame{{"type", json::Value("render")},
                     {"html", json::Value("héllo")},
                     {"done", json::Value(false)}};
  ASSERT_TRUE(plugin_frame::write_frame(pair.a, json::Value(frame)));
  const std::string payload = R"({"done":false,"html":"héllo","type":"render"})";
  // The length counts bytes, not characters, so the accented letter adds two.
  EXPECT_EQ(pair.received(4 + payload.size()), be32(payload.size()) + payload);

  const std::string big(300, 'x');
  // The text overload frames the bytes as they are, without JSON quoting.
  ASSERT_TRUE(plugin_frame::write_frame(pair.a, std::string_view(big)));
  EXPECT_EQ(pair.received(4), std::string("\x00\x00\x01\x2c", 4));
  EXPECT_EQ(pair.received(300), big);
}

TEST(PluginFrame, ReaderCases) {
  struct Case {
    const char* name;
    std::string input;  // then the input ends
    std::uint32_t limit;
    std::string payload;  // expected payload, or
    std::string error;    // expected error
    // Bytes that must still be waiting after an error. For an oversized frame these are the three
    // payload bytes, since the reader stops after the length.
    std::size_t left_unread = 0;
  };
  const std::string at_limit_head = be32(16);
  const Case cases[] = {
      {"zero length is an empty payload", be32(0), plugin_frame::kReadLimit, "", ""},
      {"payload up to the limit", be32(16) + std::string(16, 'a'), 16, std::string(16, 'a'), ""},
      {"one past the limit is refused before any payload byte", be32(17) + "abc", 16, "",
       "帧超长（17 字节）", 3},
      {"16 MiB + 1 refused", be32(16'777'217), plugin_frame::kReadLimit, "",
       "帧超长（16777217 字节）"},
      {"end after two length bytes", std::string("\x00\x00", 2), plugin_frame::kReadLimit, "",
       "failed to fill whole buffer"},
      {"end inside the payload", be32(10) + "abc", plugin_frame::kReadLimit, "",
       "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    // Read from b what was written on a.
    pair.send(c.input);
    pair.end_input();
    auto got = plugin_frame::read_frame(pair.b, c.limit);
    // An empty error marks a case that must succeed, which keeps a zero-length payload distinct
    // from a failure.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.payload);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      // Asking for 100 bytes returns whatever is left, because the closed writer ends the input.
      EXPECT_EQ(pair.received(100).size(), c.left_unread);
    }
  }
}

TEST(PluginFrame, SixteenMebibytesAreAccepted) {
  SocketPair pair;
  const std::string payload(plugin_frame::kReadLimit, 'z');
  std::string got_error;
  std::size_t got_size = 0;
  // The writer fills the socket buffer, so it runs beside the reader.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pair.b);
    // Leaves with _exit so that the child does not run the parent's exit handlers or flush its
    // copied output buffers.
    _exit(plugin_frame::write_frame(pair.a, std::string_view(payload)) ? 0 : 1);
  }
  ::close(pair.a);
  // With the parent's copy of the writing end closed, a child that dies early gives the reader an
  // end of input instead of an endless wait.
  pair.a = -1;
  auto got = plugin_frame::read_frame(pair.b);
  // The outcome is stored rather than asserted, so the test reaches waitpid and reaps the child
  // even when reading failed.
  if (got)
    got_size = got->size();
  else
    got_error = got.error();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(got_error, "");
  EXPECT_EQ(got_size, payload.size());
  // Zero means the child exited normally with code 0, so its write succeeded.
  EXPECT_EQ(status, 0);
}

}  // namespace
