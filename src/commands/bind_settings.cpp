// The settings, shortcut and theme commands.
#include <map>
#include <string>

#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "settings/settings.h"

namespace kes::commands {

namespace {

// Connects the chrome page's settings, shortcut and theme commands to the settings module, turning
// each result into the reply so that errors reach the page. Settings and shortcuts arrive as
// string-keyed maps, which object_of turns into one JSON value before they are stored; a map holds
// each key once. Themes arrive as a ready value and skip that step.
template <class T>
json::Value object_of(const std::map<std::string, T>& map) {
  return json::to_value(map);
}

}  // namespace

Result<void> bind_settings() {
  using app::app_state;
  KES_TRY(bind<cmd::get_settings>([](const CallContext&, cmd::get_settings::Args) {
    return reply_of(settings::get_settings(app_state()));
  }));
  KES_TRY(bind<cmd::set_settings>([](const CallContext&, cmd::set_settings::Args a) {
    return reply_of(settings::set_settings(app_state(), object_of(a.settings)));
  }));
  // The wrapper holds this body: the schema list, kept to the entries for this platform.
  KES_TRY(bind<cmd::get_settings_schema>([](const CallContext&, cmd::get_settings_schema::Args) {
    // The filter works on the schema just loaded, so it leaves the choice of entries to each call
    // instead of to a list kept here.
    return reply_of(settings::filter_schema(settings::load_schema(app_state())));
  }));
  KES_TRY(bind<cmd::get_shortcuts>([](const CallContext&, cmd::get_shortcuts::Args) {
    return reply_of(settings::get_shortcuts(app_state()));
  }));
  KES_TRY(bind<cmd::set_shortcuts>([](const CallContext&, cmd::set_shortcuts::Args a) {
    return reply_of(settings::set_shortcuts(app_state(), object_of(a.shortcuts)));
  }));
  KES_TRY(bind<cmd::get_shortcuts_schema>([](const CallContext&, cmd::get_shortcuts_schema::Args) {
    return reply_of(settings::get_shortcuts_schema(app_state()));
  }));
  KES_TRY(
      bind<cmd::begin_shortcut_capture>([](const CallContext&, cmd::begin_shortcut_capture::Args) {
        // Beginning and ending a capture are separate commands, and nothing in this binder ends
        // one by itself, so a page that begins a capture must also send the end command.
        return reply_of(settings::begin_shortcut_capture(app_state()));
      }));
  KES_TRY(bind<cmd::end_shortcut_capture>([](const CallContext&, cmd::end_shortcut_capture::Args) {
    return reply_of(settings::end_shortcut_capture(app_state()));
  }));
  KES_TRY(bind<cmd::get_themes>([](const CallContext&, cmd::get_themes::Args) {
    return reply_of(settings::get_themes(app_state()));
  }));
  KES_TRY(bind<cmd::set_themes>([](const CallContext&, cmd::set_themes::Args a) {
    // The theme data is handed over by move, so `a` must not be read after this call.
    return reply_of(settings::set_themes(app_state(), std::move(a.data)));
  }));
  KES_TRY(bind<cmd::open_settings>([](const CallContext&, cmd::open_settings::Args) {
    return reply_of(settings::open_settings(app_state()));
  }));
  return {};
}

}  // namespace kes::commands
