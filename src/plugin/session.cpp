// Opening, driving and ending parser sessions.
#include "plugin/session.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>

#include "app/app_state.h"
#include "data/data.h"
#include "events/events.h"
#include "file_rules/file_rules.h"
#include "logger/logger.h"
#include "plugin_frame/plugin_frame.h"
#include "runtime/runtime.h"
#include "url_pipeline/url_pipeline.h"
#include "util/atomic_file.h"
#include "util/os_error.h"
#include "util/random.h"

namespace kes::plugin {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kHandshakeWait{5};
// How long ending a session waits for a killed child before it lets the record go.
constexpr std::chrono::seconds kKilledChildWait{2};
constexpr std::string_view kParserSwitch = "--plugin-parser";
constexpr std::string_view kTokenVariable = "QKES_PARSER_TOKEN";

// One mutex guards all three slots below. The slot functions hand out bare references and lock
// nothing themselves, so call them only with this mutex held and let only copies leave the lock.
std::mutex seams_mutex;
SessionTiming& timing_slot() {
  static SessionTiming timing;
  return timing;
}
SessionLimits& limits_slot() {
  static SessionLimits limits;
  return limits;
}
fs::path& program_slot() {
  static fs::path program;
  return program;
}

SessionTiming current_timing() {
  std::lock_guard lock(seams_mutex);
  return timing_slot();
}

SessionLimits current_limits() {
  std::lock_guard lock(seams_mutex);
  return limits_slot();
}

// The test for an override and its copy happen under one lock, so a concurrent set_parser_program
// cannot change the path between them. own_executable is called after the lock is released.
Result<fs::path> parser_program() {
  {
    std::lock_guard lock(seams_mutex);
    if (!program_slot().empty()) return program_slot();
  }
  return platform::own_executable();
}

// Guards threads_running, which changes only through the constructor and destructor of
// ThreadCount.
std::mutex threads_mutex;
std::condition_variable threads_changed;
int threads_running = 0;

template <class T>
T locked_or_abort(Result<T> r) {
  // A poisoned session map is a fault of the program itself, not a text for a page.
  if (!r) std::abort();
  return std::move(*r);
}

// For "/a/b.txt" the last slash is at 2, so the result is "b.txt". A path without a slash comes
// back whole, and one ending in a slash gives an empty string.
std::string last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// What a failure after the spawn leaves: nothing. The child is killed and reaped, the reader
// joined and the session folder removed.
void discard_child(platform::ChildProcess& child, std::jthread& reader, const fs::path& folder) {
  // The order matters: the reader runs until the child's output ends, so joining it before the
  // kill could block on a child that is still alive. The folder goes last, when the child that
  // writes into it has been killed.
  child.stdin_fd().reset();
  kes::ignore(child.kill(), "a child that already ended needs no killing");
  child.wait(kKilledChildWait);
  if (reader.joinable()) reader.join();
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace

// A thread counts itself by keeping one of these as a local for its whole run, as EventWriter::run
// does, so every return path lowers the count again.
ThreadCount::ThreadCount() {
  std::lock_guard lock(threads_mutex);
  ++threads_running;
}

ThreadCount::~ThreadCount() {
  std::lock_guard lock(threads_mutex);
  --threads_running;
  // Notified with the mutex still held: a waiter that wakes can read the count only after this
  // destructor has let go of the lock.
  threads_changed.notify_all();
}

int running_session_threads() {
  std::lock_guard lock(threads_mutex);
  return threads_running;
}

bool wait_for_session_threads(std::chrono::milliseconds limit) {
  std::unique_lock lock(threads_mutex);
  // Returns at once when the count is already zero. After a timeout the result is the predicate's
  // last value, so false means that threads are still running.
  return threads_changed.wait_for(lock, limit, [] { return threads_running == 0; });
}

SessionTiming set_session_timing(SessionTiming timing) {
  std::lock_guard lock(seams_mutex);
  // The old value is returned so that a caller can put it back later. Sessions already open keep
  // the copy that plugin_open took.
  return std::exchange(timing_slot(), std::move(timing));
}

SessionLimits set_session_limits(SessionLimits limits) {
  std::lock_guard lock(seams_mutex);
  return std::exchange(limits_slot(), limits);
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;
  // A unit is used only when it divides the size exactly, so the text never rounds: 33554432 gives
  // "32 MiB", 1572864 is no whole number of MiB and gives "1536 KiB", and 1025 falls through to
  // plain bytes.
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " 字节";
}

bool charge_loaded(SessionCells& cells, std::size_t bytes) {
  // Reaching the limit exactly is allowed: with 200 loaded of 256, a charge of 56 passes and one
  // of 57 is refused. A refused charge adds nothing. No lock is taken here, although the cells are
  // shared between threads.
  if (cells.loaded + bytes > cells.loaded_limit) return false;
  cells.loaded += bytes;
  return true;
}

std::string loaded_limit_text(std::size_t limit) {
  return "插件渲染累计超过上限（" + size_text(limit) + "），已终止解析";
}

fs::path set_parser_program(fs::path program) {
  std::lock_guard lock(seams_mutex);
  return std::exchange(program_slot(), std::move(program));
}

// Builds the path only and creates nothing: plugin_open makes the folder when a session needs it,
// and init_step empties it at start.
Result<fs::path> cache_root(app::AppState& state) {
  auto data_dir = data::versioned_data_dir(state);
  if (!data_dir) return fail(std::move(data_dir).error());
  return *data_dir / "temp" / "plugin-cache";
}

// ---- The event writer ----------------------------------------------------------------------

EventWriter::EventWriter(platform::UniqueFd fd, std::shared_ptr<SessionCells> cells,
                         std::function<Clock::time_point()> now, std::size_t byte_limit)
    : fd_(std::move(fd)), cells_(std::move(cells)), now_(std::move(now)), byte_limit_(byte_limit) {
  // Started in the body rather than in the initialiser list, because run uses the descriptor, the
  // cells and the clock as soon as it begins.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

EventWriter::~EventWriter() {
  // A stop does not drop what is queued: run goes on writing until the queue is empty or a write
  // fails, and the join waits for that. finish_session therefore kills the child before it drops
  // the record, so that the join does not wait for a live child to read.
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<void> EventWriter::push(std::string payload) {
  std::lock_guard lock(mutex_);
  // A failed write is final: failure_ is not cleared again, so each later push reports the same
  // reason instead of queueing for a thread that has ended.
  if (failure_) return fail("事件帧写入失败: " + *failure_);
  // queued_bytes_ still includes the payload being written at the moment, while queue_.size() does
  // not. With a limit of 16 MiB and 10 MiB pending, an event of 6 MiB is taken and one a byte
  // larger is refused.
  if (queue_.size() >= kQueueLimit || queued_bytes_ + payload.size() > byte_limit_)
    return fail("事件帧写入失败: 队列已满");
  queued_bytes_ += payload.size();
  queue_.push_back(std::move(payload));
  wake_.notify_all();
  return {};
}

void EventWriter::run(std::stop_token stop) {
  ThreadCount counted;
  while (true) {
    std::string payload;
    {
      std::unique_lock lock(mutex_);
      // With a stop requested, this wait still returns true while the queue holds something, and
      // false only once it is empty.
      if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      // The payload is moved out so that the write below runs without the lock. A child that reads
      // slowly then holds up this thread alone, not a caller of push.
      payload = std::move(queue_.front());
      queue_.pop_front();
    }
    auto written = plugin_frame::write_frame(fd_.get(), std::string_view(payload));
    {
      std::lock_guard lock(mutex_);
      // The bytes are given back only after the write, so a payload stuck in the pipe keeps
      // counting against the limit.
      queued_bytes_ -= payload.size();
      if (!written) {
        failure_ = written.error();
        queue_.clear();
        queued_bytes_ = 0;
        return;
      }
    }
    // A delivered event counts both as a sign of life and as page input, so it restarts the idle
    // limit and the output-only limit. mutex_ is already released here, so the two locks are not
    // held together.
    std::lock_guard lock(cells_->mutex);
    cells_->last_activity = cells_->last_input = now_();
  }
}

// ---- Opening --------------------------------------------------------------------------------

Result<records::PluginSession> plugin_open(app::AppState& state, std::string_view plugin_id,
                                           std::string_view file_url,
                                           std::string_view window_label) {
  // 1. The plug-in, copied out of the registry.
  auto found =
      locked_or_abort(state.plugins.with([&](const std::vector<records::LoadedPlugin>& plugins) {
        // Returning a copy lets the registry's lock go before the spawn and the handshake, which
        // may take seconds.
        for (const auto& p : plugins)
          if (p.id == plugin_id) return std::optional<records::LoadedPlugin>(p);
        return std::optional<records::LoadedPlugin>();
      }));
  if (!found) return fail("插件「" + std::string(plugin_id) + "」未安装或已被禁用");
  const records::LoadedPlugin& plugin = *found;

  // 2. The path; on Linux its slash form is the path itself.
  auto path_or = url_pipeline::file_url_to_path(file_url);
  if (!path_or) return fail("无法从 URL 提取文件路径: " + std::string(file_url));
  const std::string path = std::move(*path_or);

  // 3. The rules must still give the file to this plug-in.
  const auto decision = file_rules::resolve_handler(state, path);
  // The page's request alone is not enough: the rules are resolved again for this path, and they
  // must name this very plug-in. The rule itself must be present too, because allowed_dir
  // dereferences it below.
  if (decision.target != file_rules::HandlerTarget::Plugin || decision.plugin_id != plugin_id ||
      !decision.rule) {
    return fail("文件当前不命中插件「" + std::string(plugin_id) + "」的规则，已改由其它通道处理");
  }
  const std::string allowed = file_rules::allowed_dir(*decision.rule, path);

  // 4, 5. The session id and its folder.
  const std::string session_id = uuid_v4();
  auto root = cache_root(state);
  if (!root) return fail(std::move(root).error());
  // The user's own, like every folder the program makes: a plug-in's output may be private.
  if (!create_private_dirs(*root))
    return fail("创建插件缓存目录失败: " + os_error_text(last_file_errno()));
  const fs::path folder = *root / session_id;
  if (!create_private_dirs(folder))
    return fail("创建会话缓存目录失败: " + os_error_text(last_file_errno()));
  std::error_code ec;
  // Needed only for failures before a child exists; after the spawn, discard_child removes the
  // folder.
  auto drop_folder = [&] { fs::remove_all(folder, ec); };

  // 6-8. The child, with a one-time token in its environment.
  auto program = parser_program();
  if (!program) {
    drop_folder();
    return fail("定位宿主二进制失败: " + program.error());
  }
  // The same token goes out again in the hello frame, so the child holds two copies that it can
  // compare.
  const std::string token = random_hex(32);
  auto spawned = platform::ChildProcess::spawn(*program, {std::string(kParserSwitch)},
                                               {{std::string(kTokenVariable), token}});
  if (!spawned) {
    drop_folder();
    return fail("spawn 解析进程失败: " + spawned.error());
  }
  platform::ChildProcess child = std::move(*spawned);

  // 9, 10. The shared cells and the output reader, started before hello so the ack is read at
  // once.
  const SessionTiming timing = current_timing();
  const SessionLimits limits = current_limits();
  auto cells = std::make_shared<SessionCells>();
  // Set before the reader starts, so that idleness is measured from the opening and not from a
  // default time point.
  cells->last_activity = cells->last_input = timing.now();
  cells->loaded_limit = limits.loaded_bytes;
  // Shared with the callback, because the reader is detached on success and may outlive this
  // function's locals.
  auto verdict = std::make_shared<std::promise<Result<void>>>();
  auto verdict_future = verdict->get_future();
  auto sent = std::make_shared<std::atomic<bool>>(false);
  std::jthread reader = spawn_output_reader(
      state, std::move(child.stdout_fd()), session_id, std::string(window_label), cells,
      [verdict, sent](Result<void> v) {
        // Only the first verdict counts: setting a promise a second time would throw, here inside
        // the reader's thread.
        if (!sent->exchange(true)) verdict->set_value(std::move(v));
      },
      timing, limits);

  // 11. hello.
  json::Object hello{
      {"protocol", json::Value(1)}, {"token", json::Value(token)}, {"type", json::Value("hello")}};
  // Hello and open are written straight from this thread, since the event writer does not exist
  // yet. The wait for the verdict starts only after this write has returned.
  if (auto w = plugin_frame::write_frame(child.stdin_fd().get(), json::Value(std::move(hello)));
      !w) {
    discard_child(child, reader, folder);
    return fail("握手写入失败: " + w.error());
  }

  // 12. The verdict, within 5 seconds.
  if (verdict_future.wait_for(kHandshakeWait) != std::future_status::ready) {
    discard_child(child, reader, folder);
    return fail("握手超时（解析进程未响应）");
  }
  if (auto v = verdict_future.get(); !v) {
    logger::app("[plugin:" + session_id + "] 握手失败: " + v.error() + "，终止解析进程");
    {
      std::lock_guard lock(cells->mutex);
      // Set before the kill, so the cells already say finished when the child's output ends.
      cells->finished = true;
    }
    discard_child(child, reader, folder);
    return fail(v.error());
  }

  // 13, 14. open.
  const std::string file_name = last_component(path);
  json::Array permissions;
  for (const auto& p : plugin.permissions) permissions.emplace_back(p);
  // The cache limit and the disk reserve travel with the frame because the child is the one that
  // keeps to them. The allowed folder comes from the rule that matched above.
  json::Object open{{"allowed_dir", json::Value(allowed)},
                    {"cache_dir", json::Value(folder.string())},
                    {"cache_limit", json::Value(limits.cache_bytes)},
                    {"disk_reserve", json::Value(limits.disk_reserve)},
                    {"file_name", json::Value(file_name)},
                    {"file_path", json::Value(path)},
                    {"parser", json::Value(plugin.parser_path.string())},
                    {"permissions", json::Value(std::move(permissions))},
                    {"plugin_dir", json::Value(plugin.plugin_dir.string())},
                    {"plugin_id", json::Value(plugin.id)},
                    {"session_id", json::Value(session_id)},
                    {"type", json::Value("open")}};
  if (auto w = plugin_frame::write_frame(child.stdin_fd().get(), json::Value(std::move(open)));
      !w) {
    discard_child(child, reader, folder);
    return fail("open 帧写入失败: " + w.error());
  }

  // 15, 16. Register, then the remaining threads; the reader runs on by itself from here.
  platform::UniqueFd err = std::move(child.stderr_fd());
  auto session = std::make_shared<ParserSession>();
  // From here the child's standard input belongs to the writer, whose single thread sends one
  // frame after another, so frames cannot interleave. It is moved out before the child itself
  // moves into the record.
  session->writer = std::make_shared<EventWriter>(std::move(child.stdin_fd()), cells, timing.now,
                                                  limits.event_bytes);
  session->child = std::move(child);
  session->session_id = session_id;
  session->plugin_id = plugin.id;
  session->file_path = path;
  session->window_label = std::string(window_label);
  session->cache_dir = folder;
  session->cells = cells;
  locked_or_abort(state.plugin_sessions.with(
      [&](std::map<std::string, std::shared_ptr<ParserSession>>& sessions) {
        // Registered only after the open frame is written: until then plugin_event does not find
        // the session, so no event can reach the child ahead of open.
        sessions[session_id] = session;
        return true;
      }));
  spawn_stderr_logger(std::move(err), session_id, limits.log_bytes);
  spawn_watchdog(state, session_id, cells, timing);
  // Without the detach, the jthread's destructor would join, and this call would not return until
  // the child's output ended.
  reader.detach();
  // The child may have gone between the handshake and the registration: its reader found no
  // session to end, so it is ended here.
  bool reader_done = false, finished = false;
  std::optional<std::string> cut_off;
  {
    std::lock_guard lock(cells->mutex);
    reader_done = cells->reader_done;
    finished = cells->finished;
    cut_off = cells->cut_off;
  }
  // A cut-off text is sent even if the session had finished. Otherwise a finished session ends
  // quietly and an unfinished one is reported as an unexpected exit. If another thread has already
  // taken the record, these calls do nothing.
  if (reader_done && cut_off)
    end_session_with_error(state, session_id, *cut_off);
  else if (reader_done)
    end_session(state, session_id,
                finished ? std::nullopt : std::optional<std::string>("解析进程意外退出"));

  // 17.
  return records::PluginSession{session_id, plugin.id, plugin.name, file_name, path};
}

// ---- Events ---------------------------------------------------------------------------------

Result<void> plugin_event(app::AppState& state, std::string_view session_id, json::Value event) {
  // The two empty cases differ: no optional means an unknown or ended session, a null pointer
  // inside it means a session without a writer. The copied pointer keeps the writer alive if the
  // session ends before the push.
  auto writer = locked_or_abort(state.plugin_sessions.with(
      [&](std::map<std::string, std::shared_ptr<ParserSession>>& sessions) {
        auto it = sessions.find(std::string(session_id));
        return it == sessions.end()
                   ? std::optional<std::shared_ptr<EventWriter>>()
                   : std::optional<std::shared_ptr<EventWriter>>(it->second->writer);
      }));
  if (!writer) return fail("会话「" + std::string(session_id) + "」不存在或已结束");
  if (!*writer) return fail("会话「" + std::string(session_id) + "」stdin 不可用");
  json::Object frame{{"event", std::move(event)},
                     {"session_id", json::Value(session_id)},
                     {"type", json::Value("event")}};
  return (*writer)->push(json::to_string(json::Value(std::move(frame))));
}

// ---- Ending ---------------------------------------------------------------------------------

namespace {

// Takes the record out under the map's lock alone, so no other session's call waits behind the
// child's end: once out, nobody finds the session again and only this call ends it.
void finish_session(app::AppState& state, std::string_view session_id,
                    std::optional<std::string> message, bool even_if_finished) {
  auto taken = locked_or_abort(state.plugin_sessions.with(
      [&](std::map<std::string, std::shared_ptr<ParserSession>>& sessions) {
        std::shared_ptr<ParserSession> session;
        auto it = sessions.find(std::string(session_id));
        if (it == sessions.end()) return session;
        session = std::move(it->second);
        sessions.erase(it);
        return session;
      }));
  // Null for an unknown id and also for a session that another call has already taken, so ending
  // one twice is harmless.
  if (!taken) return;
  std::shared_ptr<ParserSession> session = std::move(taken);
  // Kill, wait, then remove: a child still running could write into the folder while it is being
  // deleted. The wait is bounded, so a child that is slow to go delays the caller by two seconds
  // at most.
  kes::ignore(session->child.kill(), "a child that already ended needs no killing");
  session->child.wait(kKilledChildWait);
  std::error_code ec;
  fs::remove_all(session->cache_dir, ec);
  bool was_finished;
  {
    // Read and set under one lock, so was_finished tells how the session stood before this call,
    // which decides about the message below.
    std::lock_guard lock(session->cells->mutex);
    was_finished = session->cells->finished;
    session->cells->finished = true;
  }
  session->cells->changed.notify_all();
  // Without a message nothing is sent. With one, end_session stays silent for a session that had
  // finished, while end_session_with_error sends it regardless.
  if (message && (even_if_finished || !was_finished)) {
    json::Object payload{{"message", json::Value(*message)},
                         {"plugin_id", json::Value(session->plugin_id)},
                         {"session_id", json::Value(session->session_id)}};
    events::emit("plugin://exited", events::Target::window(session->window_label),
                 json::Value(std::move(payload)));
  }
  // Dropping the record stops the event writer, which closes the child's standard input.
  session.reset();
}

}  // namespace

void end_session(app::AppState& state, std::string_view session_id,
                 std::optional<std::string> message) {
  finish_session(state, session_id, std::move(message), false);
}

// For errors the page must hear of even after the session had finished, such as the cut-off text
// in plugin_open.
void end_session_with_error(app::AppState& state, std::string_view session_id,
                            std::string message) {
  finish_session(state, session_id, std::move(message), true);
}

void end_window_sessions(app::AppState& state, std::string_view window_label) {
  std::vector<std::string> ids;
  kes::ignore(state.plugin_sessions.with(
                  [&](std::map<std::string, std::shared_ptr<ParserSession>>& sessions) {
                    // Only the ids are gathered under the lock. Ending a session takes the same
                    // lock and then waits for a child, so it must not happen inside this loop.
                    for (const auto& [id, session] : sessions)
                      if (session->window_label == window_label) ids.push_back(id);
                  }),
              "only a poisoned lock fails, and the state is past help then");
  if (ids.empty()) return;
  // The task owns its ids but holds the state by reference, so the state must outlive it. The
  // sessions end one after another, and one that has ended in the meantime is skipped as unknown.
  runtime::spawn_blocking([&state, ids = std::move(ids)] {
    for (const auto& id : ids) end_session(state, id, std::nullopt);
  });
}

void end_all_sessions(app::AppState& state) {
  std::vector<std::string> ids;
  kes::ignore(state.plugin_sessions.with(
                  [&](std::map<std::string, std::shared_ptr<ParserSession>>& sessions) {
                    for (const auto& [id, _] : sessions) ids.push_back(id);
                  }),
              "only a poisoned lock fails, and the state is past help then");
  // One at a time on the calling thread, each with its own bounded wait for a killed child, so the
  // time needed grows with the number of open sessions.
  for (const auto& id : ids) end_session(state, id, std::nullopt);
  // The watchdogs notice within a tick and the readers at their child's end.
  wait_for_session_threads(std::chrono::seconds(3));
}

}  // namespace kes::plugin
