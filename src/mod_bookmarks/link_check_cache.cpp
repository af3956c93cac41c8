// What the link check shares with the bookmark page: the choice of addresses and their host keys,
// the outcome texts, the local checks and the verdict cache (table linkcheck_cache).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <string>
#include <unordered_set>
#include <utility>

#include "mod_bookmarks/link_check.h"
#include "mod_bookmarks/model.h"
#include "mod_bookmarks/store.h"
#include "tab/pages.h"
#include "url/url.h"
#include "url_pipeline/url_pipeline.h"
#include "util/clock.h"
#include "util/unicode.h"

namespace kes::mod_bookmarks {

namespace store {

namespace {

// The conflict branch reuses the same numbered parameters, so checking an address again overwrites
// its verdict and its expiry together; an address never holds two rows.
constexpr std::string_view kUpsertSql =
    "INSERT INTO linkcheck_cache (url, kind, detail, status, expires_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "             ON CONFLICT(url) DO UPDATE SET kind=?2, detail=?3, status=?4, expires_at=?5";
// Strictly greater, the exact complement of the purge's <=: with expires_at 1000 and now 1000 the
// row is no longer live and the purge removes it.
constexpr std::string_view kLiveSql =
    "SELECT url, kind, detail, status FROM linkcheck_cache WHERE expires_at > ?1";

}  // namespace

// One expiry covers the whole batch. The answer counts batch entries, not rows: the same address
// twice counts 2, leaves one row, and the later entry wins. An empty batch commits nothing and
// answers 0.
Result<std::int64_t> linkcheck_cache_put(app::AppState& state, std::span<const LinkVerdict> batch,
                                         std::int64_t expires_at) {
  return with_store(state, [&](db::Connection& conn) -> Result<std::int64_t> {
    auto tx = db::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx).error());
    {
      // The enclosing block ends the statement's life before the commit, so none is still open on
      // the connection when the transaction closes.
      auto stmt = conn.prepare(kUpsertSql);
      if (!stmt) return fail(std::move(stmt).error());
      for (const LinkVerdict& v : batch) {
        // Stays SQL NULL for a verdict without an HTTP status, which query_live_verdicts reads
        // back as an absent status rather than 0.
        db::Param status = nullptr;
        if (v.status) status = static_cast<std::int64_t>(*v.status);
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so from
        // the second entry on the reset has to come before the bind.
        KES_TRY(stmt->reset());
        KES_TRY(stmt->bind_all({v.url, v.kind, v.detail, status, expires_at}));
        auto step = stmt->step();
        // The transaction rolls back as it goes out of scope: none of the batch stays.
        if (!step) return fail(std::move(step).error());
      }
    }
    KES_TRY(tx->commit());
    return static_cast<std::int64_t>(batch.size());
  });
}

Result<std::int64_t> linkcheck_cache_purge(app::AppState& state, std::int64_t now) {
  return with_store(state, [&](db::Connection& conn) {
    return conn.run("DELETE FROM linkcheck_cache WHERE expires_at <= ?1", {now});
  });
}

Result<std::int64_t> linkcheck_cache_clear(app::AppState& state) {
  return with_store(state,
                    [](db::Connection& conn) { return conn.run("DELETE FROM linkcheck_cache"); });
}

// Takes an open connection instead of the state so that linkcheck_cache_view can run it inside its
// own with_store call, next to the bookmark query.
Result<VerdictMap> query_live_verdicts(db::Connection& conn, std::int64_t now) {
  auto stmt = conn.prepare(kLiveSql);
  if (!stmt) return fail(std::move(stmt).error());
  KES_TRY(stmt->bind_all({now}));
  VerdictMap out;
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(std::move(step).error());
    if (*step == db::Statement::Step::Done) break;
    auto url = stmt->get<std::string>(0);
    if (!url) return fail(std::move(url).error());
    auto kind = stmt->get<std::string>(1);
    if (!kind) return fail(std::move(kind).error());
    auto detail = stmt->get<std::string>(2);
    if (!detail) return fail(std::move(detail).error());
    // Two layers: the Result fails when the column can't be read, while the optional inside it is
    // empty for NULL.
    auto status = stmt->get<std::optional<std::int64_t>>(3);
    if (!status) return fail(std::move(status).error());
    CachedVerdict v{std::move(*kind), std::move(*detail), std::nullopt};
    if (*status) {
      // Checked before the narrowing cast, which would otherwise turn 65536 into 0 unnoticed. One
      // row out of range fails the whole read, not just that row.
      if (**status < 0 || **status > 0xFFFF)
        return fail("Integer " + std::to_string(**status) + " out of range at index 3");
      v.status = static_cast<std::uint16_t>(**status);
    }
    out.insert_or_assign(std::move(*url), std::move(v));
  }
  return out;
}

Result<VerdictMap> linkcheck_live_verdicts(app::AppState& state) {
  return with_store(
      state, [](db::Connection& conn) { return query_live_verdicts(conn, clock::now_secs()); });
}

Result<std::vector<records::Bookmark>> list_link_targets(app::AppState& state,
                                                         std::optional<std::int64_t> scope) {
  return with_store(state, [&](db::Connection& conn) { return query_links_in_scope(conn, scope); });
}

// Both queries share one with_store call, so the verdicts belong to the same state of the store as
// the bookmarks. If either fails there is no partial view.
Result<CacheView> linkcheck_cache_view(app::AppState& state, std::optional<std::int64_t> scope,
                                       std::int64_t now) {
  return with_store(state, [&](db::Connection& conn) -> Result<CacheView> {
    auto bookmarks = query_links_in_scope(conn, scope);
    if (!bookmarks) return fail(std::move(bookmarks).error());
    auto verdicts = query_live_verdicts(conn, now);
    if (!verdicts) return fail(std::move(verdicts).error());
    return CacheView{std::move(*bookmarks), std::move(*verdicts)};
  });
}

}  // namespace store

namespace linkcheck {

namespace {

// Changes only the bytes A to Z, whatever the locale; UTF-8 sequences pass through untouched and
// the length stays the same.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

namespace {

// 127.0.0.0/8 (loopback) and 0.0.0.0/8 ("this host", which the system answers itself).
bool is_local_ipv4(const unsigned char (&a)[4]) {
  return a[0] == 127 || a[0] == 0;
}

}  // namespace

// Tries the text as IPv4, then IPv6, and only then as a name. The HTTP client asks the same
// question of each redirect target, so a change here also changes which redirects are followed.
bool is_local_host(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  // The owned copy also supplies the terminating zero that inet_pton needs and a string_view does
  // not promise.
  std::string lower = ascii_lower(host);
  unsigned char v4[4];
  if (::inet_pton(AF_INET, lower.c_str(), v4) == 1) return is_local_ipv4(v4);
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, lower.c_str(), v6) == 1) {
    bool zero_head = true;  // the first ten bytes
    for (int i = 0; i < 10; ++i) zero_head = zero_head && v6[i] == 0;
    if (!zero_head) return false;
    const unsigned char tail[4] = {v6[12], v6[13], v6[14], v6[15]};
    const bool mapped = v6[10] == 0xff && v6[11] == 0xff;  // ::ffff:a.b.c.d
    const bool compatible = v6[10] == 0 && v6[11] == 0;    // ::a.b.c.d, ::1 and :: among them
    return (mapped || compatible) && is_local_ipv4(tail);
  }
  // A name: "localhost" and the names below it, each with or without the final dot.
  if (lower.ends_with('.')) lower.pop_back();
  // The dot in the suffix matters: "app.localhost" matches, "mylocalhost" does not.
  return lower == "localhost" || lower.ends_with(".localhost");
}

// Schemes are matched without regard to case. Empty text and schemes not handled here, such as
// javascript:, end as Skip.
LinkCheckTarget classify_url(std::string_view url, const LinkCheckOptions& options) {
  const std::string_view trimmed = trim_white_space(url);
  if (trimmed.empty()) return {};
  const std::string lower = ascii_lower(trimmed);
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    if (!options.checkHttp) return {};
    // Parses the trimmed original, not the lowered copy, because paths and queries are
    // case-sensitive.
    auto parsed = url::parse(trimmed);
    if (!options.checkLocalhost && parsed && is_local_host(parsed->hostname())) return {};
    if (!parsed) return {TargetKind::Remote, "bad:" + std::string(trimmed)};
    const std::string scheme = ascii_lower(parsed->scheme());
    const std::uint16_t port =
        parsed->port_number().value_or(static_cast<std::uint16_t>(scheme == "https" ? 443 : 80));
    return {TargetKind::Remote,
            scheme + "://" + ascii_lower(parsed->hostname()) + ":" + std::to_string(port)};
  }
  if (lower.starts_with("file:")) return {options.checkFile ? TargetKind::File : TargetKind::Skip};
  if (lower.starts_with("about:"))
    return {options.checkAbout ? TargetKind::About : TargetKind::Skip};
  return {};
}

std::string_view status_phrase(unsigned status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// The status is kept for good answers too: 200 gives an empty kind with status 200, 404 gives
// "HTTP 404" and "Not Found". A code without a phrase, such as 418, leaves the detail empty.
LinkCheckOutcome judge_status(unsigned status) {
  LinkCheckOutcome out;
  out.status = static_cast<std::uint16_t>(status);
  if (status >= 400) {
    out.kind = "HTTP " + std::to_string(status);
    out.detail = std::string(status_phrase(status));
  }
  return out;
}

// Existence is the whole test, so a directory passes. Any stat failure, including a denied parent
// directory, is reported as missing.
LinkCheckOutcome check_file_url(std::string_view url) {
  auto path = url_pipeline::file_url_to_path(url);
  if (!path) return {"URL 非法", "无法解析 file 路径", std::nullopt, false};
  struct stat info {};
  // stat follows links and reads only metadata: the file is never opened.
  if (::stat(path->c_str(), &info) != 0)
    return {"文件不存在", lossy_utf8(*path), std::nullopt, false};
  return {};
}

LinkCheckOutcome check_about_url(std::string_view url) {
  if (url == "about:blank" || tab::is_internal_url(url)) return {};
  return {"内部页不存在", std::string(url), std::nullopt, false};
}

// Clamped while still in seconds, so a huge setting can't overflow in the conversion: 0 becomes
// 3000 ms, 10 becomes 10000 ms, 600 becomes 60000 ms.
std::chrono::milliseconds time_limit_of(std::uint64_t timeout_secs) {
  const std::uint64_t secs = timeout_secs < 3 ? 3 : (timeout_secs > 60 ? 60 : timeout_secs);
  return std::chrono::seconds(secs);
}

// Zero becomes one, since a run without workers would never test anything; 40 becomes 16.
unsigned worker_limit_of(std::uint32_t concurrency) {
  if (concurrency == 0) return 1;
  return concurrency > 16 ? 16 : concurrency;
}

// Nothing is requested here. Totals count distinct addresses but hits count bookmarks: for
// addresses A, A, B with only A cached, as a 404, total is 2, done is 1 and hits holds 2.
Result<LinkCheckSnapshot> load_cache(app::AppState& state, const LinkCheckOptions& options) {
  auto view = store::linkcheck_cache_view(state, options.scopeParent, clock::now_secs());
  if (!view) return fail(std::move(view).error());
  LinkCheckSnapshot out;
  std::unordered_set<std::string> seen;
  for (records::Bookmark& bm : view->bookmarks) {
    // Applied before counting, so a verdict cached under other options does not show up for a kind
    // of address that is now switched off.
    if (classify_url(bm.url, options).kind == TargetKind::Skip) continue;
    const bool first = seen.insert(bm.url).second;
    if (first) ++out.total;
    auto it = view->verdicts.find(bm.url);
    if (it == view->verdicts.end()) continue;
    // A cached working address counts as done as well; only the non-empty kind below makes it a
    // hit.
    if (first) ++out.done;
    // The bookmark can be moved because this is its last use and the view is local. The verdict is
    // copied, since a later bookmark with the same address may need it.
    if (!it->second.kind.empty())
      out.hits.push_back({std::move(bm), it->second.kind, it->second.detail, it->second.status});
  }
  return out;
}

}  // namespace linkcheck
}  // namespace kes::mod_bookmarks
