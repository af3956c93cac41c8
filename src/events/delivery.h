// When emitted events have reached their pages: an emitter that must bound what it has waiting
// (a plug-in's render events) learns when the shell's queue has taken them.
#pragma once

#include <functional>

namespace kes::events {

// Runs `done` once every event emitted before the call has left the queue towards its pages. The
// shell installs how (its main-thread queue is first in, first out); without one, or when the
// shell has stopped, `done` runs at once.
using Settler = std::function<void(std::function<void()> done)>;
Settler set_settler(Settler settler);
void after_delivery(std::function<void()> done);

}  // namespace kes::events
