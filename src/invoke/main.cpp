// kes-invoke: makes command calls as a page would, from the command line.
//
//   kes-invoke [--data-root DIR] [--window LABEL] [--webview LABEL] [--url URL] [--events] [--hubs]
//              [--windows] [--clipboard x11] [--shell-state FILE] [--bug-endpoint URL] [--bug-ca
//              PEM] COMMAND [ARGS_JSON]
//   kes-invoke [options] --script FILE      (one "COMMAND ARGS_JSON" or "@directive" per line;
//                                           "-" reads standard input as it arrives)
//
// Each reply is printed on stdout as compact JSON: the result, or the rejection text as a JSON
// string. After every line kes-invoke waits until the program is idle. Exit status: 0 when every
// call resolved, 1 when one was rejected, 2 for a usage or set-up failure (a malformed directive
// included). With --events each emitted event goes to stderr as
// "EVENT <name> <target> <payload-json>"; with --windows each window the stand-in makes goes there
// as "WINDOW <label> <title-json>" and each file dialog as "FILEDIALOG <json>"; --shell-state
// writes the stand-in's state at exit. "@fetch WEBVIEW URL" prints the stand-in's answer to a
// custom-scheme request from that web view as {"status", "headers", "body" (Base64)}. Started
// with --plugin-parser the tool is a parser child, as the program is, so sessions run real
// children. --clipboard x11 puts the program's real clipboard code on
// $DISPLAY (with a GTK loop of its own) in place of the stand-in's clipboard; at the end of the run
// what it owns goes to a clipboard manager, as the program does on exit. SIGTERM, SIGINT and SIGHUP
// end the run with the same steps once the line in progress is done (waiting for it at most 2 s),
// with exit status 128 + the signal's number.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/dispatch.h"
#include "events/events.h"
#include "invoke/session.h"
#include "invoke/tool_init.h"
#include "json/json.h"
#include "lib/entry.h"
#include "lib/quit_signals.h"
#include "mod_bug_report/submit.h"
#include "mod_huddle/hub.h"
#include "parser_host/parser_host.h"
#include "platform/clipboard.h"
#include "util/large_buffer.h"

namespace {

using namespace kes;

struct Options {
  invoke::InitOptions init;
  std::string window = "win-1";
  std::optional<std::string> webview;
  std::string url = "kes://app/index.html";
  bool events = false;
  bool hubs = false;
  bool windows = false;
  bool x11_clipboard = false;  // --clipboard x11
  std::optional<std::string> script;
  std::optional<std::string> shell_state;
  std::optional<std::string> command;
  std::string args_json = "{}";
  // The bug-report service of this run (a loopback test server) and a CA it is signed by.
  std::optional<std::string> bug_endpoint;
  std::optional<std::string> bug_ca;
  // --source-entry TAB=FILE, in order.
  std::vector<std::pair<std::string, std::string>> source_entries;
};

constexpr const char* kUsage =
    "usage: kes-invoke [--data-root DIR] [--window LABEL] [--webview LABEL] [--url URL] "
    "[--events] [--hubs] [--windows] [--clipboard x11] [--shell-state FILE] [--source-entry "
    "TAB=FILE]...\n"
    "                  [--bug-endpoint URL] [--bug-ca PEM] COMMAND [ARGS_JSON]\n"
    "       kes-invoke [options] --script FILE\n";

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--data-root" || a == "--window" || a == "--webview" || a == "--url" ||
        a == "--script" || a == "--shell-state" || a == "--source-entry" || a == "--bug-endpoint" ||
        a == "--bug-ca") {
      auto v = value();
      if (!v) return std::nullopt;
      if (a == "--data-root") o.init.data_root = *v;
      if (a == "--window") o.window = *v;
      if (a == "--webview") o.webview = *v;
      if (a == "--url") o.url = *v;
      if (a == "--script") o.script = *v;
      if (a == "--shell-state") o.shell_state = *v;
      if (a == "--bug-endpoint") o.bug_endpoint = *v;
      if (a == "--bug-ca") o.bug_ca = *v;
      if (a == "--source-entry") {
        const auto eq = v->find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == v->size()) return std::nullopt;
        o.source_entries.emplace_back(v->substr(0, eq), v->substr(eq + 1));
      }
    } else if (a == "--events") {
      o.events = true;
    } else if (a == "--hubs") {
      o.hubs = true;
    } else if (a == "--windows") {
      o.windows = true;
    } else if (a == "--clipboard") {
      auto v = value();
      if (!v || *v != "x11") return std::nullopt;
      o.x11_clipboard = true;
    } else if (a == "--help" || a == "-h") {
      return std::nullopt;
    } else {
      rest.push_back(a);
    }
  }
  if (o.script ? !rest.empty() : (rest.empty() || rest.size() > 2)) return std::nullopt;
  if (!rest.empty()) o.command = rest[0];
  if (rest.size() == 2) o.args_json = rest[1];
  return o;
}

std::string json_string(std::string_view text) {
  return json::to_string(json::Value(text));
}

// One call as the shell makes it: access check, dispatch, wait for the reply.
Result<std::string> make_call(const invoke::Caller& o, std::string command,
                              std::string_view args_json) {
  auto args = json::parse(args_json);
  if (!args) return fail("ARGS_JSON: " + args.error());
  commands::Call call{std::move(command), json::CallArgs::from_json(std::move(*args)), o.window,
                      o.webview.value_or(o.window), o.url};
  KES_TRY(invoke::access_check(call, o.world));
  std::string name = call.command;
  std::mutex m;
  std::condition_variable cv;
  std::optional<Result<std::string>> reply;
  auto on_reply = [&](Result<std::string> r) {
    std::lock_guard lock(m);
    reply = std::move(r);
    cv.notify_all();
  };
  bool handled = false;
  if (name.rfind("plugin:", 0) == 0)
    handled = invoke::builtin_call(
        {name, std::string(args_json), o.window, o.webview.value_or(o.window), o.url, o.world},
        on_reply);
  if (!handled) handled = commands::invoke_handler(std::move(call), on_reply);
  if (!handled) return fail(commands::not_found_text(name));
  // The main thread keeps serving the stand-in's queue while a task works towards the reply.
  auto& shell = invoke::tool_shell();
  std::unique_lock lock(m);
  while (!cv.wait_for(lock, std::chrono::milliseconds(2), [&] { return reply.has_value(); })) {
    lock.unlock();
    shell.run_pending();
    lock.lock();
  }
  return std::move(*reply);
}

// Prints the reply line; true when the call resolved.
bool print_reply(const Result<std::string>& reply) {
  // Not one conditional expression: that would copy a reply of tens of megabytes first.
  if (reply)
    std::cout << *reply;
  else
    std::cout << json_string(reply.error());
  std::cout << '\n' << std::flush;
  return reply.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  // Sessions opened here start this tool again as their parser child, as the program does.
  if (lib::is_parser_child(std::vector<std::string>(argv, argv + argc))) return parser_host::run();
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  const Options& o = *options;

  std::mutex event_mutex;
  if (o.events) {
    events::set_sink(
        [&](std::string_view name, const events::Target& target, std::string_view payload_json) {
          invoke::note_event(name, payload_json);
          std::lock_guard lock(event_mutex);
          std::cerr << "EVENT " << name << ' ' << target.text() << ' ' << payload_json << '\n'
                    << std::flush;
          // The stand-in records what reached which page, as the shell's bridge would deliver it.
          invoke::tool_shell().emit(name, target.label, payload_json);
        });
  } else {
    events::set_sink(
        [](std::string_view name, const events::Target& target, std::string_view payload_json) {
          invoke::note_event(name, payload_json);
          invoke::tool_shell().emit(name, target.label, payload_json);
        });
  }

  if (o.hubs) {
    mod_huddle::hub::set_lifecycle_hook(
        [&](std::string_view no, std::optional<std::uint16_t> port) {
          std::lock_guard lock(event_mutex);
          if (port) {
            std::cerr << "HUB " << no << ' ' << *port << '\n' << std::flush;
          } else {
            std::cerr << "HUB-END " << no << '\n' << std::flush;
          }
        });
  }

  if (o.windows) {
    invoke::tool_shell().set_shown_observers(
        [&](const platform::WindowSpec& spec) {
          std::lock_guard lock(event_mutex);
          std::cerr << "WINDOW " << spec.label << ' ' << json_string(spec.title) << '\n'
                    << std::flush;
        },
        [&](const platform::FileDialog& dialog) {
          std::lock_guard lock(event_mutex);
          std::cerr << "FILEDIALOG " << invoke::file_dialog_json(dialog) << '\n' << std::flush;
        });
  }

  if (o.bug_endpoint || o.bug_ca) {
    auto endpoint = mod_bug_report::endpoint();
    if (o.bug_endpoint) endpoint.base_url = *o.bug_endpoint;
    if (o.bug_ca) endpoint.extra_ca = *o.bug_ca;
    mod_bug_report::set_endpoint(std::move(endpoint));
  }

  platform::Clipboard* x11_clipboard = nullptr;
  if (o.x11_clipboard) {
    // The program's own clipboard code on $DISPLAY, with a GTK loop of its own.
    auto real = platform::make_gtk_clipboard(platform::GtkLoop::OwnThread);
    if (!real) {
      std::cerr << "kes-invoke: --clipboard x11: " << real.error() << '\n';
      return 2;
    }
    x11_clipboard = real->get();
    invoke::tool_shell().use_clipboard(std::move(*real));
  }

  auto state = app::AppState::create();
  app::install_app_state(state.get());
  if (auto ready = invoke::init_for_tool(*state, o.init); !ready) {
    std::cerr << "kes-invoke: " << ready.error() << '\n';
    invoke::shutdown();
    return 2;
  }

  for (const auto& [tab, file] : o.source_entries) {
    if (auto written = invoke::write_source_entry(*state, tab, file); !written) {
      std::cerr << "kes-invoke: --source-entry " << tab << ": " << written.error() << '\n';
      invoke::shutdown();
      return 2;
    }
  }

  // A line runs whole before a signal's quit steps, unless it takes longer than they may wait.
  std::timed_mutex line_running;
  auto quit_signals = lib::QuitSignals::install([&](int signo) {
    std::unique_lock held(line_running, std::defer_lock);
    (void)held.try_lock_for(std::chrono::seconds(2));
    std::cout << std::flush;
    if (x11_clipboard) x11_clipboard->hand_over();
    invoke::shutdown();
    std::_Exit(128 + signo);
  });
  if (!quit_signals) std::cerr << "kes-invoke: quit signals: " << quit_signals.error() << '\n';

  bool all_resolved = true;
  invoke::Caller caller{o.window, o.webview, o.url};
  auto& shell = invoke::tool_shell();
  if (o.script) {
    std::ifstream file;
    if (*o.script != "-") {
      file.open(*o.script);
      if (!file) {
        std::cerr << "kes-invoke: cannot read " << *o.script << '\n';
        invoke::shutdown();
        return 2;
      }
    }
    std::istream& in = *o.script == "-" ? std::cin : file;
    std::string line;
    // A call may carry tens of megabytes (an attachment's Base64): the line gets its room once.
    if (*o.script != "-") {
      std::error_code ec;
      const auto size = std::filesystem::file_size(*o.script, ec);
      if (!ec) reserve_large(line, static_cast<std::size_t>(size));
    }
    while (std::getline(in, line)) {
      std::lock_guard running(line_running);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line[start] == '#') continue;
      if (line[start] == '@') {
        if (auto fetched = invoke::run_fetch_directive(shell, line.substr(start))) {
          if (!*fetched) {
            std::cerr << "kes-invoke: " << fetched->error() << '\n';
            invoke::shutdown();
            return 2;
          }
          std::cout << **fetched << '\n' << std::flush;
          invoke::wait_until_idle(shell);
          continue;
        }
        auto done = invoke::run_directive(shell, caller, line.substr(start));
        if (!done) {
          std::cerr << "kes-invoke: " << done.error() << '\n';
          invoke::shutdown();
          return 2;
        }
        if (done->rejection) {
          all_resolved &= print_reply(fail(std::move(*done->rejection)));
        } else if (done->value) {
          print_reply(std::move(*done->value));
        }
        invoke::wait_until_idle(shell);
        continue;
      }
      auto end = line.find_first_of(" \t", start);
      std::string command = line.substr(start, end == std::string::npos ? end : end - start);
      std::string_view args = "{}";
      if (end != std::string::npos) {
        auto args_start = line.find_first_not_of(" \t", end);
        if (args_start != std::string::npos) args = std::string_view(line).substr(args_start);
      }
      all_resolved &= print_reply(make_call(caller, std::move(command), args));
      invoke::wait_until_idle(shell);
    }
  } else {
    std::lock_guard running(line_running);
    all_resolved = print_reply(make_call(caller, *o.command, o.args_json));
    invoke::wait_until_idle(shell);
  }
  // From here the run ends by itself.
  if (quit_signals) quit_signals->reset();
  for (const auto& fault : shell.strict_faults())
    std::cerr << "kes-invoke: shell called under a state lock: " << fault << '\n';
  if (o.shell_state) {
    if (auto written = invoke::write_shell_state(shell, *o.shell_state); !written)
      std::cerr << "kes-invoke: " << written.error() << '\n';
  }
  // As the program does on exit: what the run left on the real clipboard goes to a manager.
  if (x11_clipboard) x11_clipboard->hand_over();
  invoke::shutdown();
  events::set_sink(nullptr);
  mod_huddle::hub::set_lifecycle_hook(nullptr);
  return all_resolved ? 0 : 1;
}
