// The page scripts of tab web views, the text-auto script and the find script.
#include <set>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "json/json.h"
#include "platform/page_scripts.h"
#include "platform/shell.h"
#include "settings/settings.h"
#include "util/js_literal.h"
#include "webview/scripts.h"
#include "webview/webview.h"

namespace kes::webview {
namespace {

// Works in one pass from left to right and never rescans an inserted value, so a value that
// contains the placeholder is left as it is. The placeholder must not be empty, because the scan
// moves on by its length.
std::string replace_all(std::string_view text, std::string_view placeholder,
                        std::string_view value) {
  std::string out;
  out.reserve(text.size() + value.size());
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(placeholder, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.append(value);
    from = at + placeholder.size();
  }
  out.append(text.substr(from));
  return out;
}

// The pages besides browser windows and tabs that carry the text-auto script.
bool takes_text_auto(std::string_view label) {
  // These are prefixes, so a label such as "dialog-2" matches as well, while the wizard page below
  // has to match in full.
  for (std::string_view prefix :
       {"dialog", "popup-password", "popup-vault-unlock", "popup-permission"})
    if (label.substr(0, prefix.size()) == prefix) return true;
  return label == "wizard-data-root";
}

}  // namespace

// Each flag is inserted as the bare word true or false, so the script reads it as a boolean and
// not as a string.
std::string text_auto_script(const json::Value& settings) {
  auto flag = [&](std::string_view key) {
    return settings::get_bool(settings, key, false) ? "true" : "false";
  };
  std::string script(scripts::text_auto());
  script = replace_all(script, "__CAP__", flag("webview.text_auto.capitalize"));
  script = replace_all(script, "__CORR__", flag("webview.text_auto.correct"));
  return replace_all(script, "__SPELL__", flag("webview.text_auto.spellcheck"));
}

std::vector<platform::InitScript> tab_page_scripts(std::string_view window_label,
                                                   std::string text_auto) {
  using platform::ScriptFrames;
  std::vector<platform::InitScript> out;
  // js_string turns the label into a JavaScript literal, quotes included, so the script must use
  // the placeholder without quotes of its own.
  out.push_back({ScriptFrames::All, replace_all(scripts::new_window_shim(), "__WIN__",
                                                platform::js_string(window_label))});
  out.push_back({ScriptFrames::Top, std::string(scripts::page_meta())});
  out.push_back({ScriptFrames::Top, std::string(scripts::nav_report())});
  out.push_back({ScriptFrames::All, std::string(scripts::href_hint())});
  out.push_back({ScriptFrames::All, std::move(text_auto)});
  return out;
}

// If the settings lock fails, the script is built from an empty settings value, so the tab still
// receives all five scripts.
std::vector<platform::InitScript> tab_page_scripts(std::string_view window_label) {
  auto script =
      app::app_state().settings.with([](json::Value& map) { return text_auto_script(map); });
  return tab_page_scripts(window_label,
                          script ? std::move(*script) : text_auto_script(json::Value()));
}

// Works in stages: build the script under the settings lock, collect labels under the windows
// lock, then evaluate with neither lock held. The two locks are never nested here, and slow web
// views hold up no other user of the state.
void reapply_text_auto(app::AppState& state) {
  auto script = state.settings.with([](json::Value& map) { return text_auto_script(map); });
  if (!script) return;
  // A set, so a label found both in the windows and in the shell's list gets the script once.
  std::set<std::string> labels;
  kes::ignore(state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows) {
      labels.insert(w.label);
      for (const auto& t : w.tabs) labels.insert(t.id);
    }
  }),
              "only a poisoned lock fails, and the state is past help then");
  // Without a shell there are no web views to update, so the absence is not treated as an error.
  auto* shell = platform::current_shell();
  if (!shell) return;
  for (const auto& label : shell->webview_labels())
    if (takes_text_auto(label)) labels.insert(label);
  // The tab model can name a web view that the shell does not have, hence the check before each
  // eval.
  for (const auto& label : labels)
    if (shell->has_webview(label))
      kes::ignore(shell->eval(label, *script), "the web view may have closed meanwhile");
}

std::string find_query_literal(std::string_view query) {
  return js_string_literal(query);
}

// The query goes in as a quoted and escaped literal, so a quote typed by the user cannot end the
// string inside the script.
std::string find_script(std::string_view query) {
  return replace_all(scripts::find(), "__QUERY__", find_query_literal(query));
}

}  // namespace kes::webview
