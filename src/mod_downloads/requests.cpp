/*
 * Decides what happens to a download the engine asks about: start it, hold it until the user
 * answers, or cancel it. The state shared by these steps is download_requests, with saved answers
 * and held downloads keyed by tab and address, and the engine ids of started downloads.
 * handle_download_request uses up a saved answer or may hold the request and tell the window;
 * confirm_download then releases the held one, or saves the answer and navigates to cause a new
 * request. Both start downloads through start_download, whose recorded id is what later lets
 * handle_download_finished pass the end on to the hooks.
 */
#include "mod_downloads/requests.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "app/app_state.h"
#include "events/events.h"
#include "json/json.h"
#include "logger/logger.h"
#include "platform/shell.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "tab/tabs.h"
#include "url/url.h"
#include "util/random.h"

namespace kes::mod_downloads::requests {
namespace fs = std::filesystem;

namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
DownloadHooks& installed_hooks() {
  static DownloadHooks h;
  return h;
}

std::int64_t seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A system clock set before 1970 gives 0 instead of a negative time.
  return secs < 0 ? 0 : secs;
}

// Invalid UTF-8 becomes U+FFFD, so that the text can cross into JSON.
std::string shown_text(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    // The lead byte tells the length of the sequence; 0 marks a byte that cannot start one, such
    // as a stray continuation byte.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80;
    // Lead bytes 0xC0 and 0xC1 could only encode ASCII in two bytes, which UTF-8 forbids.
    if (ok && len == 2 && c < 0xc2) ok = false;
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so valid text right after a bad byte survives: "a", 0xFF, "b"
      // gives "a", U+FFFD, "b".
      ++i;
    }
  }
  return out;
}

// The text after the address's last "/" or "\", a trailing separator ignored.
std::string last_address_component(std::string_view url) {
  while (!url.empty() && (url.back() == '/' || url.back() == '\\')) url.remove_suffix(1);
  auto cut = url.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? url : url.substr(cut + 1));
}

bool ask_setting(app::AppState& state) {
  auto ask = state.settings.with(
      [](json::Value& map) { return settings::get_bool(map, "download.ask", false); });
  // When the settings cannot be locked, the answer is not to ask.
  return ask && *ask;
}

fs::path download_folder(app::AppState& state) {
  auto dir = state.settings.with([](json::Value& map) { return settings::download_dir(map); });
  return dir ? *dir : settings::system_download_dir();
}

void schedule_after(const DownloadHooks& hooks, std::chrono::milliseconds delay,
                    std::function<void()> fn) {
  // An installed scheduler replaces both the timer and the posting to the main thread.
  if (hooks.schedule) {
    hooks.schedule(delay, std::move(fn));
    return;
  }
  // The hold's end is main-thread work, like every other download event.
  (void)runtime::run_after(delay, [fn = std::move(fn)] {
    if (auto* shell = platform::current_shell())
      kes::ignore(shell->post(fn),
                  "posting fails only once the loop has ended, when nothing is left to do");
  });
}

void cancel_engine_download(std::uint64_t engine_id) {
  // Completing with an empty path means there is no destination, which drops the download;
  // confirm_download relies on the same meaning.
  if (auto* shell = platform::current_shell()) shell->complete_download(engine_id, {});
}

// Takes the held download of `key` out of the table, when it is still the one of `serial`.
std::optional<app::HeldDownload> take_held(app::AppState& state, const std::string& key,
                                           std::optional<std::uint64_t> serial = std::nullopt) {
  auto taken = state.download_requests.with(
      [&](app::DownloadRequests& r) -> std::optional<app::HeldDownload> {
        auto it = r.held.find(key);
        if (it == r.held.end() || (serial && it->second.serial != *serial)) return std::nullopt;
        app::HeldDownload held = std::move(it->second);
        r.held.erase(it);
        return held;
      });
  return taken ? *taken : std::nullopt;
}

// Builds the item, opens the popup and tells the list; answers the destination, or none when the
// download must be cancelled.
std::optional<fs::path> start_download(app::AppState& state, const DownloadHooks& hooks,
                                       std::string_view window_label, std::string_view url,
                                       std::string_view suggested,
                                       const std::optional<std::string>& chosen,
                                       std::uint64_t engine_id) {
  auto item = prepare_download(state, url, suggested, chosen, window_label);
  if (!item) {
    logger::error("[download] " + item.error());
    return std::nullopt;
  }
  // The id is recorded before the hooks run, because handle_download_finished ignores downloads it
  // does not find here. A failed preparation has returned by now and leaves no id behind.
  kes::ignore(
      state.download_requests.with([&](app::DownloadRequests& r) { r.started.insert(engine_id); }),
      "only a poisoned lock fails, and the state is past help then");
  if (hooks.open_popup) hooks.open_popup(state, window_label);
  if (hooks.on_started) hooks.on_started(state, *item, window_label, engine_id);
  // The engine gets the path as the item shows it, so the file and the list agree even where
  // shown_text replaced bytes.
  return fs::path(item->destination);
}

}  // namespace

void set_download_hooks(DownloadHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  installed_hooks() = std::move(hooks);
}

DownloadHooks download_hooks() {
  std::lock_guard lock(hooks_mutex());
  // Callers get a copy, so hooks run without this mutex held and an exchange meanwhile does not
  // disturb them.
  return installed_hooks();
}

std::string download_request_key(std::string_view tab_id, std::string_view url) {
  return std::string(tab_id) + "|" + std::string(url);
}

namespace {

// `stem` + `tail` within kMaxDownloadNameBytes, the stem cut first and on a UTF-8 boundary. A
// tail that leaves no room for one character of stem is no extension: the name is cut as a whole.
std::string fitted_name(std::string_view stem, std::string_view tail) {
  constexpr std::size_t kLimit = kMaxDownloadNameBytes;
  constexpr std::size_t kLongestChar = 4;
  if (stem.size() + tail.size() <= kLimit) return std::string(stem) + std::string(tail);
  std::string whole;
  if (tail.size() + kLongestChar > kLimit) {
    // The stem is a view, so the joined text needs a local string that lives until the return.
    whole = std::string(stem) + std::string(tail);
    stem = whole;
    tail = {};
  }
  std::size_t keep = kLimit - tail.size();
  // A character has at most three continuation bytes; bytes that are no UTF-8 at all are cut
  // where they stand, so the stem never becomes empty.
  for (std::size_t back = 0; back + 1 < kLongestChar && keep > 1; ++back) {
    // A continuation byte at the cut means the cut would split a character, so it moves back to
    // where that character starts. The index is in range, as the stem is longer than keep whenever
    // this point is reached.
    if ((static_cast<unsigned char>(stem[keep]) & 0xc0) != 0x80) break;
    --keep;
  }
  return std::string(stem.substr(0, keep)) + std::string(tail);
}

// The extension of a file name: from its last ".", unless the name begins there.
std::size_t extension_start(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // Without an extension this is the name's length, so both substr calls of a caller still work
  // and the tail is empty. "a.tar.gz" yields ".gz", while ".profile" has no extension.
  return dot == std::string_view::npos || dot == 0 ? name.size() : dot;
}

}  // namespace

// Makes one plain file name out of arbitrary text. Separators and control characters become "_",
// and leading dots and spaces are removed, so "../a" turns into ".._a" and then "_a". A name with
// nothing left, such as "...", becomes "download". Shortening comes last, on the final text.
std::string safe_download_name(std::string_view name) {
  std::string out;
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    out += (c < 0x20 || c == 0x7f || ch == '/' || ch == '\\') ? '_' : ch;
  }
  std::size_t lead = out.find_first_not_of(". ");
  out.erase(0, lead == std::string::npos ? out.size() : lead);
  if (out.empty() || out == "." || out == "..") return "download";
  const std::size_t ext = extension_start(out);
  return fitted_name(std::string_view(out).substr(0, ext), std::string_view(out).substr(ext));
}

Result<fs::path> unique_file_path(const fs::path& folder, std::string_view name,
                                  const PathExists& exists_in) {
  // Only a name that is certainly absent is free: one the system cannot even look up (too long,
  // no access) is not.
  PathExists exists = exists_in ? exists_in : PathExists([](const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is missing still counts as
    // taken.
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
  });
  const std::size_t ext = extension_start(name);
  const std::string_view stem = name.substr(0, ext);
  const std::string_view extension = name.substr(ext);
  fs::path first = folder / fitted_name(stem, extension);
  if (!exists(first)) return first;
  // For a taken "a.zip" this tries "a (1).zip", "a (2).zip" and so on up to 9999, then gives up
  // with an error.
  for (int i = 1; i <= 9999; ++i) {
    // The number belongs to the tail, so shortening a long name cuts the stem and keeps the
    // number, as long as the tail leaves room for a stem.
    const std::string tail = " (" + std::to_string(i) + ")" + std::string(extension);
    fs::path candidate = folder / fitted_name(stem, tail);
    if (!exists(candidate)) return candidate;
  }
  return fail("无可用文件名：" + first.string());
}

Result<records::DownloadItem> prepare_download(app::AppState& state, std::string_view url,
                                               std::string_view proposed_name,
                                               const std::optional<std::string>& chosen,
                                               std::string_view window_label) {
  // filename() drops directories from the proposal, and an empty result falls back to the end of
  // the address.
  std::string name = fs::path(std::string(proposed_name)).filename().string();
  if (name.empty()) name = last_address_component(url);
  name = safe_download_name(name);

  fs::path destination;
  // A chosen path is used as it stands; only a download without one gets a folder and a free name
  // worked out.
  if (chosen) {
    destination = *chosen;
  } else {
    fs::path folder = download_folder(state);
    std::error_code ignored;
    // A failure to create the folder is not reported at this point.
    fs::create_directories(folder, ignored);
    auto free = unique_file_path(folder, name);
    if (!free) return fail(std::move(free).error());
    destination = std::move(*free);
  }

  records::DownloadItem item;
  item.id = kes::uuid_v4();
  item.url = std::string(url);
  item.filename = shown_text(name);
  item.destination = shown_text(destination.string());
  item.win_id = std::string(window_label);
  item.created_at = seconds_now();
  return item;
}

platform::DownloadDecision handle_download_request(app::AppState& state,
                                                   const std::string& window_label,
                                                   const std::string& tab_id,
                                                   const platform::DownloadRequest& request) {
  const DownloadHooks hooks = download_hooks();
  const std::string key = download_request_key(tab_id, request.url);
  // Two levels: the outer optional says whether an answer was saved, the inner one whether it
  // names a path. An answer without a path still counts and leads to the default folder.
  std::optional<std::optional<std::string>> answer;
  kes::ignore(state.download_requests.with([&](app::DownloadRequests& r) {
    if (auto it = r.answers.find(key); it != r.answers.end()) {
      answer = std::move(it->second);
      // An answer serves a single request; the next one for the same address is decided afresh.
      r.answers.erase(it);
    }
  }),
              "only a poisoned lock fails, and the state is past help then");
  // A newer request of the key replaces the download that waited for an answer.
  if (auto older = take_held(state, key)) cancel_engine_download(older->engine_id);

  // Three cases: empty starts the download at once, true holds it because the setting says to ask,
  // and false holds it because the tab shows a local file. The last two differ only in the "ask"
  // value sent to the window.
  std::optional<bool> ask;
  if (!answer) {
    std::string shown = tab_url(state, tab_id).value_or("");
    if (shown.size() >= 7 && shown.starts_with("file://"))
      ask = false;
    else if (ask_setting(state))
      ask = true;
  }

  // This tests whether a value is present, not whether it is true, so a false also holds the
  // download.
  if (ask) {
    auto serial = state.download_requests.with([&](app::DownloadRequests& r) {
      std::uint64_t s = ++r.next_serial;
      // The entry is stored before the timer and the event, so whichever comes back first finds
      // it.
      r.held[key] =
          app::HeldDownload{request.id, window_label, request.url, request.suggested_filename, s};
      return s;
    });
    // Without a table entry neither an answer nor the timer could release the download, so it is
    // not held.
    if (!serial) return platform::DownloadDecision::cancel();
    // The timer carries the key and serial instead of the download, which may have been answered
    // or replaced by the time it fires.
    schedule_after(hooks, hooks.hold_limit, [key, s = *serial] {
      if (auto expired = take_held(app::app_state(), key, s))
        cancel_engine_download(expired->engine_id);
    });
    std::string name = fs::path(request.suggested_filename).filename().string();
    json::Object payload;
    payload.set("id", json::Value(tab_id));
    payload.set("url", json::Value(request.url));
    payload.set("filename",
                json::Value(name.empty() ? request.url : shown_text(safe_download_name(name))));
    payload.set("ask", json::Value(*ask));
    events::emit("tab://download-request", events::Target::window(std::string(window_label)),
                 json::Value(std::move(payload)));
    return platform::DownloadDecision::hold();
  }

  std::optional<std::string> chosen = answer ? std::move(*answer) : std::nullopt;
  auto destination = start_download(state, hooks, window_label, request.url,
                                    request.suggested_filename, chosen, request.id);
  if (!destination) return platform::DownloadDecision::cancel();
  return platform::DownloadDecision::start(std::move(*destination));
}

void handle_download_finished(app::AppState& state, const std::string& window_label,
                              const std::string& tab_id, const platform::DownloadFinished& done) {
  const std::string key = download_request_key(tab_id, done.url);
  auto ours = state.download_requests.with([&](app::DownloadRequests& r) {
    r.answers.erase(key);
    // Erasing yields true once for a download started here, so cancelled ones and repeated reports
    // do not reach on_finished.
    return r.started.erase(done.id) > 0;
  });
  if (!ours || !*ours) return;
  const DownloadHooks hooks = download_hooks();
  if (hooks.on_finished) hooks.on_finished(state, done.url, done.success, window_label, done.id);
}

Result<void> confirm_download(app::AppState& state, std::string_view tab_id, std::string_view url,
                              std::optional<std::string> path) {
  auto* shell = platform::current_shell();
  if (!shell || !shell->has_webview(tab_id)) return fail(std::string(kTabUnavailableForDownload));
  const std::string key = download_request_key(tab_id, url);

  // Taking the download out first means the hold timer can no longer cancel it while it is being
  // started.
  if (auto held = take_held(state, key)) {
    const DownloadHooks hooks = download_hooks();
    auto destination = start_download(state, hooks, held->window_label, held->url,
                                      held->suggested_filename, path, held->engine_id);
    // The engine is answered in either case; when start_download gave no destination, the empty
    // path cancels the download.
    shell->complete_download(held->engine_id, destination.value_or(fs::path()));
    return {};
  }

  // No download waits for this answer: keep it for the engine's next request of the address.
  kes::ignore(state.download_requests.with(
                  [&](app::DownloadRequests& r) { r.answers[key] = std::move(path); }),
              "only a poisoned lock fails, and the state is past help then");
  auto parsed = url::parse(url);
  if (!parsed) return fail("无效的下载地址：" + std::string(url));
  return shell->navigate(tab_id, parsed->href());
}

void forget_tab_downloads(app::AppState& state, std::string_view tab_id) {
  // The separator is part of the prefix, so forgetting tab "t1" leaves the entries of "t10" alone.
  const std::string prefix = std::string(tab_id) + "|";
  std::vector<std::uint64_t> cancelled;
  kes::ignore(state.download_requests.with([&](app::DownloadRequests& r) {
    for (auto it = r.answers.begin(); it != r.answers.end();)
      it = it->first.starts_with(prefix) ? r.answers.erase(it) : std::next(it);
    for (auto it = r.held.begin(); it != r.held.end();) {
      if (!it->first.starts_with(prefix)) {
        ++it;
        continue;
      }
      cancelled.push_back(it->second.engine_id);
      it = r.held.erase(it);
    }
  }),
              "only a poisoned lock fails, and the state is past help then");
  // The engine is called only after the table is released, so it does not run under that lock.
  // Downloads already started are not touched, and their end is still reported.
  for (auto id : cancelled) cancel_engine_download(id);
}

}  // namespace kes::mod_downloads::requests
