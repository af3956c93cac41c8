// Pieces shared by the vault store's files.
#pragma once

#include <string>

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

// Whole seconds since the epoch, 0 before 1970.
std::int64_t now_secs();

}  // namespace kes::mod_passwords::store::detail
