/*
 * Takes a stored room online. host_room reads the room's record and chat log, then hands them to
 * start_hub, which binds a listener, spawns the hub on it and connects the owner's peer through
 * loopback. Whatever fails before the hub is spawned returns an error with nothing left running.
 * The chat connection travels by move from host_room through the arguments into a guarded slot
 * that the hub shares. The probe starter is process-wide state under its own mutex; a room gets a
 * probe task only if the starter was set before start_hub reads it.
 */
#include "mod_huddle/hosting.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <limits>
#include <mutex>

#include "mod_huddle/files.h"
#include "mod_huddle/hub/run.h"
#include "mod_huddle/messages.h"
#include "mod_huddle/store.h"
#include "runtime/asio.h"
#include "util/base64.h"
#include "util/unicode.h"

namespace kes::mod_huddle {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::mutex& probe_mutex() {
  static std::mutex m;
  return m;
}
ProbeStarter& probe_starter() {
  static ProbeStarter s;
  return s;
}

}  // namespace

void set_probe_starter(ProbeStarter starter) {
  std::lock_guard lock(probe_mutex());
  probe_starter() = std::move(starter);
}

Result<HubStart> start_hub(HuddleState& state, HubStartArgs args) {
  // The acceptor lives on the hub's strand: the listener and the hub's shutdown use it there.
  tcp::acceptor acceptor(asio::make_strand(runtime::io_context()));
  boost::system::error_code ec;
  const tcp::endpoint any(asio::ip::address_v4::any(), 0);
  acceptor.open(any.protocol(), ec);
  // Each step runs only if the one before it succeeded, so ec still holds the first failure when
  // it is reported.
  if (!ec) acceptor.bind(any, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("绑定端口失败: " + ec.message());
  // The bind asked for port 0, so the real number is known only now; the hub handle, the peer's
  // address and the probe all need it.
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return fail(ec.message());
  const std::uint16_t port = local.port();

  auto own_endpoint = std::make_shared<Guarded<std::string>>();
  RoomContext room;
  room.app = &state;
  room.huddle_no = args.huddle_no;
  room.name = args.name;
  room.owner_nick = args.owner_nick;
  room.salt = args.salt;
  room.history = std::move(args.history);
  room.chat_store = std::make_shared<Guarded<std::optional<db::Connection>>>(
      std::in_place, std::move(args.chat_db));
  room.created_at = args.created_at;
  room.admission_key = args.admission_key;
  room.transport_key = args.transport_key;
  room.own_endpoint = own_endpoint;

  HubStart started;
  // The acceptor is already listening, so the peer's connection can wait in the backlog until the
  // hub's accept loop runs.
  started.hub = hub::spawn(std::move(acceptor), std::move(room), port);
  started.peer =
      peer::spawn_peer(state, "127.0.0.1:" + std::to_string(port), args.huddle_no, args.owner_nick,
                       PeerCredential::admission_key(args.admission_key), own_endpoint);
  ProbeStarter starter;
  {
    // Copied under the lock and called outside it, so a slow starter blocks nobody and may itself
    // call set_probe_starter.
    std::lock_guard lock(probe_mutex());
    starter = probe_starter();
  }
  if (starter)
    started.probe_task = starter(state, args.huddle_no, args.name, args.owner_nick, port);
  return started;
}

Result<void> host_room(HuddleState& state, std::string huddle_no, std::string nick) {
  auto loaded = store::load_room(state, huddle_no);
  if (!loaded) return fail(std::move(loaded).error());
  auto admission = base64::decode(loaded->meta.admissionKey);
  const auto admission_key = admission ? key_from(*admission) : std::nullopt;
  if (!admission_key) return fail(std::string(msg::kCodeDataCorrupt));
  auto folder = room_path(state, huddle_no);
  if (!folder) return fail(std::move(folder).error());
  auto db = files::open_chat_db(*folder / "chat.db");
  if (!db) return fail(std::move(db).error());
  auto last = files::next_seq(*db);
  if (!last) return fail(std::move(last).error());
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // load_history excludes its bound: a value of 41 gives 42, which lets in events up to 41. At the
  // int64 maximum the addition is skipped, so the cast cannot turn negative.
  const auto bound = static_cast<std::int64_t>(*last < kMax ? *last + 1 : kMax);
  auto history = files::load_history(*db, bound, msg::kRecentEvents);
  if (!history) return fail(std::move(history).error());
  const std::string owner_nick(trim_white_space(nick));
  if (owner_nick.empty()) return fail(std::string(msg::kCodeIo));
  if (owner_nick != loaded->meta.nick) {
    // Saved before the hub starts, so the new nick stays stored even when binding then fails.
    auto saved = store::save_room_nick(state, huddle_no, owner_nick);
    if (!saved) return fail(std::move(saved).error());
  }
  HubStartArgs args;
  args.huddle_no = huddle_no;
  args.name = loaded->meta.name;
  args.owner_nick = owner_nick;
  args.salt = loaded->meta.saltA;
  args.admission_key = *admission_key;
  args.transport_key = loaded->transport_key;
  args.created_at = loaded->meta.createdAt;
  args.history = std::move(*history);
  args.chat_db = std::move(*db);
  auto started = start_hub(state, std::move(args));
  if (!started) return fail(std::move(started).error());
  auto session = std::make_shared<HuddleSession>();
  session->peer = std::move(started->peer);
  session->hub = std::move(started->hub);
  // Filled in before register_session, so whoever finds the session there sees it complete.
  kes::ignore(session->probe_task.with([&](auto& t) { t = std::move(started->probe_task); }),
              "only a poisoned lock fails, and the state is past help then");
  register_session(state, std::move(huddle_no), std::move(session));
  return {};
}

}  // namespace kes::mod_huddle
