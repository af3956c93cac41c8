/*
 * Holds one outgoing WebSocket to a relay per control task and answers each "peer" message on it
 * with a tunnel, which pairs a second relay connection with one to the hub on 127.0.0.1.
 * run_control and spawn_tunnel choose the TLS or plain variant and start each coroutine on a
 * strand of its own. The control loop and its tunnels share the ControlTask, whose flags and
 * counter are therefore atomic or under a mutex. Inside a tunnel two loops copy messages while two
 * queues carry pings and pongs, and the end of one loop brings down the other.
 */
#include "mod_huddle/relay.h"

#include <atomic>
#include <mutex>

#include "json/json.h"
#include "logger/logger.h"
#include "mod_huddle/peer.h"
#include "mod_huddle/tasks.h"
#include "mod_huddle/ws_client.h"
#include "runtime/asio.h"

namespace kes::mod_huddle::relay {
namespace {

constexpr auto kDialLimit = std::chrono::seconds(10);
// 64 MiB, that is 67108864 bytes. Reading a larger message fails, which ends the loop that was
// reading.
constexpr std::size_t kMessageMax = 64 * 1024 * 1024;

void debug_log(std::string text) {
  logger::log(logger::Level::Debug, text);
}

// The control task's handle: abort() closes its socket on its strand.
class ControlTask : public TaskHandle {
 public:
  void abort() override {
    std::function<void()> closer;
    {
      // The flag is set and the closer taken under one lock, but the closer runs after the lock is
      // released, so nothing it does can wait on mutex_.
      std::lock_guard lock(mutex_);
      aborted_ = true;
      closer = std::move(closer_);
    }
    if (closer) closer();
  }
  bool aborted() const {
    std::lock_guard lock(mutex_);
    return aborted_;
  }
  bool running() const override { return !ended_ && !aborted(); }
  // The control loop is over: the exit is closed whatever the relay does next.
  void ended() { ended_ = true; }
  // False when the task was aborted before its socket existed.
  bool set_closer(std::function<void()> closer) {
    // The check and the store share the lock with abort(): either abort() finds this closer, or it
    // came first and the caller learns here that it must not dial.
    std::lock_guard lock(mutex_);
    if (aborted_) return false;
    closer_ = std::move(closer);
    return true;
  }
  // Raised on the control task's strand and lowered on the strand of the tunnel that ends, hence
  // atomic.
  std::atomic<int> tunnels{0};

 private:
  std::atomic<bool> ended_{false};
  mutable std::mutex mutex_;
  bool aborted_ = false;
  std::function<void()> closer_;
};

template <class Ws>
std::shared_ptr<Ws> make_ws(asio::any_io_executor exec, const UrlParts& url,
                            std::shared_ptr<ssl::context>& tls) {
  // The TLS context is handed back through `tls` so that the caller keeps it beside the socket; a
  // plain socket leaves `tls` null.
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    tls = client_tls_context();
    return std::make_shared<Ws>(exec, *tls);
  } else {
    (void)url;
    return std::make_shared<Ws>(exec);
  }
}

template <class Ws>
void prepare(Ws& ws) {
  // Handshakes get 10 seconds. There is no idle timeout and no automatic keep-alive ping, so a
  // quiet connection stays open.
  ws.set_option(websocket::stream_base::timeout{kDialLimit, websocket::stream_base::none(), false});
  ws.read_message_max(kMessageMax);
}

// Copies every message of `from` to `to` until either side ends; pings and pongs are forwarded
// by the control callbacks, a close by closing `to` with the same reason.
template <class From, class To>
awaitable<void> copy_messages(std::shared_ptr<From> from, std::shared_ptr<To> to) {
  beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    co_await from->async_read(buffer, asio::redirect_error(use_awaitable, ec));
    if (ec == websocket::error::closed) {
      co_await to->async_close(from->reason(), asio::redirect_error(use_awaitable, ec));
      break;
    }
    if (ec) break;
    // The text or binary kind belongs to the sending stream and has to be set before each write,
    // or the message would go out as the kind of the one before.
    to->text(from->got_text());
    co_await to->async_write(buffer.data(), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    // async_read appends to the buffer, so without this the next message would be sent with the
    // previous one in front of it.
    buffer.consume(buffer.size());
  }
  // Closing both sockets makes the pending read of the opposite loop fail, so the two directions
  // end together.
  beast::get_lowest_layer(*from).close();
  beast::get_lowest_layer(*to).close();
}

struct Control {
  enum class Type { Ping, Pong };
  Type type;
  std::string payload;
};

// Sends the pings and pongs seen on the other side, one at a time.
template <class Ws>
awaitable<void> forward_controls(std::shared_ptr<Ws> ws, std::shared_ptr<Receiver<Control>> queue) {
  auto exec = co_await asio::this_coro::executor;
  // One queue and one loop per stream, because Beast allows a single outstanding ping or pong
  // write at a time.
  ChannelWaiter<Control> waiter(exec, *queue);
  for (;;) {
    auto item = co_await waiter.next();
    if (!item) break;
    boost::system::error_code ec;
    // A control frame carries at most 125 bytes, and ping_data cannot hold more; a longer payload
    // is cut to its first 125 bytes.
    const websocket::ping_data data(item->payload.substr(0, websocket::ping_data::max_size_n));
    if (item->type == Control::Type::Ping) {
      co_await ws->async_ping(data, asio::redirect_error(use_awaitable, ec));
    } else {
      co_await ws->async_pong(data, asio::redirect_error(use_awaitable, ec));
    }
    if (ec) break;
  }
}

template <class Ws>
Sender<Control> control_forwarder(asio::any_io_executor exec, std::shared_ptr<Ws> to,
                                  std::shared_ptr<Receiver<Control>>& keep) {
  auto [tx, rx] = make_channel<Control>();
  // The caller shares the receiver through `keep`, because cancelling it is how the tunnel ends
  // the forwarder.
  keep = std::make_shared<Receiver<Control>>(std::move(rx));
  asio::co_spawn(exec, forward_controls(to, keep), tasks::counted());
  return tx;
}

template <class Ws>
void forward_control_frames(Ws& from, Sender<Control> to) {
  // Beast calls this from within a read on `from`, so it only queues the frame and leaves the
  // write to forward_controls. Close frames are skipped here, since copy_messages passes the close
  // on.
  from.control_callback([to](websocket::frame_type type, beast::string_view payload) {
    if (type == websocket::frame_type::ping) to.send({Control::Type::Ping, std::string(payload)});
    if (type == websocket::frame_type::pong) to.send({Control::Type::Pong, std::string(payload)});
  });
}

template <class RelayWs>
awaitable<void> tunnel(UrlParts url, std::uint16_t hub_port, std::function<void()> on_end) {
  auto exec = co_await asio::this_coro::executor;
  std::shared_ptr<ssl::context> tls;
  auto relay_side = make_ws<RelayWs>(exec, url, tls);
  prepare(*relay_side);
  // The process ends: both sides are cut (the hub has told its members by then).
  struct Sides {
    // Weak, so that the stop hook does not keep a socket alive; `hub` stays empty until the relay
    // has been dialled, and then only the relay side is cut.
    std::weak_ptr<RelayWs> relay;
    std::weak_ptr<PlainWs> hub;
  };
  auto sides = std::make_shared<Sides>(Sides{relay_side, {}});
  const tasks::StopHook cut(tasks::Stage::Cut, [exec, sides] {
    // Posted to the tunnel's strand, where the sockets are used, instead of closing them on the
    // thread that runs the hook.
    asio::post(exec, [sides] {
      if (auto open = sides->relay.lock()) beast::get_lowest_layer(*open).close();
      if (auto open = sides->hub.lock()) beast::get_lowest_layer(*open).close();
    });
  });
  std::string failure;
  if (auto failed = co_await dial_ws(*relay_side, url, kDialLimit)) {
    failure = "连接中继数据信道失败: " + failed->text;
  } else {
    auto hub_side = std::make_shared<PlainWs>(exec);
    sides->hub = hub_side;
    prepare(*hub_side);
    const UrlParts hub_url{false, "127.0.0.1", std::to_string(hub_port),
                           "127.0.0.1:" + std::to_string(hub_port), "/"};
    if (auto hub_failed = co_await dial_ws(*hub_side, hub_url, kDialLimit)) {
      failure = "连接本地 hub 失败: " + hub_failed->text;
      beast::get_lowest_layer(*relay_side).close();
    } else {
      debug_log("huddle relay 隧道已桥接本地 hub :" + std::to_string(hub_port));
      std::shared_ptr<Receiver<Control>> to_hub_queue, to_relay_queue;
      forward_control_frames(*relay_side, control_forwarder(exec, hub_side, to_hub_queue));
      forward_control_frames(*hub_side, control_forwarder(exec, relay_side, to_relay_queue));
      // A plain int is enough, as both copy loops complete on this strand. The timer never expires
      // by itself: the first loop to end makes the count 1, the second makes it 2 and cancels the
      // timer, which resumes the tunnel below.
      auto done = std::make_shared<int>(0);
      auto timer = std::make_shared<asio::steady_timer>(exec);
      timer->expires_at(std::chrono::steady_clock::time_point::max());
      auto finish = [done, timer] {
        if (++*done == 2) timer->cancel();
      };
      // The completion handler ignores the exception it is given, so a loop that throws still
      // counts as ended and the tunnel cannot wait forever for it.
      asio::co_spawn(exec, copy_messages(hub_side, relay_side),
                     [finish, counted = tasks::Counted()](std::exception_ptr) { finish(); });
      asio::co_spawn(exec, copy_messages(relay_side, hub_side),
                     [finish, counted = tasks::Counted()](std::exception_ptr) { finish(); });
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
      // Each callback holds a sender, and each forwarder holds the socket it writes to. Clearing
      // the callbacks and cancelling the queues lets the forwarders finish and release the
      // sockets.
      relay_side->control_callback();
      hub_side->control_callback();
      to_hub_queue->cancel();
      to_relay_queue->cancel();
    }
  }
  if (!failure.empty()) debug_log("huddle relay 隧道退出: " + failure);
  // Reached after a failed dial as well, so the tunnel's place in the count is given back either
  // way.
  if (on_end) on_end();
}

void spawn_tunnel(std::string url, std::uint16_t hub_port, std::function<void()> on_end) {
  auto parts = split_url(url);
  auto strand = asio::make_strand(runtime::io_context());
  if (!parts) {
    debug_log("huddle relay 隧道退出: 连接中继数据信道失败: bad url");
    // The caller has already counted this tunnel, so the count must drop although nothing was
    // started.
    if (on_end) on_end();
    return;
  }
  if (parts->tls) {
    asio::co_spawn(strand, tunnel<TlsWs>(std::move(*parts), hub_port, std::move(on_end)),
                   tasks::counted());
  } else {
    asio::co_spawn(strand, tunnel<PlainWs>(std::move(*parts), hub_port, std::move(on_end)),
                   tasks::counted());
  }
}

struct ControlStart {
  // Not owned: the state has to outlive the control task, which passes it to report_down.
  HuddleState* app;
  std::string huddle_no;
  std::string key;
  std::string relay_address;
  std::uint16_t hub_port;
  std::shared_ptr<ControlTask> task;
};

// Handles one control message: a "peer" with its tunnel id opens a tunnel.
void on_control_text(const ControlStart& start, const std::string& text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return;
  const json::Value* type = value->find("type");
  const json::Value* tunnel_id = value->find("tunnel");
  if (!type || !type->is_string() || type->as_string() != "peer") return;
  if (!tunnel_id || !tunnel_id->is_string()) return;
  // Check and increment both run on the control strand, so two messages cannot take the same last
  // place: with 31 running the next is accepted, with 32 it is ignored.
  if (start.task->tunnels >= kMaxTunnels) {
    debug_log("huddle relay 隧道已满 " + std::to_string(kMaxTunnels) + " 条，忽略 peer 消息");
    return;
  }
  ++start.task->tunnels;
  // The lambda holds the task, so the counter still exists when a tunnel outlives the control
  // loop.
  spawn_tunnel(tunnel_url(start.relay_address, start.huddle_no, start.key, tunnel_id->as_string()),
               start.hub_port, [task = start.task] { --task->tunnels; });
}

template <class Ws>
awaitable<void> control(UrlParts url, ControlStart start) {
  // Marks the task as ended on each way out of the coroutine, an exception included.
  struct EndsTask {
    std::shared_ptr<ControlTask> task;
    ~EndsTask() { task->ended(); }
  } ends{start.task};
  // The process ends: the exit closes as an abort closes it (no event, no close frame).
  const tasks::StopHook stop(tasks::Stage::Close, [task = start.task] { task->abort(); });
  auto exec = co_await asio::this_coro::executor;
  std::shared_ptr<ssl::context> tls;
  auto ws = make_ws<Ws>(exec, url, tls);
  prepare(*ws);
  std::weak_ptr<Ws> weak = ws;
  // The closer holds the socket weakly and posts to its strand, so a kept handle neither prolongs
  // the connection nor touches it from another thread.
  if (!start.task->set_closer([exec, weak] {
        asio::post(exec, [weak] {
          if (auto s = weak.lock()) beast::get_lowest_layer(*s).close();
        });
      })) {
    co_return;
  }
  if (auto failed = co_await dial_ws(*ws, url, kDialLimit)) {
    start.task->ended();
    if (!start.task->aborted()) report_down(*start.app, "公网通道开启失败：" + failed->text);
    co_return;
  }
  ws->set_option(
      websocket::stream_base::timeout{kDialLimit, websocket::stream_base::none(), false});
  debug_log("huddle relay host 已注册 " + start.huddle_no + "（" + start.relay_address + "）");
  beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    co_await ws->async_read(buffer, asio::redirect_error(use_awaitable, ec));
    // Checked before the error, because an abort closes the socket and the read then fails; it
    // would otherwise be announced as a lost relay.
    if (start.task->aborted()) co_return;  // cancelled: no event, no close
    if (ec == websocket::error::closed || ec == asio::error::eof ||
        ec == beast::http::error::end_of_stream) {
      break;
    }
    if (ec) {
      debug_log("huddle relay 控制信道错误: " + ec.message());
      break;
    }
    if (ws->got_text()) on_control_text(start, beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
  }
  // Over before the window hears of it: a window opened from now on finds the exit closed.
  start.task->ended();
  report_down(*start.app, "公网通道已断开（可重新开启）");
  boost::system::error_code ec;
  if (ws->is_open()) {
    co_await ws->async_close(websocket::close_code::normal,
                             asio::redirect_error(use_awaitable, ec));
  }
  beast::get_lowest_layer(*ws).close();
}

}  // namespace

std::string control_url(std::string_view relay_address, std::string_view huddle_no,
                        std::string_view key) {
  // The parts are joined as given, without escaping: "A", "12345678" and "k" become
  // "A/r/12345678?host=1&key=k". An address ending in "/" would yield a double slash.
  return std::string(relay_address) + "/r/" + std::string(huddle_no) +
         "?host=1&key=" + std::string(key);
}

std::string tunnel_url(std::string_view relay_address, std::string_view huddle_no,
                       std::string_view key, std::string_view tunnel) {
  return control_url(relay_address, huddle_no, key) + "&tunnel=" + std::string(tunnel);
}

void report_down(HuddleState& app, std::string_view text) {
  (void)app;
  debug_log("huddle relay: " + std::string(text));
  peer::emit_event(
      json::Object{{"detail", json::Value(text)}, {"kind", json::Value("relay-down")}});
}

void run_tunnel(std::string url, std::uint16_t hub_port) {
  // Without an on_end the tunnel does not count towards kMaxTunnels.
  spawn_tunnel(std::move(url), hub_port, nullptr);
}

std::shared_ptr<TaskHandle> run_control(HuddleState& app, std::string huddle_no, std::string key,
                                        std::string relay_address, std::uint16_t hub_port) {
  auto task = std::make_shared<ControlTask>();
  // Built before the next statement moves its parts away.
  const std::string url = control_url(relay_address, huddle_no, key);
  ControlStart start{&app, std::move(huddle_no), std::move(key), std::move(relay_address), hub_port,
                     task};
  auto parts = split_url(url);
  auto strand = asio::make_strand(runtime::io_context());
  if (!parts) {
    // The caller still gets a handle, but one whose running() is already false, and relay-down
    // goes out before this function returns.
    task->ended();
    report_down(app, "公网通道开启失败：bad url");
    return task;
  }
  if (parts->tls) {
    asio::co_spawn(strand, control<TlsWs>(std::move(*parts), std::move(start)), tasks::counted());
  } else {
    asio::co_spawn(strand, control<PlainWs>(std::move(*parts), std::move(start)), tasks::counted());
  }
  return task;
}

}  // namespace kes::mod_huddle::relay
