#include "records/password.h"

#include "records/row.h"

namespace kes::records {

Result<PasswordEntry> password_entry_from_row(const db::Statement& row) {
  using E = PasswordEntry;
  return Columns<&E::id, &E::origin, &E::url, &E::username, &E::password, &E::title, &E::note,
                 &E::otpauth, &E::last_used_at, &E::created_at, &E::updated_at>::read(row);
}

Result<PasswordSummary> password_summary_from_row(const db::Statement& row) {
  using S = PasswordSummary;
  return Columns<&S::id, &S::origin, &S::url, &S::username, &S::title, &S::note, &S::otpauth,
                 &S::last_used_at, &S::created_at, &S::updated_at>::read(row);
}

}  // namespace kes::records
