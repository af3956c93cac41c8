/*
 * Keeps the process's start-up record and its table from routine names to functions. The
 * constructor fills the address opener and the folder resolver with defaults that later code can
 * replace. Menu routines are bound by name and looked up at each pick, both under one mutex.
 */
#include "lib/startup.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "lib/menu_events.h"
#include "lib/registration.h"
#include "platform/shell.h"

namespace kes::lib {
namespace {
std::atomic<Startup*> g_startup{nullptr};

bool is_browser_window_label(std::string_view label) {
  // Searching backwards from position 0 can only match at the start: win-3 passes, my-win-3 does
  // not.
  return label.rfind("win-", 0) == 0;
}
}  // namespace

Startup::Startup() {
  // Until the window-and-tab model exists: the first browser window, and no tabs to open into.
  url_opener.target_window = []() -> std::optional<std::string> {
    auto* shell = platform::current_shell();
    if (!shell) return std::nullopt;
    for (const auto& label : shell->window_labels())
      if (is_browser_window_label(label)) return label;
    return std::nullopt;
  };
  url_opener.open_tab = [](const std::string&, const std::string&) -> Result<void> {
    return fail("标签页尚未实现");
  };
  applications_dir = [] { return default_applications_dir(); };
}

Result<void> Startup::bind_menu_routine(std::string_view name, MenuRoutine routine) {
  bool known = name == kClosedTabRoutine || name == kRecentItemRoutine || name == kTabMenuRoutine;
  for (const auto& row : fixed_menu_rows()) known = known || row.routine == name;
  // Refusing unknown names makes a misspelled binding fail at once instead of leaving a menu item
  // silent.
  if (!known) return fail("no menu item uses the routine " + std::string(name));
  std::lock_guard lock(routines_mutex_);
  // Binding a name again replaces the earlier routine.
  routines_[std::string(name)] = std::move(routine);
  return {};
}

MenuRoutine Startup::menu_routine(std::string_view name) const {
  std::lock_guard lock(routines_mutex_);
  auto it = routines_.find(name);
  return it == routines_.end() ? MenuRoutine{} : it->second;
}

Startup& startup() {
  Startup* s = g_startup.load();
  if (!s) {
    std::fputs("fatal: the start-up record is not installed\n", stderr);
    std::abort();
  }
  return *s;
}

Startup* install_startup(Startup* s) {
  // Hands back the previous record, or null, so the caller can put it back later; neither pointer
  // is owned here.
  return g_startup.exchange(s);
}

}  // namespace kes::lib
