// The bookmark model: the pure helpers every bookmark writer and scan shares. The tags text form,
// the duplicate scan's URL key and fresh node guids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/bookmark.h"

namespace kes::mod_bookmarks::model {

using records::Bookmark;
using records::DupOptions;
using records::tags_from_column;

// The `tags` column text of a tag list: each tag trimmed of White_Space, empty ones dropped, and
// a tag whose full lower-case form equals that of an earlier kept one dropped (the first written
// form wins). "" when nothing is kept, else a compact JSON array with non-ASCII written as is.
std::string tags_to_column(const std::vector<std::string>& tags);

// The key by which the duplicate scan groups addresses under the four switches of `options`.
std::string dup_url_key(std::string_view url, const DupOptions& options);

}  // namespace kes::mod_bookmarks::model
