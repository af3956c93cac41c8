#include <utility>

#include "data/data.h"
#include "events/events.h"
#include "settings/builtin_texts.h"
#include "settings/files.h"
#include "settings/settings.h"

namespace kes::themes {
namespace fs = std::filesystem;
using settings::Seed;
using settings::ThemesFile;
using settings::ThemesPayload;

namespace {

Seed read_seed(settings::SettingsState& state) {
  const std::string_view builtin = settings::builtin::themes_seed();
  std::string text(builtin);
  if (auto stored = data::read_res_or_seed(state, settings::kThemesFileName, builtin);
      stored && !stored->empty()) {
    text = std::move(*stored);
  }
  if (auto seed = json::read_text<Seed>(text)) return std::move(*seed);
  if (auto seed = json::read_text<Seed>(builtin)) return std::move(*seed);
  return Seed{};
}

// Fills an empty choice from the seed; returns whether it did.
bool complete(std::string& choice, const std::string& seed_value) {
  if (!choice.empty()) return false;
  choice = seed_value;
  return true;
}

}  // namespace

Result<void> save_themes(settings::SettingsState& state, const ThemesFile& file) {
  auto data_dir = data::versioned_data_dir(state);
  if (!data_dir) return fail(std::string(settings::kNoDataDirText));
  return settings::write_user_file(*data_dir, settings::kThemesFileName,
                                   json::write(file, json::Layout::Pretty));
}

ThemesPayload load_payload(settings::SettingsState& state) {
  Seed seed = read_seed(state);
  ThemesPayload payload{seed.mode, seed.current, seed.light, seed.dark, {}, seed.builtin};
  const auto data_dir = data::versioned_data_dir(state);
  if (!data_dir) return payload;

  const fs::path path = *data_dir / "user" / std::string(settings::kThemesFileName);
  const bool missing = !settings::file_exists(path);
  ThemesFile file;
  bool readable = false;
  if (!missing) {
    if (auto text = settings::read_text_file(path)) {
      if (auto read = json::read_text<ThemesFile>(*text)) {
        file = std::move(*read);
        readable = true;
      }
    }
  }
  bool changed = complete(file.mode, seed.mode);
  changed |= complete(file.current, seed.current);
  changed |= complete(file.light, seed.light);
  changed |= complete(file.dark, seed.dark);
  // A file that exists but does not read is left as it is: it may be the user's own edit.
  if (missing || (readable && changed))
    kes::ignore(save_themes(state, file),
                "the themes read serve; failing here only costs the copy on disk");

  payload.mode = file.mode;
  payload.current = file.current;
  payload.light = file.light;
  payload.dark = file.dark;
  payload.themes = std::move(file.themes);
  return payload;
}

}  // namespace kes::themes

namespace kes::settings {

Result<ThemesPayload> get_themes(settings::SettingsState& state) {
  return themes::load_payload(state);
}

Result<void> set_themes(settings::SettingsState& state, ThemesFile data) {
  KES_TRY(themes::save_themes(state, data));
  // The payload is the get_themes reply written directly, so the pages see its declared order.
  // A payload that cannot be written is not sent; the stored change stands either way.
  kes::ignore(events::emit_record_all("themes://changed", themes::load_payload(state)),
              "the stored change stands; pages read it on their next load");
  return {};
}

}  // namespace kes::settings
