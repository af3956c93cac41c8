// Plugs the window-and-tab model into start-up: the menu routines of the tab actions, the opening
// of handed-over addresses, and the builder behind every new browser window.
#pragma once

namespace kes::lib {

class Startup;

void install_tab_seams(Startup& startup);

// Everything the program plugs into start-up before its shell runs: the tab seams and every menu
// routine. kes-invoke installs the same, so a menu pick does there what it does in the program.
void install_program_seams(Startup& startup);

}  // namespace kes::lib
