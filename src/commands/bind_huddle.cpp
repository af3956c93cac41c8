// The huddle commands of the huddle window, and the LAN responder every hosted room joins. The
// probe waits up to 1.2 s for an answer, so it waits on the blocking pool, not on a worker that
// the rooms' network tasks share.
#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "mod_huddle/commands.h"
#include "mod_huddle/page.h"
#include "mod_huddle/probe.h"
#include "mod_huddle/window.h"
#include "runtime/runtime.h"

namespace kes::commands {

// Connects the huddle window's commands to mod_huddle. Commands on a room go to mod_huddle::cmd
// and mostly name the room by groupNo, while the pages shown inside the window go to
// mod_huddle::page and are named by pageId once open. Most handlers make one call with the shared
// app state and reply with its result. A few calls give no result to pass on, so their handlers
// reply null, and the probe replies later from the blocking pool.
Result<void> bind_huddle() {
  using app::app_state;
  namespace cmd_h = mod_huddle::cmd;
  namespace page = mod_huddle::page;
  // Two similar names meet here: cmd:: holds the command types with their Args, and cmd_h:: is the
  // alias for the mod_huddle functions that do the work.
  KES_TRY(bind<cmd::huddle_create>([](const CallContext&, cmd::huddle_create::Args a) {
    return reply_of(cmd_h::create(app_state(), a.name, a.password, a.nick));
  }));
  KES_TRY(bind<cmd::huddle_join>([](const CallContext&, cmd::huddle_join::Args a) {
    return reply_of(cmd_h::join(app_state(), a.groupNo, a.password, a.nick, a.addr));
  }));
  // Unlike huddle_join, this passes on neither a password nor an address, only the room and the
  // nick.
  KES_TRY(bind<cmd::huddle_restore>([](const CallContext&, cmd::huddle_restore::Args a) {
    return reply_of(cmd_h::restore(app_state(), a.groupNo, a.nick));
  }));
  KES_TRY(bind<cmd::huddle_list>([](const CallContext&, cmd::huddle_list::Args) {
    return reply_of(cmd_h::list(app_state()));
  }));
  KES_TRY(bind<cmd::huddle_leave>([](const CallContext&, cmd::huddle_leave::Args a) {
    return reply_of(cmd_h::leave(app_state(), a.groupNo));
  }));
  // The function is called remove because delete is a reserved word in C++.
  KES_TRY(bind<cmd::huddle_delete>([](const CallContext&, cmd::huddle_delete::Args a) {
    return reply_of(cmd_h::remove(app_state(), a.groupNo));
  }));
  KES_TRY(bind<cmd::huddle_chat_send>([](const CallContext&, cmd::huddle_chat_send::Args a) {
    return reply_of(cmd_h::chat_send(app_state(), a.groupNo, a.text));
  }));
  KES_TRY(bind<cmd::huddle_card_send>([](const CallContext&, cmd::huddle_card_send::Args a) {
    return reply_of(cmd_h::card_send(app_state(), a.groupNo, a.url, a.title));
  }));
  KES_TRY(bind<cmd::huddle_rename>([](const CallContext&, cmd::huddle_rename::Args a) {
    return reply_of(cmd_h::rename(app_state(), a.groupNo, a.name));
  }));
  // Only the room number goes in, so a page cannot set a password of its own choosing through this
  // command.
  KES_TRY(bind<cmd::huddle_password>([](const CallContext&, cmd::huddle_password::Args a) {
    return reply_of(cmd_h::password(app_state(), a.groupNo));
  }));
  // One command serves both directions: the open flag carries the wanted state, so this is not a
  // toggle and the page must say which state it means.
  KES_TRY(bind<cmd::huddle_join_gate>([](const CallContext&, cmd::huddle_join_gate::Args a) {
    return reply_of(cmd_h::join_gate(app_state(), a.groupNo, a.open));
  }));
  KES_TRY(bind<cmd::huddle_relay_start>([](const CallContext&, cmd::huddle_relay_start::Args a) {
    return reply_of(cmd_h::relay_start(app_state(), a.groupNo, a.relayAddr));
  }));
  KES_TRY(bind<cmd::huddle_relay_stop>([](const CallContext&, cmd::huddle_relay_stop::Args a) {
    return reply_of(cmd_h::relay_stop(app_state(), a.groupNo));
  }));
  // The picture's content travels inside the command as Base64 text, whereas huddle_upload below
  // passes a path.
  KES_TRY(bind<cmd::huddle_img_send>([](const CallContext&, cmd::huddle_img_send::Args a) {
    return reply_of(cmd_h::img_send(app_state(), a.groupNo, a.dataBase64, a.name));
  }));
  KES_TRY(bind<cmd::huddle_upload>([](const CallContext&, cmd::huddle_upload::Args a) {
    return reply_of(cmd_h::upload(app_state(), a.groupNo, a.path, a.name, a.msg));
  }));
  KES_TRY(bind<cmd::huddle_download>([](const CallContext&, cmd::huddle_download::Args a) {
    // size arrives in a wrapper type, hence the .value; the other arguments go on as they came.
    // Keep their order in step with cmd_h::download, since a swap between arguments of the same
    // type would still compile.
    return reply_of(
        cmd_h::download(app_state(), a.groupNo, a.fileId, a.name, a.size.value, a.sha256, a.dest));
  }));
  KES_TRY(bind<cmd::huddle_file_data>([](const CallContext&, cmd::huddle_file_data::Args a) {
    return reply_of(cmd_h::file_data(app_state(), a.groupNo, a.fileId, a.name));
  }));
  // The four transfer commands share no state in these handlers: each passes on the room number
  // and its own arguments, and nothing here checks that an offer came before a reply, or a pack
  // before an apply.
  KES_TRY(
      bind<cmd::huddle_transfer_offer>([](const CallContext&, cmd::huddle_transfer_offer::Args a) {
        return reply_of(cmd_h::transfer_offer(app_state(), a.groupNo, a.targetConnId));
      }));
  KES_TRY(
      bind<cmd::huddle_transfer_reply>([](const CallContext&, cmd::huddle_transfer_reply::Args a) {
        return reply_of(cmd_h::transfer_reply(app_state(), a.groupNo, a.accept));
      }));
  KES_TRY(
      bind<cmd::huddle_transfer_pack>([](const CallContext&, cmd::huddle_transfer_pack::Args a) {
        return reply_of(cmd_h::transfer_pack(app_state(), a.groupNo));
      }));
  KES_TRY(
      bind<cmd::huddle_transfer_apply>([](const CallContext&, cmd::huddle_transfer_apply::Args a) {
        return reply_of(cmd_h::transfer_apply(app_state(), a.groupNo, a.fileId, a.nick));
      }));
  KES_TRY(bind_deferred<cmd::huddle_probe>(
      [](const CallContext&, cmd::huddle_probe::Args a, ReplyFn reply) {
        // The handler returns without waiting for the answer, so the room number and the reply are
        // moved into the lambda, which has to own them until the query ends.
        runtime::spawn_blocking([no = std::move(a.groupNo), reply = std::move(reply)] {
          reply(reply_of(mod_huddle::probe::query(no)));
        });
      }));
  KES_TRY(bind<cmd::open_huddle>([](const CallContext&, cmd::open_huddle::Args a) {
    // The null reply says nothing about how the opening went. The page address and title are
    // moved, so a must not be read for them afterwards.
    mod_huddle::open_huddle_window(app_state(), std::move(a.pageUrl), std::move(a.pageTitle));
    return reply_null();
  }));
  KES_TRY(bind<cmd::huddle_take_prefill>([](const CallContext&, cmd::huddle_take_prefill::Args) {
    return reply_of(mod_huddle::take_prefill(app_state()));
  }));
  KES_TRY(bind<cmd::huddle_page_open>([](const CallContext&, cmd::huddle_page_open::Args a) {
    return reply_of(page::open_page(app_state(), a.url));
  }));
  KES_TRY(bind<cmd::huddle_page_close>([](const CallContext&, cmd::huddle_page_close::Args a) {
    // close_page gives nothing to pass on, so the page gets null whether or not pageId named an
    // open page. Activating and hiding pages below answer the same way.
    page::close_page(app_state(), a.pageId);
    return reply_null();
  }));
  KES_TRY(
      bind<cmd::huddle_page_activate>([](const CallContext&, cmd::huddle_page_activate::Args a) {
        page::activate_page(app_state(), a.pageId);
        return reply_null();
      }));
  KES_TRY(bind<cmd::huddle_page_hide_all>([](const CallContext&, cmd::huddle_page_hide_all::Args) {
    page::hide_all(app_state());
    return reply_null();
  }));
  KES_TRY(bind<cmd::huddle_page_frame>([](const CallContext&, cmd::huddle_page_frame::Args a) {
    // No pageId goes in: the rectangle is handed over without naming a page. Unlike its
    // neighbours, this call has a result, so a failure can reach the caller.
    return reply_of(page::set_frame(app_state(), a.x, a.y, a.w, a.h));
  }));
  return {};
}

}  // namespace kes::commands
