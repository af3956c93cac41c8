/*
 * Ties an entry's life to its tab: closing the tab drops the page text cached under its id.
 */
#include "mod_view_source/tab_observer.h"

#include "mod_view_source/cache.h"

namespace kes::mod_view_source {

void CacheDropOnTabClose::on_tab_closed(app::AppState& state, std::string_view,
                                        std::string_view tab_id) {
  drop_entry(state, tab_id);
}

}  // namespace kes::mod_view_source
