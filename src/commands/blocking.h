// One command's whole job on the blocking pool: the reply is the job's own outcome, or, when the
// job itself ends abnormally, the command's task prefix followed by what went wrong.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "commands/bind.h"
#include "runtime/runtime.h"

namespace kes::commands {

template <class Job>
void reply_from_pool(std::string_view task_prefix, ReplyFn reply, Job job) {
  runtime::spawn_blocking([prefix = std::string(task_prefix), reply = std::move(reply),
                           job = std::move(job)]() mutable {
    try {
      reply(reply_of(job()));
    } catch (const std::exception& e) {
      reply(fail(prefix + e.what()));
    } catch (...) {
      reply(fail(prefix + "unknown failure"));
    }
  });
}

}  // namespace kes::commands
