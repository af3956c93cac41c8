// The vault store's part of the application state: the lock state with the one connection, and
// the parsed import file waiting for its apply. The part rests on the data root the vault lives
// under and the window table its change events go to, which the application state shares with
// every other part.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "data/state.h"
#include "db/db.h"
#include "events/events.h"
#include "records/password.h"
#include "util/guarded.h"

namespace kes::mod_passwords {

// The password vault's lock state. Only an unlocked vault holds its connection, keyed and owned
// here alone; the field's lock guards both.
enum class VaultKind { Unconfigured, Locked, Unlocked };
struct VaultState {
  VaultKind kind = VaultKind::Unconfigured;
  std::optional<db::Connection> conn;
};

// What a parsed password file leaves for the import's second step.
struct PendingImport {
  std::vector<records::PasswordImportRow> rows;
  std::vector<records::ImportConflict> conflicts;
  std::uint64_t skipped = 0;
};

// The bases are virtual: the application state is built on several such parts, and they all
// share its one data root and window table.
struct PasswordsState : virtual data::DataState, virtual events::WindowTable {
  // The password vault: unconfigured until init has decided between unconfigured and locked.
  Guarded<VaultState> vault;
  // The parsed password file waiting for its apply (never nested with `vault`).
  Guarded<std::optional<PendingImport>> password_import_pending;
};

}  // namespace kes::mod_passwords
