// Plugs the window-and-tab model into start-up: the menu routines of the tab actions, the opening
// of handed-over addresses, and the builder behind every new browser window.
#pragma once

namespace kes::platform {
class Shell;
}

namespace kes::lib {

class Startup;

// The composition root: every process-wide seam through which a module reaches code above it is
// installed by these, and by nothing else.
// The seams that need no shell; install_tab_seams installs them too. The program, kes-invoke and
// the test fixtures that run commands or the tab model call it; calling it again changes nothing.
void install_process_seams();
// The events' way to the pages, through `shell`'s bridge (which must outlive the process's
// events). The program's, once its shell is built; kes-invoke records events in its own sink.
void install_shell_seams(platform::Shell& shell);
// The data root's notices shown in a message box of the shell (kes-invoke leaves them on the
// standard error stream).
void install_desktop_environment();

void install_tab_seams(Startup& startup);

// Everything the program plugs into start-up before its shell runs: the tab seams and every menu
// routine. kes-invoke installs the same, so a menu pick does there what it does in the program.
void install_program_seams(Startup& startup);

}  // namespace kes::lib
