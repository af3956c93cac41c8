// Addresses and files named on the command line or by a second start, and their hand-over to the
// browser windows. Addresses that arrive before init has opened the first window wait in
// AppState.pending_urls; init takes them under the init_done lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::lib {

// The arguments that are addresses or files, copied, in order: those containing "://", and those
// containing "." that do not begin with "-". The program path must already be removed.
std::vector<std::string> collect_open_args(std::span<const std::string> args);

// An argument that names an existing file or folder (absolute, or relative to `cwd`) becomes its
// file URL; every other argument stays as it is.
std::vector<std::string> file_args_as_urls(std::span<const std::string> args,
                                           const std::filesystem::path& cwd);
// "file://" and the absolute path percent-encoded.
std::string file_url(const std::filesystem::path& absolute);

// The start-up (or second-start) argument list, program path first, reduced to what is opened:
// collect_open_args first, then file_args_as_urls on what it accepted.
std::vector<std::string> accepted_open_args(std::span<const std::string> argv,
                                            const std::filesystem::path& cwd);

}  // namespace kes::lib

namespace kes::app {

// What opening addresses needs of the windows: supplied by the window-and-tab model.
struct UrlOpener {
  // The focused browser window, else the first of AppState.windows; none when there is none.
  std::function<std::optional<std::string>()> target_window;
  // Opens one address or file as a new active tab of the window.
  std::function<Result<void>(const std::string& window_label, const std::string& text)> open_tab;
};

// Opens each text in a new active tab of the target window, in order; a text that cannot be opened
// is logged ("[url-open] 打开 {} 失败: {}") and skipped. With no browser window the list waits in
// pending_urls until init has run, and is dropped afterwards.
void open_urls(AppState& state, const UrlOpener& opener, std::vector<std::string> texts);

// Init's hand-over: sets init_done and takes pending_urls under the init_done lock.
Result<std::vector<std::string>> finish_init_take_pending(AppState& state);

}  // namespace kes::app

namespace kes::lib {

// Starts a task on the asynchronous runtime.
using TaskSpawner = std::function<void(std::function<void()>)>;

// The single-instance callback: `argv` (program path first) and working folder of the second
// start. When any argument is accepted, starts one task that opens them (open_urls_task).
void second_instance(app::AppState& state, const app::UrlOpener& opener, const TaskSpawner& spawn,
                     std::span<const std::string> argv, const std::filesystem::path& cwd);

// The task body: one open_urls call with the accepted list.
void open_urls_task(app::AppState& state, const app::UrlOpener& opener,
                    std::vector<std::string> texts);

}  // namespace kes::lib
