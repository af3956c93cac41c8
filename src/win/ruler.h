// The pixel ruler: one see-through, undecorated, always-on-top window app-ruler whose page draws
// a pixel grid. Choosing it again brings the open one forward unchanged.
#pragma once

#include <string_view>

namespace kes::app {
class AppState;
}

namespace kes::win {

inline constexpr std::string_view kRulerLabel = "app-ruler";

// Opens or brings forward the ruler; every failure is dropped.
void open_ruler_window(app::AppState& state);

}  // namespace kes::win
