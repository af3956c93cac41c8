/*
 * Parses rule files and plug-in manifests, each reader choosing the record type for
 * json::read_text.
 */
#include "records/files.h"

namespace kes::records {

Result<RulesFile> read_rules_file(std::string_view text) {
  return json::read_text<RulesFile>(text);
}

Result<PluginManifest> read_plugin_manifest(std::string_view text) {
  return json::read_text<PluginManifest>(text);
}

}  // namespace kes::records
