/*
 * Runs the member's side of a room connection. spawn_peer starts a coroutine on its own strand
 * that dials, lets PeerRun do the handshake and then reads frames until the connection ends. A
 * second coroutine, pump_out, writes what the PeerHandle's queue holds, so senders on other
 * threads touch only the queue and PeerShared. Incoming text frames become window events, upload
 * acknowledgements also go to their upload, and file chunks go to their download. The transport
 * key is stored before the welcome is announced, and send_content fails until then.
 */
#include "mod_huddle/peer.h"

#include <mutex>

#include "events/events.h"
#include "logger/logger.h"
#include "mod_huddle/asio_support.h"
#include "mod_huddle/huddle_state.h"
#include "mod_huddle/messages.h"
#include "mod_huddle/session.h"
#include "mod_huddle/tasks.h"
#include "mod_huddle/wire.h"
#include "mod_huddle/ws_client.h"
#include "runtime/asio.h"
#include "runtime/runtime.h"
#include "util/base64.h"

namespace kes::mod_huddle::peer {

namespace {

constexpr auto kDialLimit = std::chrono::seconds(10);
constexpr auto kHandshakeReadLimit = std::chrono::seconds(20);
constexpr std::size_t kMessageMax = 64 * 1024 * 1024;
// Counted over all downloads of one peer together. The test comes before a read, so the last
// message may carry the count past this limit.
constexpr std::size_t kDownloadWindow = 4 * 1024 * 1024;
// Nothing wakes open_loop when a download lowers the count, so it looks again at this interval.
constexpr auto kWindowPoll = std::chrono::milliseconds(1);

void debug_log(std::string text) {
  logger::log(logger::Level::Debug, text);
}

// A function-local static is built on first use, so an event emitted during static initialisation
// still finds the mutex ready.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(json::Value)>& sink() {
  static std::function<void(json::Value)> s;
  return s;
}

// joined.json is rewritten and flushed to disk: on the blocking pool, not on the connection's
// thread. The welcome is told only once the room is listed there.
awaitable<void> record_joined_off_loop(HuddleState& app, std::string huddle_no, std::string name,
                                       std::string owner) {
  auto exec = co_await asio::this_coro::executor;
  // The sender moves into the callback, so the wait also ends if the callback is dropped without
  // being run. The handshake goes on either way.
  auto [tx, rx] = make_channel<bool>();
  Receiver<bool> done(std::move(rx));
  ChannelWaiter<bool> waiter(exec, done);
  record_joined(app, huddle_no, name, owner, [tx = std::move(tx)] { tx.send(true); });
  (void)co_await waiter.next();
}

// One connection over a stream, plain or TLS. Its coroutines run on the peer's strand, so the
// stream and seen_frames_ need no lock.
template <class Ws>
class PeerRun : public std::enable_shared_from_this<PeerRun<Ws>> {
 public:
  PeerRun(std::shared_ptr<Ws> ws, std::shared_ptr<PeerShared> shared,
          std::shared_ptr<Receiver<OutboundFrame>> outbound, std::string huddle_no,
          std::string nick, PeerCredential credential,
          std::shared_ptr<Guarded<std::string>> own_endpoint)
      : ws_(std::move(ws)),
        shared_(std::move(shared)),
        outbound_(std::move(outbound)),
        huddle_no_(std::move(huddle_no)),
        nick_(std::move(nick)),
        credential_(std::move(credential)),
        own_endpoint_(std::move(own_endpoint)) {}

  // Handshake and the open connection; a failure text when it fails before the welcome.
  awaitable<Result<void>> run() {
    auto exec = co_await asio::this_coro::executor;
    dog_ = std::make_shared<Watchdog>(exec);
    // The watchdog holds the stream weakly, so it does not keep a finished connection open. Its
    // cancel makes the pending read fail, which next_text reports as a timeout.
    std::weak_ptr<Ws> weak_ws = ws_;
    asio::co_spawn(exec,
                   Watchdog::watch(dog_,
                                   [weak_ws] {
                                     if (auto ws = weak_ws.lock())
                                       beast::get_lowest_layer(*ws).cancel();
                                   }),
                   tasks::counted());
    auto result = co_await handshake();
    // Only the handshake is timed: an open room may stay silent for any length of time.
    dog_->stop();
    if (!result) co_return result;
    co_await open_loop();
    // Success although the connection is over: open_loop has emitted kConnDown itself, and a
    // failure here would make peer_task emit a second one.
    co_return Result<void>();
  }

  std::shared_ptr<Watchdog> dog_;

 private:
  awaitable<Result<std::string>> next_text() {
    for (;;) {
      // Armed anew for each message, so the 20 seconds apply to one wait and not to the whole
      // handshake. A binary message is skipped and the loop reads on.
      dog_->arm(kHandshakeReadLimit);
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      co_await ws_->async_read(buffer, asio::redirect_error(use_awaitable, ec));
      // Asked before ec, because the watchdog's cancel also shows up as a read error and would
      // otherwise be reported as kCodeConn.
      if (dog_->fired()) co_return fail(std::string(msg::kCodeTimeout));
      if (ec) co_return fail(std::string(msg::kCodeConn));
      if (ws_->got_text()) co_return beast::buffers_to_string(buffer.data());
    }
  }

  // The body of the next frame of `kind`; an "error" frame fails with its code.
  awaitable<Result<json::Value>> wait_for(std::string_view kind, const std::optional<Key>& key) {
    for (;;) {
      auto text = co_await next_text();
      if (!text) co_return fail(std::move(text).error());
      auto frame = wire::decode_content_frame(key, *text);
      if (!frame) co_return fail(std::move(frame).error());
      // A repeated nonce is skipped without failing the handshake. on_text uses the same guard
      // later, so a frame accepted here is refused there when it comes again.
      if (frame->nonce && !seen_frames_.first_sight(*frame->nonce)) continue;
      if (frame->kind == msg::kError) {
        const json::Value* code = frame->body.find("code");
        // A code that is absent or not a string still ends the wait, as kCodeConn.
        co_return fail(code && code->is_string() ? code->as_string() : std::string(msg::kCodeConn));
      }
      // Frames of other kinds are dropped and the wait goes on.
      if (frame->kind == kind) co_return std::move(frame->body);
    }
  }

  awaitable<Result<void>> handshake() {
    // A ping counts as a sign of life: a hub that pings every 10 seconds can keep this side
    // waiting well past 20. The callback stays in the stream, so it holds the watchdog and not
    // this object.
    ws_->control_callback([dog = dog_](websocket::frame_type type, beast::string_view) {
      if (type == websocket::frame_type::ping) dog->arm(kHandshakeReadLimit);
    });
    auto hello = co_await wait_for(msg::kHello, std::nullopt);
    if (!hello) co_return fail(std::move(hello).error());
    const json::Value* ver = hello->find("ver");
    if (!ver || !ver->is_u64() || ver->as_u64() != 1) co_return fail(std::string(msg::kCodeVer));
    auto challenge = base64::decode(msg::text_field(*hello, "challenge"));
    // The challenge goes into both the proof and the wrap key, so a wrong length is refused before
    // either is made.
    if (!challenge || challenge->size() != 16) co_return fail(std::string(msg::kCodeDataCorrupt));
    Key admission{};
    // A stored admission key needs no derivation, so saltA is read only for a password.
    if (const Key* stored = std::get_if<Key>(&credential_.value)) {
      admission = *stored;
    } else {
      auto salt = base64::decode(msg::text_field(*hello, "saltA"));
      if (!salt) co_return fail(std::string(msg::kCodeDataCorrupt));
      auto derived = crypto::derive_admission_key(std::get<std::string>(credential_.value), *salt);
      if (!derived) co_return fail(std::move(derived).error());
      admission = *derived;
    }
    // The hub gets an HMAC over its own challenge and neither the password nor the admission key,
    // so a new challenge gives a different proof.
    const Key proof = crypto::hmac_sha256(admission, *challenge);
    const std::string join =
        wire::encode_frame(msg::kJoin, msg::join(huddle_no_, nick_, base64::encode(proof)));
    boost::system::error_code ec;
    // This direct write cannot meet one of pump_out, which starts only after the handshake; a
    // Beast stream allows one write at a time.
    ws_->text(true);
    co_await ws_->async_write(asio::buffer(join), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return fail(std::string(msg::kCodeConn));

    auto key_body = co_await wait_for(msg::kKey, std::nullopt);
    if (!key_body) co_return fail(std::move(key_body).error());
    auto sealed = base64::decode(msg::text_field(*key_body, "data"));
    if (!sealed) co_return fail(std::string(msg::kCodeDataCorrupt));
    // The wrap key is made from the same admission key and challenge as the proof, so opening the
    // room key takes the credential that joined.
    auto opened = crypto::decrypt(crypto::derive_wrap_key(admission, *challenge), *sealed);
    if (!opened) co_return fail(std::move(opened).error());
    const auto room_key = key_from(*opened);
    if (!room_key) co_return fail(std::string(msg::kCodeDataCorrupt));

    auto welcome = co_await wait_for(msg::kWelcome, room_key);
    if (!welcome) co_return fail(std::move(welcome).error());
    // Stored before the events below, so a window that answers them at once finds the key and
    // send_content works.
    kes::ignore(shared_->transport_key.with([&](std::optional<Key>& k) { k = room_key; }),
                "only a poisoned lock fails, and the state is past help then");
    const std::string self = msg::text_field(*welcome, "selfConnId");
    debug_log("huddle peer " + huddle_no_ + " 握手完成 self=" + self);
    emit_event(
        json::Object{{"kind", json::Value(msg::kConnUp)}, {"selfConnId", json::Value(self)}});
    const json::Value* role = welcome->find("role");
    // The host's own peer is not recorded as a joined room. A missing role counts as a member.
    if (!(role && role->is_string() && role->as_string() == "host") && shared_->app) {
      // This member's own nick stands in when the roster names no host with a nick.
      std::string owner = nick_;
      if (const json::Value* roster = welcome->find("roster"); roster && roster->is_array()) {
        for (const json::Value& m : roster->as_array()) {
          const json::Value* is_host = m.find("isHost");
          if (!is_host || *is_host != json::Value(true)) continue;
          const json::Value* n = m.find("nick");
          if (n && n->is_string()) owner = n->as_string();
          break;
        }
      }
      co_await record_joined_off_loop(*shared_->app, huddle_no_, msg::text_field(*welcome, "name"),
                                      owner);
    }
    if (welcome->is_object()) (*welcome)["kind"] = json::Value(msg::kWelcome);
    emit_event(std::move(*welcome));
    co_return Result<void>();
  }

  // Static and handed shared pointers, so it may outlive the PeerRun while it still closes the
  // stream.
  static awaitable<void> pump_out(std::shared_ptr<Ws> ws,
                                  std::shared_ptr<Receiver<OutboundFrame>> outbound) {
    auto exec = co_await asio::this_coro::executor;
    ChannelWaiter<OutboundFrame> waiter(exec, *outbound);
    for (;;) {
      auto frame = co_await waiter.next();
      // No frame means that the senders are gone, or that open_loop or the stop hook has cancelled
      // the queue.
      if (!frame) break;
      boost::system::error_code ec;
      if (frame->type == OutboundFrame::Type::Text) {
        // The text or binary mode is a setting of the stream and stays until changed, so it is set
        // before each write.
        ws->text(true);
        co_await ws->async_write(asio::buffer(frame->text),
                                 asio::redirect_error(use_awaitable, ec));
      } else {
        ws->binary(true);
        co_await ws->async_write(asio::buffer(frame->bytes),
                                 asio::redirect_error(use_awaitable, ec));
      }
      // Lowered after a failed write too, since the frame has left the queue. Frames that no
      // upload counts carry a null pointer.
      if (frame->queued_bytes) *frame->queued_bytes -= frame->bytes.size();
      wire::recycle(std::move(frame->bytes));
      if (ec) break;
    }
    boost::system::error_code ec;
    // A closing handshake makes sense only on an open stream. The close after it makes the read in
    // open_loop fail, which ends that loop as well.
    if (ws->is_open()) {
      co_await ws->async_close(websocket::close_code::normal,
                               asio::redirect_error(use_awaitable, ec));
    }
    beast::get_lowest_layer(*ws).close();
  }

  awaitable<void> open_loop() {
    auto exec = co_await asio::this_coro::executor;
    // Removes the handshake's ping callback, which would arm the stopped watchdog again.
    ws_->control_callback();
    ws_->read_message_max(kMessageMax);
    // Started only now, so frames queued during the handshake wait until the hub has welcomed this
    // member.
    asio::co_spawn(exec, pump_out(ws_, outbound_), tasks::counted());
    beast::flat_buffer buffer;
    asio::steady_timer pause(exec);
    for (;;) {
      boost::system::error_code ec;
      // While nothing is read, TCP flow control slows the hub down. At exactly 4 MiB the loop
      // still reads; one byte more makes it pause.
      while (shared_->queued_chunk_bytes > kDownloadWindow) {
        pause.expires_after(kWindowPoll);
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      }
      co_await ws_->async_read(buffer, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      if (ws_->got_text()) {
        on_text(beast::buffers_to_string(buffer.data()));
      } else {
        // A flat_buffer is one contiguous block, so pointer and length cover the whole message.
        // The view must not be used after the consume below.
        const auto data = buffer.data();
        const auto* begin = static_cast<const std::uint8_t*>(data.data());
        on_binary(ByteView(begin, data.size()));
      }
      buffer.consume(buffer.size());
    }
    // Wakes pump_out, which would otherwise wait for frames as long as some PeerHandle lives.
    outbound_->cancel();
    beast::get_lowest_layer(*ws_).close();
    // Dropping the senders closes their channels, so uploads and downloads that still wait wake up
    // and fail instead of hanging.
    kes::ignore(shared_->uploads.with([](auto& m) { m.clear(); }),
                "only a poisoned lock fails, and the state is past help then");
    kes::ignore(shared_->downloads.with([](auto& m) { m.clear(); }),
                "only a poisoned lock fails, and the state is past help then");
    emit_event(json::Object{{"kind", json::Value(msg::kConnDown)}});
  }

  void on_text(const std::string& text) {
    auto frame = wire::decode_content_frame(transport_key(*shared_), text);
    if (!frame) {
      debug_log("huddle peer 帧解析失败: " + frame.error());
      return;
    }
    if (frame->nonce && !seen_frames_.first_sight(*frame->nonce)) {
      debug_log("huddle peer 重放的内容型帧已丢弃: " + frame->kind);
      return;
    }
    // The upload gets a copy of the acknowledgement, and the frame then goes on to the window like
    // the others. An unknown transferId is passed over.
    if (frame->kind == msg::kUploadAck) {
      const std::string id = msg::text_field(frame->body, "transferId");
      kes::ignore(shared_->uploads.with([&](auto& uploads) {
        auto it = uploads.find(id);
        if (it != uploads.end()) it->second.send(frame->body);
      }),
                  "only a poisoned lock fails, and the state is past help then");
    }
    json::Value body = std::move(frame->body);
    // A frame without fields still becomes an event that holds just its kind.
    if (body.is_null()) body = json::Value(json::Object{});
    if (!body.is_object()) {
      debug_log("huddle peer 帧解析失败: " + frame->kind + " 的字段不是对象");
      return;
    }
    // Written last, so a "kind" among the body's own fields is replaced by that of the frame.
    body["kind"] = json::Value(frame->kind);
    emit_event(std::move(body));
  }

  void on_binary(ByteView message) {
    if (message.empty()) return;
    const auto key = transport_key(*shared_);
    if (!key) return;
    const std::uint8_t tag = message[0];
    // Tag 1 is a file chunk and tag 2 a JPEG picture; other messages are dropped before any
    // decryption.
    if (tag != 1 && tag != 2) return;
    if (tag == 1) {
      Bytes payload = wire::take_buffer(msg::kChunkSize);
      auto header = wire::open_binary_frame(*key, message, payload);
      if (!header) {
        debug_log("huddle peer 文件块解密失败: " + header.error());
        return;
      }
      const std::string id = msg::text_field(*header, "fileId");
      // Lookup, count and send share the map's lock. Once download_task has erased its entry no
      // further chunk can be queued, so its final drain finds them all.
      kes::ignore(shared_->downloads.with([&](auto& downloads) {
        auto it = downloads.find(id);
        if (it == downloads.end()) return;
        const std::size_t size = payload.size();
        // Raised before the send, because the download may take the chunk on another thread at
        // once, and lowering first would wrap the unsigned count. A refused send takes it back.
        shared_->queued_chunk_bytes += size;
        if (!it->second.send(std::move(payload))) shared_->queued_chunk_bytes -= size;
      }),
                  "only a poisoned lock fails, and the state is past help then");
      return;
    }
    auto frame = wire::decode_binary_frame(*key, message);
    if (!frame) {
      debug_log("huddle peer JPEG 解密失败: " + frame.error());
      return;
    }
    const json::Value* no = frame->header.find("frameNo");
    // A frameNo that is missing or not an unsigned number is reported as 0; the picture still goes
    // out.
    emit_event(json::Object{{"connId", json::Value(msg::text_field(frame->header, "connId"))},
                            {"data", json::Value(base64::encode(frame->payload))},
                            {"frameNo", no && no->is_u64() ? *no : json::Value(0)},
                            {"kind", json::Value("jpeg")}});
  }

  std::shared_ptr<Ws> ws_;
  std::shared_ptr<PeerShared> shared_;
  std::shared_ptr<Receiver<OutboundFrame>> outbound_;
  std::string huddle_no_;
  std::string nick_;
  PeerCredential credential_;
  std::shared_ptr<Guarded<std::string>> own_endpoint_;
  // The hub seals each frame afresh: one that comes twice in this connection is a replay.
  wire::ReplayGuard seen_frames_;
};

// What spawn_peer hands to peer_task. It lives in that coroutine's frame, so dial and
// connect_and_run can take it by reference while they are awaited.
struct Start {
  std::shared_ptr<PeerShared> shared;
  std::shared_ptr<Receiver<OutboundFrame>> outbound;
  std::string address;
  std::string huddle_no;
  std::string nick;
  PeerCredential credential;
  std::shared_ptr<Guarded<std::string>> own_endpoint;
};

template <class Ws>
awaitable<Result<void>> dial(Ws& ws, const UrlParts& url, Start& start) {
  // Stays empty when the caller gave no cell. Otherwise the lambda shares ownership of the cell,
  // so the caller may let go of it at any time.
  std::function<void(const tcp::endpoint&)> publish;
  if (start.own_endpoint) {
    publish = [cell = start.own_endpoint](const tcp::endpoint& local) {
      const std::string text = local.address().to_string() + ":" + std::to_string(local.port());
      kes::ignore(cell->with([&](std::string& c) { c = text; }),
                  "only a poisoned lock fails, and the state is past help then");
    };
  }
  auto failure = co_await dial_ws(ws, url, kDialLimit, std::move(publish));
  if (failure) {
    co_return fail(std::string(failure->timed_out ? msg::kCodeTimeout : msg::kCodeConn));
  }
  co_return Result<void>();
}

template <class Ws>
awaitable<Result<void>> connect_and_run(std::shared_ptr<Ws> ws, UrlParts url, Start& start) {
  // The process ends: the peer leaves as when its last sender goes, and a connection that does
  // not end by itself then is cut.
  auto exec = co_await asio::this_coro::executor;
  // To pump_out a cancelled queue looks like the last sender leaving, so the WebSocket is closed
  // in the normal way. The weak pointers in both hooks keep nothing alive.
  const tasks::StopHook leave(tasks::Stage::Close, [outbound = std::weak_ptr(start.outbound)] {
    if (auto queue = outbound.lock()) queue->cancel();
  });
  // The close is posted to the strand, because the stream may be touched only there.
  const tasks::StopHook cut(tasks::Stage::Cut, [exec, weak = std::weak_ptr(ws)] {
    asio::post(exec, [weak] {
      if (auto open = weak.lock()) beast::get_lowest_layer(*open).close();
    });
  });
  // Beast gets 20 seconds each for the opening and the closing handshake, no idle limit and no
  // pings of its own. Without the first, a hub that never answers the close would hold pump_out.
  ws->set_option(websocket::stream_base::timeout{std::chrono::seconds(20),
                                                 websocket::stream_base::none(), false});
  ws->read_message_max(kMessageMax);
  auto dialled = co_await dial(*ws, url, start);
  if (!dialled) co_return dialled;
  auto run = std::make_shared<PeerRun<Ws>>(ws, start.shared, start.outbound, start.huddle_no,
                                           start.nick, start.credential, start.own_endpoint);
  co_return co_await run->run();
}

awaitable<void> peer_task(Start start) {
  auto exec = co_await asio::this_coro::executor;
  Result<void> result;
  auto url = split_url(dial_url(start.address, start.huddle_no));
  if (!url) {
    // An address that cannot be split is reported to the window like a failed connection.
    result = fail(std::string(msg::kCodeConn));
  } else if (url->tls) {
    auto tls = client_tls_context();
    result = co_await connect_and_run(std::make_shared<TlsWs>(exec, *tls), *url, start);
  } else {
    result = co_await connect_and_run(std::make_shared<PlainWs>(exec), *url, start);
  }
  if (!result) {
    debug_log("huddle peer 退出: " + result.error());
    emit_event(json::Object{{"detail", json::Value(result.error())},
                            {"kind", json::Value(msg::kConnDown)}});
  }
}

}  // namespace

std::string dial_url(std::string_view address, std::string_view huddle_no) {
  if (address.size() >= 6 && address.substr(0, 6) == "relay:") {
    return std::string(address.substr(6)) + "/r/" + std::string(huddle_no);
  }
  return "ws://" + std::string(address);
}

PeerHandle spawn_peer(HuddleState& state, std::string address, std::string huddle_no,
                      std::string nick, PeerCredential credential,
                      std::shared_ptr<Guarded<std::string>> own_endpoint) {
  auto [tx, rx] = make_channel<OutboundFrame>();
  auto shared = std::make_shared<PeerShared>();
  // A bare pointer, so the HuddleState must outlive the peers started from it.
  shared->app = &state;
  Start start{shared,
              std::make_shared<Receiver<OutboundFrame>>(std::move(rx)),
              std::move(address),
              std::move(huddle_no),
              std::move(nick),
              std::move(credential),
              std::move(own_endpoint)};
  // The strand lets the reader and pump_out share the stream without a lock. The call returns
  // before anything is dialled, so a failed connection is told only by an event.
  asio::co_spawn(asio::make_strand(runtime::io_context()), peer_task(std::move(start)),
                 tasks::counted());
  // The handle holds the first sender. When the last copy goes, pump_out closes the connection.
  return PeerHandle{std::move(tx), std::move(shared)};
}

std::optional<Key> transport_key(PeerShared& shared) {
  auto key = shared.transport_key.with([](std::optional<Key>& k) { return k; });
  // A failed lock reads as no key, so callers handle both in one way.
  return key ? *key : std::nullopt;
}

void send_plain(const Sender<OutboundFrame>& outbound, std::string_view kind,
                const json::Value& body) {
  outbound.send(OutboundFrame{OutboundFrame::Type::Text, wire::encode_frame(kind, body), {}});
}

Result<void> send_content(const PeerHandle& peer, std::string_view kind, const json::Value& body) {
  const auto key = transport_key(*peer.shared);
  if (!key) return fail("传输钥未就绪");
  auto frame = wire::encode_content_frame(*key, kind, body);
  if (!frame) return fail(std::move(frame).error());
  peer.outbound.send(OutboundFrame{OutboundFrame::Type::Text, std::move(*frame), {}});
  return {};
}

void send_binary(const Sender<OutboundFrame>& outbound, Bytes frame) {
  outbound.send(OutboundFrame{OutboundFrame::Type::Binary, {}, std::move(frame)});
}

void emit_event(json::Value payload) {
  std::function<void(json::Value)> s;
  {
    std::lock_guard lock(sink_mutex());
    // The sink is copied here and called outside the lock, so it may emit events or replace the
    // sink without a deadlock. A call already under way can still finish after set_event_sink
    // returns.
    s = sink();
  }
  if (s) {
    s(std::move(payload));
  } else {
    events::emit("huddle://event", events::Target::window("app-huddle"), payload);
  }
}

void set_event_sink(std::function<void(json::Value)> s) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(s);
}

}  // namespace kes::mod_huddle::peer
