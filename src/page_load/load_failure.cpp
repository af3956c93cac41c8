/*
 * Turns a failed page load into the tab's stored error state and an event for its window. The
 * findings of the connection check are first written as JSON text, which becomes the error's
 * detail. The report then finds the tab, records the error under a second lock, has the web view
 * removed and sends the event. The lock is released between these steps, so the values needed
 * later are copied out first.
 */
#include "page_load/load_failure.h"

#include <chrono>
#include <utility>

#include "app/app_state.h"
#include "events/events.h"
#include "json/json.h"
#include "platform/shell.h"
#include "records/tab.h"
#include "tab/tabs.h"

namespace kes::page_load {
namespace {

std::uint64_t seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time; it becomes 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void write_text_member(std::string& out, std::string_view key, std::string_view text) {
  // The text starts as "{", so a length above 1 means a member is already there and a comma is
  // due.
  if (out.size() > 1) out += ',';
  json::write_quoted(out, key);
  out += ':';
  json::write_quoted(out, text);
}

}  // namespace

std::string load_failure_json(const LoadFailureDetails& d) {
  std::string out = "{";
  write_text_member(out, "stage", d.stage);
  write_text_member(out, "kind", d.kind);
  write_text_member(out, "cause", d.cause);
  write_text_member(out, "code", d.code);
  write_text_member(out, "error_kind", d.error_kind);
  write_text_member(out, "message", d.message);
  out += ",\"cert\":";
  // The record's own text keeps its declared key order; anything that is not one JSON object is
  // written as null rather than corrupting the detail.
  bool cert_written = false;
  if (d.cert_json) {
    // Parsed only as a check: "[1]" is valid JSON but not an object, so it ends as null.
    auto parsed = json::parse(*d.cert_json);
    if (parsed && parsed->is_object()) {
      out += *d.cert_json;
      cert_written = true;
    }
  }
  if (!cert_written) out += "null";
  out += ",\"forensic_error\":";
  if (d.forensic_error)
    json::write_quoted(out, *d.forensic_error);
  else
    out += "null";
  out += '}';
  return out;
}

void report_load_failure(app::AppState& state, std::string_view tab_id, std::string reason,
                         std::optional<std::string> detail) {
  struct Found {
    std::string window;
    std::string url;
  };
  // The first pass only copies the window label and address, which the error and the event need
  // after the lock is gone.
  auto found =
      state.windows.with([&](std::vector<app::WindowTabs>& windows) -> std::optional<Found> {
        for (const auto& w : windows)
          for (const auto& t : w.tabs)
            if (t.id == tab_id) return Found{w.label, t.url};
        return std::nullopt;
      });
  if (!found || !*found) return;
  const Found where = std::move(**found);

  records::LoadError error;
  error.url = where.url;
  error.reason = std::move(reason);
  error.ctime = seconds_now();
  error.detail = std::move(detail);

  // The tab is searched for afresh, as the list may have changed between the two locks and a
  // pointer kept from the first could dangle. If it has left that window, nothing is stored.
  kes::ignore(state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    for (auto& w : windows) {
      if (w.label != where.window) continue;
      for (auto& t : w.tabs) {
        if (t.id != tab_id) continue;
        t.loading = false;
        t.page_kind = "error";
        t.inner_url.clear();
        // Copied, not moved: the event below writes the same error.
        t.load_error = error;
        return;
      }
      return;
    }
  }),
              "only a poisoned lock fails, and the state is past help then");

  // Done after the state is set, so the tab already counts as an error page when its view goes.
  if (auto* shell = platform::current_shell(); shell && shell->has_webview(tab_id))
    app::post_destroy_tab_webview(tab_id);

  // The error is written in its declared key order; the outer keys stand in ascending order.
  events::emit_text(
      "tab://load-failed", events::Target::window(std::string(where.window)),
      "{\"id\":" + json::to_string(json::Value(std::string(tab_id))) +
          ",\"load_error\":" + json::write(error) +
          ",\"page_kind\":\"error\",\"url\":" + json::to_string(json::Value(where.url)) + "}");
}

void load_failure_details(app::AppState& state, std::string_view tab_id,
                          const LoadFailureDetails& details) {
  report_load_failure(state, tab_id, details.cause, load_failure_json(details));
}

}  // namespace kes::page_load
