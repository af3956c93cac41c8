/*
 * Holds one process-wide sink and one settler, both guarded by the same mutex, and passes events
 * and completion callbacks to them. Each call copies the installed function under the lock and
 * runs it after release, so an older copy may still run after a replacement. In-memory payloads
 * become text in emit, then take the same path as text written beforehand.
 */
#include "events/events.h"

#include <mutex>
#include <utility>

#include "events/delivery.h"

namespace kes::events {
namespace {

// Built on first use, so a call during another file's static initialization still finds it ready.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
Sink& current_sink() {
  static Sink s;
  return s;
}

Settler& current_settler() {
  static Settler s;
  return s;
}

}  // namespace

Settler set_settler(Settler settler) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(current_settler(), std::move(settler));
}

void after_delivery(std::function<void()> done) {
  Settler settler;
  {
    std::lock_guard lock(sink_mutex());
    settler = current_settler();
  }
  if (settler)
    settler(std::move(done));
  else if (done)
    done();
}

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(current_sink(), std::move(sink));
}

void emit(std::string_view name, const Target& target, const json::Value& payload) {
  emit_text(name, target, json::to_string(payload));
}

void emit_text(std::string_view name, const Target& target, std::string payload_json) {
  Sink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current_sink();
  }
  // Called outside the lock: a sink may post to the main thread or emit in turn.
  if (sink) sink(name, target, payload_json);
}

void emit_to_windows(WindowTable& table, std::string_view name, const json::Value& payload) {
  for (const auto& label : table.window_labels()) emit(name, Target::window(label), payload);
}

}  // namespace kes::events
