// Icons: one bookmark_icons row per (trimmed address, CRC-16 of the bytes), and the strict reader
// of Base64 data URIs that yields those bytes.
#include <array>

#include "mod_bookmarks/model.h"
#include "mod_bookmarks/store.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/unicode.h"

namespace kes::mod_bookmarks::store {

namespace {

// Entry i is the remainder left after shifting i, as the high byte, through eight steps of
// polynomial 0x1021, so icon_crc16 can take a whole byte per lookup. Entry 1 goes from 0x0100 to
// 0x8000 in seven shifts, and the eighth yields 0x1021.
constexpr std::array<std::uint16_t, 256> crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    auto crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr auto kCrcTable = crc_table();
constexpr std::string_view kBase64Suffix = ";base64";

// An empty optional means that no row matches, which store_icon must tell apart from a failed
// query.
Result<std::optional<Id>> find_icon(db::Connection& conn, const std::string& address,
                                    std::uint16_t crc) {
  auto stmt = conn.reuse("SELECT icon_id FROM bookmark_icons WHERE icon_uri=?1 AND crc16=?2");
  if (!stmt) return fail(std::move(stmt).error());
  KES_TRY((*stmt)->bind_all({address, static_cast<std::int64_t>(crc)}));
  auto step = (*stmt)->step();
  if (!step) return fail(std::move(step).error());
  if (*step == db::Statement::Step::Done) return std::optional<Id>();
  auto id = (*stmt)->get<std::int64_t>(0);
  if (!id) return fail(std::move(id).error());
  return std::optional<Id>(*id);
}

}  // namespace

// No bytes give 0, while an empty blob gives the seed 0xFFFF. The result is stored as half of the
// row's key, so another seed or polynomial would no longer match existing rows.
std::uint16_t icon_crc16(const std::optional<db::Blob>& bytes) {
  if (!bytes) return 0;
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t byte : *bytes) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ byte) & 0xFF]);
  }
  return crc;
}

std::optional<DataUri> parse_data_uri(std::string_view text) {
  if (!text.starts_with("data:")) return std::nullopt;
  text.remove_prefix(5);
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = text.substr(0, comma);
  if (!header.ends_with(kBase64Suffix)) return std::nullopt;
  while (header.ends_with(kBase64Suffix)) header.remove_suffix(kBase64Suffix.size());
  // Parameters are dropped: "image/png;charset=x;base64" yields "image/png". Without a semicolon,
  // find gives npos and substr keeps the whole header.
  const std::string_view media_type = trim_white_space(header.substr(0, header.find(';')));
  // "data:;base64,AAAA" is refused here; no default type is filled in.
  if (media_type.empty()) return std::nullopt;
  auto bytes = base64::decode(trim_white_space(text.substr(comma + 1)));
  if (!bytes) return std::nullopt;
  return DataUri{std::string(media_type), std::move(*bytes)};
}

Result<std::optional<Id>> store_icon(db::Connection& conn, std::string_view address,
                                     std::string_view media_type,
                                     const std::optional<db::Blob>& bytes) {
  const std::string trimmed(trim_white_space(address));
  if (trimmed.empty()) return std::optional<Id>();
  const std::uint16_t crc = icon_crc16(bytes);
  auto found = find_icon(conn, trimmed, crc);
  // Passes on either a lookup error or the existing id; an existing row keeps its stored media
  // type.
  if (!found || *found) return found;
  db::Param blob = bytes ? db::Param(*bytes) : db::Param(nullptr);
  KES_TRY(conn.run(
      "INSERT OR IGNORE INTO bookmark_icons (icon_uri, icon_type, icon, crc16, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      {trimmed, std::string(media_type), std::move(blob), static_cast<std::int64_t>(crc),
       clock::now_secs()}));
  // Reading the id back works whether the row was inserted or the unique index on (icon_uri,
  // crc16) made OR IGNORE skip it.
  return find_icon(conn, trimmed, crc);
}

}  // namespace kes::mod_bookmarks::store
