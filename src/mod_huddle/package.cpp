/*
 * Turns a room folder into a zip and a zip back into a folder, using libarchive. pack_room loads
 * the room and snapshots its database, writes those special entries first, then lets zip_dir walk
 * the folder for the remaining files. unzip_package goes the other way: it checks an entry's name
 * and type before creating anything for it, then streams the data to disk against one byte total
 * shared by the whole package. Errors travel back through Result. A failed build removes its
 * partial zip, whereas a failed unpack leaves the files already written for the caller to clear.
 */
#include "mod_huddle/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "app/app_state.h"
#include "data/data.h"
#include "db/db.h"
#include "mod_huddle/cmd_internal.h"
#include "mod_huddle/registry.h"
#include "mod_huddle/session.h"
#include "mod_huddle/store.h"
#include "records/huddle.h"
#include "util/clock.h"
#include "util/random.h"

namespace kes::mod_huddle {
namespace fs = std::filesystem;
namespace {

// Used both as the buffer size for reading files and as the block size libarchive reads a package
// with.
constexpr std::size_t kChunk = 64 * 1024;

// Freeing also closes a writer that is still open, but the result is dropped here, so pack_room
// closes explicitly on success.
struct WriterCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct ReaderCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// libarchive returns null when no error text is set, and a std::string must not be built from
// null.
std::string archive_text(struct archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "archive error";
}

// The length test comes first because the unsigned subtraction would wrap for a name shorter than
// the suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Lock and journal files of a live database, and partial downloads, are not room content.
bool transient_file(std::string_view name) {
  // Only the end of the name counts: "chat.db-wal" and "files/a.part" match, "a.partial" does not.
  for (std::string_view suffix : {"-journal", "-wal", "-shm", ".part"})
    if (ends_with(name, suffix)) return true;
  return false;
}

// The size goes into the header ahead of the data, so callers have to know it before they write.
Result<void> start_entry(struct archive* writer, const std::string& name, std::int64_t size) {
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0600);
  archive_entry_set_size(entry.get(), size);
  archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
  if (archive_write_header(writer, entry.get()) != ARCHIVE_OK) return fail(archive_text(writer));
  return {};
}

Result<void> add_bytes(struct archive* writer, const std::string& name, std::string_view bytes) {
  KES_TRY(start_entry(writer, name, static_cast<std::int64_t>(bytes.size())));
  // An empty entry is complete with its header alone.
  if (!bytes.empty() && archive_write_data(writer, bytes.data(), bytes.size()) < 0)
    return fail(archive_text(writer));
  return {};
}

Result<void> add_file(struct archive* writer, const std::string& name, const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return fail(ec.message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::error_code(errno, std::generic_category()).message());
  KES_TRY(start_entry(writer, name, static_cast<std::int64_t>(size)));
  std::vector<char> buffer(kChunk);
  // The last read is usually short and sets the fail state, yet gcount still reports its bytes. A
  // file of 100000 bytes gives 65536, then 34464, and then the loop ends.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got > 0 && archive_write_data(writer, buffer.data(), static_cast<std::size_t>(got)) < 0)
      return fail(archive_text(writer));
  }
  // The loop ends at end of file as well as on a read error; bad() tells the two apart.
  if (in.bad()) return fail("读取失败: " + path.string());
  return {};
}

// Works on the path text alone, without resolving links: /r/7/files/a.png against /r/7 gives
// files/a.png.
std::string entry_name_of(const fs::path& file, const fs::path& base) {
  std::string name = file.lexically_relative(base).generic_string();
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// chat.db as one consistent file, taken through a connection of its own while the hub may write.
Result<fs::path> snapshot_chat_db(const fs::path& source, const fs::path& tmp_dir) {
  // The random name keeps snapshots taken at the same time apart; VACUUM INTO refuses a target
  // that already has content.
  const fs::path target = tmp_dir / (uuid_v4() + "-chat.db");
  auto conn = db::Connection::open(source, db::OpenMode::ReadOnly);
  if (!conn) return fail(std::move(conn).error());
  // Lets the copy wait for a lock held by a writer instead of failing at once.
  KES_TRY(conn->set_busy_timeout(db::kDefaultBusyTimeoutMs));
  // Reads through SQLite, so committed changes still in the write-ahead log are included and the
  // copy needs no side files.
  auto done = conn->run("VACUUM INTO ?1", {db::Param(target.string())});
  if (!done) {
    std::error_code ec;
    fs::remove(target, ec);
    return fail(std::move(done).error());
  }
  return target;
}

// Both separators count and empty parts are dropped: "a//b\c/" gives a, b, c.
std::vector<std::string> split_name(std::string_view name) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : name) {
    if (c == '/' || c == '\\') {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

// total runs on across the entries of a package, while written covers this entry alone. A declared
// size of -1 means unknown and leaves only the total to limit the entry.
Result<void> write_entry_data(struct archive* reader, const fs::path& out_path,
                              std::int64_t declared, std::uint64_t& total,
                              std::uint64_t max_total) {
  // O_NOFOLLOW: a link planted at the output name by an earlier step never redirects the write.
  const int fd =
      ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::error_code(errno, std::generic_category()).message());
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  std::uint64_t written = 0;
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // A warning still delivers a usable block, so only harder errors stop the entry.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archive_text(reader));
    written += size;
    total += size;
    // Checked before the block is written. With 100 bytes declared and two blocks of 60, the
    // second makes 120 and fails, leaving 60 bytes in the file.
    if (total > max_total || (declared >= 0 && written > static_cast<std::uint64_t>(declared)))
      return fail(std::string("数据包过大"));
    const auto* bytes = static_cast<const char*>(block);
    std::size_t left = size;
    // write may take fewer bytes than asked or be interrupted by a signal, so the rest is offered
    // again.
    while (left > 0) {
      const ssize_t n = ::write(fd, bytes, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(std::error_code(errno, std::generic_category()).message());
      }
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  return {};
}

}  // namespace

// A check of the text only; the disk is not consulted.
bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  // A drive ("C:x", "C:\x") roots the name on Windows even without a leading separator.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  const auto parts = split_name(name);
  if (parts.empty()) return false;
  // Only a whole part of ".." is refused: "files/a..b" passes, "files/../x" does not.
  return std::none_of(parts.begin(), parts.end(), [](const std::string& p) { return p == ".."; });
}

Result<void> zip_dir(struct archive* writer, const fs::path& folder, const fs::path& base,
                     const SkipEntry& skip) {
  std::error_code ec;
  std::vector<fs::directory_entry> items;
  // On an error the iterator becomes the end and ec stays set, which the test after the loop picks
  // up.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    items.push_back(*it);
  if (ec) return fail(ec.message());
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& item : items) {
    const auto status = item.status(ec);  // links followed
    if (ec) return fail(ec.message());
    if (fs::is_directory(status)) {
      // Folders are entered without asking skip, so skip can leave out files but not cut off a
      // whole subtree.
      KES_TRY(zip_dir(writer, item.path(), base, skip));
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    const std::string name = entry_name_of(item.path(), base);
    // skip may be empty, as it is by default, and calling an empty std::function throws.
    if (skip && skip(name)) continue;
    KES_TRY(add_file(writer, name, item.path()));
  }
  return {};
}

Result<fs::path> pack_room(app::AppState& state, std::string_view huddle_no) {
  auto folder = room_path(state, huddle_no);
  if (!folder) return fail(std::move(folder).error());
  std::error_code ec;
  // Tested ahead of loading, so a missing folder gets its own error code.
  if (fs::symlink_status(*folder, ec).type() == fs::file_type::not_found || ec)
    return fail(std::string(code::kDataMissing));
  auto loaded = store::load_room(state, huddle_no);
  if (!loaded) return fail(std::move(loaded).error());
  auto data = data::versioned_data_dir(state);
  if (!data) return fail(std::move(data).error());
  const fs::path tmp = *data / "huddle" / "tmp";
  fs::create_directories(tmp, ec);
  if (ec) return fail(ec.message());
  const fs::path package = tmp / ("transfer_" + std::string(huddle_no) + "_" +
                                  std::to_string(clock::now_secs()) + ".zip");

  auto snapshot = snapshot_chat_db(*folder / "chat.db", tmp);
  if (!snapshot) return fail(std::move(snapshot).error());
  // Deletes the snapshot on every return below, including success, when the zip already holds its
  // contents.
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } snapshot_cleanup{*snapshot};

  std::unique_ptr<struct archive, WriterCloser> writer(archive_write_new());
  archive_write_set_format_zip(writer.get());
  archive_write_set_options(writer.get(), "zip:compression=deflate");
  if (archive_write_open_filename(writer.get(), package.c_str()) != ARCHIVE_OK)
    return fail(archive_text(writer.get()));
  // Wrapped in a lambda so that a failing KES_TRY returns into built, and the partial zip is
  // removed in one place.
  auto built = [&]() -> Result<void> {
    KES_TRY(add_bytes(writer.get(), "room.json", records::room_file_text_unsealed(loaded->meta)));
    KES_TRY(add_bytes(writer.get(), "transport.key",
                      std::string_view(reinterpret_cast<const char*>(loaded->transport_key.data()),
                                       loaded->transport_key.size())));
    KES_TRY(add_file(writer.get(), "chat.db", *snapshot));
    // Names are compared in full from the room folder, so "room.json" at the top is left out but
    // "files/room.json" would be packed.
    return zip_dir(writer.get(), *folder, *folder, [](std::string_view name) {
      return name == "room.json" || name == "transport.key" || name == "chat.db" ||
             transient_file(name);
    });
  }();
  if (!built) {
    // Closes the output file before it is deleted.
    writer.reset();
    fs::remove(package, ec);
    return fail(std::move(built).error());
  }
  // Closing writes the zip's central directory, so a full disk may show up only here.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    // Copied before the reset, because the error text belongs to the archive.
    auto text = archive_text(writer.get());
    writer.reset();
    fs::remove(package, ec);
    return fail(std::move(text));
  }
  return package;
}

Result<void> unzip_package(const fs::path& package, const fs::path& dest, std::uint64_t max_total) {
  std::unique_ptr<struct archive, ReaderCloser> reader(archive_read_new());
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_filename(reader.get(), package.c_str(), kChunk) != ARCHIVE_OK)
    return fail(archive_text(reader.get()));
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archive_text(reader.get()));
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const char* raw = archive_entry_pathname(entry);
    // The UTF-8 form is null if the name can't be converted; the raw name then stands in. With
    // neither, the empty name is refused below.
    const std::string name = utf8 ? utf8 : (raw ? raw : "");
    if (!is_safe_entry_name(name)) return fail("数据包含非法路径: " + name);
    const auto type = archive_entry_filetype(entry);
    // A trailing separator marks a folder even if the entry's type says otherwise.
    const bool folder = type == AE_IFDIR || name.ends_with('/') || name.ends_with('\\');
    // Links and device entries end the whole unpacking, so no entry creates a link in dest.
    if (!folder && type != AE_IFREG) return fail("数据包含非法路径: " + name);
    fs::path out = dest;
    // Rebuilt from its parts, so "files\a.txt" lands in dest/files/a.txt.
    for (const auto& part : split_name(name)) out /= part;
    std::error_code ec;
    if (folder) {
      fs::create_directories(out, ec);
      if (ec) return fail(ec.message());
      continue;
    }
    // A package from pack_room has no folder entries, so parent folders are made as files need
    // them.
    fs::create_directories(out.parent_path(), ec);
    if (ec) return fail(ec.message());
    const std::int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    KES_TRY(write_entry_data(reader.get(), out, declared, total, max_total));
  }
  return {};
}

}  // namespace kes::mod_huddle
