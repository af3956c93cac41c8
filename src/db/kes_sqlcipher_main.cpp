// kes-sqlcipher DB HEXKEY|- SQL: runs SQL (one statement or several) on DB through the program's
// own SQLCipher, keyed with the 64 hexadecimal digits of a raw key ("-": no key), creating the
// file when it is missing. Each result row goes to stdout as a compact JSON array on its own line
// (blobs as lower-case hex text); an error goes to stderr with exit status 1. Tests read and write
// vault files with it; it never derives a key.
#include <openssl/crypto.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "db/db.h"
#include "json/json.h"
#include "util/hex.h"

namespace {

int failed(std::string_view message) {
  std::fprintf(stderr, "kes-sqlcipher: %.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

std::string row_json(sqlite3_stmt* stmt) {
  static constexpr char kHex[] = "0123456789abcdef";
  kes::json::Array row;
  const int columns = sqlite3_column_count(stmt);
  for (int i = 0; i < columns; ++i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_NULL:
        row.emplace_back(nullptr);
        break;
      case SQLITE_INTEGER:
        row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
        break;
      case SQLITE_FLOAT:
        row.emplace_back(sqlite3_column_double(stmt, i));
        break;
      case SQLITE_BLOB: {
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
        const int n = sqlite3_column_bytes(stmt, i);
        std::string hex;
        for (int j = 0; j < n; ++j) {
          hex += kHex[bytes[j] >> 4];
          hex += kHex[bytes[j] & 15];
        }
        row.emplace_back(std::move(hex));
        break;
      }
      default: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.emplace_back(std::string(text, sqlite3_column_bytes(stmt, i)));
      }
    }
  }
  return kes::json::write(kes::json::Value(std::move(row)));
}

bool parse_key(std::string_view hex, std::array<std::uint8_t, 32>& key) {
  if (hex.size() != 64) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = kes::hex_value(hex[2 * i]);
    const int lo = kes::hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return failed("usage: kes-sqlcipher DB HEXKEY|- SQL");
  auto conn = kes::db::Connection::open(argv[1], kes::db::OpenMode::ReadWriteCreate);
  if (!conn) return failed(conn.error());
  const std::string_view key_text = argv[2];
  if (key_text != "-") {
    std::array<std::uint8_t, 32> key{};
    const bool parsed = parse_key(key_text, key);
    auto keyed = parsed ? kes::db::set_raw_key(*conn, key) : kes::Result<void>();
    OPENSSL_cleanse(key.data(), key.size());
    if (!parsed) return failed("the key must be 64 hexadecimal digits");
    if (!keyed) return failed(keyed.error());
    if (auto version = kes::db::cipher_version(*conn); !version) return failed(version.error());
  }
  const std::string sql = argv[3];
  const char* tail = sql.c_str();
  while (*tail) {
    sqlite3_stmt* stmt = nullptr;
    const char* next = nullptr;
    if (sqlite3_prepare_v2(conn->raw(), tail, -1, &stmt, &next) != SQLITE_OK) {
      return failed(sqlite3_errmsg(conn->raw()));
    }
    tail = next;
    if (!stmt) continue;  // white space or a comment
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) std::printf("%s\n", row_json(stmt).c_str());
    if (rc != SQLITE_DONE) {
      std::string message = sqlite3_errmsg(conn->raw());
      sqlite3_finalize(stmt);
      return failed(message);
    }
    sqlite3_finalize(stmt);
  }
  return 0;
}
