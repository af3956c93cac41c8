#include "lib/builtins.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "context/context.h"
#include "events/events.h"
#include "json/json.h"
#include "lib/bridge.h"
#include "lib/setup.h"

namespace kes::lib {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "plugin:";

std::string null_json() {
  return "null";
}

// The argument errors read like the dispatcher's own.
std::string missing_arg(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: command " + std::string(command) + " missing required key " + std::string(key);
}
std::string wrong_arg(std::string_view command, std::string_view key, std::string_view expected) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: invalid type: expected " + std::string(expected);
}

// The call's arguments, read member by member.
class Args {
 public:
  Args(std::string_view command, const std::string& json) : command_(command) {
    auto parsed = json::parse(json);
    if (parsed && parsed->is_object()) value_ = std::move(*parsed);
  }
  const json::Value* find(std::string_view key) const {
    const json::Value* v = value_.is_object() ? value_.find(key) : nullptr;
    return v && !v->is_null() ? v : nullptr;
  }
  Result<std::string> text(std::string_view key) const {
    const json::Value* v = find(key);
    if (!v) return fail(missing_arg(command_, key));
    if (!v->is_string()) return fail(wrong_arg(command_, key, "a string"));
    return v->as_string();
  }
  std::optional<std::string> optional_text(std::string_view key) const {
    const json::Value* v = find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
  }
  Result<double> number(std::string_view key) const {
    const json::Value* v = find(key);
    if (!v) return fail(missing_arg(command_, key));
    if (!v->is_number()) return fail(wrong_arg(command_, key, "a number"));
    return v->as_f64();
  }
  Result<bool> boolean(std::string_view key) const {
    const json::Value* v = find(key);
    if (!v) return fail(missing_arg(command_, key));
    if (!v->is_bool()) return fail(wrong_arg(command_, key, "a boolean"));
    return v->as_bool();
  }

 private:
  std::string_view command_;
  json::Value value_;
};

void reply_done(const platform::ReplyFn& reply, const Result<void>& r) {
  if (r)
    reply(null_json());
  else
    reply(fail(r.error()));
}

// --- plugin:window ---------------------------------------------------------------------------

std::optional<platform::ResizeEdge> resize_edge(std::string_view direction) {
  using platform::ResizeEdge;
  static constexpr std::pair<std::string_view, ResizeEdge> kEdges[] = {
      {"North", ResizeEdge::North},         {"South", ResizeEdge::South},
      {"East", ResizeEdge::East},           {"West", ResizeEdge::West},
      {"NorthEast", ResizeEdge::NorthEast}, {"NorthWest", ResizeEdge::NorthWest},
      {"SouthEast", ResizeEdge::SouthEast}, {"SouthWest", ResizeEdge::SouthWest}};
  for (const auto& [name, edge] : kEdges)
    if (name == direction) return edge;
  return std::nullopt;
}

bool window_command(platform::Shell& shell, std::string_view name, const Args& args,
                    std::string_view own, const platform::ReplyFn& reply) {
  // The page names a label, but a window only ever manages itself.
  const std::string label(own);
  if (name == "close") {
    reply_done(reply, shell.close_window(label));
  } else if (name == "destroy") {
    reply_done(reply, shell.destroy_window(label));
  } else if (name == "set_focus") {
    reply_done(reply, shell.focus_window(label));
  } else if (name == "minimize") {
    reply_done(reply, shell.set_minimized(label, true));
  } else if (name == "toggle_maximize") {
    auto geometry = shell.window_geometry(label);
    if (!geometry) {
      reply(fail(geometry.error()));
      return true;
    }
    reply_done(reply, shell.set_maximized(label, !geometry->maximized));
  } else if (name == "start_dragging") {
    reply_done(reply, shell.start_dragging(label));
  } else if (name == "set_size") {
    auto width = args.number("width");
    auto height = args.number("height");
    if (!width || !height) {
      reply(fail(!width ? width.error() : height.error()));
      return true;
    }
    if (!(*width > 0) || !(*height > 0)) {
      reply(fail("window size must be positive"));
      return true;
    }
    reply_done(reply, shell.set_window_size(label, {*width, *height}));
  } else if (name == "set_resizable") {
    auto value = args.boolean("value");
    if (!value) {
      reply(fail(value.error()));
      return true;
    }
    reply_done(reply, shell.set_window_resizable(label, *value));
  } else if (name == "set_title") {
    auto value = args.text("value");
    if (!value) {
      reply(fail(value.error()));
      return true;
    }
    reply_done(reply, shell.set_window_title(label, *value));
  } else if (name == "inner_size" || name == "scale_factor") {
    // The shell answers logical geometry; the page asks for physical pixels, as a window would.
    auto geometry = shell.window_geometry(label);
    if (!geometry) {
      reply(fail(geometry.error()));
      return true;
    }
    double scale = geometry->scale_factor > 0 ? geometry->scale_factor : 1.0;
    if (name == "scale_factor") {
      reply(json::to_string(json::Value(scale)));
      return true;
    }
    // Physical pixels are whole.
    json::Object size;
    size.set("width", json::Value(std::llround(geometry->inner_size.width * scale)));
    size.set("height", json::Value(std::llround(geometry->inner_size.height * scale)));
    reply(json::to_string(json::Value(std::move(size))));
  } else if (name == "set_position") {
    auto x = args.number("x");
    auto y = args.number("y");
    if (!x || !y) {
      reply(fail(!x ? x.error() : y.error()));
      return true;
    }
    platform::Point at{*x, *y};
    if (const json::Value* physical = args.find("physical");
        physical && physical->is_bool() && physical->as_bool()) {
      // Physical pixels of the window's own screen become the shell's logical ones.
      auto geometry = shell.window_geometry(label);
      double scale = geometry && geometry->scale_factor > 0 ? geometry->scale_factor : 1.0;
      at = {*x / scale, *y / scale};
    }
    reply_done(reply, shell.set_window_position(label, at));
  } else if (name == "outer_position") {
    auto geometry = shell.window_geometry(label);
    if (!geometry) {
      reply(fail(geometry.error()));
      return true;
    }
    double scale = geometry->scale_factor > 0 ? geometry->scale_factor : 1.0;
    json::Object position;
    position.set(
        "x",
        json::Value(static_cast<std::int64_t>(std::llround(geometry->outer_position.x * scale))));
    position.set(
        "y",
        json::Value(static_cast<std::int64_t>(std::llround(geometry->outer_position.y * scale))));
    reply(json::to_string(json::Value(std::move(position))));
  } else if (name == "start_resize_dragging") {
    auto direction = args.text("direction");
    if (!direction) {
      reply(fail(direction.error()));
      return true;
    }
    auto edge = resize_edge(*direction);
    if (!edge) {
      reply(fail("invalid args `direction` for command `start_resize_dragging`: unknown variant `" +
                 *direction + "`"));
      return true;
    }
    reply_done(reply, shell.start_resize_dragging(label, *edge));
  } else {
    return false;
  }
  return true;
}

// --- plugin:dialog ---------------------------------------------------------------------------

platform::MessageKind message_kind(std::string_view kind) {
  if (kind == "warning") return platform::MessageKind::Warning;
  if (kind == "error") return platform::MessageKind::Error;
  return platform::MessageKind::Info;
}

std::optional<platform::MessageButtons> message_buttons(std::string_view text) {
  if (text == "Ok") return platform::MessageButtons::Ok;
  if (text == "OkCancel") return platform::MessageButtons::OkCancel;
  if (text == "YesNo") return platform::MessageButtons::YesNo;
  return std::nullopt;
}

void message_command(platform::Shell& shell, const Args& args, std::string_view parent,
                     const platform::ReplyFn& reply) {
  platform::MessageBox box;
  auto text = args.text("message");
  if (!text) {
    reply(fail(text.error()));
    return;
  }
  box.text = std::move(*text);
  box.title = args.optional_text("title").value_or(std::string(kProductName));
  box.kind = message_kind(args.optional_text("kind").value_or("info"));
  box.parent_label = std::string(parent);
  // With buttons the page asks a question and learns the answer; without, it only tells.
  std::optional<platform::MessageButtons> buttons;
  if (auto b = args.optional_text("buttons")) {
    buttons = message_buttons(*b);
    if (!buttons) {
      reply(fail("invalid args `buttons` for command `message`: expected Ok, OkCancel or YesNo"));
      return;
    }
    box.buttons = *buttons;
  }
  if (box.buttons == platform::MessageButtons::OkCancel) {
    box.ok_label = args.optional_text("okLabel").value_or("");
    box.cancel_label = args.optional_text("cancelLabel").value_or("");
  }
  bool asks = buttons.has_value();
  shell.show_message(std::move(box), [reply, asks](platform::MessageAnswer a) {
    if (!asks) {
      reply(null_json());
      return;
    }
    bool yes = a == platform::MessageAnswer::Ok || a == platform::MessageAnswer::Yes;
    reply(std::string(yes ? "true" : "false"));
  });
}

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

std::string option_text(const json::Value* options, std::string_view key) {
  const json::Value* v = options ? options->find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}
bool option_flag(const json::Value* options, std::string_view key) {
  const json::Value* v = options ? options->find(key) : nullptr;
  return v && v->is_bool() && v->as_bool();
}

void file_dialog_command(platform::Shell& shell, bool save, const Args& args,
                         std::string_view parent, const platform::ReplyFn& reply) {
  const json::Value* options = args.find("options");
  if (options && !options->is_object()) {
    reply(fail(wrong_arg(save ? "save" : "open", "options", "an object")));
    return;
  }
  platform::FileDialog dialog;
  bool multiple = !save && option_flag(options, "multiple");
  if (save)
    dialog.kind = platform::FileDialogKind::SaveFile;
  else if (option_flag(options, "directory"))
    dialog.kind = platform::FileDialogKind::PickFolder;
  else
    dialog.kind =
        multiple ? platform::FileDialogKind::OpenFiles : platform::FileDialogKind::OpenFile;
  dialog.title = option_text(options, "title");
  dialog.filters = read_filters(options);
  dialog.parent_label = std::string(parent);
  if (std::string start = option_text(options, "defaultPath"); !start.empty()) {
    fs::path p(start);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      dialog.start_folder = p;
    } else {
      dialog.start_folder = p.parent_path();
      if (save) dialog.suggested_name = p.filename().string();
    }
  }
  shell.show_file_dialog(std::move(dialog), [reply, multiple, save](platform::FileDialogResult r) {
    if (!r || r->empty()) {
      reply(null_json());
      return;
    }
    json::Array paths;
    for (const auto& p : *r) {
      // A path the user picked may be shown by the page (front-end pages load only those).
      if (!save) (void)context::allow_local_path(p);
      paths.emplace_back(p.string());
    }
    reply(json::to_string(multiple ? json::Value(std::move(paths)) : paths.front()));
  });
}

// --- plugin:event ----------------------------------------------------------------------------

// Page-to-page events go through the same delivery as native ones; the names with "://" are the
// native side's own and no page may forge them.
void emit_command(const Args& args, bool to_target, const platform::ReplyFn& reply) {
  auto event = args.text("event");
  if (!event) {
    reply(fail(event.error()));
    return;
  }
  if (event->find("://") != std::string::npos) {
    reply(fail("reserved event name: " + *event));
    return;
  }
  events::Target target = events::Target::all();
  if (to_target) {
    auto label = args.text("target");
    if (!label) {
      reply(fail(label.error()));
      return;
    }
    if (label->empty()) {
      reply(fail("invalid args `target` for command `emit_to`: empty label"));
      return;
    }
    target = events::Target::window(*label);
  }
  const json::Value* payload = args.find("payload");
  events::emit(*event, target, payload ? *payload : json::Value());
  reply(null_json());
}

// --- plugin:opener ---------------------------------------------------------------------------

Result<fs::path> existing_absolute(const Args& args, std::string_view command) {
  auto text = args.text("path");
  if (!text) return fail(text.error());
  fs::path p(*text);
  std::error_code ec;
  if (!p.is_absolute() || !fs::exists(p, ec))
    return fail("invalid args `path` for command `" + std::string(command) +
                "`: not an existing absolute path: " + *text);
  return p;
}

}  // namespace

bool handle_builtin(platform::Shell& shell, const context::CommandAccessTable& table,
                    const platform::BridgeCall& call, const platform::ReplyFn& reply) {
  std::string_view command = call.command;
  if (command.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = command.substr(kPrefix.size());
  std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  std::string_view module = rest.substr(0, bar);
  std::string_view name = rest.substr(bar + 1);
  const context::CallerInfo caller = caller_of(call);
  const std::string own(context::window_command_target(caller));
  Args args(name, call.args_json);

  if (module == "window") return window_command(shell, name, args, own, reply);
  if (module == "app") {
    // The program's identity, as the application context states it.
    std::string_view answer;
    if (name == "version") {
      answer = context::kVersionText;
    } else if (name == "name") {
      answer = context::kProductName;
    } else if (name == "identifier") {
      answer = context::kIdentifier;
    } else {
      return false;
    }
    reply(json::to_string(json::Value(answer)));
    return true;
  }
  if (module == "dialog") {
    if (name == "message") {
      message_command(shell, args, own, reply);
      return true;
    }
    if (name == "open" || name == "save") {
      file_dialog_command(shell, name == "save", args, own, reply);
      return true;
    }
    return false;
  }
  if (module == "event") {
    if (name != "emit" && name != "emit_to") return false;
    emit_command(args, name == "emit_to", reply);
    return true;
  }
  if (module == "opener") {
    if (name == "open_url") {
      auto url = args.text("url");
      if (!url) {
        reply(fail(url.error()));
        return true;
      }
      // Only addresses within the opener scopes of the grants that let this caller in leave the
      // program.
      auto grants = check_call(table, call);
      if (!grants || !context::opener_url_allowed(table, *grants, *url)) {
        reply(fail("Not allowed to open url " + *url));
        return true;
      }
      reply_done(reply, shell.open_url(*url));
      return true;
    }
    if (name == "open_path" || name == "reveal_item_in_dir") {
      auto path = existing_absolute(args, name);
      if (!path) {
        reply(fail(path.error()));
        return true;
      }
      reply_done(reply, name == "open_path" ? shell.open_path(*path) : shell.reveal_path(*path));
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace kes::lib
