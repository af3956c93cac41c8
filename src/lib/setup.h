// The setup hook and the init sequence: what runs first inside the event loop, bringing every
// store up in a fixed order and opening the first browser window.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::lib {

inline constexpr std::string_view kProductName = "Kestrova";
inline constexpr std::string_view kSetupRootFailure = "数据根目录创建或写入失败，应用将退出。";
inline constexpr std::string_view kRootChangedNotice = "App数据根文件夹已更改，重启应用后生效。";

// The shell's setup callback: default root, bootstrap window, root check, then init or the
// wizard, then the menu-event listener.
Result<void> setup(app::AppState& state);

// One step of init. A subsystem that is built adds its row to init_steps().
struct InitStep {
  std::string_view name;
  std::function<Result<void>(app::AppState&)> run;
};
// Init's steps in their order.
const std::vector<InitStep>& init_steps();
// Runs the steps in order, stopping at the first failure; `on_step` sees each name before it runs.
Result<void> run_init_steps(app::AppState& state, std::span<const InitStep> steps,
                            const std::function<void(std::string_view)>& on_step = {});
// The init sequence: runs once per process (a second call does nothing and succeeds).
Result<void> init(app::AppState& state);

// Posted to the main thread by the wizard's confirmation at start-up: init, and on failure a log
// line and quitting.
void init_after_wizard(app::AppState& state);
// Posted by the confirmation of a root change from the menu: the restart notice.
void notify_root_changed(app::AppState& state);
// The "[sandbox]" lines start-up says once about the engine's sandbox: why pages run without
// it, or, run as root, that the sandboxed web processes keep root's capabilities.
std::vector<std::string> sandbox_report(std::string_view decision, bool as_root);
// A loader's failure text as an init error.
std::string setup_error(std::string_view message);
// Starts the browser registration as a task of its own; nothing waits for it.
void browser_registration_task();

}  // namespace kes::lib
