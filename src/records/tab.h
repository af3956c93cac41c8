// Tab, window and anchor records: the tab state that the chrome page mirrors, the closed-tab list,
// the single-use prefill payloads of tool windows, and a page's request for an anchored menu.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace kes::records {

// What caused an entry of a tab's own navigation list.
enum class NavKind { User, Webview, PagePush };

}  // namespace kes::records

namespace kes::json {
template <>
inline constexpr auto enum_variants<records::NavKind> =
    std::to_array<Variant<records::NavKind>>({{records::NavKind::User, "user"},
                                              {records::NavKind::Webview, "webview"},
                                              {records::NavKind::PagePush, "pagepush"}});
}  // namespace kes::json

namespace kes::records {

struct TabHistoryEntry {
  std::string url;
  NavKind kind = NavKind::User;
  std::uint64_t created_at = 0;
  std::optional<std::string> title;  // in-page navigations record none

  static constexpr std::string_view json_name = "TabHistoryEntry";
  static constexpr auto json_fields() {
    using json::field, json::Absent;
    return std::tuple{field("url", &TabHistoryEntry::url), field("kind", &TabHistoryEntry::kind),
                      field("created_at", &TabHistoryEntry::created_at),
                      field("title", &TabHistoryEntry::title, Absent::Omit)};
  }
};

struct LoadError {
  std::string url;
  std::string reason;
  std::uint64_t ctime = 0;
  std::optional<std::string> detail;  // classified failure details as JSON text

  static constexpr std::string_view json_name = "LoadError";
  static constexpr auto json_fields() {
    using json::field, json::Absent;
    return std::tuple{field("url", &LoadError::url), field("reason", &LoadError::reason),
                      field("ctime", &LoadError::ctime),
                      field("detail", &LoadError::detail, Absent::Omit)};
  }
};

// Replies and the tab://created payload write a tab directly (json::write), keys in declared
// order.
struct Tab {
  std::string id;
  std::string title;
  std::string url;
  // Built-in page kind and plug-in id: none (not an empty text) for an ordinary web page, since
  // the keys are left out then. non_empty() turns a resolver's empty text into none.
  std::optional<std::string> page_kind;
  std::optional<std::string> plugin_id;
  bool loading = false;
  std::optional<std::string> favicon;
  std::optional<std::string> favicon_data;
  bool muted = false;
  bool pinned = false;
  std::optional<LoadError> load_error;
  double zoom = 1.0;
  std::vector<TabHistoryEntry> tab_history;
  std::uint64_t tab_history_index = 0;
  // The address actually loaded into the tab web view; never written.
  std::string inner_url;

  static constexpr std::string_view json_name = "Tab";
  static constexpr auto json_fields() {
    using json::field, json::Absent;
    return std::tuple{field("id", &Tab::id),
                      field("title", &Tab::title),
                      field("url", &Tab::url),
                      field("page_kind", &Tab::page_kind, Absent::Omit),
                      field("plugin_id", &Tab::plugin_id, Absent::Omit),
                      field("loading", &Tab::loading),
                      field("favicon", &Tab::favicon, Absent::Null),
                      field("favicon_data", &Tab::favicon_data, Absent::Omit),
                      field("muted", &Tab::muted),
                      field("pinned", &Tab::pinned),
                      field("load_error", &Tab::load_error, Absent::Omit),
                      field("zoom", &Tab::zoom),
                      field("tab_history", &Tab::tab_history),
                      field("tab_history_index", &Tab::tab_history_index)};
  }
};

// None for an empty text: how the tab record keeps "no page kind" and "no plug-in".
inline std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

struct ClosedTab {
  std::string url;
  std::string title;
  std::uint64_t closed_at = 0;

  static constexpr std::string_view json_name = "ClosedTab";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("url", &ClosedTab::url), field("title", &ClosedTab::title),
                      field("closed_at", &ClosedTab::closed_at)};
  }
};

struct BugReportPrefill {
  std::optional<std::string> url;

  static constexpr std::string_view json_name = "BugReportPrefill";
  static constexpr auto json_fields() {
    return std::tuple{json::field("url", &BugReportPrefill::url)};
  }
};

struct HuddlePrefill {
  std::optional<std::string> url;
  std::optional<std::string> title;

  static constexpr std::string_view json_name = "HuddlePrefill";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("url", &HuddlePrefill::url), field("title", &HuddlePrefill::title)};
  }
};

// An element's rectangle in CSS pixels from the viewport's top-left corner.
struct AnchorRect {
  double x = 0, y = 0, w = 0, h = 0;

  static constexpr std::string_view json_name = "AnchorRect";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("x", &AnchorRect::x), field("y", &AnchorRect::y),
                      field("w", &AnchorRect::w), field("h", &AnchorRect::h)};
  }
};

struct AnchorAdjust {
  double dx = 0, dy = 0;

  static constexpr std::string_view json_name = "AnchorAdjust";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("dx", &AnchorAdjust::dx), field("dy", &AnchorAdjust::dy)};
  }
};

struct AnchorRequest {
  std::string winId;
  AnchorRect rect;
  AnchorAdjust adjust;  // {0, 0} when not sent
  std::string rid;
  std::optional<json::Value> payload;

  static constexpr std::string_view json_name = "AnchorRequest";
  static constexpr auto json_fields() {
    using json::field, json::Read;
    return std::tuple{field("winId", &AnchorRequest::winId), field("rect", &AnchorRequest::rect),
                      field("adjust", &AnchorRequest::adjust, Read::Default),
                      field("rid", &AnchorRequest::rid),
                      field("payload", &AnchorRequest::payload, Read::Default)};
  }
};

// The argument `req` of anchor_request and open_toast_popup.
Result<AnchorRequest> read_anchor_request_arg(const json::CallArgs& args, std::string_view command);

}  // namespace kes::records
