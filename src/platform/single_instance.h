// One running instance per user: a UNIX socket that the first start listens on and a later start
// hands its arguments and current folder to. Both ends check the peer's user id (SO_PEERCRED).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace kes::platform {

// $XDG_RUNTIME_DIR/<identifier>.sock, else /tmp/<identifier>-<uid>.sock.
std::filesystem::path default_instance_socket(std::string_view identifier);

struct SecondStart {
  std::vector<std::string> args;  // program path first
  std::string cwd;
};

// Runs on the guard's listener thread; should return quickly.
using SecondStartHandler = std::function<void(SecondStart)>;

class InstanceGuard {
 public:
  enum class Role { Primary, Secondary };

  // Primary: this process now owns the socket and calls `on_second_start` for every later start
  // until the guard is destroyed. Secondary: another instance of this user listens and has been
  // handed `start`; this process should end. A stale socket file (nobody listening) is replaced.
  static Result<std::unique_ptr<InstanceGuard>> claim(const std::filesystem::path& socket_path,
                                                      const SecondStart& start,
                                                      SecondStartHandler on_second_start);

  virtual ~InstanceGuard() = default;
  virtual Role role() const = 0;
};

}  // namespace kes::platform
