/*
 * Drives the command dispatcher the way a page does and checks what comes back. A typical test
 * binds bodies to commands, sends calls through invoke_handler and compares the flattened reply
 * with the expected JSON or rejection text; the catalogue tests instead compare the command list
 * on disk with fixed expectations and with the compiled table. Bindings, the change notifier, the
 * event sink and the installed app state are process-wide, so the fixtures and tests clear or
 * restore what they touch. The last tests follow change events, first with stub store calls and
 * then with a real to-do store on disk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_all.h"
#include "commands/bind_modules.h"
#include "commands/catalogue.h"
#include "commands/dispatch.h"
#include "commands/store_events.h"
#include "events/events.h"
#include "json/json.h"
#include "mod_todos/store.h"
#include "records/note.h"
#include "records/tab.h"
#include "settings/records.h"
#include "support/file_helpers.h"

namespace {

using namespace kes;
using namespace kes::commands;
using namespace std::chrono_literals;

// Long enough never to matter on a loaded machine; only a hang reaches it.
constexpr auto kHang = 30s;

// What one call led to. The reply stays empty both when no command has the name and when the wait
// for a reply runs out; handled tells the two apart.
struct Outcome {
  bool handled = false;
  std::optional<Result<std::string>> reply;
  std::thread::id reply_thread;

  // The reply as the page receives it: the result's JSON text, or "!" and the rejection text.
  std::string text() const {
    if (!reply) return "<no reply>";
    // The first dereference opens the optional and the second the Result, so a successful reply
    // comes out as raw JSON: a string result keeps its quotes, and a call without a result reads
    // null.
    return *reply ? **reply : "!" + reply->error();
  }
};

// Text that does not parse fails the test without stopping it; the caller goes on with a default
// value.
json::Value parse_or_die(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Makes one call as a page would and waits for its reply (if it was handled).
Outcome call(std::string name, json::CallArgs args, std::string window = "win-1",
             std::string webview = "win-1") {
  // Lives on the heap, owned by both this function and the callback. An asynchronous reply may
  // arrive after the wait has given up and this function has returned, and it must still find the
  // mutex and the slots it writes to.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<std::string>> reply;
    std::thread::id thread;
    int replies = 0;
  };
  auto shared = std::make_shared<Shared>();
  Outcome out;
  out.handled = invoke_handler(Call{std::move(name), std::move(args), std::move(window),
                                    std::move(webview), "kes://app/index.html"},
                               [shared](Result<std::string> r) {
                                 // The reply can come from a worker thread, so the text, the
                                 // thread id and the count are written together under the lock
                                 // that the waiting side holds when it reads them.
                                 std::lock_guard lock(shared->m);
                                 shared->reply = std::move(r);
                                 shared->thread = std::this_thread::get_id();
                                 ++shared->replies;
                                 shared->cv.notify_all();
                               });
  // An unhandled call gets no reply, so waiting here would only use up the whole time limit.
  if (!out.handled) return out;
  std::unique_lock lock(shared->m);
  // The condition is tested before sleeping, so a synchronous command, whose reply is already
  // stored, passes straight through. The loop inside wait_for also absorbs spurious wakeups.
  shared->cv.wait_for(lock, kHang, [&] { return shared->reply.has_value(); });
  // A timeout leaves the count at 0, so a hung command fails here as well as in the caller's
  // comparison, where text() gives the no-reply marker.
  EXPECT_EQ(shared->replies, 1);
  out.reply = shared->reply;
  out.reply_thread = shared->thread;
  return out;
}

// Shorthand for tests that write their arguments as JSON text. Left out, the arguments are an
// empty object and not a null, and the window and webview labels are both win-1.
Outcome call(std::string name, std::string_view args_json = "{}") {
  return call(std::move(name), json::CallArgs::from_json(parse_or_die(args_json)));
}

// Starts and ends each test with nothing bound. Bodies and notifiers in these tests capture local
// variables by reference, so one left in place would point at a finished test's stack. With the
// notifier set back to null, changes go to the event sink again.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { unbind_all(); }
  void TearDown() override {
    unbind_all();
    set_change_notifier(nullptr);
  }
};

// ---- the catalogue file against itself and against the generated table ----

struct CatalogueLine {
  // One row of the catalogue file, its columns kept as plain text in file order.
  std::string name, kind, module, args, result;
};

// Reads the tab-separated catalogue, skipping blank lines and lines that start with a hash sign.
// The rows keep the order of the file, which the table comparison depends on.
std::vector<CatalogueLine> read_catalogue_file() {
  std::ifstream in(KES_COMMANDS_CATALOGUE);
  EXPECT_TRUE(in) << KES_COMMANDS_CATALOGUE;
  std::vector<CatalogueLine> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    // Splitting with getline keeps an empty column in the middle but yields none after a trailing
    // tab, so a row whose fifth column is empty would count as four and fail the check below.
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    EXPECT_GE(cols.size(), 5u) << line;
    // The size check does not stop the function. Resizing makes the five index reads valid for a
    // short row, by padding with empty strings, and drops columns past the fifth.
    cols.resize(5);
    out.push_back({cols[0], cols[1], cols[2], cols[3], cols[4]});
  }
  return out;
}

// The commands expected to run on a worker, written out by hand so that a changed kind in the
// catalogue has to be changed here too. Being a set, it compares without regard to the order of
// the entries.
const std::set<std::string> kAsyncCommands = {"anchor_request",
                                              "autofill_report",
                                              "autofill_select",
                                              "bookmark_link_check_start",
                                              "bookmark_search",
                                              "bookmark_star_edit",
                                              "bug_attachment_read",
                                              "bug_report_open",
                                              "bug_report_submit",
                                              "clear_cache",
                                              "clip_item_copy",
                                              "clip_item_list",
                                              "clip_item_save",
                                              "clipboard_clear",
                                              "clipboard_read",
                                              "confirm_data_root",
                                              "create_tab",
                                              "create_window",
                                              "download_popup_toggle",
                                              "huddle_card_send",
                                              "huddle_chat_send",
                                              "huddle_create",
                                              "huddle_delete",
                                              "huddle_download",
                                              "huddle_file_data",
                                              "huddle_img_send",
                                              "huddle_join",
                                              "huddle_join_gate",
                                              "huddle_leave",
                                              "huddle_list",
                                              "huddle_page_activate",
                                              "huddle_page_close",
                                              "md_picture",
                                              "huddle_page_frame",
                                              "huddle_page_hide_all",
                                              "huddle_page_open",
                                              "huddle_password",
                                              "huddle_probe",
                                              "huddle_relay_start",
                                              "huddle_relay_stop",
                                              "huddle_rename",
                                              "huddle_restore",
                                              "huddle_take_prefill",
                                              "huddle_transfer_apply",
                                              "huddle_transfer_offer",
                                              "huddle_transfer_pack",
                                              "huddle_transfer_reply",
                                              "huddle_upload",
                                              "image_edit_open",
                                              "memo_pick",
                                              "note_open_editor",
                                              "open_dialog",
                                              "open_filepath_via_dialog",
                                              "open_huddle",
                                              "open_memo",
                                              "open_notification_popup",
                                              "open_settings",
                                              "open_toast_popup",
                                              "open_vault_unlock_popup",
                                              "open_win",
                                              "page_new_window",
                                              "password_delete",
                                              "password_export",
                                              "password_import_apply",
                                              "password_import_parse",
                                              "password_never_save",
                                              "password_remove_never",
                                              "password_save",
                                              "password_update",
                                              "pick_path",
                                              "plugin_abort",
                                              "plugin_open",
                                              "query_cert_info",
                                              "reopen_closed_tab",
                                              "screenshot_page_region",
                                              "screenshot_region_capture",
                                              "sevenz_compress",
                                              "sevenz_extract",
                                              "sqlite_count",
                                              "sqlite_pk",
                                              "sqlite_rows",
                                              "sqlite_schema",
                                              "vault_setup",
                                              "vault_unlock",
                                              "zip_compress",
                                              "zip_extract"};

// The commands expected to carry the inline kind. Along with the asynchronous set above it leaves
// the rest of the catalogue as plain synchronous: 217 rows less 86 asynchronous and 7 inline gives
// 124.
const std::set<std::string> kInlineCommands = {"md_read",
                                               "read_desk_photo",
                                               "note_asset_get",
                                               "bookmark_link_check_cancel",
                                               "bookmark_link_check_cache_load",
                                               "bookmark_link_check_cache_clear",
                                               "screenshot_page_region_cancel"};

// Pins the size of the catalogue, the uniqueness of its names and the split into kinds. Adding or
// removing a command changes the total and one of the kind counts or sets, so those numbers must
// move together.
TEST(Catalogue, FileHoldsTheCommandSetWithItsKinds) {
  auto lines = read_catalogue_file();
  ASSERT_EQ(lines.size(), 217u);
  std::set<std::string> names, async, inline_, sync;
  // The starting values lie outside the expected lengths of 7 and 31, so the first name replaces
  // both.
  std::size_t shortest = 100, longest = 0;
  for (const auto& l : lines) {
    // insert reports false for a name already present, which turns the set into the duplicate
    // check.
    EXPECT_TRUE(names.insert(l.name).second) << "duplicate " << l.name;
    shortest = std::min(shortest, l.name.size());
    longest = std::max(longest, l.name.size());
    if (l.kind == "async") {
      async.insert(l.name);
    } else if (l.kind == "inline") {
      inline_.insert(l.name);
    } else if (l.kind == "sync") {
      sync.insert(l.name);
    } else {
      // An unknown kind is reported here by name. The table test treats whatever is neither async
      // nor inline as synchronous, so it depends on this check to catch a misspelling.
      ADD_FAILURE() << l.name << ": kind " << l.kind;
    }
  }
  EXPECT_EQ(async, kAsyncCommands);
  EXPECT_EQ(inline_, kInlineCommands);
  // plugin_open waits up to 5 s for a child's handshake and plugin_abort for its end, and
  // bookmark_search reads up to a second for a keyword that matches every bookmark, and
  // clip_item_save and clip_item_copy carry whole pictures and clip_item_list makes the previews
  // of stored pictures, so they run as tasks rather than on the main thread.
  EXPECT_EQ(sync.size(), 124u);
  // bug_attachment_read reads up to 10 MiB, so it runs as a task rather than inline.
  EXPECT_EQ(sync.size() + inline_.size(), 131u);
  // The bounds belong to md_read with 7 bytes and bookmark_link_check_cache_clear with 31. The
  // name matching test probes just outside them, with names of 6 and 32 bytes.
  EXPECT_EQ(shortest, 7u);
  EXPECT_EQ(longest, 31u);
  EXPECT_TRUE(names.count("md_read"));
  EXPECT_TRUE(names.count("bookmark_link_check_cache_clear"));
}

// Compares row by row, so the compiled table must have the same order as the file and not merely
// the same members. The result column is read from the file but takes no part in the comparison.
TEST(Catalogue, GeneratedTableFollowsTheFile) {
  auto lines = read_catalogue_file();
  auto table = catalogue();
  // A fatal check, because the loop indexes both lists with one counter.
  ASSERT_EQ(table.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(table[i].name, lines[i].name);
    EXPECT_EQ(table[i].module, lines[i].module);
    EXPECT_EQ(table[i].args, lines[i].args);
    Kind expected = lines[i].kind == "async"    ? Kind::Async
                    : lines[i].kind == "inline" ? Kind::Inline
                                                : Kind::Sync;
    EXPECT_EQ(table[i].kind, expected) << lines[i].name;
    // Compares addresses: the lookup must return the row inside the table itself, not an equal
    // copy.
    EXPECT_EQ(find_command(lines[i].name), &table[i]);
  }
}

// ---- name matching ----

TEST_F(CommandsTest, OnlyExactNamesAreHandled) {
  // Everything is bound so that a name which does match gets as far as its own command. Handled
  // means only that the name was found: list_tabs counts as handled here although its call,
  // lacking winId, is rejected.
  ASSERT_TRUE(bind_all());
  // The longest name takes no arguments, so its body runs: against an empty state (no store).
  auto state = app::AppState::create();
  // The previous pointer goes back at the end of the test, before the local state is destroyed, so
  // no later test finds a dangling one.
  app::AppState* previous = app::install_app_state(state.get());
  struct Case {
    // A std::string and not a C string, because the last case holds a zero byte: nine letters plus
    // the zero make 10 bytes, and a C string would end at list_tabs and match.
    std::string name;
    bool handled;
  };
  const Case cases[] = {
      {"list_tabs", true},
      {"List_tabs", false},
      {"list_Tabs", false},
      {"list_tabs ", false},
      {" list_tabs", false},
      {"list-tabs", false},
      {"list_tab", false},
      {"list_tabsx", false},
      {"", false},
      {"md_read", true},
      {"md_rea", false},  // 6 bytes
      {"bookmark_link_check_cache_clear", true},
      {"bookmark_link_check_cache_clearx", false},  // 32 bytes
      {"plugin:dialog|open", false},
      {std::string("list_tabs\0", 10), false},
  };
  for (const auto& c : cases) {
    Outcome out = call(c.name, json::CallArgs::from_json(json::Object{}));
    EXPECT_EQ(out.handled, c.handled) << '"' << c.name << '"';
    // A name that is not found must be reported through the return value alone, without a
    // rejection being sent as well.
    if (!c.handled) {
      EXPECT_FALSE(out.reply) << c.name;
    }
  }
  EXPECT_EQ(not_found_text("List_tabs"), "command List_tabs not found");
  app::install_app_state(previous);
}

// ---- argument reading ----

TEST_F(CommandsTest, ArgumentErrorsNameKeyCommandAndReason) {
  // A call and the exact rejection it must get, with the leading exclamation mark that
  // Outcome::text puts before an error.
  struct Case {
    const char* command;
    const char* args;
    const char* reply;
  };
  // Nothing is bound in this test, yet each case gets an argument error, because arguments are
  // read before a body is looked for. Wrong JSON types give "invalid type", while whole numbers
  // outside the target's range give "invalid value": 2147483648 is one above the largest i32,
  // 4294967296 one above the largest u32, and 9223372036854775808 one above the largest i64. An
  // array in place of the argument object counts as lacking the key.
  const Case cases[] = {
      {"list_tabs", "{}",
       "!invalid args `winId` for command `list_tabs`: command list_tabs missing required key "
       "winId"},
      {"list_tabs", R"({"win_id":"win-1"})",
       "!invalid args `winId` for command `list_tabs`: command list_tabs missing required key "
       "winId"},
      {"list_tabs", "[\"win-1\"]",
       "!invalid args `winId` for command `list_tabs`: command list_tabs missing required key "
       "winId"},
      {"list_tabs", R"({"winId":5})",
       "!invalid args `winId` for command `list_tabs`: invalid type: integer `5`, expected a "
       "string"},
      {"list_tabs", R"({"winId":null})",
       "!invalid args `winId` for command `list_tabs`: invalid type: null, expected a string"},
      {"tab_set_pinned", R"({"winId":"w","id":"t","pinned":1})",
       "!invalid args `pinned` for command `tab_set_pinned`: invalid type: integer `1`, expected "
       "a boolean"},
      {"tab_set_pinned", R"({"winId":"w","id":"t","pinned":"true"})",
       "!invalid args `pinned` for command `tab_set_pinned`: invalid type: string \"true\", "
       "expected a boolean"},
      {"tab_set_zoom", R"({"winId":"w","id":"t","zoom":"2"})",
       "!invalid args `zoom` for command `tab_set_zoom`: invalid type: string \"2\", expected "
       "f64"},
      {"history_delete", R"({"id":5.5})",
       "!invalid args `id` for command `history_delete`: invalid type: floating point `5.5`, "
       "expected i64"},
      {"history_delete", R"({"id":9223372036854775808})",
       "!invalid args `id` for command `history_delete`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"view_source_line_offset", R"({"tabId":"t","line":-1})",
       "!invalid args `line` for command `view_source_line_offset`: invalid value: integer `-1`, "
       "expected usize"},
      {"view_source_line_offset", R"({"tabId":"t","line":1.5})",
       "!invalid args `line` for command `view_source_line_offset`: invalid type: floating "
       "point `1.5`, expected usize"},
      {"clip_item_list", R"({"page":4294967296})",
       "!invalid args `page` for command `clip_item_list`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"clip_item_list", R"({"page":-1})",
       "!invalid args `page` for command `clip_item_list`: invalid value: integer `-1`, "
       "expected u32"},
      {"screenshot_page_region", R"({"tabId":"t","x":2147483648,"y":0,"width":1,"height":1})",
       "!invalid args `x` for command `screenshot_page_region`: invalid value: integer "
       "`2147483648`, expected i32"},
      {"screenshot_page_region", R"({"tabId":"t","x":-5,"y":0.5,"width":1,"height":1})",
       "!invalid args `y` for command `screenshot_page_region`: invalid type: floating point "
       "`0.5`, expected i32"},
      {"plugin_event", R"({"sessionId":"s"})",
       "!invalid args `event` for command `plugin_event`: command plugin_event missing required "
       "key event"},
      {"reorder_tabs", R"({"winId":"w","orderedIds":"a"})",
       "!invalid args `orderedIds` for command `reorder_tabs`: invalid type: string \"a\", "
       "expected a sequence"},
      {"reorder_tabs", R"({"winId":"w","orderedIds":["a",1]})",
       "!invalid args `orderedIds` for command `reorder_tabs`: invalid type: integer `1`, "
       "expected a string"},
      {"history_delete_many", R"({"ids":{}})",
       "!invalid args `ids` for command `history_delete_many`: invalid type: map, expected a "
       "sequence"},
      {"history_delete_many", R"({"ids":[1,2.5]})",
       "!invalid args `ids` for command `history_delete_many`: invalid type: floating point "
       "`2.5`, expected i64"},
      {"password_import_apply", R"({"conflictIndices":[0,-1]})",
       "!invalid args `conflictIndices` for command `password_import_apply`: invalid value: "
       "integer `-1`, expected usize"},
      {"set_shortcuts", R"({"shortcuts":{"a":"Ctrl+A","b":1}})",
       "!invalid args `shortcuts` for command `set_shortcuts`: invalid type: integer `1`, "
       "expected a string"},
      {"set_shortcuts", R"({"shortcuts":[]})",
       "!invalid args `shortcuts` for command `set_shortcuts`: invalid type: sequence, expected "
       "a map"},
      {"set_settings", R"({"settings":5})",
       "!invalid args `settings` for command `set_settings`: invalid type: integer `5`, "
       "expected a map"},
      {"set_themes", R"({"data":"x"})",
       "!invalid args `data` for command `set_themes`: invalid type: string \"x\", expected "
       "struct ThemesFile"},
      {"download_confirm", R"({"id":"d","url":"u","path":5})",
       "!invalid args `path` for command `download_confirm`: invalid type: integer `5`, "
       "expected a string"},
      {"history_clear", R"({"before":"x"})",
       "!invalid args `before` for command `history_clear`: invalid type: string \"x\", "
       "expected i64"},
      {"create_tab", R"({"winId":"w","url":"u","active":"yes"})",
       "!invalid args `active` for command `create_tab`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"bug_report_submit", R"({"severity":"s","description":"d","attachments":[{"name":"a"}]})",
       "!invalid args `attachments` for command `bug_report_submit`: missing field "
       "`dataBase64`"},
      {"note_open_editor", R"({"req":{"op":"delete"}})",
       "!invalid args `req` for command `note_open_editor`: unknown variant `delete`, expected "
       "`new` or `edit`"},
      // The first failing argument in reading order is the one reported.
      {"tab_set_pinned", R"({"winId":"w","id":5})",
       "!invalid args `id` for command `tab_set_pinned`: invalid type: integer `5`, expected a "
       "string"},
      {"set_content_rect", R"({"winId":"w","top":1})",
       "!invalid args `left` for command `set_content_rect`: command set_content_rect missing "
       "required key left"},
  };
  for (const auto& c : cases) {
    // The table mixes synchronous and asynchronous commands. The helper waits for either, so both
    // kinds must produce their errors in the same form.
    Outcome out = call(c.command, c.args);
    EXPECT_TRUE(out.handled) << c.command;
    EXPECT_EQ(out.text(), c.reply) << c.command << " " << c.args;
  }
}

TEST_F(CommandsTest, BytesPayloadFailsAtTheFirstArgumentRead) {
  // The name is matched and the call accepted before the payload's form matters; only the read of
  // winId finds that there are no keys to look in.
  Outcome out = call("list_tabs", json::CallArgs::from_bytes("raw"));
  EXPECT_EQ(out.text(),
            "!invalid args `winId` for command `list_tabs`: command list_tabs expected a value for "
            "key winId but the IPC call used a bytes payload");
}

TEST_F(CommandsTest, CommandsWithoutArgumentsIgnoreWhatTheCallCarries) {
  ASSERT_TRUE(bind_all());
  // An object with surplus keys, an array, a default value and raw bytes: since this command reads
  // no argument, none of these forms is ever looked at and the answer stays the same.
  const json::CallArgs payloads[] = {
      json::CallArgs::from_json(parse_or_die(R"({"extra":1,"app":"x"})")),
      json::CallArgs::from_json(parse_or_die("[1,2]")),
      json::CallArgs::from_json(json::Value()),
      json::CallArgs::from_bytes("bytes"),
  };
  for (const auto& p : payloads) EXPECT_EQ(call("get_app_data_version", p).text(), "1");
}

TEST_F(CommandsTest, ArgumentsReachTheBodyTyped) {
  // Starts empty so that a filled value proves the body ran. The command is synchronous, so the
  // body has finished with this local by the time call returns.
  std::optional<cmd::tab_set_zoom::Args> zoom;
  ASSERT_TRUE(bind<cmd::tab_set_zoom>([&](const CallContext&, cmd::tab_set_zoom::Args a) {
    zoom = a;
    return reply_null();
  }));
  // The JSON integer 2 is accepted for a floating point argument and arrives as 2.0, whereas the
  // string "2" is rejected in the table above. The extra key app is ignored.
  EXPECT_EQ(call("tab_set_zoom", R"({"app":1,"winId":"w","id":"t","zoom":2})").text(), "null");
  ASSERT_TRUE(zoom);
  EXPECT_EQ(zoom->winId, "w");
  EXPECT_EQ(zoom->id, "t");
  EXPECT_EQ(zoom->zoom, 2.0);

  // An optional argument arrives as nullopt both when its key is absent and when it is null; a
  // string arrives as itself. A value of another type is still an error, as the path case in the
  // table above shows.
  std::vector<cmd::download_confirm::Args> confirms;
  ASSERT_TRUE(bind<cmd::download_confirm>([&](const CallContext&, cmd::download_confirm::Args a) {
    confirms.push_back(a);
    return reply_null();
  }));
  call("download_confirm", R"({"id":"d","url":"u"})");
  call("download_confirm", R"({"id":"d","url":"u","path":null})");
  call("download_confirm", R"({"id":"d","url":"u","path":"/tmp/x"})");
  ASSERT_EQ(confirms.size(), 3u);
  EXPECT_EQ(confirms[0].path, std::nullopt);
  EXPECT_EQ(confirms[1].path, std::nullopt);
  EXPECT_EQ(confirms[2].path, "/tmp/x");

  // Here null is a value and not an absence: the event argument takes any JSON, so an explicit
  // null must reach the body, while a missing key is rejected. The outer optional separates a body
  // that never ran from one that received null.
  std::optional<json::Value> event;
  ASSERT_TRUE(bind<cmd::plugin_event>([&](const CallContext&, cmd::plugin_event::Args a) {
    event = a.event;
    return reply_null();
  }));
  call("plugin_event", R"({"sessionId":"s","event":null})");
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->is_null());
}

TEST_F(CommandsTest, SuppliedValuesComeFromTheCall) {
  std::string webview;
  // The page sends only a url. The webview field is filled from the label passed with the call, so
  // tab-7 must appear although the JSON never mentions it.
  ASSERT_TRUE(bind<cmd::page_report_nav>([&](const CallContext&, cmd::page_report_nav::Args a) {
    webview = a.webview;
    return reply_null();
  }));
  // Builds a fresh payload for the call, since the helper takes its arguments by value and moves
  // them on.
  auto args = [] { return json::CallArgs::from_json(parse_or_die(R"({"url":"https://a/"})")); };
  EXPECT_EQ(call("page_report_nav", args(), "win-1", "tab-7").text(), "null");
  EXPECT_EQ(webview, "tab-7");

  // The window argument is also taken from the call, but only when the window and webview labels
  // agree: popup-3 with popup-3 reaches the body, while tab-2 inside win-1 is rejected before it.
  ASSERT_TRUE(bind<cmd::get_notification_payload>(
      [](const CallContext&, cmd::get_notification_payload::Args a) {
        return reply_of(a.window);
      }));
  auto empty = [] { return json::CallArgs::from_json(json::Object{}); };
  EXPECT_EQ(call("get_notification_payload", empty(), "popup-3", "popup-3").text(), "\"popup-3\"");
  EXPECT_EQ(call("get_notification_payload", empty(), "win-1", "tab-2").text(),
            "!current webview is not a WebviewWindow");
}

// ---- bodies and replies ----

TEST_F(CommandsTest, UnboundCommandRepliesNotBuiltAfterReadingItsArguments) {
  // The arguments are valid, so the call gets past reading them and fails only for want of a body.
  // list_tabs takes the synchronous path and huddle_list the asynchronous one, with the same text.
  EXPECT_EQ(call("list_tabs", R"({"winId":"win-1"})").text(), "!命令尚未实现: list_tabs");
  EXPECT_EQ(call("huddle_list").text(), "!命令尚未实现: huddle_list");
  // A command can be known to the catalogue, and so handled, without being bound.
  EXPECT_FALSE(is_bound("list_tabs"));
}

TEST_F(CommandsTest, BodyOutcomesBecomeReplies) {
  // An empty optional becomes the JSON null and a filled one becomes the plain value, with no
  // wrapper around it.
  ASSERT_TRUE(bind<cmd::get_active_tab>([](const CallContext&, cmd::get_active_tab::Args a) {
    if (a.winId == "none") return reply_of(std::optional<std::string>());
    return reply_of(std::optional<std::string>("tab-" + a.winId));
  }));
  EXPECT_EQ(call("get_active_tab", R"({"winId":"none"})").text(), "null");
  EXPECT_EQ(call("get_active_tab", R"({"winId":"1"})").text(), "\"tab-1\"");

  // A Result<void> has no value to send, so success replies null and a failure replies with its
  // error text unchanged.
  ASSERT_TRUE(bind<cmd::tab_stop>([](const CallContext&, cmd::tab_stop::Args a) {
    return reply_of(a.id == "bad" ? Result<void>(fail("标签页不存在")) : Result<void>());
  }));
  EXPECT_EQ(call("tab_stop", R"({"winId":"w","id":"bad"})").text(), "!标签页不存在");
  EXPECT_EQ(call("tab_stop", R"({"winId":"w","id":"ok"})").text(), "null");

  // A record is written straight, in its declared key order.
  ASSERT_TRUE(bind<cmd::get_toast_payload>([](const CallContext&, cmd::get_toast_payload::Args) {
    // The fields are floating point, so the whole number -60 is written as -60.0, and the keys
    // keep their order instead of passing through a sorted or hashed map.
    return reply_of(AnchorAdjust{-60, 2.5});
  }));
  EXPECT_EQ(call("get_toast_payload").text(), R"({"dx":-60.0,"dy":2.5})");

  // A body that throws ends its call with a rejection; the reply still comes exactly once.
  ASSERT_TRUE(bind<cmd::tab_reload>([](const CallContext&, cmd::tab_reload::Args) -> Reply {
    // The text of the exception becomes the rejection. The lambda spells out its return type
    // because a body that only throws would otherwise be deduced to return void.
    throw std::runtime_error("broken body");
  }));
  EXPECT_EQ(call("tab_reload", R"({"id":"t","hard":true})").text(), "!broken body");
}

TEST_F(CommandsTest, MdReadRunsTheBodyOfTxtRead) {
  // One binding serves two command names. The context carries the name the page used, which is how
  // the shared body, and the argument errors further down, can tell md_read from txt_read.
  ASSERT_TRUE(bind<cmd::txt_read>([](const CallContext& ctx, cmd::txt_read::Args a) {
    return reply_of("read " + a.path + " for " + ctx.command);
  }));
  // No body was bound under md_read itself; the answer follows the command whose body it borrows.
  EXPECT_TRUE(is_bound("md_read"));
  auto md = call("md_read", R"({"path":"/a.md"})");
  auto txt = call("txt_read", R"({"path":"/a.md"})");
  EXPECT_EQ(md.text(), "\"read /a.md for md_read\"");
  EXPECT_EQ(txt.text(), "\"read /a.md for txt_read\"");
  EXPECT_EQ(
      call("md_read", "{}").text(),
      "!invalid args `path` for command `md_read`: command md_read missing required key path");
}

TEST_F(CommandsTest, BadBindingsFailLoudly) {
  // The same body is used for the three attempts below, so only the command name and the state of
  // the bindings decide whether an attempt succeeds.
  auto body = [](const CallContext&, cmd::txt_read::Args) { return reply_null(); };
  ASSERT_TRUE(bind<cmd::txt_read>(body));
  // The first binding stays in force. A silent replacement would let two modules claim one
  // command, with the later one winning by call order.
  auto twice = bind<cmd::txt_read>(body);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "command txt_read is bound twice");
  // md_read accepts the body at compile time but refuses it at run time, even though txt_read is
  // already bound. Its body can only be set through txt_read, so the two cannot drift apart.
  auto borrowed = bind<cmd::md_read>(body);
  ASSERT_FALSE(borrowed);
  EXPECT_EQ(borrowed.error(),
            "command md_read runs the body of txt_read; bind that command instead");
  unbind_all();  // bind_all binds txt_read itself
  EXPECT_TRUE(bind_all());
  EXPECT_FALSE(bind_all()) << "binding everything twice must fail";
}

TEST_F(CommandsTest, BindAllAnswersTheDataVersion) {
  // Unlike the stubs in the other tests, this runs the program's own binding, and the reply is the
  // bare number 1 without quotes.
  ASSERT_TRUE(bind_all());
  EXPECT_EQ(call("get_app_data_version").text(), "1");
}

// ---- synchronous and asynchronous running ----

TEST_F(CommandsTest, SyncRunsOnTheCallerAsyncOnAWorker) {
  // The bodies do no work; the test looks only at which thread delivered the reply. The helper
  // records that thread's id inside the callback, so it reflects the delivery and not the place
  // where the test waited.
  ASSERT_TRUE(bind<cmd::tab_go_back>(
      [](const CallContext&, cmd::tab_go_back::Args) { return reply_null(); }));
  ASSERT_TRUE(bind<cmd::create_window>(
      [](const CallContext&, cmd::create_window::Args) { return reply_of(std::string("win-2")); }));
  auto sync = call("tab_go_back", R"({"id":"t"})");
  // A synchronous command runs and replies inside invoke_handler, on the thread that made the
  // call. The fixtures that gather a reply without waiting depend on this.
  EXPECT_EQ(sync.reply_thread, std::this_thread::get_id());
  auto async = call("create_window");
  EXPECT_EQ(async.text(), "\"win-2\"");
  EXPECT_NE(async.reply_thread, std::this_thread::get_id());
}

TEST_F(CommandsTest, AsyncWithMissingArgumentIsHandledAndRunsNoBody) {
  // Atomic because the body, were it to run, would do so on a worker thread while this thread
  // reads the counter.
  std::atomic<int> runs{0};
  ASSERT_TRUE(bind<cmd::create_tab>([&](const CallContext&, cmd::create_tab::Args) {
    ++runs;
    return reply_null();
  }));
  auto out = call("create_tab", R"({"winId":"win-1"})");
  EXPECT_TRUE(out.handled);
  EXPECT_EQ(out.text(),
            "!invalid args `url` for command `create_tab`: command create_tab missing required key "
            "url");
  // The rejection has already arrived when the counter is read, so a body that ran before replying
  // would show up here.
  EXPECT_EQ(runs.load(), 0);
}

// Two calls issued back to back both run at once: each body waits until the other has started.
TEST_F(CommandsTest, BackToBackAsyncCallsRunTogetherAndBothReply) {
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  ASSERT_TRUE(bind<cmd::create_tab>([&](const CallContext&, cmd::create_tab::Args a) {
    // Waiting releases the mutex, which lets the second body enter and raise the counter to 2. If
    // the calls ran one after the other, the first would wait out the time limit and answer
    // "alone", so the reply text itself shows whether they overlapped.
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    bool both = cv.wait_for(lock, kHang, [&] { return started == 2; });
    return reply_of(std::string(both ? "together " : "alone ") + a.url);
  }));
  // The replies have their own mutex and condition variable, apart from those the bodies wait on,
  // so collecting a reply never contends with the meeting of the two bodies.
  std::mutex rm;
  std::condition_variable rcv;
  std::map<std::string, std::string> replies;
  for (const char* url : {"a", "b"}) {
    json::Object args{{"winId", "win-1"}, {"url", url}};
    // Calls invoke_handler directly because the helper waits for each reply, and the second call
    // would then never start while the first body is waiting for it.
    bool handled = invoke_handler(
        Call{"create_tab", json::CallArgs::from_json(json::Value(args)), "win-1", "win-1", ""},
        [&, url = std::string(url)](Result<std::string> r) {
          std::lock_guard lock(rm);
          replies[url] = r ? *r : "!" + r.error();
          rcv.notify_all();
        });
    EXPECT_TRUE(handled);
  }
  // Holding the lock from here to the end lets the map be read without a race. If a reply is
  // missing after the time limit, the lookup creates an empty string and the comparison fails.
  std::unique_lock lock(rm);
  rcv.wait_for(lock, kHang, [&] { return replies.size() == 2; });
  EXPECT_EQ(replies["a"], "\"together a\"");
  EXPECT_EQ(replies["b"], "\"together b\"");
}

TEST_F(CommandsTest, DeferredBodyRepliesOnceLater) {
  ASSERT_TRUE(
      bind_deferred<cmd::pick_path>([](const CallContext&, cmd::pick_path::Args a, ReplyFn reply) {
        // The body returns before the answer exists, so the thread takes its own copies of the
        // arguments and of the reply function; references into the body's frame would be dead by
        // then.
        std::thread([a, reply] {
          // A deferred reply is sent as finished JSON text, which is why the quotes are added by
          // hand here, unlike a reply built with reply_of.
          reply(std::string("\"" + a.hint + "/chosen\""));
          reply(std::string("\"second\""));  // ignored: one reply per call
        }).detach();
      }));
  EXPECT_EQ(call("pick_path", R"({"hint":"/home"})").text(), "\"/home/chosen\"");
}

// ---- wrappers that emit a change event after their store call ----

struct Emitted {
  std::string name;
  std::string payload;
};

// Each wrapper takes just the store call and adds the event itself. The stubs choose between
// success and failure by id, so the test can see an event follow one and not the other.
TEST_F(CommandsTest, StoreWrappersEmitOnlyAfterSuccessAndBeforeTheReply) {
  std::vector<Emitted> emitted;
  // Takes the place of the event sink for this test. The commands used here are synchronous, so
  // the list can be read without a lock as soon as call returns.
  set_change_notifier([&](std::string_view name, const json::Value& payload) {
    emitted.push_back({std::string(name), json::to_string(payload)});
  });
  ASSERT_TRUE(bind_todo_delete([](Id id) -> Result<void> {
    if (id == 404) return fail("待办不存在");
    return {};
  }));
  // A successful move returns the id of the parent the bookmark left, which the wrapper needs for
  // its event; the page sees only null.
  ASSERT_TRUE(bind_bookmark_move([](Id id, Id, Id) -> Result<Id> {
    if (id == 1) return fail("不能移动根节点");
    return Id{3};
  }));
  ASSERT_TRUE(bind_todo_toggle([&](Id id) -> Reply {
    EXPECT_TRUE(emitted.empty()) << "the event must follow the store call";
    return reply_of(std::to_string(id));
  }));
  ASSERT_TRUE(bind_note_asset_delete([](Id, Id) -> Result<void> { return {}; }));

  EXPECT_EQ(call("todo_delete", R"({"id":404})").text(), "!待办不存在");
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(call("todo_delete", R"({"id":7})").text(), "null");
  EXPECT_EQ(call("bookmark_move", R"({"id":1,"parentId":2,"position":0})").text(),
            "!不能移动根节点");
  EXPECT_EQ(call("bookmark_move", R"({"id":9,"parentId":5,"position":0})").text(), "null");
  // Drops the events of the successful deletion and move, so that the stub's check and the count
  // at the end start from nothing.
  emitted.clear();
  EXPECT_EQ(call("todo_toggle", R"({"id":7})").text(), "\"7\"");
  EXPECT_EQ(call("note_asset_delete", R"({"assetId":1,"noteId":2})").text(), "null");
  // An argument error reaches no store call and sends nothing.
  EXPECT_EQ(call("note_asset_delete", R"({"assetId":1})").text().substr(0, 14), "!invalid args ");

  // One event from the toggle and one from the asset deletion. The call without noteId adds none,
  // since its store call is never reached.
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].name, "todos://changed");
  EXPECT_EQ(emitted[0].payload, "null");
  EXPECT_EQ(emitted[1].name, "notes://changed");
}

TEST_F(CommandsTest, BookmarkMoveEventNamesBothParents) {
  std::vector<Emitted> emitted;
  set_change_notifier([&](std::string_view name, const json::Value& payload) {
    emitted.push_back({std::string(name), json::to_string(payload)});
  });
  // The stub stands for a bookmark that sat under parent 3. The call moves it to parent 5, and the
  // payload lists the old parent first and the new one second, giving [3,5], so that both folders
  // can be refreshed.
  ASSERT_TRUE(bind_bookmark_move([](Id, Id, Id) -> Result<Id> { return Id{3}; }));
  EXPECT_EQ(call("bookmark_move", R"({"id":9,"parentId":5,"position":0})").text(), "null");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].name, "bookmarks://changed");
  EXPECT_EQ(emitted[0].payload, R"({"parents":[3,5]})");
}

TEST_F(CommandsTest, ChangeEventsGoThroughTheEventSinkByDefault) {
  std::vector<std::string> seen;
  // No notifier is set here, so the change has to take the default route. The sink captures a
  // local vector by reference and must be taken out again before the test ends.
  auto previous =
      events::set_sink([&](std::string_view name, const events::Target& target, std::string_view) {
        seen.push_back(std::string(name) + " " + target.text());
      });
  ASSERT_TRUE(bind_note_delete([](Id) -> Result<void> { return {}; }));
  EXPECT_EQ(call("note_delete", R"({"id":1})").text(), "null");
  // Restored before the comparison, so that a failing check cannot leave the sink in place.
  events::set_sink(previous);
  EXPECT_EQ(seen, std::vector<std::string>{"notes://changed *"});
}

// ---- the argument records ----

// The records are those of their owners (src/records, src/settings); their readers are tested
// there. Here: that a record argument reaches its body as the owner's record, read by its rules.
TEST_F(CommandsTest, RecordArgumentsReachTheBodyAsTheOwnersRecords) {
  // The command is asynchronous, so the body fills this vector on a worker; the helper's wait for
  // the reply is what makes it fit to read afterwards.
  std::vector<records::AnchorRequest> anchors;
  ASSERT_TRUE(bind<cmd::anchor_request>([&](const CallContext&, cmd::anchor_request::Args a) {
    anchors.push_back(a.req);
    return reply_null();
  }));
  // Only `payload` may be left off the end of the positional form.
  EXPECT_EQ(call("anchor_request", R"({"req":["win-1",[1,2,3,4],[-60,0],"openpopup"]})").text(),
            "null");
  EXPECT_EQ(call("anchor_request", R"({"req":["win-1",[1,2,3,4],[0,0]]})").text(),
            "!invalid args `req` for command `anchor_request`: invalid length 3, expected struct "
            "AnchorRequest with 5 elements");
  // Only the four-element form reached the body. The three-element one failed while the argument
  // was being read, so it left nothing behind.
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_EQ(anchors[0].winId, "win-1");
  EXPECT_EQ(anchors[0].adjust.dx, -60.0);
  EXPECT_FALSE(anchors[0].payload);

  // Both levels are given in positional form here: the themes file as an array of five, and the
  // theme inside it as another array of five. Comparing whole records catches a value that lands
  // in the wrong field.
  std::optional<settings::ThemesFile> themes;
  ASSERT_TRUE(bind<cmd::set_themes>([&](const CallContext&, cmd::set_themes::Args a) {
    themes = std::move(a.data);
    return reply_null();
  }));
  EXPECT_EQ(
      call("set_themes", R"({"data":["dark","t1","l","d",[["t1","T","dark",true,{}]]]})").text(),
      "null");
  ASSERT_TRUE(themes);
  EXPECT_EQ(*themes,
            (settings::ThemesFile{
                "dark", "t1", "l", "d", {settings::StoredTheme{"t1", "T", "dark", true, {}}}}));

  std::optional<records::NoteOpenReq> note;
  ASSERT_TRUE(bind<cmd::note_open_editor>([&](const CallContext&, cmd::note_open_editor::Args a) {
    note = a.req;
    return reply_null();
  }));
  // The operation is written as an object with the variant as its key and null as its content,
  // which must be read as the edit variant. The bare string form is the one used in the argument
  // error table.
  EXPECT_EQ(call("note_open_editor", R"({"req":{"op":{"edit":null},"id":4}})").text(), "null");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->op, records::NoteOpenOp::Edit);
  EXPECT_EQ(note->id, 4);
}

// ---- The to-do commands and their events ---------------------------------------------------

// The to-do store opened on a fresh file as the state the program installs.
class TodoCommandsTest : public ::testing::Test {
 protected:
  // The order matters: the state is installed and its store filled before the commands are bound,
  // and the sink comes last, because its callback locks the store through state_.
  void SetUp() override {
    dir_ = kes::test::fresh_test_dir("kes-todos");
    state_ = app::AppState::create();
    previous_ = app::install_app_state(state_.get());
    auto conn = mod_todos::store::open_file(dir_ / "todos.db");
    ASSERT_TRUE(conn) << conn.error();
    // The connection is moved into the slot under the store's lock. Until then the slot is empty
    // and the commands would have no database to work on.
    ASSERT_TRUE(state_->todos_db.with(
        [&](std::optional<db::Connection>& slot) { slot = std::move(*conn); }));
    commands::unbind_all();
    ASSERT_TRUE(commands::bind_todos());
    previous_sink_ = events::set_sink(
        [this](std::string_view name, const events::Target&, std::string_view payload) {
          // The store's lock is free again by the time the event goes out.
          EXPECT_TRUE(state_->todos_db.lock());
          emitted_.push_back(std::string(name) + " " + std::string(payload));
        });
  }
  // The callback captures this fixture, so the sink goes first. The state is destroyed before its
  // folder is deleted, because it owns the open connection to the file inside.
  void TearDown() override {
    events::set_sink(previous_sink_);
    commands::unbind_all();
    app::install_app_state(previous_);
    state_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Collects the reply without waiting, which is enough because the to-do commands are synchronous
  // and reply before invoke_handler returns. An asynchronous command would write into a local that
  // no longer exists.
  std::string call(std::string_view command, std::string_view args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    std::string out;
    commands::Call c{std::string(command), json::CallArgs::from_json(std::move(*parsed)), "win-1",
                     "win-1", "kes://app/"};
    EXPECT_TRUE(commands::invoke_handler(
        std::move(c), [&](Result<std::string> r) { out = r ? *r : "!" + r.error(); }));
    return out;
  }
  // Checks the text of the events gathered since the last call, then empties the list and returns
  // how many there were, so each step is charged only with its own events.
  std::size_t take_events() {
    for (const auto& e : emitted_) EXPECT_EQ(e, "todos://changed null");
    return std::exchange(emitted_, {}).size();
  }
  std::filesystem::path dir_;
  std::unique_ptr<app::AppState> state_;
  app::AppState* previous_ = nullptr;
  std::vector<std::string> emitted_;
  events::Sink previous_sink_;
};

TEST_F(TodoCommandsTest, OneEventPerSuccessNoneAfterAFailure) {
  // The reply is given by its beginning only, so a step need not spell out the fields of a record
  // that follow the part it is about.
  struct Step {
    const char* command;
    const char* args;
    const char* reply_start;
    std::size_t events;
  };
  // The steps build on one another in a single store: the two creations get ids 1 and 2, the
  // update is visible in the toggled record, and after id 1 is deleted the list begins with 2.
  // Updating, toggling or moving a missing id fails without an event, whereas deleting a missing
  // id succeeds and still announces a change.
  const std::vector<Step> steps = {
      {"todo_list", "{}", "[]", 0},
      {"todo_create", R"({"note":"a","priority":0,"dueAt":null})", R"({"id":1,)", 1},
      {"todo_create", R"({"note":"b","priority":1})", R"({"id":2,)", 1},
      {"todo_update", R"({"id":1,"note":"a2","priority":2,"dueAt":5})", R"({"id":1,"note":"a2")",
       1},
      {"todo_update", R"({"id":9,"note":"x","priority":0,"dueAt":null})", "!Query returned no rows",
       0},
      {"todo_toggle", R"({"id":1})", R"({"id":1,"note":"a2","done":true)", 1},
      {"todo_toggle", R"({"id":999})", "!Query returned no rows", 0},
      {"todo_move", R"({"id":2,"position":3})", "null", 1},
      {"todo_move", R"({"id":999,"position":0})", "!Query returned no rows", 0},
      {"todo_delete", R"({"id":999})", "null", 1},
      {"todo_delete", R"({"id":1})", "null", 1},
      {"todo_list", "{}", R"([{"id":2,)", 0},
  };
  for (const auto& s : steps) {
    const std::string reply = call(s.command, s.args);
    // Position 0 means the reply starts with the expected text; a match further in, or none, gives
    // another value and fails.
    EXPECT_EQ(reply.find(s.reply_start), 0u) << s.command << " " << s.args << " -> " << reply;
    EXPECT_EQ(take_events(), s.events) << s.command << " " << s.args;
  }
}

}  // namespace
