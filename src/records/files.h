// File-handler rules, plug-in manifests and the replies about local files: plug-in sessions,
// folder listings, memo files, archive results and text-file contents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace kes::records {

// One rule of file_handler_rules.json or of a plug-in manifest. `kind` is kept as read; the rule
// check decides which values are allowed.
struct HandlerRule {
  std::string id;
  std::vector<std::string> ext;
  std::vector<std::string> folders;
  std::vector<std::string> exclude;
  std::string kind;
  std::string plugin;

  static constexpr std::string_view json_name = "HandlerRule";
  static constexpr auto json_fields() {
    using json::field, json::Read;
    return std::tuple{field("id", &HandlerRule::id, Read::Default),
                      field("ext", &HandlerRule::ext),
                      field("folders", &HandlerRule::folders, Read::Default),
                      field("exclude", &HandlerRule::exclude, Read::Default),
                      field("kind", &HandlerRule::kind),
                      field("plugin", &HandlerRule::plugin, Read::Default)};
  }
};

// The whole of file_handler_rules.json.
struct RulesFile {
  std::uint32_t version = 0;
  std::vector<HandlerRule> rules;

  static constexpr std::string_view json_name = "RulesFile";
  static constexpr auto json_fields() {
    using json::field, json::Read;
    return std::tuple{field("version", &RulesFile::version, Read::Default),
                      field("rules", &RulesFile::rules, Read::Default)};
  }
};

// The whole of a plug-in's manifest.json (read only).
struct PluginManifest {
  std::string id;
  std::string name;
  std::string version;
  std::uint32_t api_version = 0;
  std::string entry;
  std::string parser;
  std::vector<HandlerRule> rules;
  std::vector<std::string> permissions;
  std::optional<json::Value> license;  // free-form; null reads as none

  static constexpr std::string_view json_name = "PluginManifest";
  static constexpr auto json_fields() {
    using json::field, json::Read;
    return std::tuple{field("id", &PluginManifest::id),
                      field("name", &PluginManifest::name),
                      field("version", &PluginManifest::version),
                      field("api_version", &PluginManifest::api_version, Read::Default),
                      field("entry", &PluginManifest::entry, Read::Default),
                      field("parser", &PluginManifest::parser, Read::Default),
                      field("rules", &PluginManifest::rules, Read::Default),
                      field("permissions", &PluginManifest::permissions, Read::Default),
                      field("license", &PluginManifest::license, Read::Default)};
  }
};

// One registered plug-in as the registry keeps it: the manifest's fields that matter once it
// passed its checks, and where its folder and parser script are.
struct LoadedPlugin {
  std::string id;
  std::string name;
  std::string version;
  std::filesystem::path plugin_dir;
  std::filesystem::path parser_path;
  std::vector<HandlerRule> rules;
  std::vector<std::string> permissions;
  std::uint32_t api_version = 0;
};

// One item of the plug-in list a page receives (the registry without the paths).
struct PluginInfo {
  std::string id;
  std::string name;
  std::string version;
  std::uint32_t api_version = 0;
  std::vector<HandlerRule> rules;
  std::vector<std::string> permissions;

  static constexpr std::string_view json_name = "PluginInfo";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{
        field("id", &PluginInfo::id),           field("name", &PluginInfo::name),
        field("version", &PluginInfo::version), field("api_version", &PluginInfo::api_version),
        field("rules", &PluginInfo::rules),     field("permissions", &PluginInfo::permissions)};
  }
};

// Read straight from the file's text, with the reader's positioned failure texts.
Result<RulesFile> read_rules_file(std::string_view text);
Result<PluginManifest> read_plugin_manifest(std::string_view text);

struct PluginSession {
  std::string session_id;
  std::string plugin_id;
  std::string plugin_name;
  std::string file_name;
  std::string file_path;

  static constexpr std::string_view json_name = "PluginSession";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("session_id", &PluginSession::session_id),
                      field("plugin_id", &PluginSession::plugin_id),
                      field("plugin_name", &PluginSession::plugin_name),
                      field("file_name", &PluginSession::file_name),
                      field("file_path", &PluginSession::file_path)};
  }
};

struct FolderEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;

  static constexpr std::string_view json_name = "FolderEntry";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("name", &FolderEntry::name), field("is_dir", &FolderEntry::is_dir),
                      field("size", &FolderEntry::size), field("modified", &FolderEntry::modified)};
  }
};

struct FolderListing {
  std::string path;
  bool is_dir = false;
  std::vector<FolderEntry> entries;

  static constexpr std::string_view json_name = "FolderListing";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("path", &FolderListing::path), field("is_dir", &FolderListing::is_dir),
                      field("entries", &FolderListing::entries)};
  }
};

struct MemoFile {
  std::string path;
  std::string name;
  std::string content;
  std::string ext;

  static constexpr std::string_view json_name = "MemoFile";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("path", &MemoFile::path), field("name", &MemoFile::name),
                      field("content", &MemoFile::content), field("ext", &MemoFile::ext)};
  }
};

struct ArchiveResult {
  std::string path;
  std::uint64_t entries = 0;

  static constexpr std::string_view json_name = "ArchiveResult";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("path", &ArchiveResult::path),
                      field("entries", &ArchiveResult::entries)};
  }
};

struct TextFileContent {
  std::string path;
  std::string name;
  std::vector<std::uint8_t> bytes;  // written as an array of numbers, one per byte

  static constexpr std::string_view json_name = "TextFileContent";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("path", &TextFileContent::path), field("name", &TextFileContent::name),
                      field("bytes", &TextFileContent::bytes)};
  }
};

}  // namespace kes::records
