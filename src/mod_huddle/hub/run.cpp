#include "mod_huddle/hub/run.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <mutex>

#include "logger/logger.h"
#include "mod_huddle/asio_support.h"
#include "mod_huddle/messages.h"
#include "mod_huddle/tasks.h"
#include "mod_huddle/wire.h"
#include "mod_huddle/ws_client.h"
#include "runtime/asio.h"
#include "util/base64.h"
#include "util/random.h"

namespace kes::mod_huddle {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace hub {
namespace {

constexpr std::size_t kPreAdmissionMessageMax = 64 * 1024;
constexpr std::size_t kMessageMax = 64 * 1024 * 1024;
constexpr auto kTick = std::chrono::seconds(10);
// A connection stops reading while more than this of its binary messages wait for the hub.
constexpr std::size_t kInboundWindow = 4 * 1024 * 1024;
constexpr auto kWindowPoll = std::chrono::milliseconds(1);
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
LifecycleHook& hook() {
  static LifecycleHook h;
  return h;
}
void tell_hook(std::string_view no, std::optional<std::uint16_t> port) {
  LifecycleHook h;
  {
    std::lock_guard lock(hook_mutex());
    h = hook();
  }
  if (h) h(no, port);
}

void debug_log(std::string text) {
  logger::log(logger::Level::Debug, text);
}

std::string endpoint_text(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

using Ws = websocket::stream<beast::tcp_stream>;

// What the two halves of one connection share: its place at the hub's gate until it is admitted,
// the deadline that closes it unadmitted, and the hook that cuts it when the process ends. Touched
// on the connection's strand only.
struct ConnLife {
  ConnLife(std::shared_ptr<AdmissionGate> g, std::string a, asio::any_io_executor exec)
      : gate(std::move(g)), address(std::move(a)), deadline(std::make_shared<Watchdog>(exec)) {}
  ~ConnLife() {
    if (!admitted) gate->leave(address);
  }
  ConnLife(const ConnLife&) = delete;
  ConnLife& operator=(const ConnLife&) = delete;

  void admit() {
    if (std::exchange(admitted, true)) return;
    deadline->stop();
    gate->leave(address);
  }

  std::shared_ptr<AdmissionGate> gate;
  std::string address;
  std::shared_ptr<Watchdog> deadline;
  std::optional<tasks::StopHook> cut;
  bool admitted = false;
};

// Writes the hub's queue to the socket until the queue is closed and drained, a close message
// is written, or a write fails; then ends the connection so that the reader stops too.
awaitable<void> pump_out(std::shared_ptr<Ws> ws, std::shared_ptr<Receiver<OutMessage>> queue,
                         std::shared_ptr<ConnLife> life) {
  auto exec = co_await asio::this_coro::executor;
  ChannelWaiter<OutMessage> waiter(exec, *queue);
  for (;;) {
    auto item = co_await waiter.next();
    if (!item) break;
    boost::system::error_code ec;
    if (item->type == OutMessage::Type::Admitted) {
      ws->read_message_max(kMessageMax);
      life->admit();
      continue;
    }
    if (item->type == OutMessage::Type::Close) break;
    if (item->type == OutMessage::Type::Text) {
      ws->text(true);
      co_await ws->async_write(asio::buffer(item->text), asio::redirect_error(use_awaitable, ec));
    } else {
      ws->binary(true);
      co_await ws->async_write(asio::buffer(item->bytes), asio::redirect_error(use_awaitable, ec));
    }
    if (item->queued_bytes) *item->queued_bytes -= item->bytes.size();
    wire::recycle(std::move(item->bytes));
    if (ec) break;
  }
  boost::system::error_code ec;
  if (ws->is_open()) {
    co_await ws->async_close(websocket::close_reason(), asio::redirect_error(use_awaitable, ec));
  }
  beast::get_lowest_layer(*ws).close();
}

awaitable<void> serve_connection(tcp::socket socket, std::string salt, Sender<HubEvent> hub_tx,
                                 std::shared_ptr<ConnLife> life) {
  auto exec = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const std::string remote = endpoint_text(socket.remote_endpoint(ec));
  auto ws = std::make_shared<Ws>(std::move(socket));
  std::weak_ptr<Ws> weak_ws = ws;
  const auto close_socket = [weak_ws] {
    if (auto open = weak_ws.lock()) beast::get_lowest_layer(*open).close();
  };
  life->cut.emplace(tasks::Stage::Cut, [exec, close_socket] { asio::post(exec, close_socket); });
  // Until its admission the connection has a few seconds: one that never finishes the upgrade or
  // never joins gives its place back.
  asio::co_spawn(exec, Watchdog::watch(life->deadline, close_socket), tasks::counted());
  life->deadline->arm(kAdmissionLimit);
  tune_stream(*ws);
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws->read_message_max(kPreAdmissionMessageMax);
  co_await ws->async_accept(asio::redirect_error(use_awaitable, ec));
  if (ec) {
    life->deadline->stop();
    debug_log("huddle conn 退出: ws 握手失败: " + ec.message());
    co_return;
  }
  const std::string conn_id = kes::uuid_v4();
  const Bytes challenge = crypto::random_bytes(16);
  auto [out_tx, out_rx] = make_channel<OutMessage>();
  const std::string hello =
      wire::encode_frame(msg::kHello, msg::hello(salt, base64::encode(challenge)));
  ws->text(true);
  co_await ws->async_write(asio::buffer(hello), asio::redirect_error(use_awaitable, ec));
  if (ec) {
    life->deadline->stop();
    debug_log("huddle conn 退出: hello 发送失败: " + ec.message());
    co_return;
  }
  // The hub holds the only senders: when it lets go, the writer drains and ends the connection.
  hub_tx.send(
      HubEvent{HubEvent::Opened{conn_id, std::move(out_tx), challenge, remote, life->address}});
  auto queue = std::make_shared<Receiver<OutMessage>>(std::move(out_rx));
  asio::co_spawn(exec, pump_out(ws, queue, life), tasks::counted());

  beast::flat_buffer buffer;
  auto inbound = std::make_shared<std::atomic<std::size_t>>(0);
  asio::steady_timer pause(exec);
  for (;;) {
    // File chunks come faster than the hub may write them: bound what waits for it.
    while (*inbound > kInboundWindow && hub_tx.receiver_alive()) {
      pause.expires_after(kWindowPoll);
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    co_await ws->async_read(buffer, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    if (ws->got_text()) {
      hub_tx.send(HubEvent{HubEvent::Text{conn_id, beast::buffers_to_string(buffer.data())}});
    } else {
      const auto data = buffer.data();
      Bytes bytes = wire::take_buffer(data.size());
      std::memcpy(bytes.data(), data.data(), data.size());
      *inbound += data.size();
      if (!hub_tx.send(HubEvent{HubEvent::Binary{conn_id, std::move(bytes), inbound}})) {
        *inbound -= data.size();
      }
    }
    buffer.consume(buffer.size());
  }
  life->deadline->stop();
  hub_tx.send(HubEvent{HubEvent::Closed{conn_id}});
  queue->cancel();
  beast::get_lowest_layer(*ws).close();
}

awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::string salt,
                            Sender<HubEvent> hub_tx) {
  auto gate = std::make_shared<AdmissionGate>();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(asio::make_strand(runtime::io_context()),
                                                         asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
    if (ec) {
      // A connection reset before its accept, or no descriptor left for a moment: the listener
      // stays, so the room stays open once the flood is over.
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    const tcp::endpoint from = socket.remote_endpoint(ec);
    if (ec) continue;
    std::string address = from.address().to_string();
    if (!gate->enter(address)) continue;  // closed at once: that address holds its share
    auto exec = socket.get_executor();
    auto life = std::make_shared<ConnLife>(gate, std::move(address), exec);
    asio::co_spawn(exec, serve_connection(std::move(socket), salt, hub_tx, std::move(life)),
                   tasks::counted());
  }
  debug_log("huddle listener 结束");
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

awaitable<void> tick_loop(std::shared_ptr<HubState> state,
                          std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<bool> ended) {
  while (!*ended) {
    close_pending_if_empty(*state);
    close_overdue_pending(*state);
    timer->expires_after(kTick);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

awaitable<void> run(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<HubState> state,
                    Sender<HubEvent> own_tx, std::shared_ptr<Receiver<HubEvent>> events) {
  auto exec = co_await asio::this_coro::executor;
  // The process ends: the room closes for its members as on the host's departure.
  const tasks::StopHook stop_hook(tasks::Stage::Close,
                                  [own_tx] { own_tx.send(HubEvent{HubEvent::Stop{}}); });
  asio::co_spawn(exec, accept_loop(acceptor, state->room.salt, own_tx), tasks::counted());
  state->stop_listener = [acceptor] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  };
  if (auto area = open_file_area(*state); !area) {
    debug_log("huddle 文件区打开失败: " + area.error());
  } else {
    remove_stale_parts(*state);
  }
  auto timer = std::make_shared<asio::steady_timer>(exec);
  auto ended = std::make_shared<bool>(false);
  asio::co_spawn(exec, tick_loop(state, timer, ended), tasks::counted());
  {
    ChannelWaiter<HubEvent> waiter(exec, *events);
    for (;;) {
      auto event = co_await waiter.next();
      if (!event) break;
      if (handle_event(*state, std::move(*event))) break;
    }
  }
  shutdown(*state);
  *ended = true;
  timer->cancel();
  const std::string no = state->room.huddle_no;
  debug_log("huddle hub " + no + " 收场");
  events->cancel();
  tell_hook(no, std::nullopt);
}

}  // namespace

HubHandle spawn(tcp::acceptor acceptor, RoomContext room, std::uint16_t port) {
  auto [tx, rx] = make_channel<HubEvent>();
  auto state = std::make_shared<HubState>(make_state(std::move(room)));
  const std::string no = state->room.huddle_no;
  auto shared_acceptor = std::make_shared<tcp::acceptor>(std::move(acceptor));
  auto strand = shared_acceptor->get_executor();
  tell_hook(no, port);
  asio::co_spawn(
      strand, run(shared_acceptor, state, tx, std::make_shared<Receiver<HubEvent>>(std::move(rx))),
      tasks::counted());
  return HubHandle{std::move(tx), port};
}

void dissolve(const HubHandle& hub) {
  hub.events.send(HubEvent{HubEvent::CloseRoom{}});
}

void set_lifecycle_hook(LifecycleHook h) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(h);
}

}  // namespace hub
}  // namespace kes::mod_huddle
