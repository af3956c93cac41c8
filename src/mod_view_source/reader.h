// The reader commands of the page-source viewer: an entry's description, the byte offset of a
// line, a slice of text by bytes and a saved copy. None reads more than it returns: a line lookup
// is one 8-byte read of the index, a slice reads at most its length.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/app_state.h"
#include "records/history.h"
#include "util/result.h"

namespace kes::mod_view_source {

inline constexpr std::string_view kEntryGoneText = "源码已失效，请重新查看";

Result<records::SourceMeta> source_meta(app::AppState& state, std::string_view tab_id);
// A line at or past the last one starts at the end of the text.
Result<std::uint64_t> line_offset(app::AppState& state, std::string_view tab_id,
                                  std::uint64_t line);
// Whole UTF-8 characters only: a character cut by the end of the slice is left for the next one,
// bytes that are not UTF-8 come as U+FFFD, and the end always lies past `byte_start` before the
// end of the text.
Result<records::SourceSlice> source_slice(app::AppState& state, std::string_view tab_id,
                                          std::uint64_t byte_start, std::uint64_t byte_len);
// Copies the text beside `path` and renames it over, so a failed save keeps what was there.
Result<void> save_copy(app::AppState& state, std::string_view tab_id, std::string_view path);

}  // namespace kes::mod_view_source
