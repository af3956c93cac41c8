// Named events (`<area>://<name>`) from the native side to pages. The shell installs the sink that
// delivers them (the GTK bridge, or the headless stand-in that records them); until a sink is
// installed events are dropped.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kes::json {
class Value;
}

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

using Sink =
    std::function<void(std::string_view name, const Target& target, const json::Value& payload)>;

// Replaces the sink; returns the previous one (tests restore it).
Sink set_sink(Sink sink);

void emit(std::string_view name, const Target& target, const json::Value& payload);
inline void emit_all(std::string_view name, const json::Value& payload) {
  emit(name, Target::all(), payload);
}

}  // namespace kes::events
