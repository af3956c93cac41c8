// The file-handler rules' part of the application state: the user's rules and the plug-in
// registry whose rules route local files too. The part rests on the settings (the image viewer's
// claim is read from them) and the data root, which the application state shares with every
// other part.
#pragma once

#include <vector>

#include "records/files.h"
#include "settings/state.h"
#include "util/guarded.h"

namespace kes::file_rules {

// The base is virtual: the application state is built on several such parts, and they all share
// its one settings record and data root.
struct FileRulesState : virtual settings::SettingsState {
  // The user's file-handler rules in file order; written once by init, then only copied.
  Guarded<std::vector<records::HandlerRule>> file_rules;
  // The plug-in registry in folder-name byte order; written once by init, then only copied.
  Guarded<std::vector<records::LoadedPlugin>> plugins;
};

}  // namespace kes::file_rules
