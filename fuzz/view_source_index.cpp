// The page-source cache: any text is written with its line index, every line's offset lies within
// the text at a line start, and reading the whole text in small slices always moves on and gives
// back as many bytes as the text holds.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "mod_view_source/cache.h"
#include "mod_view_source/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace vs = kes::mod_view_source;
  static const std::unique_ptr<kes::app::AppState> state = [] {
    auto made = kes::app::AppState::create();
    const auto root = std::filesystem::temp_directory_path() /
                      ("kes-fuzz-view-source-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    (void)made->data_root.with([&](std::optional<std::filesystem::path>& r) { r = root; });
    kes::app::install_app_state(made.get());
    return made;
  }();
  // The first byte chooses the slice length (1..32), so that slices end inside characters.
  if (size == 0) return 0;
  const std::uint64_t slice = 1 + data[0] % 32;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!vs::write_entry(*state, "tab-1", "https://fuzz.test/", text, "html")) std::abort();
  auto meta = vs::source_meta(*state, "tab-1");
  if (!meta || meta->byte_len != text.size()) std::abort();
  for (std::uint64_t line = 0; line <= meta->line_count; ++line) {
    auto at = vs::line_offset(*state, "tab-1", line);
    if (!at || *at > text.size()) std::abort();
    if (*at > 0 && *at < text.size() && text[*at - 1] != '\n') std::abort();
  }
  std::uint64_t at = 0;
  while (at < text.size()) {
    auto piece = vs::source_slice(*state, "tab-1", at, slice);
    if (!piece || piece->byte_end <= at || piece->byte_end > text.size()) std::abort();
    at = piece->byte_end;
  }
  return 0;
}
