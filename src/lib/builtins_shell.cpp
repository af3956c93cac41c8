// plugin:app, plugin:event, plugin:dialog and plugin:opener: the program's identity, page events,
// the native dialogs over the caller's window and handing addresses and files to the desktop.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "app/app_state.h"
#include "context/context.h"
#include "events/events.h"
#include "lib/bridge.h"
#include "lib/builtins_internal.h"
#include "lib/setup.h"
#include "settings/settings.h"

namespace kes::lib::builtin {
namespace {

namespace fs = std::filesystem;

// --- plugin:app --------------------------------------------------------------------------------

void text_answer(const Call& c, std::string_view text) {
  c.value(json::Value(text));
}

// The page keeps its listeners itself; the shell only checks what it was told.
void listener_bookkeeping(const Call& c) {
  // Serves both register_listener and remove_listener, so either command must carry an event text
  // and a u32 handler. Nothing is stored, and the name is not held to valid_event_name as it is in
  // listen.
  auto event = c.args.text("event");
  if (!event) return c.error(event.error());
  auto handler = c.args.u32("handler");
  if (!handler) return c.error(handler.error());
  c.value(json::Value());
}

// --- plugin:event ------------------------------------------------------------------------------

bool valid_event_name(std::string_view name) {
  // The loop below finds nothing wrong with an empty name, so it has to be refused here.
  if (name.empty()) return false;
  // Explicit ASCII ranges keep the locale out of it, and the bytes of a multi-byte UTF-8 character
  // fail as well. "tab:moved/2" passes, while "tab.moved" fails at the dot.
  for (unsigned char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '-' || ch == '/' || ch == ':' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

// listen, unlisten and emit all start here. A missing or wrongly typed argument keeps the error of
// the argument reader; a name with a forbidden character gets the fixed text.
Result<std::string> event_name(const Call& c) {
  auto event = c.args.text("event");
  if (!event) return fail(event.error());
  if (!valid_event_name(*event)) return fail("invalid event name");
  return event;
}

// Listener ids count up per web view; delivery itself does not depend on them (every event
// reaches the page's hook, which filters).
std::mutex& listener_mutex() {
  // A function-local static is built on first use, and the language makes that first use
  // thread-safe.
  static std::mutex m;
  return m;
}
// Touch the map only while holding listener_mutex. Entries are not erased here, so a web view
// label that comes back goes on with its old count instead of starting over.
std::map<std::string, std::uint32_t, std::less<>>& listener_counters() {
  static std::map<std::string, std::uint32_t, std::less<>> counters;
  return counters;
}

// The handler is checked but not kept. Both arguments are validated before the counter moves, so a
// refused call uses up no id.
void listen(const Call& c) {
  auto event = event_name(c);
  if (!event) return c.error(event.error());
  auto handler = c.args.u32("handler");
  if (!handler) return c.error(handler.error());
  std::uint32_t id = 0;
  {
    std::lock_guard lock(listener_mutex());
    // operator[] adds an unknown label with 0 and the increment comes before the read, so the
    // first listener of a web view gets 1, the next 2. The reply is sent after the lock is
    // released.
    id = ++listener_counters()[c.webview];
  }
  c.value(json::Value(static_cast<std::uint64_t>(id)));
}

// Only validates: listen recorded nothing per listener, so there is nothing to take back, and an
// id that was never given out is answered like a real one.
void unlisten(const Call& c) {
  auto event = event_name(c);
  if (!event) return c.error(event.error());
  auto id = c.args.u32("eventId");
  if (!id) return c.error(id.error());
  c.value(json::Value());
}

// Page-to-page events go through the same delivery as native ones; the names with "://" are the
// native side's own and no page may forge them.
void emit(const Call& c, bool to_target) {
  auto event = event_name(c);
  if (!event) return c.error(event.error());
  if (event->find("://") != std::string::npos) return c.error("reserved event name: " + *event);
  events::Target target = events::Target::all();
  if (to_target) {
    auto label = c.args.text("target");
    if (!label) return c.error(label.error());
    if (label->empty())
      return c.error("invalid args `target` for command `" + c.args.command() + "`: empty label");
    target = events::Target::window(*label);
  }
  const json::Value* payload = c.args.find("payload");
  // An absent payload is sent as a default JSON value. The page's reply below says nothing about
  // whether anyone listened.
  events::emit(*event, target, payload ? *payload : json::Value());
  c.value(json::Value());
}

// --- plugin:dialog -----------------------------------------------------------------------------

platform::MessageKind message_kind(std::string_view kind) {
  // The match is exact, and whatever is not recognised becomes Info: "Error" with a capital shows
  // an information box. Unlike `buttons`, a wrong kind never fails the call.
  if (kind == "warning") return platform::MessageKind::Warning;
  if (kind == "error") return platform::MessageKind::Error;
  return platform::MessageKind::Info;
}

// The empty result lets message() tell a misspelt set of buttons, which is an error, from an
// absent one, which is allowed.
std::optional<platform::MessageButtons> message_buttons(std::string_view text) {
  if (text == "Ok") return platform::MessageButtons::Ok;
  if (text == "OkCancel") return platform::MessageButtons::OkCancel;
  if (text == "YesNo") return platform::MessageButtons::YesNo;
  return std::nullopt;
}

void message(const Call& c) {
  platform::MessageBox box;
  auto text = c.args.text("message");
  if (!text) return c.error(text.error());
  box.text = std::move(*text);
  box.title = c.args.optional_text("title").value_or(std::string(kProductName));
  box.kind = message_kind(c.args.optional_text("kind").value_or("info"));
  box.parent_label = c.window;
  // With buttons the page asks a question and learns the answer; without, it only tells.
  std::optional<platform::MessageButtons> buttons;
  // Without this argument box.buttons keeps its default and `buttons` stays empty, which later
  // decides what kind of reply the page gets.
  if (auto b = c.args.optional_text("buttons")) {
    buttons = message_buttons(*b);
    if (!buttons)
      return c.error("invalid args `buttons` for command `" + c.args.command() +
                     "`: expected Ok, OkCancel or YesNo");
    box.buttons = *buttons;
  }
  // Custom labels are read for OkCancel alone; sent along with Ok or YesNo they are ignored.
  if (box.buttons == platform::MessageButtons::OkCancel) {
    box.ok_label = c.args.optional_text("okLabel").value_or("");
    box.cancel_label = c.args.optional_text("cancelLabel").value_or("");
  }
  const bool asks = buttons.has_value();
  // The lambda copies `reply` and the flag and does not capture `c`, so it depends on no reference
  // to the call when the user answers later.
  c.shell.show_message(std::move(box), [reply = c.reply, asks](platform::MessageAnswer a) {
    if (!asks) return reply(std::string("null"));
    // Ok counts as yes for Ok and OkCancel, Yes for YesNo; any other answer is sent as false.
    const bool yes = a == platform::MessageAnswer::Ok || a == platform::MessageAnswer::Yes;
    reply(std::string(yes ? "true" : "false"));
  });
}

// Malformed parts are dropped, not reported. [{"name":"Images","extensions":["png",3]}, 7] gives
// one filter, Images with png. An object lacking a name or extensions is still added with that
// field left as it was.
std::vector<platform::FileFilter> read_filters(const json::Value* options) {
  std::vector<platform::FileFilter> out;
  const json::Value* filters = options ? options->find("filters") : nullptr;
  if (!filters || !filters->is_array()) return out;
  for (const auto& f : filters->as_array()) {
    if (!f.is_object()) continue;
    platform::FileFilter filter;
    if (const json::Value* n = f.find("name"); n && n->is_string()) filter.name = n->as_string();
    if (const json::Value* e = f.find("extensions"); e && e->is_array())
      for (const auto& ext : e->as_array())
        if (ext.is_string()) filter.extensions.push_back(ext.as_string());
    out.push_back(std::move(filter));
  }
  return out;
}

// Missing options, a missing key and a value of another type all come back as an empty string, so
// callers cannot tell them apart.
std::string option_text(const json::Value* options, std::string_view key) {
  const json::Value* v = options ? options->find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}
// Only a JSON true counts; the string "true" or the number 1 reads as false.
bool option_flag(const json::Value* options, std::string_view key) {
  const json::Value* v = options ? options->find(key) : nullptr;
  return v && v->is_bool() && v->as_bool();
}

// Strict about `options` itself, which must be an object when present, but lenient about the
// fields in it: wrong types fall back to defaults.
void file_dialog(const Call& c, bool save) {
  const json::Value* options = c.args.find("options");
  if (options && !options->is_object())
    return c.error(wrong_arg(c.args.command(), "options", "an object"));
  platform::FileDialog dialog;
  // Saving ignores `multiple`. With `directory` it does not change the dialog kind, yet it still
  // makes the reply an array.
  const bool multiple = !save && option_flag(options, "multiple");
  if (save)
    dialog.kind = platform::FileDialogKind::SaveFile;
  else if (option_flag(options, "directory"))
    dialog.kind = platform::FileDialogKind::PickFolder;
  else
    dialog.kind =
        multiple ? platform::FileDialogKind::OpenFiles : platform::FileDialogKind::OpenFile;
  dialog.title = option_text(options, "title");
  dialog.filters = read_filters(options);
  if (const json::Value* recent = options ? options->find("addToRecent") : nullptr;
      recent && recent->is_bool())
    dialog.add_to_recent = recent->as_bool();
  dialog.parent_label = c.window;
  // A path that is no existing folder is taken as a file in its parent. Saving with
  // "/home/u/notes.txt" starts in "/home/u" and suggests "notes.txt"; opening uses only the
  // folder. A bare "notes.txt" has an empty parent and so reaches the fallback below.
  if (std::string start = option_text(options, "defaultPath"); !start.empty()) {
    fs::path p(start);
    std::error_code ec;
    // The error_code overload answers false for a missing or unreadable path where the other one
    // could throw.
    if (fs::is_directory(p, ec)) {
      dialog.start_folder = p;
    } else {
      dialog.start_folder = p.parent_path();
      if (save) dialog.suggested_name = p.filename().string();
    }
  }
  // A chooser named no folder of its own (or one that is gone) opens in the download folder.
  if (std::error_code ec;
      dialog.start_folder.empty() || !fs::is_directory(dialog.start_folder, ec)) {
    auto downloads = app::app_state().settings.with(
        [](json::Value& map) { return settings::download_dir(map); });
    dialog.start_folder = downloads ? *downloads : fs::path();
  }
  c.shell.show_file_dialog(
      std::move(dialog), [reply = c.reply, multiple, save](platform::FileDialogResult r) {
        // Returning here on an empty result is what guarantees that paths.front() below has an
        // element.
        if (!r || r->empty()) return reply(std::string("null"));
        json::Array paths;
        for (const auto& p : *r) {
          // A path the user picked may be shown by the page (front-end pages load only those).
          if (!save)
            kes::ignore(context::allow_local_path(p),
                        "the path is returned either way; the page just cannot load it");
          paths.emplace_back(p.string());
        }
        // With `multiple` even a single pick is sent as an array, ["/a/x.png"]; without it the
        // reply is the bare string "/a/x.png".
        reply(json::to_string(multiple ? json::Value(std::move(paths)) : paths.front()));
      });
}

// --- plugin:opener -----------------------------------------------------------------------------

Result<fs::path> existing_absolute(const Call& c) {
  auto text = c.args.text("path");
  if (!text) return fail(text.error());
  fs::path p(*text);
  std::error_code ec;
  // A relative path would be resolved against the program's working directory, which the page does
  // not know. A path that cannot be examined counts as missing.
  if (!p.is_absolute() || !fs::exists(p, ec))
    return fail("invalid args `path` for command `" + c.args.command() +
                "`: not an existing absolute path: " + *text);
  return p;
}

void open_url(const Call& c) {
  auto url = c.args.text("url");
  if (!url) return c.error(url.error());
  // Only addresses within the opener scopes of the grants that let this caller in leave the
  // program.
  auto grants = check_call(c.table, c.bridge);
  // The missing grants are tested first, since *grants may be read only when there are some. Both
  // refusals give the page the same text.
  if (!grants || !context::opener_url_allowed(c.table, *grants, *url))
    return c.error("Not allowed to open url " + *url);
  c.done(c.shell.open_url(*url));
}

// Either way the path must pass existing_absolute before the shell sees it; `reveal` only picks
// which shell call runs.
void open_path(const Call& c, bool reveal) {
  auto path = existing_absolute(c);
  if (!path) return c.error(path.error());
  c.done(reveal ? c.shell.reveal_path(*path) : c.shell.open_path(*path));
}

// The lambdas capture nothing; they fix an extra argument, such as emit's to_target, so that two
// commands can share one function.
constexpr Entry kAppEventEntries[] = {
    {"app|version", [](const Call& c) { text_answer(c, context::kVersionText); }},
    {"app|name", [](const Call& c) { text_answer(c, context::kProductName); }},
    {"app|identifier", [](const Call& c) { text_answer(c, context::kIdentifier); }},
    {"app|shell_version", [](const Call& c) { text_answer(c, context::kVersionText); }},
    {"app|bundle_type", [](const Call& c) { c.value(json::Value()); }},
    {"app|supports_multiple_windows", [](const Call& c) { c.value(json::Value(true)); }},
    {"app|register_listener", listener_bookkeeping},
    {"app|remove_listener", listener_bookkeeping},
    {"event|listen", listen},
    {"event|unlisten", unlisten},
    {"event|emit", [](const Call& c) { emit(c, false); }},
    {"event|emit_to", [](const Call& c) { emit(c, true); }},
};

// open and save share file_dialog, and the two opener path commands share open_path; the boolean
// given here is the only difference between them.
constexpr Entry kDialogOpenerEntries[] = {
    {"dialog|message", message},
    {"dialog|open", [](const Call& c) { file_dialog(c, false); }},
    {"dialog|save", [](const Call& c) { file_dialog(c, true); }},
    {"opener|open_url", open_url},
    {"opener|open_path", [](const Call& c) { open_path(c, false); }},
    {"opener|reveal_item_in_dir", [](const Call& c) { open_path(c, true); }},
};

}  // namespace

// The span points at an array with static storage, so it stays valid for as long as the program
// runs.
std::span<const Entry> app_event_entries() {
  return kAppEventEntries;
}
std::span<const Entry> dialog_opener_entries() {
  return kDialogOpenerEntries;
}

}  // namespace kes::lib::builtin
