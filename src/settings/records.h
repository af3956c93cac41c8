// The records of the settings schema and of the theme files, with their JSON forms.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.h"
#include "util/result.h"

namespace kes::settings {

// One choice of a "radio" or "select" setting. JSON: value, label (both required).
struct SettingOption {
  std::string value;
  std::string label;
  bool operator==(const SettingOption&) const = default;

  static constexpr std::string_view json_name = "SettingOption";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("value", &SettingOption::value), field("label", &SettingOption::label)};
  }
};

// One row of the settings or shortcut schema. Written as key, label, type, category, desc (when
// present), options (when present), platform.
struct SettingDef {
  static std::string_view default_type() { return "input"; }
  static std::string_view default_category() { return "general"; }

  std::string key;
  std::string label;
  std::string type = std::string(default_type());
  std::string category = std::string(default_category());
  std::optional<std::string> desc;
  std::optional<std::vector<SettingOption>> options;
  std::string platform;
  bool operator==(const SettingDef&) const = default;

  static constexpr std::string_view json_name = "SettingDef";
  static constexpr auto json_fields() {
    using json::Absent;
    using json::field;
    using json::Read;
    return std::tuple{field("key", &SettingDef::key),
                      field("label", &SettingDef::label),
                      field("type", &SettingDef::type, Read::Default),
                      field("category", &SettingDef::category, Read::Default),
                      field("desc", &SettingDef::desc, Absent::Omit),
                      field("options", &SettingDef::options, Absent::Omit),
                      field("platform", &SettingDef::platform, Read::Default)};
  }
};

// One entry of the user's theme list: an override of a built-in theme or a theme of the user's own.
struct StoredTheme {
  std::string id;
  std::string name;
  std::string kind;
  bool builtin = false;
  std::map<std::string, std::string> colors;
  bool operator==(const StoredTheme&) const = default;

  static constexpr std::string_view json_name = "StoredTheme";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("id", &StoredTheme::id), field("name", &StoredTheme::name),
                      field("kind", &StoredTheme::kind), field("builtin", &StoredTheme::builtin),
                      field("colors", &StoredTheme::colors)};
  }
};

// The user's themes.json and the argument `data` of set_themes.
struct ThemesFile {
  std::string mode;
  std::string current;
  std::string light;
  std::string dark;
  std::vector<StoredTheme> themes;
  bool operator==(const ThemesFile&) const = default;

  static constexpr std::string_view json_name = "ThemesFile";
  static constexpr auto json_fields() {
    using json::field;
    using json::Read;
    return std::tuple{field("mode", &ThemesFile::mode, Read::Default),
                      field("current", &ThemesFile::current, Read::Default),
                      field("light", &ThemesFile::light, Read::Default),
                      field("dark", &ThemesFile::dark, Read::Default),
                      field("themes", &ThemesFile::themes, Read::Default)};
  }
};

struct BuiltinTheme {
  std::string name;
  std::map<std::string, std::string> colors;
  bool operator==(const BuiltinTheme&) const = default;

  static constexpr std::string_view json_name = "BuiltinTheme";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("name", &BuiltinTheme::name), field("colors", &BuiltinTheme::colors)};
  }
};

// The theme defaults: the starting choices and the built-in themes (read only).
struct Seed {
  std::string mode;
  std::string current;
  std::string light;
  std::string dark;
  std::map<std::string, BuiltinTheme> builtin;

  static constexpr std::string_view json_name = "Seed";
  static constexpr auto json_fields() {
    using json::field;
    using json::Read;
    return std::tuple{
        field("mode", &Seed::mode, Read::Default), field("current", &Seed::current, Read::Default),
        field("light", &Seed::light, Read::Default), field("dark", &Seed::dark, Read::Default),
        field("builtin", &Seed::builtin, Read::Default)};
  }
};

// The reply of get_themes and the payload of themes://changed.
struct ThemesPayload {
  std::string mode;
  std::string current;
  std::string light;
  std::string dark;
  std::vector<StoredTheme> themes;
  std::map<std::string, BuiltinTheme> builtin;
  bool operator==(const ThemesPayload&) const = default;

  static constexpr std::string_view json_name = "ThemesPayload";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{
        field("mode", &ThemesPayload::mode),     field("current", &ThemesPayload::current),
        field("light", &ThemesPayload::light),   field("dark", &ThemesPayload::dark),
        field("themes", &ThemesPayload::themes), field("builtin", &ThemesPayload::builtin)};
  }
};

// A JSON array of SettingDef read straight from text: a repeated member, a missing key or label,
// or a wrong type makes the whole text unreadable.
Result<std::vector<SettingDef>> read_setting_defs(std::string_view text);
// The argument `data` of set_themes.
Result<ThemesFile> read_themes_arg(const json::CallArgs& args);
// The texts of settings.json and shortcuts.win.json: keys in byte order, two-space indent, no
// final line feed.
std::string settings_to_pretty_json(const json::Value& map);
std::string shortcuts_to_pretty_json(const json::Value& map);

}  // namespace kes::settings
