// The part of the application state that the settings module owns: the loaded settings and
// shortcut maps, beside the data root they are read from. The application's state record is built
// on it, so every caller passes its state as it is.
#pragma once

#include "data/state.h"
#include "json/json.h"
#include "util/guarded.h"

namespace kes::settings {

// The base is virtual: the application state shares its one data root with the stores' parts.
struct SettingsState : virtual data::DataState {
  // Map from dotted setting key to JSON value; an empty object until init loads the settings.
  Guarded<json::Value> settings{json::Value(json::Object{})};
  // Map from action key to accelerator text; an empty object until init loads the shortcuts.
  Guarded<json::Value> shortcuts{json::Value(json::Object{})};
};

}  // namespace kes::settings
