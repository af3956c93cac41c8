/*
 * Ties the tab model to window teardown: an emptied window is forgotten, then closed.
 */
#include "win/tab_observer.h"

#include "win/win.h"

namespace kes::win {

Result<void> BrowserWindowCloser::on_window_emptied(app::AppState& state,
                                                    std::string_view window_label) {
  return destroy_browser_window(state, window_label);
}

}  // namespace kes::win
