// Plugs the window-and-tab model into start-up: the menu routines of the tab actions, the opening
// of handed-over addresses, and the builder behind every new browser window.
#pragma once

namespace kes::lib {

class Startup;

void install_tab_seams(Startup& startup);

}  // namespace kes::lib
