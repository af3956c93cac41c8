// LAN discovery of hosted rooms: one responder per process on UDP 6666 (multicast group
// 239.255.6.66) answers probes for every room this process hosts, and the query asks the network
// for one room's hub. Datagrams are compact JSON objects of at most 512 bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mod_huddle/session.h"
#include "records/huddle.h"
#include "util/result.h"

namespace kes::mod_huddle {
struct HuddleState;
}

namespace kes::mod_huddle::probe {

inline constexpr std::uint16_t kPort = 6666;
inline constexpr std::string_view kGroup = "239.255.6.66";
inline constexpr std::size_t kBufferSize = 512;
inline constexpr int kWaitMs = 1200;
inline constexpr int kRebindSeconds = 30;

// {"huddleNo":…,"type":"probe","ver":1}: 46 bytes for an 8-digit number.
std::string probe_text(std::string_view huddle_no);
// The compact answer (addr, huddleNo, name, nick; no type).
std::string answer_text(std::string_view addr, std::string_view huddle_no, std::string_view name,
                        std::string_view nick);
// The served number a datagram asks for: a JSON object with `type` exactly "probe" and a string
// `huddleNo`; nothing otherwise.
std::optional<std::string> probed_number(std::string_view datagram);
// The hit a datagram answers for `huddle_no`: a string `huddleNo` equal to it and a string `addr`.
std::optional<records::ProbeHit> hit_of(std::string_view datagram, std::string_view huddle_no);

// Adds the room to the responder (opening its socket with the first room); aborting the handle
// takes it out again (closing the socket with the last). Installed as the hub's probe starter.
std::shared_ptr<TaskHandle> serve(HuddleState& state, const std::string& huddle_no,
                                  const std::string& name, const std::string& nick,
                                  std::uint16_t hub_port);
// Takes every room out of the responder and closes its socket (the process ends); false when that
// was not done by `deadline`.
bool stop_serving(std::chrono::steady_clock::time_point deadline);
// How many rooms the responder serves and whether its socket is bound (tests).
std::size_t served_rooms();
bool responder_bound();

// Sends one probe and waits up to 1.2 s for the matching answer, skipping other datagrams.
// "huddle_no_invalid", "探测套接字失败: {}", "探测发送失败: {}"; nothing found is no failure.
Result<std::optional<records::ProbeHit>> query(std::string_view huddle_no);

// Tests only: the port and group both sides use (a unicast group such as "127.0.0.1" is sent to
// directly), and the rebind delay.
void set_endpoint_for_tests(std::string group, std::uint16_t port);
void set_rebind_delay_for_tests(std::chrono::milliseconds delay);

}  // namespace kes::mod_huddle::probe
