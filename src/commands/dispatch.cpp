/*
 * Finds a command by name and runs it through its catalogue entry, and keeps the table of bound
 * bodies. Bodies enter through store_body, one slot per command, and are fetched again by
 * body_index, so a command that borrows a body shares its lender's slot and leaves its own empty.
 * Bodies need to be bound before the calls that use them.
 */
#include "commands/dispatch.h"

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>

#include "commands/catalogue.h"
#include "commands/wrapper.h"
#include "runtime/runtime.h"

namespace kes::commands {

namespace {

// Built once; the names are unique (the generator refuses duplicates) and compared whole.
const std::unordered_map<std::string_view, const CommandEntry*>& name_index() {
  // The keys and pointers refer into the catalogue table and copy nothing, so that table must
  // outlive the map.
  static const auto index = [] {
    std::unordered_map<std::string_view, const CommandEntry*> m;
    m.reserve(catalogue().size() * 2);
    for (const auto& e : catalogue()) m.emplace(e.name, &e);
    return m;
  }();
  return index;
}

struct Slot {
  std::mutex mutex;  // guards body; bindings change at start-up and in tests only
  detail::ErasedBody body;
};

std::array<Slot, kCommandCount>& slots() {
  static std::array<Slot, kCommandCount> s;
  return s;
}

}  // namespace

const CommandEntry* find_command(std::string_view name) {
  const auto& index = name_index();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

std::string not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string not_built_text(std::string_view command) {
  return "命令尚未实现: " + std::string(command);
}

bool invoke_handler(Call call, ReplyFn reply) {
  const CommandEntry* entry = find_command(call.command);
  if (!entry) return false;
  if (entry->kind == Kind::Async) {
    // The task takes ownership of the call and the reply, because invoke_handler returns before
    // they are used. The lambda is mutable so that it can move them on.
    runtime::spawn([run = entry->run, call = std::move(call), reply = std::move(reply)]() mutable {
      run(std::move(call), std::move(reply));
    });
  } else {
    entry->run(std::move(call), std::move(reply));
  }
  return true;
}

namespace detail {

Result<void> store_body(std::size_t index, std::size_t body_index, std::string_view name,
                        ErasedBody body) {
  auto table = catalogue();
  // The range test comes first, so table[index] is read only for a valid index. The name test
  // catches a tag whose index does not match the table.
  if (index >= table.size() || table[index].name != name)
    return fail("command " + std::string(name) + " is not in the catalogue");
  // Calls read the slot at body_index, so a body stored in a borrower's own slot would never run.
  // With index 5 and body_index 2, the error names entry 2 as the one to bind.
  if (body_index != index)
    return fail("command " + std::string(name) + " runs the body of " +
                std::string(table[body_index].name) + "; bind that command instead");
  Slot& slot = slots()[index];
  std::lock_guard lock(slot.mutex);
  if (slot.body) return fail("command " + std::string(name) + " is bound twice");
  slot.body = std::move(body);
  return {};
}

// Returns a copy taken under the lock, so the caller runs the body without holding it. The index
// is not checked and must come from a catalogue entry.
ErasedBody load_body(std::size_t body_index) {
  Slot& slot = slots()[body_index];
  std::lock_guard lock(slot.mutex);
  return slot.body;
}

}  // namespace detail

bool is_bound(std::string_view name) {
  const CommandEntry* e = find_command(name);
  if (!e) return false;
  // A borrowing command counts as bound once its lender is.
  return detail::load_body(e->body_index) != nullptr;
}

std::vector<std::string> bound_names() {
  std::vector<std::string> out;
  for (const auto& e : catalogue())
    if (is_bound(e.name)) out.emplace_back(e.name);
  return out;
}

void unbind_all() {
  // Slots are locked one at a time, so a concurrent reader can find some commands unbound while
  // others still answer.
  for (auto& slot : slots()) {
    std::lock_guard lock(slot.mutex);
    slot.body.reset();
  }
}

}  // namespace kes::commands
