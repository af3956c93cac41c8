// The application context: the one read-only record the shell starts from (identity, version,
// default window icon, the packed front end, the access rules). Built once at start-up, before
// any window, from constants only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/access.h"
#include "context/assets.h"
#include "json/json.h"
#include "util/result.h"

namespace kes::context {

inline constexpr std::string_view kProductName = "Kestrova";
inline constexpr std::string_view kMainBinaryName = "kestrova";
inline constexpr std::string_view kVersionText = "0.1.3";
inline constexpr std::string_view kIdentifier = "com.kesoft.kes";
// The exit status when the context cannot be built.
inline constexpr int kContextFailureExitStatus = 101;
// The whole failure when the builder's thread cannot be started.
inline constexpr std::string_view kBigStackThreadFailure =
    "unable to create thread with 8MiB stack";

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;     // "" when absent
  std::string build_metadata;  // "" when absent
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
// Semantic Versioning 2.0.0 text ("1.2.3-rc.1+build.5"); leading zeros are refused.
Result<SemVer> parse_semver(std::string_view text);

// What the shell's pages are served with. No policy and no frozen Object.prototype: the front
// end relies on neither, and the shell adds neither.
struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
};

struct AppSettings {
  SecuritySettings security;
  // Windows the shell would open by itself: none, start-up opens every window.
  std::vector<std::string> windows;
  bool has_tray_icon = false;
  // No global script object for pages: the bridge's invoke is their only way in.
  bool global_script_api = false;
  // The GTK application is named after the identifier.
  bool gtk_app_id = true;
};

struct ShellConfig {
  AppSettings app;
  std::string identifier;
  std::optional<std::string> product_name;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> version;
  // One settings value per built-in module; empty, so every module runs with its defaults.
  std::map<std::string, json::Value, std::less<>> plugin_settings;
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string internal_name;
};

// Uncompressed RGBA pixels, row by row from the top; the bytes live in the program image.
struct IconImage {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  ShellConfig config;
  PackageIdentity package;
  std::optional<std::string> app_icon;
  std::optional<IconImage> default_window_icon;
  AccessRules access;
  std::shared_ptr<const AssetTable> assets;
  std::optional<std::vector<std::string>> extra_page_scripts;
};

// The 16 x 16 window icon (1,024 bytes).
IconImage default_window_icon();

// Builds the record around the given asset table. Fails only if a fixed text does not parse.
Result<AppContext> build_app_context(AssetTable assets);

// Start-up's road: builds the context around the embedded front end on a thread with an 8 MiB
// stack and joins it at once. On failure the caller prints the text on stderr and ends the
// process with kContextFailureExitStatus.
Result<AppContext> build_context_on_big_stack();

}  // namespace kes::context
