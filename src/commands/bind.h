// Binding command bodies. A module's body is a plain typed function; an adapter in src/commands
// binds it to its command's tag (generated from the catalogue), receiving the arguments already
// read. A command with no body bound replies "命令尚未实现: {name}".
//
//   bind<cmd::list_tabs>([](const CallContext&, cmd::list_tabs::Args a) {
//     return reply_of(app::window_tabs(a.winId));
//   });
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commands/catalogue_gen.h"
#include "commands/dispatch.h"
#include "json/json.h"
#include "util/result.h"

namespace kes::commands {

// What a body may know of its call besides its arguments.
struct CallContext {
  std::string command;
  std::string window_label;
  std::string webview_label;
  std::string page_url;
};

// A body's outcome: the result's compact JSON text, or the error text.
using Reply = Result<std::string>;

template <class Cmd>
using Body = std::function<Reply(const CallContext&, typename Cmd::Args)>;
// For a body that replies later (after a dialog, a network answer): it calls `reply` once.
template <class Cmd>
using DeferredBody = std::function<void(const CallContext&, typename Cmd::Args, ReplyFn reply)>;

namespace detail {
using ErasedBody = std::shared_ptr<const void>;
// Fails when the slot is not the command's own body slot or is bound already.
Result<void> store_body(std::size_t index, std::size_t body_index, std::string_view name,
                        ErasedBody body);
ErasedBody load_body(std::size_t body_index);
}  // namespace detail

template <class Cmd>
Result<void> bind_deferred(DeferredBody<Cmd> body) {
  return detail::store_body(Cmd::index, Cmd::body_index, Cmd::name,
                            std::make_shared<const DeferredBody<Cmd>>(std::move(body)));
}

template <class Cmd>
Result<void> bind(Body<Cmd> body) {
  return bind_deferred<Cmd>(
      [body = std::move(body)](const CallContext& ctx, typename Cmd::Args args, ReplyFn reply) {
        reply(body(ctx, std::move(args)));
      });
}

bool is_bound(std::string_view name);
std::vector<std::string> bound_names();
// Tests start from no bodies.
void unbind_all();

// ---- turning a body's outcome into a reply ----

inline Reply reply_null() {
  return std::string("null");
}

inline Reply from_json_reply(json::Reply r) {
  if (!r.resolved()) return fail(std::move(r.body));
  return std::move(r.body);
}

// A value, a Result<T> / Result<void>, or an optional value (written as the value or null).
template <class T>
Reply reply_of(T&& outcome) {
  using U = std::remove_cvref_t<T>;
  if constexpr (requires {
                  typename U::value_type;
                  typename U::error_type;
                }) {
    if (!outcome) return fail(std::string(outcome.error()));
    if constexpr (std::is_void_v<typename U::value_type>) {
      return reply_null();
    } else {
      return reply_of(*outcome);
    }
  } else {
    return from_json_reply(json::reply(Result<U>(std::forward<T>(outcome))));
  }
}

}  // namespace kes::commands
