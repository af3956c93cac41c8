// Whether web content runs inside the engine's bubblewrap sandbox. The shells decide it once,
// before their first web view, from a probe of the sandbox tool: where it cannot start, pages
// run without it rather than stay blank, and the decision says why.
#pragma once

#include <string>
#include <string_view>

namespace kes::platform {

enum class SandboxProbeOutcome { Works, Missing, Refused };

struct SandboxProbe {
  SandboxProbeOutcome outcome = SandboxProbeOutcome::Works;
  std::string detail;  // what the tool said when it refused
};

// The decision in force: "on", or the reason pages run unsandboxed.
inline constexpr std::string_view kSandboxOn = "on";
std::string sandbox_decision(const SandboxProbe& probe);

// Starts the engine's sandbox tool once, as the engine would (it mounts the whole system
// read-only and runs `true`). Blocks for as long as that takes; run it off the main path.
SandboxProbe probe_bwrap();

}  // namespace kes::platform
