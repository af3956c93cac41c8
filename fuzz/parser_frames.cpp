// Bytes from the host side of the pipe: the frame reader, then the parser child's whole frame
// loop in-process (it returns its exit status instead of ending the process). Neither may crash,
// hang or read past its frame.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "parser_host/parser_host.h"
#include "plugin_frame/plugin_frame.h"

namespace {

// A pipe holding `data`, its writing end closed so the reader meets the end of input.
int pipe_with(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fds[1], data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  return fds[0];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("QKES_PARSER_TOKEN", "fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int reader = pipe_with(data, size);
  (void)kes::plugin_frame::read_frame(reader, 4096);
  ::close(reader);

  static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int input = pipe_with(data, size);
  const int status = kes::parser_host::run_child({input, sink, sink});
  ::close(input);
  if (status != 0 && status != 1) std::abort();
  return 0;
}
