// The three threads that watch a running session: the output reader, the watchdog and the
// stderr logger.
#include <unistd.h>

#include <cerrno>

#include "app/app_state.h"
#include "events/events.h"
#include "logger/logger.h"
#include "plugin/session.h"
#include "plugin_frame/plugin_frame.h"
#include "util/unicode.h"

namespace kes::plugin {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kStderrBuffer = 8192;

Result<void> ack_verdict(const Result<std::string>& frame) {
  if (!frame) return fail("读 ack 失败: " + frame.error());
  auto value = json::parse(*frame);
  if (!value) return fail("ack 解析失败: " + value.error());
  const json::Value* type = value->find("type");
  const json::Value* protocol = value->find("protocol");
  const bool ok = type && type->is_string() && type->as_string() == "ack" && protocol &&
                  protocol->is_u64() && protocol->as_u64() == 1;
  if (!ok) return fail("ack 异常: " + json::to_string(*value));
  return {};
}

void read_output(app::AppState& state, int fd, const std::string& session_id,
                 const std::string& window_label, SessionCells& cells,
                 const std::function<void(Result<void>)>& verdict,
                 const std::function<Clock::time_point()>& now) {
  auto first = ack_verdict(plugin_frame::read_frame(fd));
  const bool shook_hands = first.has_value();
  verdict(std::move(first));
  if (!shook_hands) return;
  while (true) {
    auto frame = plugin_frame::read_frame(fd);
    if (!frame) break;
    auto value = json::parse(*frame);
    if (!value) continue;
    const json::Value* type = value->find("type");
    if (!type || !type->is_string()) continue;
    if (type->as_string() == "error") {
      {
        std::lock_guard lock(cells.mutex);
        cells.finished = true;
      }
      cells.changed.notify_all();
      events::emit("plugin://error", events::Target::window(window_label), *value);
    } else if (type->as_string() == "render") {
      const json::Value* done = value->find("done");
      const json::Value* listed = value->find("events");
      const json::Value* html = value->find("html");
      const json::Value* mode = value->find("mode");
      {
        std::lock_guard lock(cells.mutex);
        cells.last_activity = now();
        // The document is current before the page hears of the render and reloads its frame.
        const std::string_view piece =
            html && html->is_string() ? std::string_view(html->as_string()) : std::string_view();
        if (mode && mode->is_string() && mode->as_string() == "replace")
          cells.document.assign(piece);
        else
          cells.document.append(piece);
        if (done && done->is_bool() && done->as_bool()) cells.finished = true;
        if (listed && listed->is_array() && !listed->as_array().empty()) cells.interactive = true;
      }
      cells.changed.notify_all();
      events::emit("plugin://render", events::Target::window(window_label), *value);
    }
  }
  bool finished;
  {
    std::lock_guard lock(cells.mutex);
    finished = cells.finished;
    cells.reader_done = true;
  }
  end_session(state, session_id,
              finished ? std::nullopt : std::optional<std::string>("解析进程意外退出"));
}

}  // namespace

std::jthread spawn_output_reader(app::AppState& state, platform::UniqueFd out,
                                 std::string session_id, std::string window_label,
                                 std::shared_ptr<SessionCells> cells,
                                 std::function<void(Result<void>)> verdict,
                                 std::function<Clock::time_point()> now) {
  return std::jthread([&state, out = std::move(out), session_id = std::move(session_id),
                       window_label = std::move(window_label), cells = std::move(cells),
                       verdict = std::move(verdict), now = std::move(now)] {
    ThreadCount counted;
    read_output(state, out.get(), session_id, window_label, *cells, verdict, now);
  });
}

void spawn_stderr_logger(platform::UniqueFd err, std::string session_id) {
  std::jthread([err = std::move(err), session_id = std::move(session_id)] {
    ThreadCount counted;
    const std::string tag = "[plugin:" + session_id + "] ";
    std::string pending;
    char buffer[kStderrBuffer];
    auto emit_line = [&](std::string line) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!is_valid_utf8(line)) return false;
      logger::debug(tag + line);
      return true;
    };
    while (true) {
      ssize_t n = ::read(err.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        if (!emit_line(pending.substr(0, newline))) return;
        pending.erase(0, newline + 1);
      }
    }
    if (!pending.empty()) emit_line(std::move(pending));
  }).detach();
}

void spawn_watchdog(app::AppState& state, std::string session_id,
                    std::shared_ptr<SessionCells> cells, SessionTiming timing) {
  std::jthread([&state, session_id = std::move(session_id), cells = std::move(cells),
                timing = std::move(timing)] {
    ThreadCount counted;
    while (true) {
      std::unique_lock lock(cells->mutex);
      // Woken early only to stop: a finished or interactive session is not watched.
      if (cells->changed.wait_for(lock, timing.tick,
                                  [&] { return cells->finished || cells->interactive; }))
        return;
      if (timing.now() - cells->last_activity <= timing.idle_limit) continue;
      lock.unlock();
      logger::app("[plugin:" + session_id + "] 解析进程无响应超时，宿主杀进程");
      end_session(state, session_id, std::string("解析超时，已终止"));
      return;
    }
  }).detach();
}

}  // namespace kes::plugin
