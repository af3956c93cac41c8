// The windows' side of the tab model: a browser window whose last tab closed goes away with it.
#pragma once

#include <string_view>

#include "tab/tabs.h"

namespace kes::win {

class BrowserWindowCloser final : public app::TabModelObserver {
 public:
  Result<void> on_window_emptied(app::AppState& state, std::string_view window_label) override;
};

}  // namespace kes::win
