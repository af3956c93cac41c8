// The address-bar pipeline: any typed text resolves to a target or to nothing, never crashes, and
// the display helpers take whatever the pipeline and the pages hand them.
#include <cstdint>
#include <memory>
#include <string_view>

#include "app/app_state.h"
#include "url_pipeline/url_pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace up = kes::url_pipeline;
  static const std::unique_ptr<kes::app::AppState> state = [] {
    auto made = kes::app::AppState::create();
    kes::app::install_app_state(made.get());
    return made;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)up::resolve_input(*state, text, "https");
  (void)up::resolve_input_or_blank(*state, text, "http");
  (void)up::display_url(text);
  (void)up::decode_for_display(text);
  (void)up::has_scheme_prefix(text);
  (void)up::file_url_to_path(text);
  (void)up::file_url_to_windows_path(text);
  (void)up::page_kind_of_target(text);
  return 0;
}
