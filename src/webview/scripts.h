// The page scripts of tab web views as written in src/webview/scripts, with their placeholders.
#pragma once

#include <string_view>

namespace kes::webview::scripts {

std::string_view new_window_shim();  // "__WIN__"
std::string_view page_meta();
std::string_view nav_report();
std::string_view href_hint();
std::string_view text_auto();  // "__CAP__", "__CORR__", "__SPELL__"
std::string_view find();       // "__QUERY__"

}  // namespace kes::webview::scripts
