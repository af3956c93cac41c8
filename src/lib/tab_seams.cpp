#include "lib/tab_seams.h"

#include <span>
#include <string>

#include "app/app_state.h"
#include "lib/startup.h"
#include "lib/windows.h"
#include "logger/logger.h"
#include "mod_bookmarks/dialogs.h"
#include "mod_bookmarks/menu_transfer.h"
#include "mod_bookmarks/store.h"
#include "mod_downloads/popup.h"
#include "mod_downloads/progress.h"
#include "mod_downloads/requests.h"
#include "mod_downloads/store.h"
#include "mod_passwords/actions.h"
#include "mod_passwords/menu.h"
#include "mod_view_source/cache.h"
#include "mod_view_source/menu.h"
#include "mod_view_source/tab_observer.h"
#include "mod_view_source/view.h"
#include "page_load/netcheck.h"
#include "page_load/page_load.h"
#include "settings/settings.h"
#include "tab/tab.h"
#include "tab/tabs.h"
#include "url_pipeline/url_pipeline.h"
#include "webview/reports.h"
#include "webview/webview.h"
#include "win/tab_menu.h"
#include "win/tab_observer.h"
#include "win/tool_windows.h"
#include "win/win.h"

namespace kes::lib {
namespace {

// The process-wide seams through which a module calls code above it or beside it that it must not
// know. Each is installed here and nowhere else, never as a side effect of opening a store or
// binding commands.
void install_process_seams() {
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
}

}  // namespace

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
       [](app::AppState& state, std::string_view label) {
         win::center_on_host(state, label);
       }});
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
