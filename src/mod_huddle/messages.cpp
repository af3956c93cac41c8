/*
 * Builds the JSON bodies of the huddle messages and reads single fields out of received ones. The
 * builders keep no state and may be called in any order; each returns a value that the caller then
 * has encoded into a frame. Roster members, files and chat events are converted by json::to_value,
 * so their layout is not set here, while the keys spelled out below are wire names that both ends
 * must agree on.
 */
#include "mod_huddle/messages.h"

namespace kes::mod_huddle::msg {
namespace {

// T needs a json::to_value overload. An empty vector gives an empty array, not null, so the key it
// is stored under still holds a list.
template <class T>
json::Value array_of(const std::vector<T>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(json::to_value(item));
  return json::Value(std::move(out));
}

}  // namespace

// Returns a copy that outlives the body. The number 5 under the key reads as "", just like a
// missing key.
std::string text_field(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Nothing is converted: 1 or "true" under the key reads as false.
bool bool_field(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  return v && v->is_bool() && v->as_bool();
}

json::Value hello(std::string_view salt_a, std::string_view challenge_b64) {
  return json::Object{{"challenge", json::Value(challenge_b64)},
                      {"saltA", json::Value(salt_a)},
                      {"ver", json::Value(kVersion)}};
}

json::Value key(std::string_view sealed_b64) {
  return json::Object{{"data", json::Value(sealed_b64)}};
}

// The code is a fixed identifier to match on; the detail is text for people.
json::Value error(std::string_view code, std::string_view detail) {
  return json::Object{{"code", json::Value(code)}, {"detail", json::Value(detail)}};
}

json::Value presence(std::string_view join_kind, const records::RosterMember& member) {
  return json::Object{{"joinKind", json::Value(join_kind)}, {"member", json::to_value(member)}};
}

json::Value join_gate(bool open) {
  return json::Object{{"open", json::Value(open)}};
}

json::Value group_renamed(std::string_view name) {
  return json::Object{{"name", json::Value(name)}};
}

json::Value transfer_req(std::string_view from_nick, std::string_view target_conn_id) {
  return json::Object{{"fromNick", json::Value(from_nick)},
                      {"targetConnId", json::Value(target_conn_id)}};
}

json::Value transfer_ans(bool accept, std::string_view target_nick) {
  return json::Object{{"accept", json::Value(accept)}, {"targetNick", json::Value(target_nick)}};
}

// Both keys are present even for an empty batch: {"done":true,"events":[]}.
json::Value history(const std::vector<records::ChatEvent>& events, bool done) {
  return json::Object{{"done", json::Value(done)}, {"events", array_of(events)}};
}

// The event is the whole body, with no key around it, unlike the list in history().
json::Value chat_event(const records::ChatEvent& event) {
  return json::to_value(event);
}

// is_host has no key of its own; it travels as the role text "host" or "guest".
json::Value welcome(const Welcome& w) {
  return json::Object{{"createdAt", json::Value(w.created_at)},
                      {"files", array_of(w.files)},
                      {"history", array_of(w.history)},
                      {"huddleNo", json::Value(w.huddle_no)},
                      {"joinGate", json::Value(w.join_gate)},
                      {"name", json::Value(w.name)},
                      {"nick", json::Value(w.nick)},
                      {"role", json::Value(w.is_host ? "host" : "guest")},
                      {"roster", array_of(w.roster)},
                      {"selfConnId", json::Value(w.self_conn_id)}};
}

json::Value join(std::string_view huddle_no, std::string_view nick, std::string_view proof_b64) {
  return json::Object{{"huddleNo", json::Value(huddle_no)},
                      {"nick", json::Value(nick)},
                      {"proof", json::Value(proof_b64)},
                      {"ver", json::Value(kVersion)}};
}

}  // namespace kes::mod_huddle::msg
