// Named events (`<area>://<name>`) from the native side to pages. The shell installs the sink that
// delivers them (the GTK bridge, or the headless stand-in that records them); until a sink is
// installed events are dropped.
//
// A payload takes one of the JSON layer's two roads: an in-memory value (objects come out with
// their keys in ascending order) or a record written directly (keys in its declared order).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "util/result.h"

namespace kes::events {

// Where an event goes: every window (empty label), or the web views of one window label.
struct Target {
  std::string label;

  static Target all() { return {}; }
  static Target window(std::string label) { return {std::move(label)}; }
  bool is_all() const { return label.empty(); }
  // "*" for every window, else the label.
  std::string text() const { return label.empty() ? "*" : label; }
};

// The sink receives the payload as compact JSON text.
using Sink =
    std::function<void(std::string_view name, const Target& target, std::string_view payload_json)>;

// Replaces the sink; returns the previous one (tests restore it).
Sink set_sink(Sink sink);

// In-memory road.
void emit(std::string_view name, const Target& target, const json::Value& payload);
inline void emit_all(std::string_view name, const json::Value& payload) {
  emit(name, Target::all(), payload);
}

// A payload already written as compact JSON text.
void emit_text(std::string_view name, const Target& target, std::string payload_json);

// Direct road: the record is written with its keys in declared order, as a command reply is. A
// record that cannot be written is not sent; the failure says why.
template <class T>
Result<void> emit_record(std::string_view name, const Target& target, const T& record) {
  auto text = json::try_write(record);
  if (!text) return kes::fail(std::move(text).error());
  emit_text(name, target, std::move(*text));
  return {};
}
template <class T>
Result<void> emit_record_all(std::string_view name, const T& record) {
  return emit_record(name, Target::all(), record);
}

// The windows of the program's window table, which hear the stores' change events. The application
// state keeps the table; a store below it reaches the windows through this alone.
class WindowTable {
 public:
  // The labels in table order; none when the table cannot be read.
  virtual std::vector<std::string> window_labels() = 0;

 protected:
  virtual ~WindowTable() = default;
};

// The same event and payload to every window of the table, in table order.
void emit_to_windows(WindowTable& table, std::string_view name, const json::Value& payload);

}  // namespace kes::events
