#include "lib/tab_seams.h"

#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "app/app_state.h"
#include "commands/store_events.h"
#include "context_menus/context_menus.h"
#include "data/data.h"
#include "events/delivery.h"
#include "events/events.h"
#include "json/json.h"
#include "lib/startup.h"
#include "lib/windows.h"
#include "logger/logger.h"
#include "main_menus/main_menus.h"
#include "mod_bookmarks/dialogs.h"
#include "mod_bookmarks/menu_transfer.h"
#include "mod_bookmarks/store.h"
#include "mod_downloads/popup.h"
#include "mod_downloads/progress.h"
#include "mod_downloads/requests.h"
#include "mod_downloads/store.h"
#include "mod_history/store.h"
#include "mod_huddle/hosting.h"
#include "mod_huddle/probe.h"
#include "mod_huddle/relay.h"
#include "mod_huddle/relay_exit.h"
#include "mod_passwords/actions.h"
#include "mod_passwords/menu.h"
#include "mod_passwords/popup.h"
#include "mod_view_source/cache.h"
#include "mod_view_source/menu.h"
#include "mod_view_source/tab_observer.h"
#include "mod_view_source/view.h"
#include "page_load/netcheck.h"
#include "page_load/page_load.h"
#include "platform/shell.h"
#include "settings/settings.h"
#include "tab/navigate.h"
#include "tab/tab.h"
#include "tab/tabs.h"
#include "url_pipeline/url_pipeline.h"
#include "webview/reports.h"
#include "webview/webview.h"
#include "win/tab_menu.h"
#include "win/tab_observer.h"
#include "win/tool_windows.h"
#include "win/win.h"
#include "win_dialog/win_dialog.h"
#include "win_popup/win_popup.h"
#include "win_toast/dialog_commands.h"

namespace kes::lib {
namespace {

Result<std::vector<context_menus::RecentEntry>> recent_history(app::AppState& state) {
  auto entries = mod_history::store::list(state);
  if (!entries) return fail(std::move(entries).error());
  std::vector<context_menus::RecentEntry> out;
  for (auto& e : *entries) out.push_back({std::move(e.title), std::move(e.url)});
  return out;
}

Result<std::vector<context_menus::RecentEntry>> recent_bookmarks(app::AppState& state) {
  auto bookmarks = mod_bookmarks::store::recent(state);
  if (!bookmarks) return fail(std::move(bookmarks).error());
  std::vector<context_menus::RecentEntry> out;
  for (auto& b : *bookmarks) out.push_back({std::move(b.title), std::move(b.url)});
  return out;
}

}  // namespace

// The process-wide seams through which a module calls code above it or beside it that it must not
// know. Each is installed here and nowhere else, never as a side effect of opening a store or
// binding commands.
void install_process_seams() {
  using app::app_state;
  // The tab model knows nothing of what sits above it: the windows and the page-source cache
  // register for its changes. Registered once for the whole process.
  static win::BrowserWindowCloser window_closer;
  static mod_view_source::CacheDropOnTabClose source_cache_drop;
  static const app::TabModelObservation observations[] = {
      app::TabModelObservation(source_cache_drop), app::TabModelObservation(window_closer)};
  // The tab model hands each tab web view's loads and downloads to the page-load driver and the
  // download requests, which are built on the tab model.
  app::set_tab_webview_slots(page_load::tab_load_slots());
  // The tab web views' download progress goes to the download store's watcher, which sits below
  // the tabs.
  app::set_download_progress_sink([](const platform::DownloadProgress& p) {
    mod_downloads::progress::record_sample(p.id, p.received, p.total);
  });
  // The address bar resolves bookmark keywords; the bookmark store already uses the pipeline, so
  // the pipeline is handed the lookup rather than calling the store.
  (void)url_pipeline::set_keyword_lookup([](std::string_view keyword) {
    return mod_bookmarks::store::lookup_keyword(app::app_state(), keyword);
  });
  // The logger's clean-up of temporary files covers the page-source cache, a feature the logger
  // sits far below.
  logger::set_temp_cleanup({
      []() -> Result<std::vector<logger::CleanupFile>> {
        auto files = mod_view_source::list_cache_files(app::app_state());
        if (!files) return fail(std::move(files).error());
        std::vector<logger::CleanupFile> out;
        for (auto& f : *files) out.push_back({std::move(f.path), f.size, f.modified});
        return out;
      },
      [](std::span<const std::string> paths) {
        return mod_view_source::delete_cache_files(app::app_state(), paths);
      },
  });
  // A hosted room answers LAN probes through the probe, which is built on the rooms it answers for.
  mod_huddle::set_probe_starter(&mod_huddle::probe::serve);
  // A room opened to a relay starts its tunnel through the relay, which is built on the rooms.
  mod_huddle::set_relay_starter([](app::AppState& state, const std::string& huddle_no,
                                   std::uint16_t hub_port, const std::string& key,
                                   const std::string& relay_addr) {
    return mod_huddle::relay::run_control(state, huddle_no, key, relay_addr, hub_port);
  });
  // open_dialog hands these kinds to the windows' and the bookmarks' dialogs, which sit above it.
  kes::ignore(win_toast::set_dialog_opener("open_filepath", win_dialog::open_filepath_dialog),
              "the kind is one open_dialog knows");
  kes::ignore(win_toast::set_dialog_opener("connection_info", win_dialog::open_connection_dialog),
              "the kind is one open_dialog knows");
  kes::ignore(
      win_toast::set_dialog_opener("bookmark_edit", mod_bookmarks::dialogs::open_edit_dialog),
      "the kind is one open_dialog knows");
  // The application menu's recent lists are the history and bookmark stores', which the menus
  // must not know.
  context_menus::set_recent_history_source(recent_history);
  context_menus::set_recent_bookmark_source(recent_bookmarks);
  // Store changes reach every window that hosts tabs: the commands sit above the tab model but
  // must not call it from every store's wrapper.
  (void)commands::set_change_notifier([](std::string_view event, const json::Value& payload) {
    app::broadcast_to_windows(app_state(), event, payload);
  });
  // Page reports find their tab's window through the tab model, which is built on the web views.
  webview::set_tab_window_finder(
      [](std::string_view tab_id) { return tab::window_label_of_tab(app_state(), tab_id); });
  // The windows module builds pages with the text-field switches of the web views and reuses tabs
  // through the tab navigation, both built on the windows.
  auto text_auto = [](app::AppState& st) {
    auto script = st.settings.with([](json::Value& map) { return webview::text_auto_script(map); });
    return script ? std::move(*script) : std::string();
  };
  win::set_main_frame_script(text_auto);
  win_dialog::set_dialog_script(text_auto);
  win::set_tab_navigator([](app::AppState& st, std::string_view window, std::string_view tab_id,
                            std::string_view url) -> Result<void> {
    auto done = tab::navigate_tab(st, window, tab_id, url, "https", tab::RecordVisit::Yes);
    if (!done) return fail(std::move(done).error());
    return {};
  });
  // Settings and shortcut changes rebuild the menu bar, which is built on the settings.
  settings::set_menu_rebuilder([](settings::Accelerators accelerators) {
    return main_menus::rebuild_app_menu(app_state(), accelerators);
  });
  // The vault's popups follow their hosts; the windows that move them sit below the vault.
  mod_passwords::popup::install_placers();
  // The settings window and the function bar are the windows', which sit above the settings.
  // Registered once: the placer list only grows.
  static std::once_flag windows_hooks_added;
  std::call_once(windows_hooks_added, [] {
    // The permission popup follows its host; the other popup kinds add their placers themselves.
    win::add_popup_placer(
        [](std::string_view host) { win_popup::place_permission_popup(app_state(), host); });
    // Every settings change re-sends the function bar's state to the chrome pages.
    auto hooks = settings::set_apply_hooks({});
    hooks.emit_func_bar = [](bool show) { win::emit_func_bar(app_state(), show); };
    settings::set_apply_hooks(std::move(hooks));
    settings::set_settings_window_opener([] { return win::open_settings_window(app_state()); });
  });
}

void install_desktop_environment() {
  auto env = data::Environment::system();
  // The data module sits below the shell whose message box shows its version notice.
  env.show_version_notice = [](std::string_view title, std::string_view text) {
    platform::MessageBox box;
    box.title = std::string(title);
    box.text = std::string(text);
    kes::ignore(platform::shell().message_box(std::move(box)),
                "the text went to the standard error stream as well");
  };
  data::set_environment(std::move(env));
}

void install_shell_seams(platform::Shell& shell) {
  platform::Shell* s = &shell;
  // Events reach the pages through the shell's bridge, which every module that emits sits below.
  events::set_sink(
      [s](std::string_view name, const events::Target& target, std::string_view payload_json) {
        s->emit(name, target.label, payload_json);
      });
  // The main thread's queue is first in, first out: work posted after an event runs after it.
  events::set_settler([s](std::function<void()> done) {
    if (!s->post(done)) done();
  });
}

void install_tab_seams(Startup& s) {
  using app::app_state;
  install_process_seams();
  page_load::PageLoadHooks loads = page_load::page_load_hooks();
  loads.detect_nav_loop = [](app::AppState& state, std::string_view tab_id, std::string_view url) {
    return webview::detect_nav_loop(state, tab_id, url);
  };
  loads.capture_after_load = [](std::string_view tab_id) {
    mod_view_source::capture_after_load(tab_id);
  };
  loads.password_on_page_load = [](app::AppState& state, std::string_view tab_id,
                                   std::string_view url) {
    mod_passwords::actions::on_page_load(state, tab_id, url);
  };
  page_load::set_page_load_hooks(std::move(loads));
  // Certificate failures of the connection check are explained by the lenient probe.
  page_load::set_netcheck_hooks(page_load::standard_netcheck_hooks());
  mod_downloads::requests::DownloadHooks downloads = mod_downloads::requests::download_hooks();
  downloads.on_started = [](app::AppState& state, const records::DownloadItem& item,
                            std::string_view window, std::optional<std::uint64_t> engine_id) {
    mod_downloads::store::on_started(state, item, window, engine_id);
  };
  downloads.on_finished = [](app::AppState& state, std::string_view url, bool success,
                             std::string_view window, std::optional<std::uint64_t> engine_id) {
    mod_downloads::store::on_finished(state, url, success, window, engine_id);
  };
  downloads.open_popup = [](app::AppState& state, std::string_view window) {
    (void)mod_downloads::popup::open_popup(state, window);
  };
  mod_downloads::requests::set_download_hooks(std::move(downloads));
  win::add_popup_placer(
      [](std::string_view host) { mod_downloads::popup::reposition(app_state(), host); });

  s.url_opener.target_window = [] { return win::url_target_window(app_state()); };
  s.url_opener.open_tab = [](const std::string& window, const std::string& text) -> Result<void> {
    auto tab = app::create_tab(app_state(), window, text, true);
    if (!tab) return fail(std::move(tab).error());
    return {};
  };

  mod_bookmarks::dialogs::set_seams(
      {[](const json::Value& settings) { return webview::text_auto_script(settings); },
       [](app::AppState& state, std::string_view label) { win::center_on_host(state, label); }});
  kes::ignore(
      s.bind_menu_routine("mod_bookmarks::menu_add_bookmark",
                          [](std::string_view) { mod_bookmarks::menu_add_bookmark(app_state()); }),
      "the names are fixed and bound once at start-up");
  using Routine = void (*)(app::AppState&);
  for (auto [name, routine] :
       {std::pair<const char*, Routine>{"mod_bookmarks::menu_import_html",
                                        mod_bookmarks::menu_import_html},
        {"mod_bookmarks::menu_export_html", mod_bookmarks::menu_export_html},
        {"mod_bookmarks::menu_import_json", mod_bookmarks::menu_import_json},
        {"mod_bookmarks::menu_export_json", mod_bookmarks::menu_export_json}})
    kes::ignore(s.bind_menu_routine(name, [routine](std::string_view) { routine(app_state()); }),
                "the names are fixed and bound once at start-up");
  kes::ignore(s.bind_menu_routine(
                  "mod_passwords::menu::on_menu_event",
                  [](std::string_view id) { mod_passwords::menu::on_menu_event(app_state(), id); }),
              "the names are fixed and bound once at start-up");
  kes::ignore(s.bind_menu_routine("app::menu_new_tab",
                                  [](std::string_view) {
                                    kes::ignore(win::menu_new_tab(app_state()),
                                                "a menu click has no caller to answer");
                                  }),
              "the names are fixed and bound once at start-up");
  kes::ignore(s.bind_menu_routine("app::menu_close_tab",
                                  [](std::string_view) {
                                    kes::ignore(win::menu_close_tab(app_state()),
                                                "a menu click has no caller to answer");
                                  }),
              "the names are fixed and bound once at start-up");
  kes::ignore(s.bind_menu_routine("app::menu_close_window",
                                  [](std::string_view) {
                                    kes::ignore(win::menu_close_window(app_state()),
                                                "a menu click has no caller to answer");
                                  }),
              "the names are fixed and bound once at start-up");
  kes::ignore(
      s.bind_menu_routine("app::open_url_from_menu",
                          [](std::string_view url) { win::open_url_from_menu(app_state(), url); }),
      "the names are fixed and bound once at start-up");
  kes::ignore(s.bind_menu_routine("tab::request_find",
                                  [](std::string_view) { tab::request_find(app_state()); }),
              "the names are fixed and bound once at start-up");
  kes::ignore(s.bind_menu_routine("tab::print_active_tab",
                                  [](std::string_view) { tab::print_active_tab(app_state()); }),
              "the names are fixed and bound once at start-up");
  kes::ignore(s.bind_menu_routine("tab::request_reload",
                                  [](std::string_view mode) {
                                    tab::request_reload(app_state(), std::nullopt, mode == "hard");
                                  }),
              "the names are fixed and bound once at start-up");
  kes::ignore(s.bind_menu_routine(
                  "tab::zoom_active_tab",
                  [](std::string_view action) { tab::zoom_active_tab(app_state(), action); }),
              "the names are fixed and bound once at start-up");
  kes::ignore(s.bind_menu_routine("tab::toggle_devtools",
                                  [](std::string_view) { tab::toggle_devtools(app_state()); }),
              "the names are fixed and bound once at start-up");
  kes::ignore(s.bind_menu_routine(
                  "mod_view_source::menu::view_source_from_menu",
                  [](std::string_view) { mod_view_source::view_source_from_menu(app_state()); }),
              "the names are fixed and bound once at start-up");
  kes::ignore(s.bind_menu_routine(
                  "tab::handle_tab_context_menu",
                  [](std::string_view id) { tab::handle_tab_context_menu(app_state(), id); }),
              "the names are fixed and bound once at start-up");
  kes::ignore(
      s.bind_menu_routine("webview::open_history_search",
                          [](std::string_view) { webview::open_history_search(app_state()); }),
      "the names are fixed and bound once at start-up");

  // Open pages follow the text-auto settings as soon as they are stored.
  settings::ApplyHooks hooks = settings::set_apply_hooks({});
  hooks.reapply_text_auto = [] { webview::reapply_text_auto(app_state()); };
  (void)settings::set_apply_hooks(std::move(hooks));
}

void install_program_seams(Startup& s) {
  bind_window_routines(s);
  install_tab_seams(s);
}

}  // namespace kes::lib
