// What kes-invoke's script lines act on besides commands: the caller that the next calls come
// from, the directives that drive the stand-in shell as a user or the engine would, waiting until
// the program is idle, and the stand-in's state file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/headless/headless_shell.h"
#include "util/result.h"

namespace kes::invoke {

// Who makes the calls: the window, its web view and the page's address.
struct Caller {
  std::string window = "win-1";
  std::optional<std::string> webview;
  std::string url = "kes://app/index.html";
  // The script world of the page the calls come from: "" (the page's own, "main") or a named one.
  std::string world;
};

// What a directive leaves to print: nothing, a rejection text (a @wait that timed out), printed as
// a rejected call's reply, or a reply value as compact JSON (the transfer id of @huddle-upload).
struct DirectiveReply {
  std::optional<std::string> rejection;
  std::optional<std::string> value;
};

// Runs one "@..." line. A malformed directive (or one the harness does not know) fails with the
// reason; kes-invoke then exits with status 2.
Result<DirectiveReply> run_directive(platform::HeadlessShell& shell, Caller& caller,
                                     std::string_view line);

// "@fetch WEBVIEW URL": the stand-in delivers a custom-scheme request for URL from WEBVIEW; the
// answer is one line {"status", "headers", "body" (Base64)}. Nothing when `line` is another
// directive; a malformed one fails with the reason.
std::optional<Result<std::string>> run_fetch_directive(platform::HeadlessShell& shell,
                                                       std::string_view line);

// Counts an emitted event for @wait (and, with its payload, for @wait-kind); any thread.
void note_event(std::string_view name);
void note_event(std::string_view name, std::string_view payload_json);

// A file dialog as the state file holds it: {kind, title, start, filters}.
std::string file_dialog_json(const platform::FileDialog& dialog);

// Drains the main-thread queue until it, the runtime's workers and the blocking pool are idle, at
// most `timeout_ms`.
void wait_until_idle(platform::HeadlessShell& shell, int timeout_ms = 30000);

// The stand-in's state as JSON text (windows, web views, menu bar, popups, opener calls, message
// boxes, file dialogs, exit code).
std::string shell_state_json(const platform::HeadlessShell& shell);
Result<void> write_shell_state(const platform::HeadlessShell& shell,
                               const std::filesystem::path& file);

}  // namespace kes::invoke
