// One running instance per user: a UNIX socket that the first start listens on and a later start
// hands its arguments and current folder to. Both ends check the peer's user id (SO_PEERCRED).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace kes::platform {

// $XDG_RUNTIME_DIR/<identifier>.sock. Without a runtime folder: <identifier>.sock in
// /tmp/<identifier>-<uid>, a folder of the user's own that is created 0700 when missing and
// refused when another user owns it, it is no real folder, or others may enter it.
Result<std::filesystem::path> default_instance_socket(std::string_view identifier);

struct SecondStart {
  std::vector<std::string> args;  // program path first
  std::string cwd;
};

// Runs on the guard's listener thread; should return quickly.
using SecondStartHandler = std::function<void(SecondStart)>;

// How long a second start tries to hand over to a running instance.
struct HandoverTimings {
  std::chrono::milliseconds per_attempt{2000};
  int attempts = 3;
  std::chrono::milliseconds pause{200};
};

// Why no guard was claimed.
struct ClaimError {
  enum class Kind {
    // An instance listens but did not confirm the hand-over: this start must not run beside it.
    NotConfirmed,
    // The socket cannot be used at all (bad path, a file in the way, another user's socket).
    Unusable,
  };
  Kind kind = Kind::Unusable;
  std::string text;
};

class InstanceGuard {
 public:
  enum class Role { Primary, Secondary };

  // Primary: this process now owns the socket and calls `on_second_start` for every later start
  // until the guard is destroyed. Secondary: another instance of this user listens and has
  // confirmed that it was handed `start`; this process should end. A stale socket file (nobody
  // listening) is replaced.
  static Result<std::unique_ptr<InstanceGuard>, ClaimError> claim(
      const std::filesystem::path& socket_path, const SecondStart& start,
      SecondStartHandler on_second_start, HandoverTimings timings = {});

  virtual ~InstanceGuard() = default;
  virtual Role role() const = 0;
};

// The primary's limits: each connection must deliver its whole message within this time, and at
// most this many are served at once (others wait in the listen queue).
inline constexpr std::chrono::milliseconds kConnectionDeadline{2000};
inline constexpr std::size_t kMaxConnections = 16;

}  // namespace kes::platform
