// The record of a running parser session and the cells its threads share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "plugin/plugin.h"

namespace kes::plugin {

// What the session's threads share: its last sign of life, whether the parser has finished
// (done or error), whether its page takes events, whether the output reader has ended, and the
// document its renders built so far (served to the viewer's frame). One lock guards them all;
// the watchdog waits on `changed`.
struct SessionCells {
  std::mutex mutex;
  std::condition_variable changed;
  std::chrono::steady_clock::time_point last_activity{};
  bool finished = false;
  bool interactive = false;
  bool reader_done = false;
  std::string document;
  // Bytes of this session's events emitted and not yet delivered to the page.
  std::size_t undelivered = 0;
  // When the session began or its page last sent an event.
  std::chrono::steady_clock::time_point last_input{};
  // All its viewer was made to take in so far (SessionLimits::loaded_bytes), and that bound.
  std::size_t loaded = 0;
  std::size_t loaded_limit = 0;
  // Why the output reader stopped reading before the child's output ended.
  std::optional<std::string> cut_off;
};

// The writer of the child's standard input: page events wait in a bounded queue and a thread of
// the session writes them in order, so no caller waits on a child that does not read.
class EventWriter {
 public:
  static constexpr std::size_t kQueueLimit = 64;

  // At most kQueueLimit events and `byte_limit` bytes of them wait.
  EventWriter(platform::UniqueFd fd, std::shared_ptr<SessionCells> cells,
              std::function<std::chrono::steady_clock::time_point()> now, std::size_t byte_limit);
  ~EventWriter();  // stops the thread and closes the pipe
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // "事件帧写入失败: 队列已满" when full; the last write failure once the pipe has failed.
  Result<void> push(std::string payload);

 private:
  void run(std::stop_token stop);

  platform::UniqueFd fd_;
  std::shared_ptr<SessionCells> cells_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t byte_limit_;
  std::optional<std::string> failure_;
  std::jthread thread_;
};

struct ParserSession {
  platform::ChildProcess child;
  std::string session_id;
  std::string plugin_id;
  std::string file_path;
  std::string window_label;
  std::filesystem::path cache_dir;
  std::shared_ptr<SessionCells> cells;
  std::shared_ptr<EventWriter> writer;
};

// Counts a session thread for running_session_threads while it lives.
class ThreadCount {
 public:
  ThreadCount();
  ~ThreadCount();
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;
};

// The three supervising threads of a session's supervision; each owns what it is given.
std::jthread spawn_output_reader(app::AppState& state, platform::UniqueFd out,
                                 std::string session_id, std::string window_label,
                                 std::shared_ptr<SessionCells> cells,
                                 std::function<void(Result<void>)> verdict, SessionTiming timing,
                                 SessionLimits limits);
void spawn_stderr_logger(platform::UniqueFd err, std::string session_id, std::size_t log_limit);
void spawn_watchdog(app::AppState& state, std::string session_id,
                    std::shared_ptr<SessionCells> cells, SessionTiming timing);

// Ends the session like end_session, but sends `message` with plugin://exited even when the
// parser had finished: what cut the session off is news to its page in any case.
void end_session_with_error(app::AppState& state, std::string_view session_id, std::string message);

// Adds what the viewer is made to take in; false (and nothing added) past the session's bound.
bool charge_loaded(SessionCells& cells, std::size_t bytes);
// "插件渲染累计超过上限（256 MiB），已终止解析"
std::string loaded_limit_text(std::size_t limit);

// The session folder's parent: <data>/temp/plugin-cache.
Result<std::filesystem::path> cache_root(app::AppState& state);

}  // namespace kes::plugin
