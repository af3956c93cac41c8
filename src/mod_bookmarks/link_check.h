// The bookmark link check: which bookmark addresses are tested and how they are grouped, the
// outcome texts, the one-hour verdict cache in bookmarks.db (linkcheck_cache) and the run itself.
//
// A run takes the scope's bookmarks once, tests file: and about: addresses on this machine, then
// tests http(s) addresses on 1 to 16 worker threads, one host per worker at a time and three
// seconds between two requests to one host. Every event goes to the window that started it:
// linkcheck://progress {done, hits, total} while it runs and linkcheck://done {abnormal,
// cancelled, done, total} at its end. The run thread is owned by this module: shutdown() cancels
// and joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/app_state.h"
#include "db/db.h"
#include "records/bookmark.h"
#include "util/result.h"

namespace kes::mod_bookmarks {

namespace store {

// One remembered outcome, keyed by the address text exactly as the bookmark holds it.
struct LinkVerdict {
  std::string url;
  std::string kind;  // "" when the address worked
  std::string detail;
  std::optional<std::uint16_t> status;
};
struct CachedVerdict {
  std::string kind;
  std::string detail;
  std::optional<std::uint16_t> status;
};
using VerdictMap = std::unordered_map<std::string, CachedVerdict>;

// Upserts the batch in one transaction (all of it or none); answers the batch's size.
Result<std::int64_t> linkcheck_cache_put(app::AppState& state, std::span<const LinkVerdict> batch,
                                         std::int64_t expires_at);
// Rows whose expires_at <= now; answers how many went.
Result<std::int64_t> linkcheck_cache_purge(app::AppState& state, std::int64_t now);
Result<std::int64_t> linkcheck_cache_clear(app::AppState& state);
// Rows with expires_at > now.
Result<VerdictMap> query_live_verdicts(db::Connection& conn, std::int64_t now);
Result<VerdictMap> linkcheck_live_verdicts(app::AppState& state);
// Bookmarks with an address inside the scope (the whole tree without one).
Result<std::vector<records::Bookmark>> list_link_targets(app::AppState& state,
                                                         std::optional<std::int64_t> scope);
struct CacheView {
  std::vector<records::Bookmark> bookmarks;
  VerdictMap verdicts;
};
// Both reads under one hold of the store's lock.
Result<CacheView> linkcheck_cache_view(app::AppState& state, std::optional<std::int64_t> scope,
                                       std::int64_t now);

}  // namespace store

namespace linkcheck {

using records::LinkCheckFault;
using records::LinkCheckOptions;
using records::LinkCheckSnapshot;

inline constexpr std::string_view kBusyText = "已有链接检查正在进行";
inline constexpr std::string_view kThreadFailedPrefix = "无法启动链接检查线程: ";
inline constexpr std::string_view kProgressEvent = "linkcheck://progress";
inline constexpr std::string_view kDoneEvent = "linkcheck://done";

// ---- What is checked --------------------------------------------------------------------------

enum class TargetKind { Skip, File, About, Remote };
struct LinkCheckTarget {
  TargetKind kind = TargetKind::Skip;
  // Remote only: "{scheme}://{host}:{port}", or "bad:{trimmed url}" when the address does not
  // parse. It groups; it is never requested.
  std::string host_key;
};
LinkCheckTarget classify_url(std::string_view url, const LinkCheckOptions& options);

// With local hosts left out, these are never requested: "localhost" and the names below it (a
// final dot or not), and every loopback or unspecified address in any spelling the parser accepts
// (127.0.0.0/8, 0.0.0.0/8, ::1, ::, and those within IPv4-mapped or -compatible IPv6).
bool is_local_host(std::string_view host);

// ---- Outcomes ---------------------------------------------------------------------------------

struct LinkCheckOutcome {
  std::string kind;  // "" when the link is fine
  std::string detail;
  std::optional<std::uint16_t> status;
  bool fetched = false;  // asked the network now (not taken from the cache)
};

// The registered reason phrase of an HTTP status; "" when it has none.
std::string_view status_phrase(unsigned status);
// Below 400 fine; else "HTTP {status}" with its phrase.
LinkCheckOutcome judge_status(unsigned status);

// The file: and about: checks; neither opens a file.
LinkCheckOutcome check_file_url(std::string_view url);
LinkCheckOutcome check_about_url(std::string_view url);

// ---- The HTTP side ------------------------------------------------------------------------------

// One run's client: one shared pool of connections, DNS answers and TLS sessions; one Session
// per worker thread. Redirects are followed here, each hop classified again.
class HttpClient;
struct HttpClientOptions {
  std::string user_agent;
  std::chrono::milliseconds time_limit{10000};  // for all hops of one check together
  bool allow_local = false;                     // checkLocalhost
};
std::shared_ptr<HttpClient> make_http_client(HttpClientOptions options);
class HttpSession {
 public:
  virtual ~HttpSession() = default;
  // HEAD, then GET after a final 403, 405 or 501; none when the cancel flag stopped it.
  virtual std::optional<LinkCheckOutcome> check(std::string_view url,
                                                const std::atomic<bool>& cancel) = 0;
};
std::unique_ptr<HttpSession> open_session(const std::shared_ptr<HttpClient>& client);

// timeoutSecs clamped to 3..60 s; concurrency to 1..16.
std::chrono::milliseconds time_limit_of(std::uint64_t timeout_secs);
unsigned worker_limit_of(std::uint32_t concurrency);

// ---- The run --------------------------------------------------------------------------------

// The three-second spacing between two requests to one host and how often a pause looks at the
// cancel flag; tests shorten them. Answers the previous values.
struct Pacing {
  std::chrono::milliseconds host_spacing{3000};
  std::chrono::milliseconds cancel_poll{100};
};
Pacing set_pacing(Pacing pacing);

// Lists the scope, reads the user agent, takes the one-run slot and starts the run thread.
Result<void> start(app::AppState& state, std::string window_label, const LinkCheckOptions& options);
// Raises the running check's cancel flag; nothing when none runs.
Result<void> cancel(app::AppState& state);
// Cancels a running check and waits for its thread (quit, the command-line tool's exit).
void shutdown();

// bookmark_link_check_cache_load: what the cache already knows for these options.
Result<LinkCheckSnapshot> load_cache(app::AppState& state, const LinkCheckOptions& options);

}  // namespace linkcheck
}  // namespace kes::mod_bookmarks
