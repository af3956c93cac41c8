// SIGTERM, SIGINT and SIGHUP (a desktop logout, kill, Ctrl+C in a terminal, a closed terminal)
// as requests to quit: the handler only writes the signal's number into a pipe, and a thread of
// the watcher hands it to `on_signal`, once, outside any signal context. Further signals are taken
// and ignored, so the quit steps run to their end. The previous dispositions come back when the
// watcher goes.
#pragma once

#include <functional>
#include <memory>

#include "util/result.h"

namespace kes::lib {

class QuitSignals {
 public:
  static Result<std::unique_ptr<QuitSignals>> install(std::function<void(int signo)> on_signal);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  QuitSignals() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kes::lib
