// The running rooms of this browser as the huddle commands reach them (huddle_groups): looking a
// room up by its number, taking one out, drawing a fresh number, and the codes the commands answer
// with. Registering and the room folder live beside the hosting (session.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mod_huddle/session.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::mod_huddle {

// The failure codes of the huddle commands; the huddle page turns each into its own text.
namespace code {
inline constexpr std::string_view kNoInvalid = "huddle_no_invalid";
inline constexpr std::string_view kGone = "huddle_gone";
inline constexpr std::string_view kIo = "huddle_io";
inline constexpr std::string_view kPwd = "huddle_pwd";
inline constexpr std::string_view kConn = "huddle_conn";
inline constexpr std::string_view kTimeout = "huddle_timeout";
inline constexpr std::string_view kFull = "huddle_full";
inline constexpr std::string_view kVer = "huddle_ver";
inline constexpr std::string_view kJoinGate = "huddle_join_gate";
inline constexpr std::string_view kDataMissing = "huddle_data_missing";
inline constexpr std::string_view kDataCorrupt = "huddle_data_corrupt";
inline constexpr std::string_view kPort = "huddle_port";
inline constexpr std::string_view kNoBusy = "huddle_no_busy";
}  // namespace code

// The running room of a number (compared byte for byte, never checked for form): a second handle
// of its peer. "huddle_gone" without one; the poisoned-lock text when the registry is poisoned.
Result<PeerHandle> session_of(app::AppState& state, std::string_view huddle_no);
// The whole record of a running room, kept registered.
Result<std::shared_ptr<HuddleSession>> running_session(app::AppState& state,
                                                       std::string_view huddle_no);
// Takes the room out of the registry: the record, or null when none ran. Only the poisoned lock
// fails.
Result<std::shared_ptr<HuddleSession>> take_session(app::AppState& state,
                                                    std::string_view huddle_no);

// Stops what a room taken out of the registry still runs: its LAN responder entry and its relay
// exit (each slot's handle taken out and aborted). Only a poisoned slot fails.
Result<void> stop_room_tasks(HuddleSession& session);

// A number from 10000000..99999999, drawn uniformly by rejection, that no room folder, running
// room or pending creation holds; it stays reserved until release_huddle_no. Fails only on a
// poisoned registry.
Result<std::string> new_huddle_no(app::AppState& state);
void release_huddle_no(std::string_view huddle_no);
// Tests only: the draws new_huddle_no takes its candidates from (an offset below 90000000);
// empty restores the secure generator.
void set_number_draw_for_tests(std::function<std::uint32_t()> draw);

// Holds a drawn number for the life of the scope (a creation that fails frees it).
class NumberReservation {
 public:
  explicit NumberReservation(std::string huddle_no) : huddle_no_(std::move(huddle_no)) {}
  NumberReservation(const NumberReservation&) = delete;
  NumberReservation& operator=(const NumberReservation&) = delete;
  ~NumberReservation() { release_huddle_no(huddle_no_); }
  const std::string& number() const { return huddle_no_; }

 private:
  std::string huddle_no_;
};

}  // namespace kes::mod_huddle
