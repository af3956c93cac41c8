// The star popup's store side: find the page's bookmark or add it to the remembered folder.
#include "mod_bookmarks/dialogs.h"
#include "mod_bookmarks/store.h"

namespace kes::mod_bookmarks::store {

Result<std::pair<Bookmark, bool>> star_find_or_create(
    app::AppState& state, std::string_view title, std::string_view url,
    const std::optional<std::string>& favicon, const std::optional<std::string>& favicon_data) {
  return with_store(state, [&](db::Connection& conn) -> Result<std::pair<Bookmark, bool>> {
    auto found = query_by_url(conn, url);
    if (!found) return fail(std::move(found).error());
    if (*found) return std::pair{std::move(**found), false};
    NewBookmark node;
    // Lock order: bookmarks_db, then settings.
    node.parent_id = dialogs::remembered_folder(state);
    node.title = title.empty() ? std::string(url) : std::string(title);
    node.url = std::string(url);
    node.favicon = favicon;
    node.favicon_data = favicon_data;
    auto made = insert_bookmark(conn, node);
    if (!made) return fail(std::move(made).error());
    return std::pair{std::move(*made), true};
  });
}

}  // namespace kes::mod_bookmarks::store
