// One binder per module whose bodies exist; bind_all() calls them in turn.
#pragma once

#include "util/result.h"

namespace kes::commands {

Result<void> bind_startup();       // data version, cache, logs
Result<void> bind_settings();      // settings, shortcuts, themes
Result<void> bind_webview();       // page reports from tab web views
Result<void> bind_url_pipeline();  // text and Markdown file reads
Result<void> bind_tabs();          // tabs, their layout and page state, new windows
Result<void> bind_history();       // history store
Result<void> bind_todos();         // to-do store
Result<void> bind_memo();          // memo window and files
Result<void> bind_clipboard();     // clipboard history and the system clipboard
Result<void> bind_notes();         // note store and the note editor window
Result<void> bind_downloads();     // download list
Result<void> bind_navigation();    // tab navigation, back, forward, reload, find in page
Result<void> bind_bookmarks();     // bookmark store and its dialogs
Result<void> bind_view_source();   // page-source captures, cache and reader
Result<void> bind_cert_info();     // certificate inspector
Result<void> bind_windows();       // browser windows, dialogs, notifications
Result<void> bind_menus();         // pop-up menus, toasts, dialog commands
Result<void> bind_passwords();     // password vault, its entries and popups
Result<void> bind_bug_report();    // the bug-report window, attachments and submission
Result<void> bind_sqlite();        // the database viewer
Result<void> bind_archive();       // zip and 7z extraction and compression
Result<void> bind_huddle();        // huddle rooms, LAN discovery, the huddle window and its pages
Result<void> bind_plugins();       // parser plug-ins, their sessions and the folder listing
Result<void> bind_screenshot();    // region screenshots from the overlay pages
Result<void> bind_images();        // the image editor, picture writes and the desk photo

}  // namespace kes::commands
