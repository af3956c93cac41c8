// kes-resolve: resolves one address-bar text as a new tab would see it, after the same tool init
// as kes-invoke, and prints the result as one compact JSON object.
//
//   kes-resolve [--data-root DIR] [--scheme S] [--] TEXT
//
// Exit status: 0 once the result is printed, 2 for a usage or set-up failure.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "invoke/tool_init.h"
#include "json/json.h"
#include "url_pipeline/url_pipeline.h"

namespace {

using namespace kes;

constexpr const char* kUsage = "usage: kes-resolve [--data-root DIR] [--scheme S] [--] TEXT\n";

struct Options {
  invoke::InitOptions init;
  std::string scheme = "https";
  std::string text;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  std::optional<std::string> text;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!options_done && (a == "--data-root" || a == "--scheme")) {
      if (i + 1 >= argc) return std::nullopt;
      const std::string value = argv[++i];
      if (a == "--data-root") o.init.data_root = value;
      if (a == "--scheme") o.scheme = value;
    } else if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && a.starts_with("--")) {
      return std::nullopt;
    } else if (text) {
      return std::nullopt;
    } else {
      text = a;
    }
  }
  if (!text) return std::nullopt;
  o.text = std::move(*text);
  return o;
}

std::string to_json(const url_pipeline::ResolvedInput& r) {
  std::string out = "{\"url\":";
  json::write_quoted(out, r.url);
  out += ",\"target\":";
  json::write_quoted(out, r.target);
  out += ",\"page_kind\":";
  json::write_quoted(out, r.page_kind);
  out += ",\"plugin_id\":";
  json::write_quoted(out, r.plugin_id);
  out += ",\"resolved\":";
  out += r.resolved ? "true" : "false";
  out += ",\"route\":";
  json::write_quoted(out, url_pipeline::route_kind_name(r.route));
  out += "}";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  auto state = app::AppState::create();
  app::install_app_state(state.get());
  if (auto ready = invoke::init_for_tool(*state, options->init); !ready) {
    std::cerr << "kes-resolve: " << ready.error() << '\n';
    invoke::shutdown();
    return 2;
  }
  const url_pipeline::ResolvedInput result =
      url_pipeline::resolve_input(*state, options->text, options->scheme);
  std::cout << to_json(result) << '\n' << std::flush;
  invoke::shutdown();
  return 0;
}
