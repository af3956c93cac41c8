// The access data that kes_acl_gen generates at build time (internal to kes_context): every
// manifest with its permissions and default set, the window kinds in row order, and the command
// access table expanded into rows of grants.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kes::context::acl_data {

struct Permission {
  std::string_view identifier;
  std::string_view allowed;  // "" when it allows nothing
  std::string_view denied;   // "" when it denies nothing
  std::span<const std::string_view> scope_urls;
  bool has_scope;
};

struct Manifest {
  std::string_view key;
  std::span<const Permission> permissions;  // ascending identifier order
  std::span<const std::string_view> default_set;
};

struct Grant {
  std::uint8_t kind;    // index into kinds()
  std::uint8_t origin;  // 0 local, n the remote pattern n - 1
  std::uint64_t scope;  // 0 none
};

struct Row {
  std::string_view command;
  std::uint16_t first;  // index into grants()
  std::uint16_t count;
};

struct Scope {
  std::uint64_t id;
  std::span<const std::string_view> allow_urls;
};

struct GlobalScope {
  std::string_view module;
  std::span<const std::string_view> allow_urls;
};

std::span<const Manifest> manifests();  // the application's first, then the shell's in order
std::span<const std::string_view> kinds();
std::span<const std::string_view> remote_patterns();
std::span<const Grant> grants();
std::span<const Row> rows();  // ascending byte order of the command key
std::span<const Scope> command_scopes();
std::span<const GlobalScope> global_scopes();

}  // namespace kes::context::acl_data
