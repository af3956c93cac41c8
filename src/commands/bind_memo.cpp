// The memo commands: the memo window, the open dialog over the month folder, saves and autosaves.
#include <memory>
#include <optional>

#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "memo/memo.h"
#include "mod_notes/window.h"
#include "util/atomic_file.h"
#include "util/unicode.h"
#include "win/pool.h"

namespace kes::commands {

namespace {

Reply pick_memo() {
  auto folder = memo::default_memo_dir(app::app_state());
  if (!folder) return fail(std::move(folder).error());
  if (auto made = create_private_dirs(*folder); !made)
    return fail("创建保存目录失败: " + os_error_text(last_file_errno()));
  // The file comes back beside the pool's answer, so that its keys keep their declared order.
  auto chosen = std::make_shared<std::optional<records::MemoFile>>();
  auto picked = win::pool::run_blocking(
      [start = std::move(*folder), chosen]() -> Result<json::Value> {
        auto file = win::pool::memo_pick(start);
        if (!file) return fail(std::move(file).error());
        *chosen = std::move(*file);
        return json::Value();
      },
      win::pool::kMemoPickFailure);
  if (!picked) return fail(std::move(picked).error());
  return reply_of(std::move(*chosen));
}

// The newest text closed without a save, as the memo it belongs to.
Reply unsaved_memo() {
  auto found = memo::newest_unsaved(app::app_state());
  if (!found) return fail(std::move(found).error());
  if (!*found) return reply_of(std::optional<records::MemoFile>{});
  records::MemoFile file;
  file.path = lossy_utf8((*found)->memo.string());
  file.name = lossy_utf8((*found)->memo.filename().string());
  const std::string ext = lossy_utf8((*found)->memo.extension().string());
  file.ext = ext.empty() ? ext : to_lower(std::string_view(ext).substr(1));
  // Text that is not UTF-8 is shown with its bad bytes replaced, never refused: it is the user's.
  file.content = lossy_utf8((*found)->content);
  return reply_of(std::optional<records::MemoFile>{std::move(file)});
}

}  // namespace

Result<void> bind_memo() {
  using app::app_state;
  KES_TRY(bind<cmd::open_memo>([](const CallContext&, cmd::open_memo::Args) {
    mod_notes::window::open_memo_window(app_state());
    return reply_null();
  }));
  KES_TRY(
      bind<cmd::memo_pick>([](const CallContext&, cmd::memo_pick::Args) { return pick_memo(); }));
  KES_TRY(bind<cmd::memo_save>([](const CallContext&, cmd::memo_save::Args a) {
    return reply_of(memo::save_memo(app_state(), a.name, a.content, a.path));
  }));
  KES_TRY(bind<cmd::memo_unsaved>(
      [](const CallContext&, cmd::memo_unsaved::Args) { return unsaved_memo(); }));
  KES_TRY(
      bind<cmd::memo_unsaved_discard>([](const CallContext&, cmd::memo_unsaved_discard::Args a) {
        return reply_of(memo::discard_unsaved(app_state(), a.path));
      }));
  KES_TRY(bind<cmd::memo_save_tmp>([](const CallContext&, cmd::memo_save_tmp::Args a) {
    return reply_of(memo::autosave_memo(app_state(), a.name, a.content, a.path));
  }));
  return {};
}

}  // namespace kes::commands
