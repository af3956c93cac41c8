/*
 * Pins the JSON text, error wording and row mapping of the records, so that a changed key, key
 * order or message fails a test. Records leave either directly through json::write or through
 * json::to_value, which sorts the keys. They enter from a parsed value, from file text, from a
 * call's arguments or from a database row, and each road words its errors a little differently.
 * Small helpers turn a read into comparable text, and many tests are tables of input and expected
 * outcome. Two fixtures supply a temporary directory and an in-memory database, built anew for
 * each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "db/db.h"
#include "records/bookmark.h"
#include "records/bug_report.h"
#include "records/clipboard.h"
#include "records/files.h"
#include "records/history.h"
#include "records/huddle.h"
#include "records/image.h"
#include "records/note.h"
#include "records/password.h"
#include "records/row.h"
#include "records/sqlite_view.h"
#include "records/tab.h"
#include "records/todo.h"
#include "sealer/sealer.h"
#include "util/atomic_file.h"

namespace kes::records {
namespace {

namespace fs = std::filesystem;

// Loads a stored file from the source tree, so the tests do not depend on the working directory. A
// missing file is reported here under its name and yields an empty string, after which the
// caller's own comparison goes on and normally fails as well.
std::string fixture(std::string_view name) {
  auto text = read_file(fs::path(KES_SOURCE_DIR) / "tests/fixtures/records" / name);
  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
  // returns a string.
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

// Reads a record from JSON text the way an argument arrives: parsed into a value first.
template <class T>
Result<T> read_value_text(std::string_view text) {
  // Parsing to a value first shapes what the tests see: a repeated key has already collapsed to
  // its later value, and the reader's errors carry no line and column, unlike those of the readers
  // that work on file text.
  auto value = json::parse(text);
  // The failed parse holds a Result of another type, so its error is moved into a fresh failure
  // for Result<T>.
  if (!value) return fail(std::move(value).error());
  return json::read<T>(*value);
}

// The reason text of a failed read, or "ok".
template <class T>
std::string outcome(const Result<T>& r) {
  // Success and failure become one string, so a table can hold "ok" and error texts in the same
  // column. The value itself is dropped, and tests that care about it read the record again.
  return r ? std::string("ok") : r.error();
}

// Keys of a written object, in the order the text lists them.
std::vector<std::string> keys_in_text(std::string_view text) {
  // Parsing here is a check that the text is valid JSON. The scan below relies on it: it does no
  // bounds check after a backslash and expects brackets to balance. Text that is invalid or not an
  // object gives an empty list.
  auto value = json::parse(text);
  std::vector<std::string> keys;
  if (!value || !value->is_object()) return keys;
  // The parsed object is sorted, so scan the text for top-level keys instead.
  int depth = 0;
  // State of the scan: depth counts open objects and arrays, and expecting_key is true from the
  // opening brace or a top-level comma until the next string ends. For {"a":"b","c":[1,2]} it is
  // true at "a", false at "b" and true again at "c", giving a and c.
  bool in_string = false;
  std::string current;
  bool expecting_key = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // The character after a backslash is taken along at once, so an escaped quote does not end
        // the string early.
        current += text[++i];
      } else if (c == '"') {
        in_string = false;
        // A string counts as a key when it stands at depth 1 right after the brace or a comma.
        // Clearing the flag afterwards keeps the value that follows the colon out of the list.
        if (depth == 1 && expecting_key) keys.push_back(current);
        expecting_key = false;
      } else {
        current += c;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      current.clear();
    } else if (c == '{' || c == '[') {
      ++depth;
      // Opening a nested object raises depth to 2 and clears the flag, so inner keys are not
      // collected. An array at the top of the text would not set it either.
      expecting_key = depth == 1 && c == '{';
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      // Commas inside nested objects and arrays are passed over, because there depth is 2 or more.
      expecting_key = true;
    }
  }
  return keys;
}

// A download that has just begun: success, size and interrupted are left unset, which is what the
// null values in the expected texts come from. Several expected strings repeat these values, so a
// change here must be carried into them and into downloads.json.
DownloadItem new_download() {
  DownloadItem item;
  item.id = "6f1c2b1e-8d7a-4c3b-9e2f-0a1b2c3d4e5f";
  item.url = "https://example.com/a.zip";
  item.filename = "a.zip";
  item.destination = "/home/u/Downloads/a.zip";
  item.created_at = 1700000000;
  item.win_id = "win-1";
  return item;
}

// ---------------------------------------------------------------------------------------------
// Download items: the two writing roads, the reader and the downloads.json file.

TEST(DownloadItem, InMemoryRoadSortsKeysDirectRoadKeepsDeclaredOrder) {
  // The same item goes down both roads. Through to_value the keys come out sorted, from created_at
  // to win_id, and through write they keep the record's own order, from id to win_id. Code that
  // compares stored text depends on which road wrote it.
  const DownloadItem item = new_download();
  const std::vector<std::string> sorted = {"created_at", "destination", "filename",
                                           "id",         "interrupted", "size",
                                           "success",    "url",         "win_id"};
  const std::vector<std::string> declared = {"id",          "url",         "filename",
                                             "destination", "success",     "size",
                                             "created_at",  "interrupted", "win_id"};
  EXPECT_EQ(keys_in_text(json::to_string(json::to_value(item))), sorted);
  EXPECT_EQ(keys_in_text(json::write(item)), declared);
  // A new download: the three unknown states are present as null, never left out.
  EXPECT_EQ(json::write(item),
            R"({"id":"6f1c2b1e-8d7a-4c3b-9e2f-0a1b2c3d4e5f","url":"https://example.com/a.zip",)"
            R"("filename":"a.zip","destination":"/home/u/Downloads/a.zip","success":null,)"
            R"("size":null,"created_at":1700000000,"interrupted":null,"win_id":"win-1"})");
}

TEST(DownloadItem, ReaderRules) {
  // The required fields without the braces, so each case can append more keys or close the object
  // at once.
  const std::string base = R"("id":"i","url":"u","filename":"f","destination":"d","created_at":1)";
  // The table fixes these rules: unknown keys are ignored, null is accepted for an optional field,
  // and a wrong type is reported before fields that are missing altogether, as {"id":5} shows. The
  // array form must have exactly 9 elements, nulls included: 8 is "invalid length" against the
  // struct, and 10 is "fewer elements".
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"{" + base + "}", "ok"},
      {"{" + base + R"(,"note":"extra","size":null,"success":true})", "ok"},
      {R"({"id":"i","url":"u","filename":"f","destination":"d"})", "missing field `created_at`"},
      {R"({"created_at":1})", "missing field `id`"},
      {"{" + base + R"(,"size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"i","url":"u","filename":"f","destination":"d","created_at":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {"{" + base + R"(,"success":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {R"(["i","u","f","d",null,null,1,null,null])", "ok"},
      {R"(["i","u","f","d",null,null,1,null])",
       "invalid length 8, expected struct DownloadItem with 9 elements"},
      {R"(["i","u","f","d",null,null,1,null,null,0])",
       "invalid length 10, expected fewer elements in array"},
      {R"("i")", "invalid type: string \"i\", expected struct DownloadItem"},
  };
  for (const auto& c : cases) {
    // The input is printed on failure, since the line number is the same for all cases.
    EXPECT_EQ(outcome(read_value_text<DownloadItem>(c.text)), c.expected) << c.text;
  }
}

TEST(DownloadItem, MissingOptionalKeysReadAsAbsent) {
  auto item = read_value_text<DownloadItem>(
      R"({"id":"i","url":"u","filename":"f","destination":"d","created_at":7})");
  ASSERT_TRUE(item) << item.error();
  // An optional key that is left out reads the same as one given as null; no default such as false
  // or 0 is filled in, which would turn "unknown" into an answer.
  EXPECT_FALSE(item->success || item->size || item->interrupted || item->win_id);
}

TEST(DownloadList, FileIsWrittenThroughTheInMemoryRoad) {
  DownloadItem done;
  done.id = "0b6a9c4e-2f1d-4e8a-b7c3-5d9e1f2a3b4c";
  // The quotes and the ampersand in the URL and the Chinese file name test escaping: the text has
  // to match the stored file byte for byte.
  done.url = "https://example.com/r.pdf?a=1&b=\"x\"";
  done.filename = "报告.pdf";
  done.destination = "/home/u/Downloads/报告.pdf";
  done.success = true;
  // The largest u64, 18446744073709551615, does not fit a signed 64-bit integer or survive a trip
  // through a double, so it shows that sizes stay unsigned integers both ways.
  done.size = std::numeric_limits<std::uint64_t>::max();
  done.created_at = 1690000000;
  const std::vector<DownloadItem> list = {new_download(), done};

  EXPECT_EQ(download_list_file_text(list), fixture("downloads.json"));

  auto back = read_download_list_file(fixture("downloads.json"));
  ASSERT_TRUE(back) << back.error();
  // Writing the list that was read back and comparing texts covers all the written fields at once,
  // without an equality operator on the record.
  EXPECT_EQ(download_list_file_text(*back), fixture("downloads.json"));
}

TEST(DownloadList, ReadingFailsAsAWhole) {
  // One bad item refuses the whole list: in the fourth case the first item is complete and the
  // second lacks created_at, and the result is the error, not a list of one. A leading byte order
  // mark is refused at column 1 instead of being skipped.
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {R"({"items":[]})", "ok"},
      {R"({"other":[]})", "missing field `items`"},
      {R"({"items":{}})", "invalid type: map, expected a sequence"},
      {R"({"items":[{"id":"i","url":"u","filename":"f","destination":"d","created_at":1},)"
       R"({"id":"j","url":"u","filename":"f","destination":"d"}]})",
       "missing field `created_at`"},
      {"\xEF\xBB\xBF{\"items\":[]}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_download_list_file(c.text)), c.expected) << c.text;
  }
}

// ---------------------------------------------------------------------------------------------
// Tabs and anchors.

TEST(Tab, OmitsEmptyKindsAndAbsentIconDataAndLoadError) {
  // A tab with just its id and addresses set. The expected text shows which absent values vanish
  // (page_kind, favicon_data, load_error) and which stays as null (favicon). inner_url is set but
  // does not appear in the output.
  Tab tab;
  tab.id = "tab-3";
  tab.url = "https://example.com/";
  tab.inner_url = "https://example.com/";
  EXPECT_EQ(json::write(tab),
            R"({"id":"tab-3","title":"","url":"https://example.com/","loading":false,)"
            R"("favicon":null,"muted":false,"pinned":false,"zoom":1.0,"tab_history":[],)"
            R"("tab_history_index":0})");

  tab.page_kind = non_empty("error");
  // non_empty turns an empty string into an absent value, so plugin_id stays out of the text
  // below, while page_kind with "error" appears.
  tab.plugin_id = non_empty("");
  // Assigned directly, an empty string counts as present, so "favicon_data":"" is written.
  // Presence, not length, decides for this field.
  tab.favicon_data = "";
  // The last member is left absent, and the written load_error has three keys, without a null for
  // it. The untitled history entry below is treated the same way.
  tab.load_error = LoadError{"https://x.invalid/", "找不到服务器", 12, std::nullopt};
  tab.tab_history = {{"https://example.com/", NavKind::User, 5, "Example"},
                     {"https://example.com/#a", NavKind::PagePush, 6, std::nullopt}};
  tab.tab_history_index = 1;
  EXPECT_EQ(json::write(tab),
            R"({"id":"tab-3","title":"","url":"https://example.com/","page_kind":"error",)"
            R"("loading":false,"favicon":null,"favicon_data":"","muted":false,"pinned":false,)"
            R"("load_error":{"url":"https://x.invalid/","reason":"找不到服务器","ctime":12},)"
            R"("zoom":1.0,"tab_history":[{"url":"https://example.com/","kind":"user",)"
            R"("created_at":5,"title":"Example"},{"url":"https://example.com/#a",)"
            R"("kind":"pagepush","created_at":6}],"tab_history_index":1})");
  // The event form of the same tab: the same keys, sorted at every level.
  EXPECT_EQ(json::to_string(json::to_value(tab)),
            R"({"favicon":null,"favicon_data":"","id":"tab-3","load_error":{"ctime":12,)"
            R"("reason":"找不到服务器","url":"https://x.invalid/"},"loading":false,"muted":false,)"
            R"("page_kind":"error","pinned":false,"tab_history":[{"created_at":5,"kind":"user",)"
            R"("title":"Example","url":"https://example.com/"},{"created_at":6,)"
            R"("kind":"pagepush","url":"https://example.com/#a"}],"tab_history_index":1,)"
            R"("title":"","url":"https://example.com/","zoom":1.0})");
}

// Unlike the optional parts of a tab, absent values of these prefill records are written as null,
// so the receiver finds the key in every case.
TEST(Tab, PrefillsWriteNullValues) {
  EXPECT_EQ(json::write(BugReportPrefill{}), R"({"url":null})");
  EXPECT_EQ(json::write(HuddlePrefill{"https://a/", std::nullopt}),
            R"({"url":"https://a/","title":null})");
  EXPECT_EQ(json::write(std::vector<ClosedTab>{{"u", "t", 9}}),
            R"([{"url":"u","title":"t","closed_at":9}])");
}

TEST(AnchorRequest, ReaderRules) {
  // Objects and arrays are both accepted, also mixed, as with a named request holding a positional
  // rect. An array may stop before payload, so 4 or 5 elements pass, while 3 lacks rid and 6 is
  // too many. In an object adjust may be missing, but once given it needs both dx and dy.
  const struct {
    std::string_view req;
    std::string_view expected;
  } cases[] = {
      {R"({"winId":"win-1","rect":{"x":10,"y":20,"w":1,"h":1},"rid":"opentabmenu"})", "ok"},
      {R"({"winId":"win-1","rect":[10,20,1,1],"rid":"r","adjust":[1,2],"payload":{"k":1}})", "ok"},
      {R"({"winId":"w","rect":{"x":1,"y":2,"w":3,"h":4}})", "missing field `rid`"},
      {R"({"rect":{"x":1,"y":2,"w":3,"h":4}})", "missing field `winId`"},
      {R"({"winId":"w","rect":[1,2,3],"rid":"r"})",
       "invalid length 3, expected struct AnchorRect with 4 elements"},
      {R"({"winId":"w","rect":{"x":1,"y":2,"w":3},"rid":"r"})", "missing field `h`"},
      {R"({"winId":"w","rect":{"x":"1","y":2,"w":3,"h":4},"rid":"r"})",
       "invalid type: string \"1\", expected f64"},
      {R"({"winId":"w","rect":"r","rid":"r"})",
       "invalid type: string \"r\", expected struct AnchorRect"},
      {R"({"winId":"w","rect":5,"rid":"r"})",
       "invalid type: integer `5`, expected struct AnchorRect"},
      {R"({"winId":"w","rect":[1,2,3,4],"adjust":{"dx":1},"rid":"r"})", "missing field `dy`"},
      {R"(["w",[1,2,3,4],[0,0],"r"])", "ok"},
      {R"(["w",[1,2,3,4],[0,0]])",
       "invalid length 3, expected struct AnchorRequest with 5 elements"},
      {R"(["w",[1,2,3,4],[0,0],"r",null,1])", "invalid length 6, expected fewer elements in array"},
      {R"(["w",[1,2,3,4],[0,0],"r",null])", "ok"},
      {"7", "invalid type: integer `7`, expected struct AnchorRequest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_value_text<AnchorRequest>(c.req)), c.expected) << c.req;
  }
}

TEST(AnchorRequest, AbsentValuesAndPositionalValues) {
  auto anchor = read_value_text<AnchorRequest>(
      R"({"winId":"win-1","rect":{"x":10,"y":2.5,"w":3,"h":4},"rid":"menu","payload":null,)"
      R"("extra":[1]})");
  ASSERT_TRUE(anchor) << anchor.error();
  // The integer 10 and the fraction 2.5 both land in a double, so callers need not write 10.0.
  EXPECT_EQ(anchor->rect.x, 10.0);
  EXPECT_EQ(anchor->rect.y, 2.5);
  EXPECT_EQ(anchor->adjust.dx, 0.0);
  EXPECT_EQ(anchor->adjust.dy, 0.0);
  // An explicit null payload reads as absent, the same as when the key is missing.
  EXPECT_FALSE(anchor->payload);
  auto positional =
      read_value_text<AnchorRequest>(R"(["win-1",[1,2,3,4],[-60,0],"openpopup",{"innerH":800}])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->rect.h, 4.0);
  // Negative offsets are kept as given: [-60,0] moves dx to -60, with no clamping in the reader.
  EXPECT_EQ(positional->adjust.dx, -60.0);
  EXPECT_EQ(positional->rid, "openpopup");
  ASSERT_TRUE(positional->payload);
  EXPECT_EQ(json::to_string(*positional->payload), R"({"innerH":800})");
  auto short_form = read_value_text<AnchorRequest>(R"(["win-1",[1,2,3,4],[0,0],"r"])");
  // Four elements are enough, because payload is the last field and may be absent. The offset sits
  // in the middle and therefore has to be given in the array form.
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_FALSE(short_form->payload);
}

TEST(AnchorRequest, ArgumentTakesIntegersAndDefaultsTheOffset) {
  // The call's text repeats rid: the argument object keeps the later value.
  auto payload = json::parse(
      R"({"req":{"winId":"win-1","rect":{"x":10,"y":20,"w":1,"h":1},"rid":"a","rid":"opentabmenu",)"
      R"("payload":{"tabId":"tab-2","innerH":600}}})");
  ASSERT_TRUE(payload);
  // The argument reader looks under the key req and takes the command name just for its messages.
  auto req = read_anchor_request_arg(json::CallArgs::from_json(*payload), "anchor_request");
  ASSERT_TRUE(req) << req.error();
  EXPECT_EQ(req->rect.x, 10.0);
  EXPECT_EQ(req->rect.y, 20.0);
  EXPECT_EQ(req->adjust.dx, 0.0);
  EXPECT_EQ(req->adjust.dy, 0.0);
  // json::parse keeps the later of two equal keys, so "a" gives way to "opentabmenu". The rules
  // file reader, which works on the text itself, refuses a repeated key instead.
  EXPECT_EQ(req->rid, "opentabmenu");
  ASSERT_TRUE(req->payload);
  EXPECT_EQ(*req->payload->find("tabId"), json::Value("tab-2"));

  auto bad = read_anchor_request_arg(
      json::CallArgs::from_json(*json::parse(R"({"req":{"winId":"w","rect":[1,2,3,4]}})")),
      "anchor_request");
  ASSERT_FALSE(bad);
  // The reader's own message is wrapped with the argument and command name. The inner part,
  // missing field `rid`, is the same text the plain reader gives.
  EXPECT_EQ(bad.error(), "invalid args `req` for command `anchor_request`: missing field `rid`");
}

// ---------------------------------------------------------------------------------------------
// File-handler rules, manifests and file replies.

TEST(HandlerRule, DefaultsAndWritesAllSixKeys) {
  // The file's unknown key comment is skipped, and version, absent here, reads as 0. A rule needs
  // ext and kind; its other four fields become empty and are still written, so a rewritten file
  // lists all six keys.
  auto rules = read_rules_file(R"({"comment":"x","rules":[{"ext":["MD"],"kind":"Plugin"}]})");
  ASSERT_TRUE(rules) << rules.error();
  EXPECT_EQ(rules->version, 0u);
  ASSERT_EQ(rules->rules.size(), 1u);
  EXPECT_EQ(rules->rules[0].kind, "Plugin");  // the rule check, not the reader, refuses it
  EXPECT_EQ(json::write(rules->rules[0]),
            R"({"id":"","ext":["MD"],"folders":[],"exclude":[],"kind":"Plugin","plugin":""})");
}

TEST(HandlerRule, RulesFileReaderTexts) {
  // This reader works on the text, so its errors end in a position, which is where reading
  // stopped. In {"version":1.0} the number fills columns 12 to 14 and the error says 14. In the
  // rule with two kind keys the second key's closing quote is at column 37. For a missing field
  // the position is the object's closing brace.
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"{}", "ok"},
      {R"({"version":1,"rules":[]})", "ok"},
      {"[1,[]]", "ok"},
      {R"({"version":1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"rules":[{}]})", "missing field `ext` at line 1 column 12"},
      {R"({"rules":[{"ext":[]}]})", "missing field `kind` at line 1 column 20"},
      {R"({"rules":[{"ext":[],"kind":"a","kind":"b"}]})",
       "duplicate field `kind` at line 1 column 37"},
      {R"({"rules":[{"ext":null,"kind":"a"}]})",
       "invalid type: null, expected a sequence at line 1 column 21"},
      {R"({"rules":[["r",["md"],[],[],"internal"]]})", "ok"},
      {R"({"rules":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 12"},
      {R"("rules")",
       "invalid type: string \"rules\", expected struct RulesFile at line 1 column 7"},
      {R"({"rules":[]} x)", "trailing characters at line 1 column 14"},
      {R"({"rules":[],})", "trailing comma at line 1 column 13"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_rules_file(c.text)), c.expected) << c.text;
  }
}

TEST(PluginManifest, ReaderRules) {
  // The three fields a manifest must have; parser, license and api_version are among those that
  // may be left out.
  const std::string base = R"("id":"md","name":"Markdown","version":"1.0")";
  auto plain = read_plugin_manifest("{" + base + "}");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->parser, "");
  EXPECT_FALSE(plain->license);

  auto with_null = read_plugin_manifest("{" + base + R"(,"license":null})");
  ASSERT_TRUE(with_null);
  // A null license and a missing one both read as absent. Any other value is kept as JSON, here an
  // object and a plain text, since the reader does not prescribe its shape.
  EXPECT_FALSE(with_null->license);
  auto with_object = read_plugin_manifest("{" + base + R"(,"license":{"spdx":"MIT"}})");
  ASSERT_TRUE(with_object && with_object->license);
  EXPECT_TRUE(with_object->license->is_object());
  auto with_text = read_plugin_manifest("{" + base + R"(,"license":"MIT","api_version":1})");
  ASSERT_TRUE(with_text && with_text->license);
  EXPECT_EQ(*with_text->license, json::Value("MIT"));
  EXPECT_EQ(with_text->api_version, 1u);

  // With several fields missing, the first in declared order is named: here id, although name is
  // missing too. Column 15 is the closing brace of the 15-character text.
  EXPECT_EQ(outcome(read_plugin_manifest(R"({"version":"1"})")),
            "missing field `id` at line 1 column 15");
  EXPECT_EQ(outcome(read_plugin_manifest(R"({"id":"a","version":"1"})")),
            "missing field `name` at line 1 column 24");
  EXPECT_EQ(outcome(read_plugin_manifest(R"(["md","Markdown"])")),
            "invalid length 2, expected struct PluginManifest with 9 elements at line 1 column 17");
  // Three elements satisfy the array form even though the record has nine, because all fields
  // after version have defaults. Two elements, as in the case above, leave version unfilled and
  // fail.
  EXPECT_EQ(outcome(read_plugin_manifest(R"(["md","Markdown","1"])")), "ok");
}

TEST(FileReplies, TextFileBytesAreNumbers) {
  // File content is written as a list of numbers, so "hi" becomes [104,105] and bytes that are not
  // valid text still fit into JSON. The values 0 and 255 show that bytes are treated as unsigned,
  // not as -1.
  EXPECT_EQ(json::write(TextFileContent{"/t/hi.txt", "hi.txt", {'h', 'i'}}),
            R"({"path":"/t/hi.txt","name":"hi.txt","bytes":[104,105]})");
  EXPECT_EQ(json::write(TextFileContent{"/t/e", "e", {}}),
            R"({"path":"/t/e","name":"e","bytes":[]})");
  EXPECT_EQ(json::write(TextFileContent{"/", "", {0, 255}}),
            R"({"path":"/","name":"","bytes":[0,255]})");
  EXPECT_EQ(json::write(FolderListing{"/f", false, {}}),
            R"({"path":"/f","is_dir":false,"entries":[]})");
  // An optional record without a value is written as a bare null, not as an empty object.
  EXPECT_EQ(json::write(std::optional<MemoFile>()), "null");
}

// ---------------------------------------------------------------------------------------------
// Huddle room files.

class HuddleFiles : public ::testing::Test {
 protected:
  // The process id and a random number make the name unlikely to clash, so parallel runs do not
  // share a key file or delete each other's directory.
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("kes-records-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  // Everything the tests create, key files included, lies under dir_, so one recursive removal is
  // enough.
  void TearDown() override { fs::remove_all(dir_); }

  // Builds a new Sealer on the same key path at each call. Writing with one object and reading
  // with another therefore works because of the key belonging to that path, not because of state
  // held in the object.
  platform::Sealer sealer() const {
    return platform::Sealer(dir_ / "conf/com.kesoft.kes/seal.key");
  }

  // A room that passes all the checks: an eight-digit number, a 24-character Base64 salt (16
  // bytes) and a 44-character key (32 bytes). It has to agree with room.json, which the tests
  // compare with it and alter field by field.
  static GroupMeta room() {
    return GroupMeta{"12345678",
                     "perm",
                     "读书会",
                     "alice",
                     1700000000,
                     "AAECAwQFBgcICQoLDA0ODw==",
                     "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
                     "1234"};
  }

  // Set in SetUp and removed in TearDown; a path built from it is not valid before or after the
  // test body.
  fs::path dir_;
};

TEST_F(HuddleFiles, TransferFormMatchesTheRoomFileLayout) {
  // The unsealed form carries both secrets in plain text and needs no Sealer.
  EXPECT_EQ(room_file_text_unsealed(room()), fixture("room.json"));
}

TEST_F(HuddleFiles, RoomFileSealsBothSecretsAndReadsThemBack) {
  auto text = room_file_text(room(), sealer());
  ASSERT_TRUE(text) << text.error();
  // The generic reader does not unseal, so stored shows the values exactly as they stand in the
  // file. read_room_file below is what turns them back.
  auto stored = json::read_text<GroupMeta>(*text);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(platform::Sealer::is_sealed_text(stored->admissionKey));
  EXPECT_TRUE(platform::Sealer::is_sealed_text(stored->password));
  // The closing quote matters: the room number 12345678 also contains 1234, but there it is
  // followed by 5. With the quote the search finds just a password standing in plain text.
  EXPECT_EQ(text->find("1234\""), std::string::npos);
  EXPECT_EQ(stored->name, "读书会");

  // The folder number is passed along because the reader checks the file against it.
  auto back = read_room_file(*text, "12345678", sealer());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->admissionKey, room().admissionKey);
  EXPECT_EQ(back->password, "1234");

  // A value standing plain (an older file, a transfer package) is read too.
  auto plain = read_room_file(fixture("room.json"), "12345678", sealer());
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->password, "1234");
}

TEST_F(HuddleFiles, RoomFileValidityRules) {
  auto sealed = room_file_text(room(), sealer());
  ASSERT_TRUE(sealed);
  std::string tampered = *sealed;
  // The prefix "sealed:v1:" is 10 characters long, so adding 20 lands on the eleventh character of
  // the sealed data that follows it.
  const auto at = tampered.find("sealed:v1:") + 20;
  // Swapping to B when the character is A, and to A otherwise, guarantees a real change while
  // staying within the Base64 alphabet, so the refusal comes from the content and not from a stray
  // character.
  tampered[at] = tampered[at] == 'A' ? 'B' : 'A';

  // Gives room.json with one key replaced or added. The value is JSON text, so a string needs its
  // own quotes, and the number 1700000000.0 stays a floating point number. The layout of the
  // result is free, because the reader takes pretty and compact text alike.
  auto with = [](std::string_view key, std::string_view value) {
    auto v = *json::parse(fixture("room.json"));
    v.as_object().set(std::string(key), *json::parse(value));
    return json::to_string(v, json::Layout::Pretty);
  };
  // Gives room.json with one key removed, for telling required fields from those with a default.
  auto without = [](std::string_view key) {
    auto v = *json::parse(fixture("room.json"));
    v.as_object().erase(key);
    return json::to_string(v);
  };
  // A file is valid when its number equals the folder's, kind is exactly perm or temp, and salt
  // and key have the right length with padding. Unknown keys are ignored and a missing password is
  // allowed, but a missing nick or text after the object is not. A value with the sealed prefix
  // that cannot be opened refuses the file and is not taken as a plain password.
  const struct {
    std::string text;
    std::string_view folder;
    bool valid;
  } cases[] = {
      {fixture("room.json"), "12345678", true},
      {fixture("room.json"), "12345679", false},  // another folder's number
      {with("kind", R"("temp")"), "12345678", true},
      {with("kind", R"("Perm")"), "12345678", false},
      {with("saltA", R"("AAECAwQFBgcICQoLDA0O")"), "12345678", false},    // 15 bytes
      {with("saltA", R"("AAECAwQFBgcICQoLDA0ODw")"), "12345678", false},  // padding missing
      {with("admissionKey", R"("AAECAwQFBgcICQoLDA0ODw==")"), "12345678", false},
      {with("createdAt", "1700000000.0"), "12345678", false},
      {with("comment", R"("extra")"), "12345678", true},
      {without("password"), "12345678", true},
      {without("nick"), "12345678", false},
      {fixture("room.json") + "\n{}", "12345678", false},
      {tampered, "12345678", false},
      {with("password", R"("sealed:v1:AAAA")"), "12345678", false},
  };
  for (const auto& c : cases) {
    auto meta = read_room_file(c.text, c.folder, sealer());
    // The outcome is printed next to the text, so an unexpected refusal shows its reason.
    EXPECT_EQ(meta.has_value(), c.valid) << c.text << "\n" << outcome(meta);
  }
  auto no_password = read_room_file(without("password"), "12345678", sealer());
  ASSERT_TRUE(no_password);
  // A missing password reads as an empty string, not as an absent value.
  EXPECT_EQ(no_password->password, "");
}

TEST_F(HuddleFiles, RoomSealedUnderAnotherKeyIsCorrupt) {
  auto text = room_file_text(room(), sealer());
  ASSERT_TRUE(text);
  // A second key path gives a Sealer with a different key, so the same text that opens under the
  // first one is refused. Copying a sealed room file without its key therefore does not carry the
  // room over.
  platform::Sealer other(dir_ / "elsewhere/seal.key");
  EXPECT_FALSE(read_room_file(*text, "12345678", other));
}

TEST(GroupMeta, PositionalForm) {
  // Seven of the eight fields in array form: password comes last and may be left out, as in the
  // object form. Six elements also lack admissionKey, and that is an error at the closing bracket,
  // column 33.
  const std::string seven =
      R"(["12345678","perm","n","k",1,"AAECAwQFBgcICQoLDA0ODw==","AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="])";
  auto meta = json::read_text<GroupMeta>(seven);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->password, "");
  EXPECT_EQ(outcome(json::read_text<GroupMeta>(R"(["12345678","perm","n","k",1,"s"])")),
            "invalid length 6, expected struct GroupMeta with 8 elements at line 1 column 33");
  // A wrong type at the top names the record that was expected. The position is the end of the
  // word true, column 4.
  EXPECT_EQ(outcome(json::read_text<GroupSummary>("true")),
            "invalid type: boolean `true`, expected struct GroupSummary at line 1 column 4");
}

TEST(HuddleLists, JoinedAndFileIndexLayouts) {
  const std::vector<GroupSummary> joined = {
      {"87654321", "周五群", "host", 1700000200, false, false}};
  // The text is compared with the stored file and the file is then read back, so writer and reader
  // are both held to the same layout.
  EXPECT_EQ(group_list_file_text(joined), fixture("joined.json"));
  auto joined_back = read_group_list_file(fixture("joined.json"));
  ASSERT_TRUE(joined_back) << joined_back.error();
  EXPECT_EQ(joined_back->at(0).name, "周五群");

  // Each entry keeps the name the sender gave, a.txt, apart from the name on disk, a (1).txt. The
  // two may differ.
  const std::vector<FileRecord> index = {
      {{"f-1", "a.txt", 5, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",
        "bob", 1700000100},
       "a (1).txt"}};
  EXPECT_EQ(file_index_text(index), fixture("meta.json"));
  auto index_back = read_file_index(fixture("meta.json"));
  ASSERT_TRUE(index_back) << index_back.error();
  EXPECT_EQ(index_back->at(0).disk, "a (1).txt");

  // An empty list is written as [], so the file still holds a valid list when nothing is in it.
  EXPECT_EQ(file_index_text({}), "[]");
  EXPECT_EQ(group_list_file_text({}), "[]");
  // The frame form of a file item: the same six keys.
  EXPECT_EQ(json::to_string(json::to_value(index[0].item)),
            R"({"createdAt":1700000100,"fileId":"f-1","name":"a.txt","sender":"bob",)"
            R"("sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",)"
            R"("size":5})");
}

TEST(HuddleLists, FileIndexRefusals) {
  // A valid item to build the cases from, so that disk is the one thing that varies in most of
  // them.
  const std::string item =
      R"({"fileId":"f","name":"a","size":1,"sha256":"h","sender":"s","createdAt":1})";
  // The disk name must be a plain file name: "..", a path with slashes and one with a backslash
  // all refuse the index, which keeps a later path join inside its folder. A negative size, a
  // missing disk or an object in place of the list is refused too, while the array form of an
  // entry passes.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"[]", true},
      {"[{\"item\":" + item + ",\"disk\":\"a\"}]", true},
      {"[{\"item\":" + item + ",\"disk\":\"../../etc/passwd\"}]", false},
      {"[{\"item\":" + item + ",\"disk\":\"..\"}]", false},
      {"[{\"item\":" + item + ",\"disk\":\"sub\\\\x\"}]", false},
      {R"([{"item":{"fileId":"f","name":"a","size":-1,"sha256":"h","sender":"s","createdAt":1},)"
       R"("disk":"a"}])",
       false},
      {"[{\"item\":" + item + "}]", false},
      {"[[" + item + ",\"a\"]]", true},
      {"{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_file_index(c.text).has_value(), c.valid) << c.text;
  }
}

TEST(HuddleNames, StoredFileNameIsTheFinalComponentOnly) {
  // Both slash and backslash separate components, whatever the platform, so "..\\..\\win.ini"
  // becomes win.ini. What remains empty, "." or ".." turns into "file", as does "dir/", whose last
  // component is empty. The NUL case gives an explicit length of 3, since a plain literal would
  // end at the NUL; the byte is dropped.
  const struct {
    std::string_view peer_name;
    std::string_view stored;
  } cases[] = {
      {"a.txt", "a.txt"},
      {".profile", ".profile"},
      {"报告 (1).pdf", "报告 (1).pdf"},
      {"../../.ssh/authorized_keys", "authorized_keys"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\win.ini", "win.ini"},
      {"dir/", "file"},
      {"..", "file"},
      {".", "file"},
      {"", "file"},
      {std::string_view("a\0b", 3), "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_file_name(c.peer_name), c.stored) << c.peer_name;
    // Ties the two functions together: whatever plain_file_name returns has to pass the check used
    // for stored names.
    EXPECT_TRUE(is_plain_file_name(plain_file_name(c.peer_name)));
  }
  EXPECT_FALSE(is_plain_file_name("x/y"));
  EXPECT_TRUE(is_group_no("00000000"));
  // A room number is exactly eight ASCII digits, leading zeros allowed. The last entry has eight
  // full-width digits, which are digits to a reader but take 24 bytes in UTF-8.
  for (std::string_view bad :
       {"1234567", "123456789", "abcdefgh", "1234567a", "１２３４５６７８"}) {
    EXPECT_FALSE(is_group_no(bad)) << bad;
  }
}

TEST(HuddleReplies, NullWhenAbsent) {
  // An unknown address is written as null, while an unknown name or nick is an empty string.
  EXPECT_EQ(json::write(ProbeHit{"12345678", "", "", std::nullopt}),
            R"({"huddleNo":"12345678","name":"","nick":"","addr":null})");
  EXPECT_EQ(json::write(std::optional<HuddleFileData>()), "null");
}

// ---------------------------------------------------------------------------------------------
// Database rows.

class Rows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = db::Connection::open_in_memory();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use conn_
    // without checking it.
    ASSERT_TRUE(conn) << conn.error();
    conn_.emplace(std::move(*conn));
  }
  // Runs a query and maps every row with `map`.
  template <class T, class Map>
  Result<std::vector<T>> rows(std::string_view sql, Map map) {
    // The statement lives just for this call, so mapped records must own their text. A failed
    // prepare and a failed row both come back through the same Result.
    auto stmt = conn_->prepare(sql);
    if (!stmt) return fail(std::move(stmt).error());
    // collect_rows gives either all rows or the first error. The tests on bad rows rely on this
    // all-or-nothing rule.
    return collect_rows<T>(*stmt, map);
  }
  // Optional because the connection does not exist until SetUp has opened it. Each test gets its
  // own empty database and creates the tables it needs.
  std::optional<db::Connection> conn_;
};

TEST_F(Rows, BookmarkRowMapping) {
  // The four rows differ in tags and icon: a JSON list with blanks around it, blanks alone, a bare
  // word and a list holding a number. Row 3 points at icon 9, for which there is no icon row.
  ASSERT_TRUE(conn_->execute(R"(
    CREATE TABLE bookmarks (id INTEGER PRIMARY KEY, guid TEXT, parent_id INTEGER, title TEXT,
      url TEXT, keyword TEXT, icon_id INTEGER, order_pos INTEGER, created_at INTEGER,
      updated_at INTEGER, note TEXT, tags TEXT);
    CREATE TABLE bookmark_icons (icon_id INTEGER PRIMARY KEY, icon_uri TEXT);
    INSERT INTO bookmark_icons VALUES (7, 'https://a/favicon.ico');
    INSERT INTO bookmarks VALUES (1, 'g1', 0, 'A', 'https://a/', 'kw', 7, 1, 10, 11, '', ' ["x", "y"] ');
    INSERT INTO bookmarks VALUES (2, 'g2', 1, 'F', '', NULL, NULL, 2, 10, 11, 'n', '   ');
    INSERT INTO bookmarks VALUES (3, 'g3', 1, 'B', 'https://b/', NULL, 9, 3, 10, 11, '', 'word');
    INSERT INTO bookmarks VALUES (4, 'g4', 1, 'C', 'https://c/', NULL, NULL, 4, 10, 11, '', '[1]');
  )"));
  // The LEFT JOIN keeps bookmarks that have no matching icon; an inner join would lose rows 2, 3
  // and 4. The order by id fixes which index belongs to which row below.
  const std::string select = "SELECT " + std::string(kBookmarkColumns) +
                             " FROM bookmarks b LEFT JOIN bookmark_icons i ON i.icon_id = "
                             "b.icon_id ORDER BY b.id";
  auto list = rows<Bookmark>(select, bookmark_from_row);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ(json::write((*list)[0]),
            R"({"id":1,"guid":"g1","parent_id":0,"title":"A","url":"https://a/","tags":["x","y"],)"
            R"("note":"","keyword":"kw","icon_id":7,"icon_uri":"https://a/favicon.ico",)"
            R"("order_pos":1,"created_at":10,"updated_at":11})");
  EXPECT_EQ(json::write((*list)[1]),
            R"({"id":2,"guid":"g2","parent_id":1,"title":"F","url":"","tags":[],"note":"n",)"
            R"("keyword":null,"icon_id":null,"icon_uri":null,"order_pos":2,"created_at":10,)"
            R"("updated_at":11})");
  EXPECT_EQ((*list)[2].icon_id, 9);  // the icon row is gone: icon_uri is null
  EXPECT_FALSE((*list)[2].icon_uri);
  EXPECT_TRUE((*list)[2].tags.empty());
  // Tag text that is not a list of strings gives no tags and does not fail the row, in contrast to
  // a wrong storage class in a numeric column.
  EXPECT_TRUE((*list)[3].tags.empty());

  // One row of another storage class fails the whole query, with the column named.
  ASSERT_TRUE(
      conn_->execute("INSERT INTO bookmarks VALUES (5, 'g5', 1.5, 'D', '', NULL, NULL, "
                     "5, 10, 11, '', '')"));
  auto failed = rows<Bookmark>(select, bookmark_from_row);
  ASSERT_FALSE(failed);
  // The index counts from 0 in the select list: id is 0, guid 1 and parent_id 2.
  EXPECT_EQ(failed.error(), "Invalid column type Real at index: 2, name: parent_id");
}

TEST(BookmarkTags, ColumnText) {
  // Tags are accepted as a whole or not at all: ["a",2] gives none, not a. Blanks around the list
  // are fine, text after it is not, and an object or an empty text simply means no tags.
  const struct {
    std::string_view text;
    std::vector<std::string> tags;
  } cases[] = {
      {"", {}},          {" \t\n", {}},     {"word", {}}, {"[\"a\"] x", {}},
      {"{\"a\":1}", {}}, {"[\"a\",2]", {}}, {"[]", {}},   {" [\"a\",\"b\"] ", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tags_from_column(c.text), c.tags) << c.text;
}

TEST_F(Rows, PasswordAndTodoRowMapping) {
  ASSERT_TRUE(conn_->execute(R"(
    CREATE TABLE password_entries (id TEXT, origin TEXT, url TEXT, username TEXT, password TEXT,
      title TEXT, note TEXT, otpauth TEXT, last_used_at INTEGER, created_at INTEGER,
      updated_at INTEGER);
    INSERT INTO password_entries VALUES ('e1', 'https://a', NULL, '', 'p', NULL, NULL, NULL,
      NULL, 1, 2);
    CREATE TABLE todos (id INTEGER, note TEXT, done INTEGER, priority INTEGER, due_at INTEGER,
      order_pos INTEGER, created_at INTEGER, updated_at INTEGER);
    INSERT INTO todos VALUES (1, 'buy', 1, 2, NULL, 1001, 5, 6);
    INSERT INTO todos VALUES (2, 'sell', 0, 0, 99, 1, 5, 6);
  )"));
  // The select lists the columns in the order in which the record writes them. The error texts of
  // these mappers speak of column indexes, so keep list and record in step when adding a column.
  auto entries = rows<PasswordEntry>(
      "SELECT id, origin, url, username, password, title, note, otpauth, last_used_at, "
      "created_at, updated_at FROM password_entries",
      password_entry_from_row);
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(json::write(entries->at(0)),
            R"({"id":"e1","origin":"https://a","url":null,"username":"","password":"p",)"
            R"("title":null,"note":null,"otpauth":null,"last_used_at":null,"created_at":1,)"
            R"("updated_at":2})");
  // The summary query does not select the password, so the secret is never read from the database
  // for it.
  auto summaries = rows<PasswordSummary>(
      "SELECT id, origin, url, username, title, note, otpauth, last_used_at, created_at, "
      "updated_at FROM password_entries",
      password_summary_from_row);
  ASSERT_TRUE(summaries) << summaries.error();
  // The search covers the whole text, so it would find a password key at any level.
  EXPECT_EQ(json::write(summaries->at(0)).find("password"), std::string::npos);

  // The done column holds 1 and 0 and is written as true and false; a NULL due_at becomes null.
  auto todos = rows<TodoItem>(
      "SELECT id, note, done, priority, due_at, order_pos, created_at, updated_at FROM todos "
      "ORDER BY id",
      todo_item_from_row);
  ASSERT_TRUE(todos) << todos.error();
  EXPECT_EQ(json::write(*todos),
            R"([{"id":1,"note":"buy","done":true,"priority":2,"due_at":null,"order_pos":1001,)"
            R"("created_at":5,"updated_at":6},{"id":2,"note":"sell","done":false,"priority":0,)"
            R"("due_at":99,"order_pos":1,"created_at":5,"updated_at":6}])");
  auto positions = rows<TodoPosition>("SELECT id, order_pos FROM todos ORDER BY order_pos",
                                      todo_position_from_row);
  ASSERT_TRUE(positions);
  EXPECT_EQ(positions->at(0).id, 2);
  EXPECT_EQ(positions->at(1).order_pos, 1001);
}

TEST_F(Rows, NoteListFailsAsAWholeOnOneBadRow) {
  // The text 'late' cannot be turned into a number, so SQLite stores it as TEXT even in an INTEGER
  // column. This is the one bad row of the test.
  ASSERT_TRUE(conn_->execute(R"(
    CREATE TABLE notes (id INTEGER, title TEXT, url TEXT, tags TEXT, keywords TEXT,
      updated_at INTEGER);
    INSERT INTO notes VALUES (1, 't', 'u', '', '', 10);
    INSERT INTO notes VALUES (2, 't', 'u', '', '', 'late');
  )"));
  const std::string select =
      "SELECT id, title, url, tags, keywords, updated_at FROM notes ORDER BY id";
  auto list = rows<NoteSummary>(select, note_summary_from_row);
  // Row 1 is fine, yet no list is returned. Skipping the bad row would hide it from the user as if
  // the note did not exist.
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "Invalid column type Text at index: 5, name: updated_at");

  // With the bad row gone the same query succeeds, which shows that it alone caused the failure.
  ASSERT_TRUE(conn_->execute("DELETE FROM notes WHERE id = 2"));
  list = rows<NoteSummary>(select, note_summary_from_row);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(json::write(NotePage{*list, false}),
            R"({"items":[{"id":1,"title":"t","url":"u","tags":"","keywords":"","updatedAt":10}],)"
            R"("hasMore":false})");
}

TEST_F(Rows, ClipItemAndChatEventMapping) {
  // One text clip and one image clip, so each leaves the other's columns NULL. The blob holds four
  // bytes. The two events differ in seq, which lets a query take the first without the second.
  ASSERT_TRUE(conn_->execute(R"(
    CREATE TABLE clip_items (id INTEGER, category TEXT, name TEXT, text_content TEXT,
      image_png BLOB, image_width INTEGER, image_height INTEGER, binary_size INTEGER,
      created_at INTEGER);
    INSERT INTO clip_items VALUES (1, 'text', 'UTF8_STRING', 'hi', NULL, NULL, NULL, NULL, 3);
    INSERT INTO clip_items VALUES (2, 'image', 'image/png', NULL, x'89504E47', 1, 2, NULL, 4);
    CREATE TABLE events (seq INTEGER, kind TEXT, sender TEXT, payload TEXT, created_at INTEGER);
    INSERT INTO events VALUES (3, 'chat', 'bob', '{"text":"你好"}', 100);
    INSERT INTO events VALUES (-1, 'sys', '', 'null', 101);
  )"));
  auto clips = rows<ClipItem>(
      "SELECT id, category, name, text_content, image_png, image_width, image_height, "
      "binary_size, created_at FROM clip_items ORDER BY id",
      clip_item_from_row);
  ASSERT_TRUE(clips) << clips.error();
  EXPECT_EQ(json::write(clips->at(0)),
            R"({"id":1,"category":"text","name":"UTF8_STRING","text_content":"hi",)"
            R"("image_png_base64":null,"image_width":null,"image_height":null,"binary_size":null,)"
            R"("created_at":3,"preview_png_base64":null})");
  // Image bytes are delivered as Base64: four bytes make eight characters, the last two being
  // padding.
  EXPECT_EQ(clips->at(1).image_png_base64, "iVBORw==");

  auto events =
      rows<ChatEvent>("SELECT seq, kind, sender, payload, created_at FROM events WHERE seq >= 0",
                      chat_event_from_row);
  ASSERT_TRUE(events) << events.error();
  // The payload column holds JSON text and is written as a nested object. Were it treated as a
  // string, its quotes would come out escaped.
  EXPECT_EQ(json::write(events->at(0)),
            R"({"seq":3,"kind":"chat","sender":"bob","createdAt":100,"payload":{"text":"你好"}})");
  // Without the filter the second event is part of the result, and the whole read fails even
  // though the first event maps well.
  EXPECT_FALSE(rows<ChatEvent>("SELECT seq, kind, sender, payload, created_at FROM events",
                               chat_event_from_row));
}

TEST_F(Rows, ViewerCellsFollowTheStorageClass) {
  // One cell for each case: NULL, a real, both infinities, two blobs, ill-formed text, the
  // smallest 64-bit integer, Chinese text and a small integer. 9e999 is beyond the range of a
  // double and becomes infinity, which JSON cannot express, so null is written.
  auto stmt = conn_->prepare(
      "SELECT NULL, 1.5, 9e999, -9e999, x'00FF10', x'', CAST(x'41FF42E282' AS TEXT), "
      "-9223372036854775808, '中文', 12");
  ASSERT_TRUE(stmt) << stmt.error();
  // The cells are read from the current row, so the statement has to be stepped first.
  auto step = stmt->step();
  ASSERT_TRUE(step && *step == db::Statement::Step::Row);
  // Text is written as UTF-8, with U+FFFD in place of the ill-formed bytes.
  EXPECT_EQ(json::to_string(json::Value(json::Array(sqlite_row_cells(*stmt)))),
            "[null,1.5,null,null,\"AP8Q\",\"\",\"A\xEF\xBF\xBD"
            "B\xEF\xBF\xBD\",-9223372036854775808,\"中文\",12]");
}

TEST_F(Rows, SchemaAndPrimaryKeyRows) {
  // The key is declared as (b, a), the reverse of the column order, so that the position within
  // the key can be told from the position in the table.
  ASSERT_TRUE(
      conn_->execute("CREATE TABLE t (a INTEGER, b VARCHAR(20), c, PRIMARY KEY (b, a)); CREATE "
                     "VIEW v AS SELECT 1;"));
  // Names starting with sqlite_ belong to SQLite itself and are filtered out by the query, not by
  // the mapper.
  auto tables = rows<SqliteTable>(
      "SELECT name, type FROM sqlite_master WHERE type IN ('table','view') AND name NOT LIKE "
      "'sqlite_%' ORDER BY name",
      sqlite_table_from_row);
  ASSERT_TRUE(tables) << tables.error();
  EXPECT_EQ(json::write(*tables), R"([{"name":"t","type":"table"},{"name":"v","type":"view"}])");
  auto pk = rows<PkColumn>("PRAGMA table_info(\"t\")", pk_column_from_row);
  ASSERT_TRUE(pk) << pk.error();
  ASSERT_EQ(pk->size(), 3u);
  EXPECT_EQ(pk->at(0).name, "a");
  // pk is the 1-based position within the primary key and 0 for a column outside it. With PRIMARY
  // KEY (b, a), b has 1, a has 2 and c has 0.
  EXPECT_EQ(pk->at(0).pk, 2);
  EXPECT_EQ(pk->at(1).pk, 1);
  EXPECT_EQ(pk->at(2).pk, 0);
}

TEST_F(Rows, ViewerTextReplacesEachMaximalIllFormedPart) {
  // Each maximal ill-formed part becomes one U+FFFD. E4 B8 is the valid start of a three-byte
  // character and gives one mark, while in ED A0 80 no byte can continue a valid start, so it
  // gives three. F4 90 80 80 lies beyond U+10FFFF and gives four; a valid four-byte character
  // passes unchanged.
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"plain", "plain"},
      {"中文", "中文"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},  // a truncated three-byte character
      {"\xE4\xB8"
       "a",
       "\xEF\xBF\xBD"
       "a"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    // The bytes reach the cell unchanged as a TEXT value cast from a blob literal.
    std::string sql = "SELECT CAST(x'";
    // Unsigned matters: with a signed char, E4 would be negative and the shift below would index
    // before the table. As unsigned it gives E and then 4.
    for (unsigned char byte : c.in) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      sql += kHex[byte >> 4];
      sql += kHex[byte & 0xF];
    }
    sql += "' AS TEXT)";
    auto stmt = conn_->prepare(sql);
    ASSERT_TRUE(stmt) << stmt.error();
    auto step = stmt->step();
    ASSERT_TRUE(step && *step == db::Statement::Step::Row);
    EXPECT_EQ(sqlite_cell(*stmt, 0), json::Value(std::string(c.out))) << sql;
  }
}

// ---------------------------------------------------------------------------------------------
// Bookmark option records.

TEST(BookmarkOptions, ReaderRules) {
  // Both option records share one table, and link_check picks the reader. The array form must
  // include scopeParent, even as null, so 4 elements for DupOptions and 6 for LinkCheckOptions
  // fail. In the object form the key may be missing. Range is checked by type alone: a timeout of
  // 0 passes, while 4294967296 is too large for the u32 concurrency.
  const struct {
    std::string_view options;  // the value of `options`, as the call's text gives it
    bool link_check;
    std::string_view expected;
  } cases[] = {
      {R"({"ignoreCase":true,"ignoreTrailingSlash":true,"ignoreFragment":false,)"
       R"("ignoreTrackingParams":false})",
       false, "ok"},
      {R"({"ignoreTrailingSlash":true,"ignoreTrackingParams":false,"old":1})", false,
       "missing field `ignoreCase`"},
      {R"([true,true,false,false])", false,
       "invalid length 4, expected struct DupOptions with 5 elements"},
      {R"([true,true,false,false,null,1])", false,
       "invalid length 6, expected fewer elements in array"},
      {R"([true,true,false,false,9223372036854775808])", false,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([true,true,false,1,null])", false, "invalid type: integer `1`, expected a boolean"},
      {R"("x")", false, "invalid type: string \"x\", expected struct DupOptions"},
      {"null", false, "invalid type: null, expected struct DupOptions"},
      {R"({"checkHttp":true,"checkFile":true,"checkAbout":true,"checkLocalhost":false,)"
       R"("concurrency":4,"timeoutSecs":0})",
       true, "ok"},
      {R"({"checkHttp":true,"checkFile":true,"checkAbout":true,"checkLocalhost":false,)"
       R"("concurrency":4294967296,"timeoutSecs":10})",
       true, "invalid value: integer `4294967296`, expected u32"},
      {R"({"checkHttp":true,"checkFile":true,"checkAbout":true,"checkLocalhost":false,)"
       R"("concurrency":-1,"timeoutSecs":10})",
       true, "invalid value: integer `-1`, expected u32"},
      {R"({"checkHttp":true,"checkFile":true,"checkAbout":true,"checkLocalhost":false,)"
       R"("concurrency":4.0,"timeoutSecs":10})",
       true, "invalid type: floating point `4.0`, expected u32"},
      {R"({"checkHttp":true,"checkFile":true,"checkAbout":true,"checkLocalhost":false,)"
       R"("concurrency":4,"timeoutSecs":2.5})",
       true, "invalid type: floating point `2.5`, expected u64"},
      {R"({"checkHttp":true,"checkFile":true,"checkAbout":true,"checkLocalhost":false,)"
       R"("concurrency":4})",
       true, "missing field `timeoutSecs`"},
      {R"([true,true,true,false,4,10])", true,
       "invalid length 6, expected struct LinkCheckOptions with 7 elements"},
      {R"([true,true,true,false,4,10,null])", true, "ok"},
      {R"({"checkHttp":true})", true, "missing field `checkFile`"},
  };
  for (const auto& c : cases) {
    // The options are placed into a full call text, so the tests go through the same argument
    // lookup as a command.
    const std::string call = "{\"options\":" + std::string(c.options) + "}";
    auto args = json::CallArgs::from_json(*json::parse(call));
    const std::string command = c.link_check ? "bookmark_link_check_start" : "bookmark_dup_scan";
    const std::string got = c.link_check ? outcome(read_link_check_options_arg(args, command))
                                         : outcome(read_dup_options_arg(args, command));
    // The wrapping is the same for all failures, so the table holds just the inner text and the
    // prefix is added here.
    const std::string want = c.expected == "ok" ? "ok"
                                                : "invalid args `options` for command `" + command +
                                                      "`: " + std::string(c.expected);
    EXPECT_EQ(got, want) << c.options;
  }
  auto missing =
      read_dup_options_arg(json::CallArgs::from_json(json::Object{}), "bookmark_dup_scan");
  ASSERT_FALSE(missing);
  // When the argument itself is missing, the inner text names the command a second time. Both
  // parts belong to the expected message.
  EXPECT_EQ(missing.error(),
            "invalid args `options` for command `bookmark_dup_scan`: command bookmark_dup_scan "
            "missing required key options");
}

TEST(BookmarkOptions, ScopeIsNoneUnlessGiven) {
  auto dup = read_value_text<DupOptions>(
      R"({"ignoreCase":true,"ignoreTrailingSlash":true,"ignoreFragment":false,)"
      R"("ignoreTrackingParams":false})");
  ASSERT_TRUE(dup);
  EXPECT_FALSE(dup->scopeParent);
  // 18446744073709551615 is the largest u64 and has to arrive unchanged, and -3 shows that
  // scopeParent is signed and not checked for being a real folder.
  auto link =
      read_value_text<LinkCheckOptions>(R"([true,true,true,false,4,18446744073709551615,-3])");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->timeoutSecs, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(link->scopeParent, -3);
  auto dup_scoped = read_value_text<DupOptions>("[true,false,true,false,12]");
  ASSERT_TRUE(dup_scoped) << dup_scoped.error();
  // The flags alternate here, so two fields swapped in the positional reader would show up.
  EXPECT_TRUE(dup_scoped->ignoreCase);
  EXPECT_FALSE(dup_scoped->ignoreTrailingSlash);
  EXPECT_EQ(dup_scoped->scopeParent, 12);
  auto link_unscoped = read_value_text<LinkCheckOptions>("[true,false,false,true,8,30,null]");
  ASSERT_TRUE(link_unscoped) << link_unscoped.error();
  EXPECT_TRUE(link_unscoped->checkLocalhost);
  EXPECT_EQ(link_unscoped->concurrency, 8u);
  EXPECT_EQ(link_unscoped->timeoutSecs, 30u);
  EXPECT_FALSE(link_unscoped->scopeParent);
}

TEST(BookmarkRecords, DeleteResultsAndFaultForms) {
  // One deletion that worked and one that did not. A failed one still has all its keys, with ok
  // false and the reason in error, and a good one has null there.
  std::vector<BookmarkDeleteResult> results = {
      {1, "A", "https://a/", 10, {"F"}, true, std::nullopt},
      {9, "", "", 0, {}, false, "书签不存在"}};
  EXPECT_EQ(json::write(results),
            R"([{"id":1,"title":"A","url":"https://a/","created_at":10,"chain":["F"],"ok":true,)"
            R"("error":null},{"id":9,"title":"","url":"","created_at":0,"chain":[],"ok":false,)"
            R"("error":"书签不存在"}])");
  LinkCheckFault fault{Bookmark{}, "超时", "请求超时", std::nullopt};
  const std::string value_text = json::to_string(json::to_value(fault));
  // The nested bookmark is sorted too, so created_at comes first although the record's direct form
  // begins with id. Checking start and end avoids spelling out the whole bookmark.
  EXPECT_TRUE(value_text.starts_with(R"({"bm":{"created_at":0,"guid":"","icon_id":null,)"))
      << value_text;
  EXPECT_TRUE(value_text.ends_with(R"("detail":"请求超时","kind":"超时","status":null})"))
      << value_text;
}

// ---------------------------------------------------------------------------------------------
// Password records.

TEST(PasswordRecords, SaveRequestEventFormIsSorted) {
  PasswordSaveRequest req{"tab-1", "win-1", "https://a",
                          "",      true,    "0123456789abcdef0123456789abcdef"};
  // The event form goes through a value and is sorted; the direct form begins with tab_id. Both
  // carry the same six keys.
  EXPECT_EQ(
      keys_in_text(json::to_string(json::to_value(req))),
      (std::vector<std::string>{"exists", "nonce", "origin", "tab_id", "username", "win_id"}));
  EXPECT_EQ(
      keys_in_text(json::write(req)),
      (std::vector<std::string>{"tab_id", "win_id", "origin", "username", "exists", "nonce"}));
  // Only origin is set. Username and password are then empty strings, while the optional columns
  // are null, so the receiver can tell "not given" from "given as empty" for those.
  PasswordImportRow row;
  row.origin = "https://a";
  EXPECT_EQ(
      json::write(row),
      R"({"origin":"https://a","url":null,"username":"","password":"","title":null,)"
      R"("note":null,"otpauth":null,"created_at":null,"last_used_at":null,"updated_at":null})");
}

// ---------------------------------------------------------------------------------------------
// Note records.

TEST(NoteOpenReq, ReaderRules) {
  // op is either a word or an object with that word as its single key and null as the value. An
  // empty object or one with two keys is refused, as is {"edit":1}. In the array form op alone is
  // enough, since the other three fields may be absent, but an empty array lacks op.
  const struct {
    std::string_view req;
    std::string_view expected;
  } cases[] = {
      {R"({"op":"new"})", "ok"},
      {R"({"op":{"edit":null},"id":5})", "ok"},
      {R"({"op":"edit","id":"5"})", "invalid type: string \"5\", expected i64"},
      {R"({"op":"edit","id":5.5})", "invalid type: floating point `5.5`, expected i64"},
      {R"({"op":"edit","id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"op":"open"})", "unknown variant `open`, expected `new` or `edit`"},
      {R"({"op":{"open":null}})", "unknown variant `open`, expected `new` or `edit`"},
      {R"({"op":{"edit":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"op":{}})", "invalid value: map, expected map with a single key"},
      {R"({"op":{"new":null,"edit":null}})", "invalid value: map, expected map with a single key"},
      {R"({"op":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"op":"new","url":5})", "invalid type: integer `5`, expected a string"},
      {R"({"url":"u"})", "missing field `op`"},
      {R"(["new"])", "ok"},
      {R"(["edit",null,null,3])", "ok"},
      {"[]", "invalid length 0, expected struct NoteOpenReq with 4 elements"},
      {R"(["new",null,null,null,1])", "invalid length 5, expected fewer elements in array"},
      {R"("new")", "invalid type: string \"new\", expected struct NoteOpenReq"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_value_text<NoteOpenReq>(c.req)), c.expected) << c.req;
  }
}

TEST(NoteOpenReq, BothOpFormsAndAbsentValues) {
  auto edit = read_value_text<NoteOpenReq>(R"({"op":"edit"})");
  ASSERT_TRUE(edit) << edit.error();
  EXPECT_EQ(edit->op, NoteOpenOp::Edit);
  // An edit request without an id passes the reader, so code that opens the note has to deal with
  // the absent id itself.
  EXPECT_FALSE(edit->id);
  auto positional = read_value_text<NoteOpenReq>(R"(["new","https://a/",null])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->op, NoteOpenOp::New);
  EXPECT_EQ(positional->url, "https://a/");
  EXPECT_FALSE(positional->title);
  // A short array leaves the remaining fields absent: with three elements id is not given, and the
  // explicit null for title has the same effect.
  EXPECT_FALSE(positional->id);
  auto unit_map = read_value_text<NoteOpenReq>(R"({"op":{"edit":null},"id":4})");
  ASSERT_TRUE(unit_map) << unit_map.error();
  EXPECT_EQ(unit_map->op, NoteOpenOp::Edit);
  EXPECT_EQ(unit_map->id, 4);
}

TEST(NoteOpenReq, PendingPayloadIsWrittenWithNulls) {
  auto req = read_value_text<NoteOpenReq>(R"({"op":"new"})");
  ASSERT_TRUE(req);
  EXPECT_EQ(json::write(*req), R"({"op":"new","url":null,"title":null,"id":null})");
  auto edit = read_value_text<NoteOpenReq>(R"({"op":{"edit":null},"id":5})");
  ASSERT_TRUE(edit);
  // Whichever form op arrived in, it is written as the plain word, and absent fields become null.
  // The output is therefore not a copy of the input.
  EXPECT_EQ(json::write(*edit), R"({"op":"edit","url":null,"title":null,"id":5})");
}

TEST(NoteSaveReq, ReaderRules) {
  // The five required texts without braces. id and assets are left out, as they may be.
  const std::string body = R"("url":"u","title":"t","note":"n","keywords":"k","tags":"g")";
  // id comes first in the array form, so it must be given there, at least as null, while assets
  // comes last and may be dropped: 6 or 7 elements pass. A missing assets key means none, but null
  // is refused. Additional keys in an asset, such as size, are ignored.
  const struct {
    std::string req;
    std::string expected;
  } cases[] = {
      {"{" + body + "}", "ok"},
      {"{" + body +
           R"(,"id":null,"assets":[{"key":"a","name":"x.png","mime":"image/png",)"
           R"("dataB64":"AA==","size":1}]})",
       "ok"},
      {R"({"url":null,"title":"t","note":"n","keywords":"k","tags":"g"})",
       "invalid type: null, expected a string"},
      {R"({"title":"t","note":"n","tags":"g"})", "missing field `url`"},
      {R"({"url":"u","title":"t","note":"n","keywords":"k","tags":["a"]})",
       "invalid type: sequence, expected a string"},
      {"{" + body + R"(,"assets":null})", "invalid type: null, expected a sequence"},
      {"{" + body + R"(,"assets":[5]})", "invalid type: integer `5`, expected struct AssetIn"},
      {"{" + body + R"(,"assets":[{"key":"a","name":"x","mime":"m"}]})", "missing field `dataB64`"},
      {"{" + body + R"(,"assets":[["a","x","m"]]})",
       "invalid length 3, expected struct AssetIn with 4 elements"},
      {R"([null,"u","t","n","k","g"])", "ok"},
      {R"([null,"u","t","n","k"])",
       "invalid length 5, expected struct NoteSaveReq with 7 elements"},
      {R"([1,"u","t","n","k","g",[],0])", "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_value_text<NoteSaveReq>(c.req)), c.expected) << c.req;
  }
}

TEST(NoteSaveReq, AssetsDefaultToNoneAndTakeBothForms) {
  auto save = read_value_text<NoteSaveReq>(
      R"({"url":"u","title":"t","note":"n","keywords":"k","tags":"a b"})");
  ASSERT_TRUE(save) << save.error();
  EXPECT_FALSE(save->id);
  EXPECT_EQ(save->tags, "a b");
  // Missing assets read as an empty list, so callers can loop over it without a check.
  EXPECT_TRUE(save->assets.empty());
  auto positional =
      read_value_text<NoteSaveReq>(R"([3,"u","t","n","k","",[["k","a.png","image/png","AAAA"]]])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->id, 3);
  ASSERT_EQ(positional->assets.size(), 1u);
  EXPECT_EQ(positional->assets[0].name, "a.png");
  EXPECT_EQ(positional->assets[0].mime, "image/png");
  EXPECT_EQ(positional->assets[0].dataB64, "AAAA");
}

TEST(NoteRecords, MetaIsWrittenAsText) {
  // The meta field is written as a string holding {} and not as an object, unlike the payload of a
  // chat event. A reader has to parse it a second time.
  Note note{1, "u", "t", "see asset:4", "", "", "{}", 2, 3};
  EXPECT_EQ(json::write(note),
            R"({"id":1,"url":"u","title":"t","note":"see asset:4","keywords":"","tags":"",)"
            R"("meta":"{}","createdAt":2,"updatedAt":3})");
}

// ---------------------------------------------------------------------------------------------
// Clipboard, image and bug-report records.

TEST(ClipboardRecords, CategoryDecidesWhichKeysHoldValues) {
  // A text entry still carries the image keys, as null. The keys are the same for every category,
  // and the receiver looks at category to know which ones hold a value.
  ClipboardContent text{"UTF8_STRING", "text", "hi", std::nullopt, std::nullopt, std::nullopt, 0};
  EXPECT_EQ(json::write(ClipboardFormats{{text}}),
            R"({"formats":[{"name":"UTF8_STRING","category":"text","text":"hi",)"
            R"("image_png_base64":null,"image_width":null,"image_height":null,"size":0,)"
            R"("preview_png_base64":null}]})");
  // An empty page is still a full answer with its total, page number and page size.
  EXPECT_EQ(json::write(ClipItemPage{{}, 0, 1, 20}),
            R"({"items":[],"total":0,"page":1,"page_size":20})");
}

TEST(ArgumentRecords, ImageAndAttachmentReaders) {
  // The parse result is used without a check, so the texts passed in must be valid JSON.
  auto call = [](std::string_view text) { return json::CallArgs::from_json(*json::parse(text)); };
  // The outcomes are computed while the table is built, because the cases call three different
  // readers. With two fields missing, the image reader names path first. Attachments may mix
  // objects and arrays in one list, and an unknown key such as size is skipped.
  const struct {
    std::string got;
    std::string_view expected;
  } cases[] = {
      {outcome(read_image_write_req_arg(call(R"({"req":{"path":"/a.png"}})"), "image_write")),
       "invalid args `req` for command `image_write`: missing field `dataB64`"},
      {outcome(read_image_write_req_arg(call(R"({"req":{}})"), "image_write")),
       "invalid args `req` for command `image_write`: missing field `path`"},
      {outcome(read_image_write_req_arg(call(R"({"req":["/a","AA==","x"]})"), "image_write")),
       "invalid args `req` for command `image_write`: invalid length 3, expected fewer elements "
       "in array"},
      {outcome(read_image_edit_req_arg(call(R"({"req":[]})"), "image_edit_open")),
       "invalid args `req` for command `image_edit_open`: invalid length 0, expected struct "
       "ImageEditReq with 1 element"},
      {outcome(read_image_edit_req_arg(call(R"({"req":["/a.png"]})"), "image_edit_open")), "ok"},
      {outcome(read_bug_attachments_arg(
           call(R"({"attachments":[{"name":"a","size":1,"dataBase64":"AA=="},["b","AA=="]]})"),
           "bug_report_submit")),
       "ok"},
      {outcome(read_bug_attachments_arg(call(R"({"attachments":[{"name":"a","size":1}]})"),
                                        "bug_report_submit")),
       "invalid args `attachments` for command `bug_report_submit`: missing field `dataBase64`"},
      {outcome(read_bug_attachments_arg(call(R"({"attachments":{}})"), "bug_report_submit")),
       "invalid args `attachments` for command `bug_report_submit`: invalid type: map, expected "
       "a sequence"},
      {outcome(read_bug_attachments_arg(call(R"({"attachments":["a"]})"), "bug_report_submit")),
       "invalid args `attachments` for command `bug_report_submit`: invalid type: string \"a\", "
       "expected struct BugAttachmentDto"},
      {outcome(read_bug_attachments_arg(call(R"({"attachments":[["a"]]})"), "bug_report_submit")),
       "invalid args `attachments` for command `bug_report_submit`: invalid length 1, expected "
       "struct BugAttachmentDto with 2 elements"},
  };
  // The expected text names argument and command, which identifies the failing case without
  // printing the input.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);

  auto image = read_image_write_req_arg(call(R"({"req":["/a.png","AAAA"]})"), "image_write");
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->path, "/a.png");
  EXPECT_EQ(image->dataB64, "AAAA");
  auto edit = read_image_edit_req_arg(call(R"({"req":{"path":"/b.png"}})"), "image_edit_open");
  ASSERT_TRUE(edit) << edit.error();
  EXPECT_EQ(edit->path, "/b.png");
  auto attachments = read_bug_attachments_arg(
      call(R"({"attachments":[{"name":"a.txt","dataBase64":"YQ=="},["b.txt","Yg=="]]})"),
      "bug_report_submit");
  ASSERT_TRUE(attachments) << attachments.error();
  ASSERT_EQ(attachments->size(), 2u);
  EXPECT_EQ((*attachments)[0].dataBase64, "YQ==");
  EXPECT_EQ((*attachments)[1].name, "b.txt");
}

TEST(SysInfoRecords, EmptyValuesArePresent) {
  // Values that could not be determined are written as empty strings, 0 or an empty list, not as
  // null and not left out, so a display can rely on all eight keys.
  SysInfo info{"linux", "", "x86_64", 0, "", "", {}, ""};
  EXPECT_EQ(json::write(info),
            R"({"os":"linux","os_version":"","arch":"x86_64","cpu_cores":0,)"
            R"("physical_memory":"","logical_memory":"","gpus":[],"webview":""})");
  EXPECT_EQ(json::write(GpuInfo{"llvmpipe", ""}), R"({"name":"llvmpipe","vram":""})");
}

// ---------------------------------------------------------------------------------------------
// History, page-source and certificate records.

TEST(HistoryRecords, DirectAndSortedForms) {
  // The total stands apart from the items: here it is 2 while the page holds one entry.
  EXPECT_EQ(json::write(HistoryPage{2, {{5, "https://a/", "", "user", 9}}}),
            R"({"total":2,"items":[{"id":5,"url":"https://a/","title":"","kind":"user",)"
            R"("created_at":9}]})");
  EXPECT_EQ(json::write(SourceSlice{"", 42}), R"({"text":"","byte_end":42})");
  EXPECT_EQ(json::to_string(json::to_value(CleanupFile{"/t/view-source/1.html", 10, 0})),
            R"({"modified":0,"path":"/t/view-source/1.html","size":10})");
  // This record comes out sorted on both roads: modified, path, size, although its members are
  // initialized as path, size, modified. It differs in this from the download item, whose direct
  // form keeps the declared order.
  EXPECT_EQ(json::write(std::vector<CleanupFile>{{"/t/view-source/1.html", 10, 0}}),
            R"([{"modified":0,"path":"/t/view-source/1.html","size":10}])");
}

TEST(CertInfo, WritesAllKeysWithNullsAndEmptyLists) {
  CertInfo cert;
  cert.subject = "example.com";
  cert.version = 3;
  cert.keyAlgorithm = "EC（椭圆曲线）";
  const std::string text = json::write(cert);
  // Counting the keys separately gives a clearer message when a field is added or dropped than the
  // long comparison after it.
  EXPECT_EQ(keys_in_text(text).size(), 27u);
  EXPECT_EQ(text,
            R"({"subject":"example.com","issuer":"","subjectDn":"","issuerDn":"","version":3,)"
            R"("notBefore":"","notAfter":"","sha256":"","sha1":"","serial":"",)"
            R"("signatureAlgorithm":"","keyAlgorithm":"EC（椭圆曲线）","keySize":0,"sanDns":[],)"
            R"("sanIp":[],"sanEmail":[],"sanUri":[],"keyUsage":[],"extendedKeyUsage":[],)"
            R"("isCa":false,"pathLen":null,"subjectKeyIdentifier":null,)"
            R"("authorityKeyIdentifier":null,"crlDistributionPoints":[],"ocspUrls":[],)"
            R"("policies":[],"issuerOrganization":null})");
}

TEST_F(Rows, HistoryRowMapping) {
  // The titles differ in one point: row 1 has an empty string and row 2 has NULL.
  ASSERT_TRUE(conn_->execute(R"(
    CREATE TABLE history (id INTEGER, url TEXT, title TEXT, kind TEXT, created_at INTEGER);
    INSERT INTO history VALUES (1, 'https://a/', '', 'user', 5);
    INSERT INTO history VALUES (2, 'https://b/', NULL, 'user', 6);
  )"));
  auto list = rows<HistoryEntry>("SELECT id, url, title, kind, created_at FROM history ORDER BY id",
                                 history_entry_from_row);
  ASSERT_FALSE(list);
  // An empty title is accepted, but NULL is not turned into one. It fails the query at index 2,
  // the title's place in the select list, and the good first row is not returned either.
  EXPECT_EQ(list.error(), "Invalid column type Null at index: 2, name: title");
}

}  // namespace
}  // namespace kes::records
