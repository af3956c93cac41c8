// Memo names and target folders on any text: a name that passes the check is one plain file
// name, and a save or autosave writes only inside the memos folder, whatever the name and the
// folder say.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/app_state.h"
#include "memo/memo.h"

namespace fs = std::filesystem;

namespace {

bool within(const fs::path& inner, const fs::path& outer) {
  const fs::path rel = inner.lexically_relative(outer);
  return !rel.empty() && *rel.begin() != "..";
}

// Every entry under `root`, links not followed, lies in `memos` or is one of its parents.
bool only_memos_written(const fs::path& root, const fs::path& memos) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!within(it->path(), memos) && !within(memos, it->path())) return false;
  }
  return !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = [] {
    fs::path d = fs::temp_directory_path() / ("kes-fuzz-memo-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d / "1" / "memos" / "2026-01");
    return d;
  }();
  static const std::unique_ptr<kes::app::AppState> state = [] {
    auto made = kes::app::AppState::create();
    kes::app::install_app_state(made.get());
    (void)made->data_root.with([](std::optional<fs::path>& r) { r = root; });
    return made;
  }();
  const fs::path memos = root / "1" / "memos";

  // The name, then after the first line feed the folder part of the path, if any: under a month
  // folder as written, or under the scratch root when it starts with "/".
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = text.find('\n');
  const std::string_view name = text.substr(0, lf);
  std::optional<std::string> path;
  if (lf != std::string_view::npos) {
    const std::string_view folder = text.substr(lf + 1);
    path = (folder.starts_with('/') ? root.string() : (memos / "2026-01").string() + "/") +
           std::string(folder) + "/memo.txt";
  }

  if (auto checked = kes::memo::check_file_name(name)) {
    const fs::path as_path(*checked);
    if (checked->empty() || *checked == "." || *checked == ".." ||
        checked->find_first_of("/\\") != std::string::npos || as_path.filename() != as_path)
      std::abort();
  }
  (void)kes::memo::save_memo(*state, name, "text", path);
  (void)kes::memo::autosave_memo(*state, name, "text", path);
  if (!only_memos_written(root, memos)) std::abort();

  // The next input starts from the same folders.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(memos, ec)) fs::remove_all(e.path(), ec);
  fs::create_directories(memos / "2026-01", ec);
  return 0;
}
