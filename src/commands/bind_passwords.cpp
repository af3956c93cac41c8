// The password vault's commands. Set-up, unlock and the writes of the password page run on the
// blocking pool as one job each: the job's own error text reaches the page unchanged, and only a
// job that fails as a task (it threw, or met a poisoned lock) answers with the command's prefix.
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "mod_passwords/actions.h"
#include "mod_passwords/csv.h"
#include "mod_passwords/popup.h"
#include "mod_passwords/store.h"
#include "runtime/runtime.h"
#include "util/guarded.h"
#include "win/pool.h"

namespace kes::commands {

namespace {

namespace store = mod_passwords::store;

// Runs `job` (answering a Reply) on the blocking pool and replies from there.
template <class Job>
void run_job(std::string_view task_prefix, ReplyFn reply, Job job) {
  // The callback moves into shared ownership, so the closure carries a pointer, and the normal
  // path and both catch handlers answer through the same callback even if the closure is copied.
  auto shared = std::make_shared<ReplyFn>(std::move(reply));
  // The closure outlives this call, so it must own what it uses: the prefix is copied from the
  // string_view into a string and the job is moved in. It is mutable so that a job with a
  // non-const call operator can run.
  runtime::spawn_blocking(
      [prefix = std::string(task_prefix), shared, job = std::move(job)]() mutable {
        // An exception from the job has to become a reply here; if it left the closure, the page's
        // call would get no answer from this code.
        try {
          Reply outcome = job();
          // The match is on the whole error text. A poisoned lock during unlock answers "解锁任务执行失败:
          // " followed by that text, while an error that differs by even one character passes
          // through without the prefix.
          if (!outcome && outcome.error() == kPoisonedLockText) {
            outcome = fail(prefix + outcome.error());
          }
          (*shared)(std::move(outcome));
        } catch (const std::exception& e) {
          (*shared)(fail(prefix + e.what()));
        } catch (...) {
          (*shared)(fail(prefix + "unknown failure"));
        }
      });
}

// The answers to the save prompt take the login out of the pending capture by the prompt's nonce;
// the password never comes from the popup. The stored entry is kept beside the pool's answer so
// that its reply keeps the record's own key order.
win::pool::PasswordServices answer_services(
    std::shared_ptr<std::optional<records::PasswordEntry>> saved) {
  // Each callback fetches app_state() when it runs, so the struct captures only `saved`. That
  // pointer may be null, but then the operation given these services must not call save_entry,
  // which writes through it.
  win::pool::PasswordServices s;
  s.take_pending_capture = [](std::string_view nonce) -> std::optional<win::pool::PendingCapture> {
    // An unknown nonce yields nullopt, so no login is made up from the arguments. On a match the
    // fields are moved out of the taken capture, and the nonce is copied because it is only a
    // view.
    auto taken = mod_passwords::actions::take_pending_capture(app::app_state(), nonce);
    if (!taken) return std::nullopt;
    return win::pool::PendingCapture{std::string(nonce), std::move(taken->origin),
                                     std::move(taken->username), std::move(taken->password),
                                     std::move(taken->url)};
  };
  s.save_entry = [saved](const win::pool::PendingCapture& c) -> Result<json::Value> {
    auto entry = store::save_entry(app::app_state(), c.origin, c.username, c.password, c.page_url);
    // On failure the error returns before `saved` is touched, so the optional stays empty unless
    // the store really produced an entry.
    if (!entry) return fail(std::move(entry).error());
    *saved = std::move(*entry);
    // The null value only signals success; the entry itself travels through `saved`.
    return json::Value();
  };
  s.add_never_save = [](std::string_view origin) -> Result<json::Value> {
    KES_TRY(store::add_never_save(app::app_state(), origin));
    return json::Value();
  };
  return s;
}

// The import preview written straight from the sorting's result, into room taken once: a preview
// of thousands of rows is neither copied nor moved again as its text grows.
Reply preview_reply(const Result<records::PasswordImportPreview>& preview) {
  // The preview is a const reference, so its error text is copied rather than moved.
  if (!preview) return fail(std::string(preview.error()));
  // An estimate in bytes, not a limit: if escaping makes the JSON longer than this, the string
  // simply grows again.
  std::size_t room = 256;
  auto add_row = [&](const records::PasswordImportRow& r) {
    // The fixed 256 stands for key names and punctuation. A row with a 20-byte origin, a 10-byte
    // username, a 16-byte password and no optional fields adds 256 + 46 = 302, so a preview
    // holding just that row reserves 256 + 302 = 558.
    room += 256 + r.origin.size() + r.username.size() + r.password.size() +
            r.url.value_or("").size() + r.title.value_or("").size() + r.note.value_or("").size() +
            r.otpauth.value_or("").size();
  };
  for (const auto& r : preview->skipped) add_row(r);
  for (const auto& r : preview->pending) add_row(r);
  // A conflict counts its incoming row in full, then the current entry's origin and username with
  // a smaller allowance. With the same 20 and 10 byte lengths on both sides it adds 302 + 158 =
  // 460.
  for (const auto& c : preview->conflicts) {
    add_row(c.incoming);
    room += 128 + c.current.origin.size() + c.current.username.size();
  }
  std::string text;
  text.reserve(room);
  json::Writer writer(text);
  json::Codec<records::PasswordImportPreview>::write(writer, *preview);
  // The writer reports trouble through this flag, so it must be checked before the text is
  // returned, or a partly written preview could go out as a success.
  if (writer.failed()) return fail("JSON error: " + writer.failure());
  return text;
}

}  // namespace

// Commands bound with bind answer before their handler returns; those bound with bind_deferred
// hand the reply to run_job and return at once. A deferred handler must therefore move its
// arguments into the job, as they are gone by the time the job may run. The first failed
// registration ends the binding and is returned.
Result<void> bind_passwords() {
  using app::app_state;
  KES_TRY(bind<cmd::vault_status>([](const CallContext&, cmd::vault_status::Args) {
    return reply_of(store::vault_status(app_state()));
  }));
  KES_TRY(bind<cmd::vault_lock>([](const CallContext&, cmd::vault_lock::Args) {
    return reply_of(store::lock_vault(app_state()));
  }));
  KES_TRY(bind_deferred<cmd::vault_setup>(
      [](const CallContext&, cmd::vault_setup::Args a, ReplyFn reply) {
        // The password is moved, not copied, from the arguments into the closure, which keeps it
        // for as long as the job exists.
        run_job("设置任务执行失败: ", std::move(reply), [password = std::move(a.password)] {
          return reply_of(store::setup_vault(app_state(), password));
        });
      }));
  KES_TRY(bind_deferred<cmd::vault_unlock>(
      [](const CallContext&, cmd::vault_unlock::Args a, ReplyFn reply) {
        run_job("解锁任务执行失败: ", std::move(reply), [password = std::move(a.password)] {
          return reply_of(store::unlock_vault(app_state(), password));
        });
      }));
  KES_TRY(bind<cmd::open_vault_unlock_popup>(
      [](const CallContext&, cmd::open_vault_unlock_popup::Args a) {
        // Null whatever happens: a popup that cannot be built is given up silently.
        mod_passwords::popup::open_vault_unlock_popup(app_state(), a.winId);
        return reply_null();
      }));
  KES_TRY(bind<cmd::password_list>([](const CallContext&, cmd::password_list::Args) {
    return reply_of(store::list_entries(app_state()));
  }));
  KES_TRY(bind<cmd::password_get>([](const CallContext&, cmd::password_get::Args a) {
    return reply_of(store::get_entry(app_state(), a.id));
  }));
  KES_TRY(bind<cmd::password_list_never>([](const CallContext&, cmd::password_list_never::Args) {
    return reply_of(store::list_never_save(app_state()));
  }));
  KES_TRY(bind_deferred<cmd::password_delete>(
      [](const CallContext&, cmd::password_delete::Args a, ReplyFn reply) {
        run_job("删除任务执行失败: ", std::move(reply),
                [id = std::move(a.id)] { return reply_of(store::delete_entry(app_state(), id)); });
      }));
  KES_TRY(bind_deferred<cmd::password_remove_never>(
      [](const CallContext&, cmd::password_remove_never::Args a, ReplyFn reply) {
        run_job("任务执行失败: ", std::move(reply), [origin = std::move(a.origin)] {
          return reply_of(store::remove_never_save(app_state(), origin));
        });
      }));
  KES_TRY(bind_deferred<cmd::password_update>([](const CallContext&, cmd::password_update::Args a,
                                                 ReplyFn reply) {
    // The initialisers are positional: id, username, password, url, title, note, otpauth. Keep
    // this order in step with EntryEdit, since exchanging two fields of the same type would still
    // compile.
    store::EntryEdit edit{std::move(a.id),     std::move(a.username), std::move(a.password),
                          std::move(a.url),    std::move(a.title),    std::move(a.note),
                          std::move(a.otpauth)};
    run_job("更新任务执行失败: ", std::move(reply),
            [edit = std::move(edit)] { return reply_of(store::update_entry(app_state(), edit)); });
  }));
  KES_TRY(bind<cmd::autofill_report>([](const CallContext& ctx, cmd::autofill_report::Args a) {
    // The label and page address come from the call context, while a.url is what the page itself
    // claims; both are passed on so the action can tell them apart. The null reply reveals nothing
    // about the outcome.
    mod_passwords::actions::autofill_report(app_state(), ctx.webview_label, ctx.page_url, a.url,
                                            a.username, a.password);
    return reply_null();
  }));
  KES_TRY(bind<cmd::autofill_select>([](const CallContext& ctx, cmd::autofill_select::Args a) {
    mod_passwords::actions::autofill_select(app_state(), ctx.webview_label, ctx.page_url, a.url,
                                            a.username);
    return reply_null();
  }));
  KES_TRY(bind_deferred<cmd::password_save>([](const CallContext&, cmd::password_save::Args a,
                                               ReplyFn reply) {
    run_job(win::pool::kPasswordSaveFailure, std::move(reply), [a = std::move(a)]() -> Reply {
      // A fresh holder for each call, shared with the save_entry callback, so two saves running at
      // once cannot exchange entries.
      auto saved = std::make_shared<std::optional<records::PasswordEntry>>();
      // The value inside `done` is not used: it decides only between failure and success, and the
      // reply is built from the entry that save_entry left in `saved`.
      auto done = win::pool::password_save(answer_services(saved), a.nonce, a.origin, a.username);
      if (!done) return fail(std::move(done).error());
      return reply_of(std::move(*saved));
    });
  }));
  KES_TRY(bind_deferred<cmd::password_never_save>(
      [](const CallContext&, cmd::password_never_save::Args a, ReplyFn reply) {
        run_job(win::pool::kNeverSaveFailure, std::move(reply), [a = std::move(a)]() -> Reply {
          // No entry is stored on this path, so there is no holder to pass; add_never_save does
          // not use it.
          auto done = win::pool::password_never_save(answer_services(nullptr), a.nonce, a.origin);
          if (!done) return fail(std::move(done).error());
          return reply_null();
        });
      }));
  KES_TRY(
      bind<cmd::password_popup_payload>([](const CallContext&, cmd::password_popup_payload::Args) {
        return reply_of(mod_passwords::popup::read_popup_payload(app_state()));
      }));
  KES_TRY(bind<cmd::password_wizard_pending>(
      [](const CallContext&, cmd::password_wizard_pending::Args) {
        return reply_of(mod_passwords::popup::take_wizard_pending(app_state()));
      }));
  KES_TRY(bind_deferred<cmd::password_import_parse>(
      [](const CallContext&, cmd::password_import_parse::Args a, ReplyFn reply) {
        run_job("导入解析任务执行失败: ", std::move(reply), [path = std::move(a.path)] {
          // The parse result is a temporary that lives until preview_reply returns, so it can be
          // read by reference while the text is written.
          return preview_reply(mod_passwords::csv::parse_import(app_state(), path));
        });
      }));
  KES_TRY(bind_deferred<cmd::password_import_apply>(
      [](const CallContext&, cmd::password_import_apply::Args a, ReplyFn reply) {
        // The indices are converted to the 64-bit type before the job is queued. An empty choice
        // gives an empty vector, and the import is still applied with it.
        std::vector<std::uint64_t> chosen(a.conflictIndices.begin(), a.conflictIndices.end());
        run_job("导入落库任务执行失败: ", std::move(reply), [chosen = std::move(chosen)] {
          return reply_of(mod_passwords::csv::apply_import(app_state(), chosen));
        });
      }));
  KES_TRY(bind_deferred<cmd::password_export>(
      [](const CallContext&, cmd::password_export::Args a, ReplyFn reply) {
        run_job("导出任务执行失败: ", std::move(reply),
                [path = std::move(a.path), format = std::move(a.format)]() -> Reply {
                  // On success the export yields a number, which is cast to a signed 64-bit
                  // integer for the reply; on failure the error text is passed on as it is.
                  auto written = mod_passwords::csv::export_csv(app_state(), path, format);
                  if (!written) return fail(std::move(written).error());
                  return reply_of(static_cast<std::int64_t>(*written));
                });
      }));
  return {};
}

}  // namespace kes::commands
