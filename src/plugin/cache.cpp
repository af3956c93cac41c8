// plugin-cache://localhost/<session id>/<path>: a running session's own files, for the web views
// of the window that opened it. The session's folder itself (no path, maybe a query) is the
// document its renders built: the viewer's frame loads it from here, under a policy of its own
// instead of the chrome's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "app/app_state.h"
#include "logger/logger.h"
#include "plugin/session.h"
#include "runtime/runtime.h"
#include "util/unicode.h"

namespace kes::plugin {

namespace fs = std::filesystem;

namespace {

struct Session {
  fs::path cache_dir;
  std::string window_label;
  std::shared_ptr<SessionCells> cells;
};

// The requesting web view is the window's own or one of its tabs.
bool belongs_to(app::AppState& state, std::string_view webview, const std::string& window) {
  if (webview.empty()) return false;
  if (webview == window) return true;
  auto held = state.windows.with([&](const std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows) {
      if (w.label != window) continue;
      return std::any_of(w.tabs.begin(), w.tabs.end(),
                         [&](const records::Tab& t) { return t.id == webview; });
    }
    return false;
  });
  return held && *held;
}

bool inside(const fs::path& folder, const fs::path& target) {
  auto f = folder.begin(), t = target.begin();
  for (; f != folder.end(); ++f, ++t) {
    if (t == target.end() || *f != *t) return false;
  }
  return true;
}

// The page a plug-in rendered may run its own inline scripts and styles (the viewer's sandbox
// decides whether scripts run at all) and reach nothing but its session's files: no network, no
// other session, no form posts. The sandbox is repeated here for a document opened on its own.
std::string document_policy(const std::string& session_id) {
  const std::string own = "plugin-cache://localhost/" + session_id + "/";
  return "default-src 'none'; script-src 'unsafe-inline' " + own + "; style-src 'unsafe-inline' " +
         own + "; img-src " + own + " data: blob:; media-src " + own + " data: blob:; font-src " +
         own + " data:; base-uri 'none'; form-action 'none'; sandbox allow-scripts";
}

// A session whose viewer has taken in all it may ends, off the calling (main) thread.
void end_over_loaded(app::AppState& state, const std::string& session_id, std::size_t limit) {
  const std::string text = loaded_limit_text(limit);
  logger::app("[plugin:" + session_id + "] " + text);
  runtime::spawn_blocking(
      [&state, session_id, text] { end_session_with_error(state, session_id, text); });
}

std::optional<platform::SchemeResponse> session_document(const std::string& session_id,
                                                         SessionCells& cells) {
  platform::SchemeResponse res;
  res.status = 200;
  res.mime = "text/html; charset=utf-8";
  {
    std::lock_guard lock(cells.mutex);
    if (!charge_loaded(cells, cells.document.size())) return std::nullopt;
    res.body = cells.document;
  }
  res.headers = {{"Content-Type", res.mime},
                 {"Cache-Control", "no-store"},
                 {"Content-Security-Policy", document_policy(session_id)}};
  return res;
}

}  // namespace

platform::SchemeResponse not_found() {
  return platform::SchemeResponse{404, "", {}, {}};
}

std::string_view mime_for_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  constexpr std::string_view kOctets = "application/octet-stream";
  if (dot == std::string_view::npos || dot == 0) return kOctets;
  std::string ext(name.substr(dot + 1));
  if (!is_valid_utf8(ext)) return kOctets;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
  }};
  for (const auto& [known, type] : kTypes)
    if (ext == known) return type;
  return kOctets;
}

platform::SchemeResponse serve_cache(app::AppState& state, const platform::SchemeRequest& request) {
  std::string_view rest = request.url;
  if (rest.starts_with("plugin-cache://")) rest.remove_prefix(15);
  if (rest.starts_with("localhost/")) rest.remove_prefix(10);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return not_found();
  const std::string session_id(rest.substr(0, slash));
  const std::string relative(rest.substr(slash + 1));

  auto found = state.plugin_sessions.with(
      [&](std::map<std::string, std::shared_ptr<ParserSession>>& sessions) {
        auto it = sessions.find(session_id);
        return it == sessions.end()
                   ? std::optional<Session>()
                   : std::optional<Session>(Session{it->second->cache_dir, it->second->window_label,
                                                    it->second->cells});
      });
  if (!found) std::abort();
  if (!*found || !belongs_to(state, request.webview_label, (*found)->window_label))
    return not_found();
  if (relative.empty() || relative.front() == '?') {
    auto document = session_document(session_id, *(*found)->cells);
    if (document) return std::move(*document);
    end_over_loaded(state, session_id, (*found)->cells->loaded_limit);
    return not_found();
  }

  // The whole target is resolved, last component included, so a link inside the folder cannot
  // point the answer at a file outside it.
  std::error_code ec;
  const fs::path folder = fs::canonical((*found)->cache_dir, ec);
  if (ec) return not_found();
  const fs::path target = fs::canonical((*found)->cache_dir / relative, ec);
  if (ec || !inside(folder, target)) return not_found();
  // Streamed from the descriptor opened here, never read whole: a file of any size costs one
  // piece at a time.
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return not_found();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_found();
  }
  auto file = std::make_shared<platform::SchemeFile>(fd, static_cast<std::uint64_t>(st.st_size));
  bool within;
  {
    SessionCells& cells = *(*found)->cells;
    std::lock_guard lock(cells.mutex);
    within = charge_loaded(cells, static_cast<std::size_t>(st.st_size));
  }
  if (!within) {
    end_over_loaded(state, session_id, (*found)->cells->loaded_limit);
    return not_found();
  }
  platform::SchemeResponse res;
  res.status = 200;
  res.mime = std::string(mime_for_path(target.filename().string()));
  res.headers = {{"Content-Type", res.mime}, {"Cache-Control", "no-cache"}};
  res.file = std::move(file);
  return res;
}

}  // namespace kes::plugin
