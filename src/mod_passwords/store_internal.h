// Pieces shared by the vault store's files.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "mod_passwords/store.h"

namespace kes::mod_passwords::store::detail {

// Propagates a database failure out of a vault operation as "密码库操作失败: {}".
#define KES_VAULT_TRY(expr)                                                                 \
  do {                                                                                      \
    auto&& kes_vault_result_ = (expr);                                                      \
    if (!kes_vault_result_) {                                                               \
      return ::kes::fail(::kes::mod_passwords::store::op_error(kes_vault_result_.error())); \
    }                                                                                       \
  } while (0)

// The system's text of an errno value, with its number as the other stores write it.
inline std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " +
         std::to_string(err) + ")";
}

}  // namespace kes::mod_passwords::store::detail
