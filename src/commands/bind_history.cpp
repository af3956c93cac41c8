// The history commands. Every deletion that succeeds, also of nothing, tells every page with
// tab://history-changed; the store has released its lock by the time the event goes out.
#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "events/events.h"
#include "json/json.h"
#include "mod_history/store.h"

namespace kes::commands {

namespace {

// Connects the history page to the history store. Reads turn the store's result straight into a
// reply, while deletions pass through announce_deletion, which sends this event with a null value
// before the reply is built. The filtered query and the filtered deletion both build their filter
// with filter_of, so equal inputs give equal filters.
inline constexpr std::string_view kHistoryChanged = "tab://history-changed";

// The outcome is tested before it is moved into the reply. The test asks whether the call
// succeeded, not what value it holds; a failure skips the event and goes back as the reply.
template <class T>
Reply announce_deletion(Result<T> outcome) {
  if (outcome) events::emit_all(kHistoryChanged, json::Value());
  return reply_of(std::move(outcome));
}

// The order must match Filter's fields: from and to have the same type, so swapping them would
// still compile. An absent bound or keyword is passed on as absent, not as zero or empty text.
mod_history::store::Filter filter_of(std::optional<std::int64_t> from,
                                     std::optional<std::int64_t> to,
                                     std::optional<std::string> keyword) {
  return {from, to, std::move(keyword)};
}

}  // namespace

Result<void> bind_history() {
  using app::app_state;
  namespace store = mod_history::store;
  KES_TRY(bind<cmd::history_list>([](const CallContext&, cmd::history_list::Args a) {
    return reply_of(store::list_page(app_state(), a.limit, a.offset));
  }));
  KES_TRY(bind<cmd::history_search>([](const CallContext&, cmd::history_search::Args a) {
    return reply_of(store::search(app_state(), a.keyword, a.limit, a.offset));
  }));
  KES_TRY(bind<cmd::history_query>([](const CallContext&, cmd::history_query::Args a) {
    return reply_of(store::query(app_state(), filter_of(a.from, a.to, std::move(a.keyword)),
                                 a.limit, a.offset));
  }));
  KES_TRY(bind<cmd::history_clear>([](const CallContext&, cmd::history_clear::Args a) {
    return announce_deletion(store::clear(app_state(), a.before));
  }));
  KES_TRY(bind<cmd::history_delete>([](const CallContext&, cmd::history_delete::Args a) {
    return announce_deletion(store::delete_one(app_state(), a.id));
  }));
  KES_TRY(bind<cmd::history_delete_many>([](const CallContext&, cmd::history_delete_many::Args a) {
    return announce_deletion(store::delete_many(app_state(), a.ids));
  }));
  KES_TRY(
      bind<cmd::history_delete_query>([](const CallContext&, cmd::history_delete_query::Args a) {
        // No limit or offset goes in, unlike history_query: the deletion is given the whole
        // filter, not the page of results being shown.
        return announce_deletion(
            store::delete_query(app_state(), filter_of(a.from, a.to, std::move(a.keyword))));
      }));
  return {};
}

}  // namespace kes::commands
