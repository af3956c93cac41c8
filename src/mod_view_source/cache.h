// The page-source cache: each captured page text on disk beside a line index, and the table of
// which tab owns which entry (AppState.view_source_cache). The reader commands serve slices of it.
//
// Files live in <data folder>/temp/view-source: "<tab id>.html" holds the text exactly as
// captured, "<tab id>.off.bin" one 8-byte little-endian offset per line (the first is 0; line k
// starts just after the k-th line feed). Only the table lives in memory.
//
// Writers run on the main thread; the table's lock is held for one lookup, insertion or removal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/app_state.h"
#include "records/history.h"
#include "util/result.h"

namespace kes::mod_view_source {

using app::SourceCacheEntry;

// The system's message for a file-system error followed by " (os error N)".
std::string os_error_text(const std::error_code& ec);

// <data folder>/temp/view-source (not created).
Result<std::filesystem::path> cache_folder(app::AppState& state);

// Writes both files under temporary names and renames them into place, then records the entry
// (replacing the tab's earlier one). A failure leaves the earlier entry and its files as they were.
Result<void> write_entry(app::AppState& state, std::string_view tab_id, std::string_view url,
                         std::string_view text, std::string_view mode);
std::optional<SourceCacheEntry> open_entry(app::AppState& state, std::string_view tab_id);
// Forgets the tab's entry and deletes its files; errors are ignored.
void drop_entry(app::AppState& state, std::string_view tab_id);

// The files of the cache folder for the cleanup list; empty when the folder cannot be read.
Result<std::vector<records::CleanupFile>> list_cache_files(app::AppState& state);
// Deletes the given files that lie inside the cache folder (compared after lexical
// normalisation, component by component); returns how many were deleted.
std::uint64_t delete_cache_files(app::AppState& state, std::span<const std::string> paths);

}  // namespace kes::mod_view_source
