// The bug-report window (app-report-bug): opening it over the browser window the user works in,
// with the address of that window's page handed to the report page once.
#pragma once

#include <optional>
#include <string>

#include "records/tab.h"

namespace kes::app {
class AppState;
}

namespace kes::mod_bug_report {

inline constexpr std::string_view kReportWindowLabel = "app-report-bug";

// Opens the window, or brings it to the front when it is open (the address is then dropped).
// Without `url` the focused browser window's page address is taken. Never fails.
void bug_report_open(app::AppState& state, std::optional<std::string> url);
// What the page was opened for; the slot is empty afterwards.
std::optional<records::BugReportPrefill> bug_report_take_payload(app::AppState& state);
// The active tab's address of the focused browser window when it is an http, https or file one.
std::optional<std::string> focused_page_url(app::AppState& state);

}  // namespace kes::mod_bug_report
