// The parser child: the process that `--plugin-parser` starts. It speaks frames on its standard
// streams, checks the handshake token from QKES_PARSER_TOKEN, and runs one plug-in script per
// `open` frame on the file it names, sending rendered HTML back. Nothing of the browser starts.
#pragma once

namespace kes::parser_host {

// The streams the child speaks on (the process's standard streams, or a test's pipes).
struct Streams {
  int in = 0;
  int out = 1;
  int err = 2;
};

// The frame loop on `streams`. Returns 0 after an `abort` frame; a fatal condition writes one
// line "[parser-host] {message}" on `err` and returns 1.
int run_child(const Streams& streams);

// The parser mode of the process: SIGPIPE ignored, the standard streams. Returns the exit status.
int run();

}  // namespace kes::parser_host
