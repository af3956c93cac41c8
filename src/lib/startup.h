// What start-up keeps for the life of the process besides AppState: the process's arguments and
// folder, the seams through which later subsystems plug into start-up (opening addresses, the
// menu routines), the application context, and the once-flag of init.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/open_args.h"
#include "platform/types.h"

namespace kes::context {
struct AppContext;
}

namespace kes::lib {

// A routine of another subsystem that a menu item runs, with the item's argument (a URL, a zoom
// step, a JSON payload, the item id; empty when the row has none).
using MenuRoutine = std::function<void(std::string_view argument)>;

class Startup {
 public:
  Startup();
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

  // The process's arguments, program path first, and its current folder.
  std::vector<std::string> argv;
  std::filesystem::path cwd;

  app::UrlOpener url_opener;
  // The application context, built before the shell and kept until the process ends.
  const context::AppContext* context = nullptr;
  // Where $XDG_DATA_HOME/applications lies; the registration writes kestrova.desktop there.
  std::function<Result<std::filesystem::path>()> applications_dir;

  // Binds a routine by its name (e.g. "win::create_browser_window"); a name no menu row uses
  // fails. Unbound routines do nothing.
  Result<void> bind_menu_routine(std::string_view name, MenuRoutine routine);
  MenuRoutine menu_routine(std::string_view name) const;

  // True for the first caller only: init runs once per process.
  bool claim_init() { return !init_claimed_.exchange(true); }

 private:
  mutable std::mutex routines_mutex_;
  std::map<std::string, MenuRoutine, std::less<>> routines_;
  std::atomic<bool> init_claimed_{false};
};

// The process-wide start-up record; the entry installs it, tests install their own. Fatal when
// none is installed.
Startup& startup();
Startup* install_startup(Startup* s);

}  // namespace kes::lib
