// Import keys, the store's file operations and the reading and writing of bookmark files.
#include "mod_bookmarks/bookmark_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "mod_bookmarks/html_import_export.h"
#include "mod_bookmarks/json_import_export.h"
#include "mod_bookmarks/store.h"
#include "util/atomic_file.h"
#include "util/unicode.h"

namespace kes::mod_bookmarks::store {

// Mixing in the parent spreads equal titles in different folders over the table; a collision is
// harmless because the defaulted == compares every field.
std::size_t ImportKeys::Hash::operator()(const PathKey& k) const {
  return std::hash<std::string>()(k.title) * 31 + k.parent;
}
std::size_t ImportKeys::Hash::operator()(const NodeKey& k) const {
  const std::size_t h = std::hash<std::string>()(k.title) * 31 + k.parent;
  return h * 1000003 ^ std::hash<std::string>()(k.url);
}

// Ids start at 1, as 0 is the root, and stay unique because no path is ever erased. On an empty
// table "A" in the root gets 1 and "B" inside it gets 2; asking for "A" again offers 3, but
// try_emplace keeps the old entry and answers 1.
ImportKeys::PathId ImportKeys::child_path(PathId parent, std::string_view title) {
  const auto next = static_cast<PathId>(paths_.size() + 1);
  return paths_.try_emplace(PathKey{parent, std::string(title)}, next).first->second;
}

bool ImportKeys::add_key(PathId parent, std::string_view title, std::string_view url) {
  return keys_.insert(NodeKey{parent, std::string(title), std::string(url)}).second;
}

bool ImportKeys::has_key(PathId parent, std::string_view title, std::string_view url) const {
  return keys_.contains(NodeKey{parent, std::string(title), std::string(url)});
}

// A path may be interned without having a folder, since child_path records none. import_keys sets
// no folder for kRoot either, so the root also answers none there.
std::optional<Id> ImportKeys::folder(PathId path) const {
  auto it = folders_.find(path);
  if (it == folders_.end()) return std::nullopt;
  return it->second;
}

// Walks with an explicit stack instead of recursion, so a deeply nested tree does not use up the
// call stack. The first failed query ends the walk and its error is returned.
Result<ImportKeys> import_keys(db::Connection& conn) {
  ImportKeys keys;
  struct Pending {
    Bookmark node;
    ImportKeys::PathId parent_path;
  };
  std::vector<Pending> stack;
  // Ids whose children were already pushed, starting with the root's 0. Without it a folder that
  // is its own descendant would keep the walk going for ever.
  std::unordered_set<Id> met{0};
  auto push_children = [&](Id parent, ImportKeys::PathId path) -> Result<void> {
    auto children = query_children(conn, parent);
    if (!children) return fail(std::move(children).error());
    // Pushed in reverse so that the last-in, first-out stack hands the children back in query
    // order; which of several equally titled folders wins depends on it.
    for (auto it = children->rbegin(); it != children->rend(); ++it) {
      stack.push_back(Pending{std::move(*it), path});
    }
    return {};
  };
  KES_TRY(push_children(0, ImportKeys::kRoot));
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    const Bookmark& node = item.node;
    // Both readers trim what they read, so a stored title with outer blanks still meets itself.
    const std::string_view title = trim_white_space(node.title);
    keys.add_key(item.parent_path, title, node.url);
    // An empty address marks a folder. Its key has been added above as well, so folders and
    // bookmarks share one key set.
    if (!node.url.empty() || !met.insert(node.id).second) continue;
    const auto path = keys.child_path(item.parent_path, title);
    // Two root folders "A" with ids 5 and 9 share path 1: the entry is first 5, then overwritten
    // with 9, and the children of both are keyed under path 1.
    keys.set_folder(path, node.id);
    KES_TRY(push_children(node.id, path));
  }
  return keys;
}

// An empty path adds no separator. "B" nested in "A" and a single folder titled "A > B" give the
// same text here, a case the interned ids of ImportKeys keep apart.
std::string import_key(std::string_view path, std::string_view title, std::string_view url) {
  std::string key;
  if (!path.empty()) {
    key += path;
    key += " > ";
  }
  key += title;
  key += '\t';
  key += url;
  return key;
}

namespace {

// One transaction around the whole import, committed whatever the outcome: the nodes added
// before a failed insert stay, and the failure is the answer.
template <class F>
Result<std::uint64_t> in_import_transaction(db::Connection& conn, F&& importer) {
  // When BEGIN fails the importer is not run at all.
  KES_TRY(conn.execute("BEGIN"));
  auto count = std::forward<F>(importer)(conn);
  auto committed = conn.execute("COMMIT");
  if (!committed) {
    // Ends the transaction that COMMIT could not, so that the connection is not left inside it. If
    // the importer had failed too, its error is returned, being the earlier cause.
    kes::ignore(conn.execute("ROLLBACK"), "the failure that led here is the one reported");
    if (count) return fail(std::move(committed).error());
  }
  return count;
}

// Only chooses the reader and checks nothing further: blank text and text opening with "[" both go
// to the HTML reader.
bool starts_as_json(std::string_view text) {
  const std::string_view rest = trim_white_space(text);
  return !rest.empty() && rest.front() == '{';
}

}  // namespace

// The text is built whole inside with_store and handed back; putting it on disk is a separate step
// outside this call.
Result<std::string> export_html(BookmarksState& state) {
  return with_store(state, [](db::Connection& conn) {
    return html_import_export::export_bookmarks_html_frame(conn);
  });
}

Result<std::string> export_json(BookmarksState& state) {
  return with_store(
      state, [](db::Connection& conn) { return json_import_export::export_chromium_json(conn); });
}

Result<std::uint64_t> import_file(BookmarksState& state, std::string_view text) {
  const bool json = starts_as_json(text);
  return with_store(state, [&](db::Connection& conn) {
    return in_import_transaction(conn, [&](db::Connection& c) {
      return json ? json_import_export::import_chromium_json(c, text)
                  : html_import_export::import_html(c, text);
    });
  });
}

// Without detection an HTML text reaches the JSON reader too, whose answer is returned as it is.
Result<std::uint64_t> import_json_file(BookmarksState& state, std::string_view text) {
  return with_store(state, [&](db::Connection& conn) {
    return in_import_transaction(
        conn, [&](db::Connection& c) { return json_import_export::import_chromium_json(c, text); });
  });
}

}  // namespace kes::mod_bookmarks::store

namespace kes::mod_bookmarks::files {

std::string os_error_text(int err) {
  // The qualifier is needed: the bare name would find this function itself and recurse without
  // end.
  return kes::os_error_text(err);
}

Result<std::string> read_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(os_error_text(errno));
  // Closes the descriptor on every way out, the early error returns included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor and not the path, so the answer concerns the very file that is read
  // below.
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  // Only a regular file has a size that can be trusted in advance; pipes and devices are measured
  // by the loop.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    return fail(std::string(kTooLargeText));
  }
  std::string text;
  if (S_ISREG(st.st_mode)) text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived; trying again loses nothing.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    // A file that grows while being read (or a pipe) is held to the same limit.
    if (text.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
      return fail(std::string(kTooLargeText));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Checked on the whole text, because a character may be split between two reads of 65536 bytes.
  if (!is_valid_utf8(text)) return fail(std::string(kNotUtf8Text));
  return text;
}

Result<void> write_text(const std::filesystem::path& path, std::string_view text) {
  auto written = write_file_atomic(path, text);
  if (!written) return fail(os_error_text(last_file_errno()));
  return {};
}

}  // namespace kes::mod_bookmarks::files
