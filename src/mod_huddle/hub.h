// The hub of a hosted room, as its owner and the huddle commands see it: the events its run loop
// takes (from the connection tasks and from the commands) and the handle of a running hub.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mod_huddle/channel.h"
#include "mod_huddle/crypto.h"

namespace kes::mod_huddle {

// One item of a connection's outgoing queue. Admitted raises the connection's read limit from the
// pre-admission 64 KiB to the room's 64 MiB.
struct OutMessage {
  enum class Type { Text, Binary, Close, Admitted };
  Type type = Type::Text;
  std::string text;
  Bytes bytes;
  // A download reader's count of its bytes still queued, lowered once the message is written.
  std::shared_ptr<std::atomic<std::size_t>> queued_bytes;

  static OutMessage of_text(std::string text) { return {Type::Text, std::move(text), {}, {}}; }
  static OutMessage of_bytes(Bytes bytes) { return {Type::Binary, {}, std::move(bytes), {}}; }
  static OutMessage close() { return {Type::Close, {}, {}, {}}; }
  static OutMessage admitted() { return {Type::Admitted, {}, {}, {}}; }
};

struct HubEvent {
  // A connection said hello; `remote` is its peer address as "ip:port", `address` the ip alone.
  struct Opened {
    std::string conn_id;
    Sender<OutMessage> sender;
    Bytes challenge;
    std::string remote;
    std::string address;
  };
  struct Text {
    std::string conn_id;
    std::string text;
  };
  struct Binary {
    std::string conn_id;
    Bytes bytes;
    // The connection's count of its binary bytes waiting here, lowered once handled.
    std::shared_ptr<std::atomic<std::size_t>> queued_bytes;
  };
  struct Closed {
    std::string conn_id;
  };
  // "room-closed" to every member, the hub stops, the room's folder is deleted.
  struct CloseRoom {};
  struct SetJoinGate {
    bool open = true;
  };
  // The owner's window opened again over the running room: the host's connection gets a welcome
  // with the room as it stands, which its peer passes on to the window.
  struct WelcomeHost {};
  // The process ends: the room closes as on the host's departure ("room-closed" to every member);
  // its folder stays.
  struct Stop {};
  std::variant<Opened, Text, Binary, Closed, CloseRoom, SetJoinGate, WelcomeHost, Stop> value;
};

struct HubHandle {
  Sender<HubEvent> events;
  std::uint16_t port = 0;
};

namespace hub {
// Ends the room: what the huddle command that deletes a room posts.
void dissolve(const HubHandle& hub);

// Told when a hub starts listening (with its port) and when its run loop ends (without); the
// harness prints these. Empty by default.
using LifecycleHook = std::function<void(std::string_view huddle_no, std::optional<std::uint16_t>)>;
void set_lifecycle_hook(LifecycleHook hook);
}  // namespace hub

}  // namespace kes::mod_huddle
