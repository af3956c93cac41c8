// The shell's page scripts as written in src/platform/scripts, with their placeholders.
#pragma once

#include <string_view>

namespace kes::platform::scripts {

std::string_view window_ids();    // "__LABEL__", "__WEBVIEW__"
std::string_view page_bridge();   // "__TOKEN__"
std::string_view world_bridge();  // "__HANDLER__"
std::string_view dialog();
std::string_view opener();

}  // namespace kes::platform::scripts
