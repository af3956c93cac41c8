// Load failures of a tab: what the connection check found (LoadFailureDetails), and the report that
// turns a tab into its error page (page kind "error", the web view gone, tab://load-failed).
//
// Both reports may be made from any thread: the navigation's check runs off the main thread and
// the load time-out fires on a runtime worker. They take the windows lock twice, briefly, and hold
// no lock while the web view is destroyed or the event is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kes::app {
class AppState;
}

namespace kes::page_load {

// Every failure the connection check reports is of this class.
inline constexpr std::string_view kNetworkFailureKind = "网络连接层故障";

// The findings of the connection check. The JSON text (load_failure_json) keeps this field order.
struct LoadFailureDetails {
  std::string stage;
  std::string kind = std::string(kNetworkFailureKind);
  std::string cause;
  std::string code;
  std::string error_kind;
  std::string message;
  // The server certificate that the lenient probe read, as the compact JSON text of its record.
  std::optional<std::string> cert_json;
  // Why the lenient probe failed.
  std::optional<std::string> forensic_error;

  bool operator==(const LoadFailureDetails&) const = default;
};

// Compact JSON with the keys stage, kind, cause, code, error_kind, message, cert (object or null),
// forensic_error (text or null), in that order.
std::string load_failure_json(const LoadFailureDetails& details);

// Stores the failure in the first tab with that id (in table order) as its load error, with the
// tab's shown address and the time in seconds, turns the tab into an error page (loading false,
// page kind "error", no load target), has its web view destroyed on the main thread and sends
// tab://load-failed to its window. A tab that no window holds: nothing happens.
void report_load_failure(app::AppState& state, std::string_view tab_id, std::string reason,
                         std::optional<std::string> detail);

// report_load_failure with the details' cause as the reason and their JSON text as the detail.
void load_failure_details(app::AppState& state, std::string_view tab_id,
                          const LoadFailureDetails& details);

}  // namespace kes::page_load
