// The page-source cache's side of the tab model: a closed tab's captured page leaves the cache.
#pragma once

#include <string_view>

#include "tab/tabs.h"

namespace kes::mod_view_source {

class CacheDropOnTabClose final : public app::TabModelObserver {
 public:
  void on_tab_closed(app::AppState& state, std::string_view window_label,
                     std::string_view tab_id) override;
};

}  // namespace kes::mod_view_source
