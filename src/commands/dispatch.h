// The command dispatcher: the one entry through which the shell hands every page call to the
// native side. Names are matched exactly against the catalogue (src/commands/catalogue.tsv).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "util/result.h"

namespace kes::commands {

// One command call, as the shell's bridge delivers it after its access check.
struct Call {
  std::string command;
  json::CallArgs args;        // the page's JSON object (or a raw byte payload)
  std::string window_label;   // window of the calling web view
  std::string webview_label;  // the calling web view
  std::string page_url;       // its current address
};

// Receives the call's one reply: the compact JSON text of the result, or the rejection text
// (which the shell hands to the page as a JSON string). For asynchronous commands it runs on a
// worker thread of the runtime.
using ReplyFn = std::function<void(Result<std::string>)>;

// Dispatches one call by its exact name. Returns false for an unknown name, having used nothing
// of the call; the shell then rejects the call with not_found_text(). A synchronous command has
// replied when this returns; an asynchronous one is started as one task and replies later.
bool invoke_handler(Call call, ReplyFn reply);

// The shell's rejection of an unknown command: "command {name} not found".
std::string not_found_text(std::string_view command);

}  // namespace kes::commands
