// The one routine behind every command's wrapper or task: read the arguments in catalogue order
// (the first failure is the reply), find the bound body, run it, reply once. Used by the
// generated table.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "commands/bind.h"
#include "commands/catalogue.h"

namespace kes::commands {

inline constexpr std::string_view kNotAWebviewWindow = "current webview is not a WebviewWindow";

// "命令尚未实现: {name}"
std::string not_built_text(std::string_view command);

namespace detail {
// The reply channel takes one reply only, whatever a body does.
class ReplyOnce {
 public:
  explicit ReplyOnce(ReplyFn fn) : fn_(std::move(fn)) {}
  void send(Result<std::string> reply) {
    if (!sent_.exchange(true) && fn_) fn_(std::move(reply));
  }

 private:
  ReplyFn fn_;
  std::atomic<bool> sent_{false};
};
}  // namespace detail

// Generated per command from the catalogue's argument column.
template <class Cmd>
Result<typename Cmd::Args> read_args(const Call& call);

template <class Cmd>
void run_command(Call&& call, ReplyFn&& reply) {
  auto args = read_args<Cmd>(call);
  if (!args) {
    reply(fail(std::move(args).error()));
    return;
  }
  auto erased = detail::load_body(Cmd::body_index);
  if (!erased) {
    reply(fail(not_built_text(Cmd::name)));
    return;
  }
  const auto& body = *static_cast<const DeferredBody<Cmd>*>(erased.get());
  CallContext ctx{std::move(call.command), std::move(call.window_label),
                  std::move(call.webview_label), std::move(call.page_url)};
  auto once = std::make_shared<detail::ReplyOnce>(std::move(reply));
  // A body that throws ends its own call, not the main loop or a worker.
  try {
    body(ctx, std::move(*args), [once](Result<std::string> r) { once->send(std::move(r)); });
  } catch (const std::exception& e) {
    once->send(fail(std::string(e.what())));
  } catch (...) {
    once->send(fail("command " + std::string(Cmd::name) + " failed"));
  }
}

}  // namespace kes::commands
