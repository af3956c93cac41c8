// kes-json pretty|compact FILE: reads FILE as a JSON value and prints it in that layout on
// stdout (exit 0); a failure of the text is printed on stderr (exit 1).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "json/json.h"

namespace {

// The whole file in one read, sized up front (documents can be large).
bool read_whole(const char* path, std::string& out, std::string& error) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::string(path) + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    std::size_t room = out.capacity() - out.size();
    if (room == 0) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) error = std::string(path) + ": " + std::strerror(errno);
        ::close(fd);
        return n == 0;
      }
      out.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    std::size_t old = out.size();
    out.resize(old + room);
    ssize_t n = ::read(fd, out.data() + old, room);
    if (n < 0 && errno == EINTR) n = 0;
    if (n < 0) {
      error = std::string(path) + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  ::close(fd);
  return true;
}

int usage() {
  std::fputs("usage: kes-json pretty|compact FILE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  std::string_view mode = argv[1];
  kes::json::Layout layout;
  if (mode == "pretty") {
    layout = kes::json::Layout::Pretty;
  } else if (mode == "compact") {
    layout = kes::json::Layout::Compact;
  } else {
    return usage();
  }
  std::string text;
  std::string error;
  if (!read_whole(argv[2], text, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  auto value = kes::json::parse(text);
  if (!value) {
    std::fprintf(stderr, "%s\n", value.error().c_str());
    return 1;
  }
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  kes::json::write(out, *value, layout);
  out.push_back('\n');
  bool written = std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
  written = std::fflush(stdout) == 0 && written;
  // The process ends here: leave the (possibly very large) tree to the system instead of
  // freeing it piece by piece.
  std::_Exit(written ? 0 : 1);
}
