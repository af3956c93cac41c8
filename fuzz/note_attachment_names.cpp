// Note attachment names from any bytes: a note saved with attachments of those names keeps each
// name, byte for byte, in its list and in each attachment read back, and the list writes as JSON
// that reads back as the same records. Names reach the store only from JSON, so always as UTF-8
// (the reader refuses other bytes and lone surrogates), and the store reads a text column back only
// when it is UTF-8: the input's invalid sequences become U+FFFD before they are names.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "json/json.h"
#include "mod_notes/store.h"
#include "records/note.h"
#include "util/unicode.h"

namespace fs = std::filesystem;
namespace notes = kes::mod_notes::store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::unique_ptr<kes::app::AppState> state = [] {
    auto made = kes::app::AppState::create();
    kes::app::install_app_state(made.get());
    const fs::path dir =
        fs::temp_directory_path() / ("kes-fuzz-notes-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto conn = notes::open_file(dir / "notes.db");
    if (!conn) std::abort();
    (void)made->notes_db.with(
        [&](std::optional<kes::db::Connection>& slot) { slot = std::move(*conn); });
    return made;
  }();

  // The names, split at each 0xFF byte (which is never part of UTF-8).
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> names;
  for (std::size_t at; names.size() < 16 && (at = text.find('\xff')) != std::string_view::npos;) {
    names.push_back(kes::lossy_utf8(text.substr(0, at)));
    text.remove_prefix(at + 1);
  }
  names.push_back(kes::lossy_utf8(text));

  kes::records::NoteSaveReq req;
  req.title = "t";
  for (std::size_t i = 0; i < names.size(); ++i) {
    req.assets.push_back({"k" + std::to_string(i), names[i], "application/octet-stream", "eA=="});
    req.note += "tmp:k" + std::to_string(i) + " ";
  }
  auto saved = notes::save(*state, req);
  if (!saved) std::abort();
  auto listed = notes::list_assets(*state, saved->id);
  if (!listed || listed->size() != names.size()) std::abort();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if ((*listed)[i].name != names[i]) std::abort();
    auto asset = notes::get_asset(*state, (*listed)[i].id);
    if (!asset || asset->name != names[i] || asset->dataB64 != "eA==") std::abort();
  }
  // The list goes back to the page as JSON.
  auto written = kes::json::try_write(*listed);
  if (!written) std::abort();
  auto back = kes::json::read_text<std::vector<kes::records::NoteAsset>>(*written);
  if (!back || back->size() != listed->size()) std::abort();
  for (std::size_t i = 0; i < back->size(); ++i)
    if ((*back)[i].name != (*listed)[i].name || (*back)[i].id != (*listed)[i].id) std::abort();
  if (!notes::delete_note(*state, saved->id)) std::abort();
  return 0;
}
