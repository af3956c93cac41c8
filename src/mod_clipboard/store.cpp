/*
 * Keeps clipboard items in an SQLite table and serves them a page at a time. init_store opens the
 * file, makes sure the table exists and parks the connection in the shared state; until then the
 * other operations answer an error. Those run their SQL through with_store, which turns a failed
 * lock or an empty slot into that error and otherwise lends the connection to a callback. Results
 * and database errors travel back as Result values.
 */
#include "mod_clipboard/store.h"

#include <chrono>
#include <utility>

#include "data/data.h"
#include "mod_clipboard/clipboard_state.h"
#include "records/row.h"
#include "util/clock.h"

namespace kes::mod_clipboard::store {

namespace {

// Both statements use IF NOT EXISTS, so running them at each opening leaves existing rows alone.
// The index has the same order as kPage, which lets SQLite read a page without sorting the whole
// table.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS clip_items ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "category TEXT NOT NULL DEFAULT '', "
    "name TEXT NOT NULL DEFAULT '', "
    "text_content TEXT, "
    "image_png BLOB, "
    "image_width INTEGER, "
    "image_height INTEGER, "
    "binary_size INTEGER, "
    "created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_clip_items_created ON clip_items(created_at DESC, id DESC);";

constexpr std::string_view kCount = "SELECT COUNT(*) FROM clip_items";
// The id settles ties: created_at counts whole seconds, so two items of one second would otherwise
// have no fixed order and could repeat or vanish between pages.
constexpr std::string_view kPage =
    "SELECT id, category, name, text_content, image_png, image_width, image_height, binary_size, "
    "created_at FROM clip_items ORDER BY created_at DESC, id DESC LIMIT ?1 OFFSET ?2";
constexpr std::string_view kInsert =
    "INSERT INTO clip_items (category, name, text_content, image_png, image_width, image_height, "
    "binary_size, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kDelete = "DELETE FROM clip_items WHERE id=?1";
constexpr std::string_view kContent =
    "SELECT category, text_content, image_png FROM clip_items WHERE id=?1";

template <class T>
db::Param optional_param(const std::optional<T>& value) {
  if (value) return *value;
  return nullptr;
}

// The callback gets the connection by reference and must not keep it, because the lock ends when
// this function returns.
template <class F>
auto with_store(ClipboardState& state, F&& work) -> std::invoke_result_t<F, db::Connection&> {
  auto held = state.clipboard_db.lock();
  if (!held) return fail(std::move(held).error());
  std::optional<db::Connection>& slot = **held;
  if (!slot) return fail(std::string(kNotOpenText));
  return std::forward<F>(work)(*slot);
}

}  // namespace

Result<db::Connection> open_file(const std::filesystem::path& file) {
  auto conn = db::Connection::open(file, db::OpenMode::StoreOwned);
  if (!conn) return fail("打开剪贴板数据库失败: " + conn.error());
  // When the schema fails, the local connection goes with the error, so callers never receive one
  // without its table.
  if (auto schema = conn->execute(kSchema); !schema)
    return fail("初始化剪贴板表失败: " + schema.error());
  return conn;
}

Result<db::Connection> open(ClipboardState& state) {
  auto file = data::user_file(state, "clipboard.db");
  if (!file) return fail(std::move(file).error());
  return open_file(*file);
}

Result<void> init_store(ClipboardState& state) {
  // Opening comes before locking, so a failure leaves the slot as it was.
  auto conn = open(state);
  if (!conn) return fail(std::move(conn).error());
  return state.clipboard_db.with(
      [&](std::optional<db::Connection>& slot) { slot = std::move(*conn); });
}

Result<records::ClipItemPage> list_page(ClipboardState& state, std::uint32_t page) {
  return with_store(state, [&](db::Connection& conn) -> Result<records::ClipItemPage> {
    records::ClipItemPage out;
    out.page = page == 0 ? 1 : page;
    out.page_size = kPageSize;
    // The total counts the whole table, so a page past the end has no items but still the right
    // total.
    auto total = db::query_row(conn, kCount, {},
                               [](const db::Statement& row) { return row.get<std::int64_t>(0); });
    if (!total) return fail(std::move(total).error());
    out.total = *total;
    // Page 3 gives (3 - 1) * 20 = 40 rows to skip. Widening to 64 bits first keeps high page
    // numbers from wrapping in 32 bits.
    const std::int64_t offset = (std::int64_t(out.page) - 1) * kPageSize;
    auto stmt = conn.prepare(kPage);
    if (!stmt) return fail(std::move(stmt).error());
    KES_TRY(stmt->bind_all({std::int64_t(kPageSize), offset}));
    auto items = records::collect_rows<records::ClipItem>(*stmt, records::clip_item_from_row);
    if (!items) return fail(std::move(items).error());
    out.items = std::move(*items);
    return out;
  });
}

Result<std::int64_t> insert_item(ClipboardState& state, const NewItem& item) {
  return with_store(state, [&](db::Connection& conn) -> Result<std::int64_t> {
    // The values must stand in the order of ?1 to ?8 in kInsert.
    KES_TRY(conn.run(kInsert, {item.category, item.name, optional_param(item.text_content),
                               optional_param(item.image_png), optional_param(item.image_width),
                               optional_param(item.image_height), optional_param(item.binary_size),
                               clock::now_secs()}));
    // This has to be read under the same lock as the insert, since another insert on the
    // connection would change it.
    return conn.last_insert_rowid();
  });
}

Result<void> delete_item(ClipboardState& state, std::int64_t id) {
  return with_store(state, [&](db::Connection& conn) -> Result<void> {
    KES_TRY(conn.run(kDelete, {id}));
    return {};
  });
}

Result<std::optional<ItemContent>> get_item_content(ClipboardState& state, std::int64_t id) {
  return with_store(state, [&](db::Connection& conn) -> Result<std::optional<ItemContent>> {
    auto content =
        db::query_row(conn, kContent, {id}, [](const db::Statement& row) -> Result<ItemContent> {
          ItemContent out;
          // The fields are listed in the column order of kContent; changing one means changing the
          // other.
          KES_TRY(records::read_columns(row, out.category, out.text_content, out.image_png));
          return out;
        });
    if (content) return std::optional<ItemContent>(std::move(*content));
    // A missing row arrives as an error and is told apart by its text alone; it becomes an empty
    // success, while other errors go on to the caller.
    if (content.error() == db::kNoRowsText) return std::optional<ItemContent>();
    return fail(std::move(content).error());
  });
}

}  // namespace kes::mod_clipboard::store
