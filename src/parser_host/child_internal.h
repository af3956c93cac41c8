// The parser child's parts, shared by its source files and its tests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "parser_host/engine.h"
#include "parser_host/parser_host.h"
#include "util/result.h"

namespace kes::parser_host {

// One accepted `open` frame: what the script's host functions read and update. Path fields keep
// the texts as the frame gave them.
struct SessionContext {
  std::string session_id;
  std::string plugin_id;
  std::string file_path;
  std::string file_name;
  std::string allowed_dir;
  std::string cache_dir;
  std::string parser;
  std::uint32_t seq = 0;
  bool can_read = false;
  bool can_write = false;
  // What the session folder may hold, what its disk must keep free, and what it holds now.
  std::uint64_t cache_limit = kDefaultCacheLimit;
  std::uint64_t disk_reserve = kDefaultDiskReserve;
  std::uint64_t cache_used = 0;

  static constexpr std::uint64_t kDefaultCacheLimit = 512ull << 20;
  static constexpr std::uint64_t kDefaultDiskReserve = 1ull << 30;
};

// "512 MiB", "64 KiB" or "1000 字节".
std::string size_text(std::uint64_t bytes);

// The session record behind its one lock, shared by run_script and every host function. The
// lock is recursive: reading writeCache's array may run a script getter that calls another host
// function while the lock is held.
struct SharedSession {
  std::recursive_mutex lock;
  SessionContext context;
};

// The child's output: frames on `out` (each written whole under the output lock), lines on `err`.
class ChildOutput {
 public:
  explicit ChildOutput(const Streams& streams) : streams_(streams) {}

  // Serialises the object compactly (keys in byte order) and writes it as one frame.
  Result<void> send_frame(const json::Value& frame);
  // Sends {"type":"error","session_id","message"}; a failed write is dropped.
  void write_error_frame(std::string_view session_id, std::string_view message);
  // Writes `text` and a line feed on the error stream at once.
  void write_line(std::string_view text);

  int input() const { return streams_.in; }

 private:
  Streams streams_;
  std::mutex out_lock_;
};

// The canonical target of a read request inside `allowed_dir`, or the refusal text.
Result<std::string> confine_read(std::string_view allowed_dir, std::string_view request);
// The joined target of a write request inside `cache_dir`, or the refusal text.
Result<std::string> confine_write(std::string_view cache_dir, std::string_view request);

// The archive's entry names in central-directory order.
Result<std::vector<std::string>> zip_names(const std::string& archive);
// One entry's content, looked up by its exact name.
Result<std::string> zip_entry(const std::string& archive, std::string_view entry_name);

// The ten host functions in the order they are installed on `host`.
std::vector<std::pair<std::string, HostFunction>> host_functions(
    std::shared_ptr<SharedSession> session, ChildOutput& output);

// The session's error when the script's heap or the process ran out of memory.
std::string memory_limit_text();

// Installs `host` and `session`, runs the script, then delivers `event` frames read from the
// output's input stream until `abort`, the end of input or a read failure. Error = the text the
// caller sends as an error frame (memory_limit_text() when the engine ran out of memory).
Result<void> run_script(Engine& engine, std::string_view script,
                        std::shared_ptr<SharedSession> session, ChildOutput& output);

}  // namespace kes::parser_host
