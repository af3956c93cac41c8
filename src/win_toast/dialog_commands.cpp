/*
 * Routes dialog requests from pages to openers installed at run time, and runs the system's file
 * picker. Both opener functions first check the kind against one fixed list, then use a registry
 * shared by the process under its mutex. An opener has to be installed before open_dialog can
 * succeed for its kind.
 */
#include "win_toast/dialog_commands.h"

#include <array>
#include <map>
#include <mutex>

#include "platform/shell.h"
#include "util/unicode.h"

namespace kes::win_toast {
namespace {

constexpr std::array<std::string_view, 3> kKinds = {"bookmark_edit", "open_filepath",
                                                    "connection_info"};

struct Openers {
  std::mutex mutex;
  // The transparent comparator lets find() take a string_view without building a string.
  std::map<std::string, DialogOpener, std::less<>> by_kind;
};
Openers& openers() {
  // Built on first use, so an opener can be installed during static initialisation of another
  // source file too.
  static Openers o;
  return o;
}

bool known_kind(std::string_view kind) {
  for (auto k : kKinds)
    if (k == kind) return true;
  return false;
}

}  // namespace

Result<DialogOpener> set_dialog_opener(std::string_view kind, DialogOpener opener) {
  if (!known_kind(kind)) return fail("未知 dialog 类型: " + std::string(kind));
  std::lock_guard lock(openers().mutex);
  // Hands back the opener that was installed before, empty if there was none, so a caller can
  // restore it later. Passing an empty opener uninstalls the kind.
  return std::exchange(openers().by_kind[std::string(kind)], std::move(opener));
}

Result<void> open_dialog(app::AppState& state, std::string_view kind, json::Value payload) {
  if (!known_kind(kind)) return fail("未知 dialog 类型: " + std::string(kind));
  DialogOpener opener;
  {
    std::lock_guard lock(openers().mutex);
    auto it = openers().by_kind.find(kind);
    // The opener is copied and called after the lock is released. Called under the lock, an opener
    // that used this registry itself would deadlock on the non-recursive mutex.
    if (it != openers().by_kind.end()) opener = it->second;
  }
  if (!opener) return fail("命令尚未实现: open_dialog");
  return opener(state, std::move(payload));
}

Result<std::optional<std::string>> pick_path(std::string_view hint) {
  platform::FileDialog dialog;
  dialog.kind =
      hint == "folder" ? platform::FileDialogKind::PickFolder : platform::FileDialogKind::OpenFile;
  auto chosen = platform::shell().file_dialog(std::move(dialog));
  if (!chosen) return fail(std::move(chosen).error());
  // A cancelled dialog and an empty selection both give a successful result without a path; only a
  // failing shell call is an error.
  if (!*chosen || (*chosen)->empty()) return std::optional<std::string>();
  const auto& path = (*chosen)->front();
  if (!path.is_absolute()) return std::optional<std::string>();
  // The reply must be valid UTF-8, while a file name on disk may hold other bytes, so the
  // conversion can lose some of them.
  return std::optional<std::string>(lossy_utf8(path.string()));
}

}  // namespace kes::win_toast
