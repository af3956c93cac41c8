/*
 * Tests the toast popup from its placement arithmetic up to the dialog, file-picker, menu and
 * toast commands as a page would call them. Placement is first checked as a pure function; the
 * Toasts fixture then opens toasts on a worker against a shell that records windows and calls, and
 * reads back the geometry, the call order and the payload slot in the shared state. DialogCommands
 * builds on that fixture, binds the commands and sends JSON through the dispatcher, pumping the
 * shell until a reply arrives. Openers and bindings are process-wide, so they are set and cleared
 * around each of its tests.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "commands/dispatch.h"
#include "tabs_fixture.h"
#include "win_toast/dialog_commands.h"
#include "win_toast/win_toast.h"

namespace kes {
namespace {

// The host browser window stands at inner (100, 50), 1200 x 800 (the fixture's).
class Toasts : public testing::TabsFixture {
 protected:
  // The base set-up has to come first, since window() needs the shell and state it prepares.
  void SetUp() override {
    TabsFixture::SetUp();
    host = window();
  }
  // Opens a toast on a worker and returns its result. A missing payload is passed on as nullopt,
  // which differs from a payload without a toast. A given payload must be valid JSON, because the
  // parse result is dereferenced unchecked.
  Result<void> toast(std::string_view host_label, std::optional<std::string> payload,
                     records::AnchorRect rect = {100, 20, 80, 24}) {
    std::optional<json::Value> p;
    if (payload) p = *json::parse(*payload);
    return on_worker([&] { return win_toast::open_toast(state, host_label, rect, 0, 0, p); });
  }
  // Keeps the order in which the shell lists its labels; tests take back() as the toast opened
  // last, so they depend on new windows being listed at the end.
  std::vector<std::string> toast_windows() const {
    std::vector<std::string> out;
    for (const auto& label : shell.window_labels())
      if (label.rfind("popup-toast-", 0) == 0) out.push_back(label);
    return out;
  }
  // Reads a copy, so looking at the slot does not change it. The outer check covers the copy
  // itself and the inner one an empty slot; both come back as JSON null.
  json::Value slot() {
    auto copy = state.toast_payload.copy();
    return copy && *copy ? **copy : json::Value();
  }

  std::string host;
};

// The arrow names the bubble edge that faces the element, so "bottom" puts the bubble above it.
// With the host at (300, 200), the element's centre is x = 300 + 100 + 40 = 440 and its top y =
// 220, giving 440 - 200/2 = 340 and 220 - 56 = 164. For "right" the bubble ends at the element's
// left edge: 400 - 120 = 280, centred at 232 - 20 = 212. Matching is case-sensitive: "Top" is
// placed as "bottom".
TEST(ToastCorner, TheBubbleStandsBesideTheElementOnTheArrowsSide) {
  struct Case {
    std::string arrow;
    records::AnchorRect rect;
    double w, h, offset;
    platform::Point corner;
  } cases[] = {
      // Host inner position (300, 200) for every case.
      {"bottom", {100, 20, 80, 24}, 200, 56, 0, {340, 164}},
      {"top", {100, 20, 80, 24}, 200, 56, 0, {340, 244}},
      {"right", {100, 20, 80, 24}, 120, 40, 0, {280, 212}},
      {"left", {100, 20, 80, 24}, 120, 40, 0, {480, 212}},
      {"Top", {100, 20, 80, 24}, 200, 56, 0, {340, 164}},
      {"bottom", {100, 20, 80, 24}, 200, 56, 80, {340, 244}},
  };
  // In the last case the offset is added to y: 164 + 80 = 244.
  for (const auto& c : cases)
    EXPECT_EQ(win_toast::toast_corner(c.rect, c.arrow, c.w, c.h, {300, 200}, c.offset, 0, 0),
              c.corner)
        << c.arrow << " offset " << c.offset;
}

// P is the middle of the element's top edge on screen: 100 + 100 + 40 = 240 and 50 + 20 = 70. The
// default 200 x 56 bubble with a bottom arrow then lands at (240 - 100, 70 - 56) = (140, 14).
TEST_F(Toasts, ATextToastOpensOneClickThroughWindowBesideTheElement) {
  struct Case {
    std::string payload;
    platform::Point at;
    platform::Size size;
  } cases[] = {
      // Element (100, 20, 80, 24) in a page as tall as its window: P = (240, 70).
      {R"({"innerH":800,"toast":{"text":"已复制"}})", {140, 14}, {200, 56}},
      {R"({"toast":{"text":"x","arrow":"top"}})", {140, 94}, {200, 56}},
      {R"({"toast":{"text":"x","arrow":"right","w":120,"h":40}})", {80, 62}, {120, 40}},
      // A page 80 shorter than its window shifts the bubble down by 80.
      {R"({"innerH":720,"toast":{"text":"x"}})", {140, 94}, {200, 56}},
      // Sizes that are no numbers take the defaults; a numeric arrow counts as bottom.
      {R"({"toast":{"text":"x","w":"120","h":null,"arrow":3}})", {140, 14}, {200, 56}},
  };
  for (const auto& c : cases) {
    // Toasts from earlier cases stay open, so each case is checked as one more window than before.
    std::size_t before = toast_windows().size();
    ASSERT_TRUE(toast(host, c.payload)) << c.payload;
    auto windows = toast_windows();
    ASSERT_EQ(windows.size(), before + 1) << c.payload;
    auto w = shell.window(windows.back());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->geometry.inner_position, c.at) << c.payload;
    EXPECT_EQ(w->geometry.inner_size, c.size) << c.payload;
    // The toast must be seen without taking clicks or keyboard focus from the page below it.
    EXPECT_TRUE(w->ignore_mouse);
    EXPECT_TRUE(w->geometry.visible);
    EXPECT_FALSE(w->geometry.focused);
  }
}

TEST_F(Toasts, TheWindowIsABareTransparentPopupLabelledForItsHost) {
  ASSERT_TRUE(toast(host, R"({"toast":{"text":"x"}})"));
  auto windows = toast_windows();
  ASSERT_EQ(windows.size(), 1u);
  // win-1 drew 1 from the counter: the toast draws the next number.
  EXPECT_EQ(windows[0], "popup-toast-2-" + host);
  auto window = shell.window(windows[0]);
  ASSERT_TRUE(window);
  const auto& spec = window->spec;
  EXPECT_EQ(spec.url, "kes://app/index.html");
  EXPECT_TRUE(spec.transparent);
  EXPECT_FALSE(spec.decorations);
  EXPECT_FALSE(spec.resizable);
  EXPECT_TRUE(spec.always_on_top);
  EXPECT_TRUE(spec.skip_taskbar);
  EXPECT_FALSE(spec.shadow);
  EXPECT_FALSE(spec.focused);
  EXPECT_FALSE(spec.menu_bar);
  EXPECT_EQ(spec.background_rgba, 0u);
  // Moved after it was made click-through, and shown last.
  std::vector<std::string> ops;
  // Calls for other windows are filtered out, and the whole list is compared, so an extra or
  // reordered call on the toast fails the test.
  for (const auto& call : shell.calls())
    if (call.label == windows[0]) ops.push_back(call.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"create_window", "set_ignore_mouse",
                                           "set_window_position", "show_window"}));
}

TEST_F(Toasts, ACornerOffTheScreenIsMovedOntoIt) {
  // Host at (100, 50): an element at the page's top-left corner puts T at (0, -6) and so on.
  ASSERT_TRUE(toast(host, R"({"toast":{"text":"x"}})", {-230, -20, 0, 0}));
  // Unclamped, the corner would be x = 100 - 230 - 100 = -230 and y = 50 - 20 - 56 = -26; both are
  // raised to 0.
  EXPECT_EQ(shell.window(toast_windows().back())->geometry.inner_position, (platform::Point{0, 0}));
  ASSERT_TRUE(toast(host, R"({"toast":{"text":"x"}})", {-230, 56, 0, 0}));
  // Here y = 50 + 56 - 56 = 50 is already on the screen, so only x changes: each axis is limited
  // separately.
  EXPECT_EQ(shell.window(toast_windows().back())->geometry.inner_position,
            (platform::Point{0, 50}));
}

// A payload without a text string is refused before the slot is written, so the first toast
// survives. The slot is written before the host lookup and the window creation, so a failure in
// either leaves the new toast there.
TEST_F(Toasts, RefusedToastsAndWhatTheyLeaveInTheSlot) {
  ASSERT_TRUE(toast(host, R"({"toast":{"text":"first"}})"));
  struct Case {
    std::string host;
    std::optional<std::string> payload;
    std::string error;
    std::string slot_after;
  } cases[] = {
      {host, std::nullopt, "toast 缺少 text", R"({"text":"first"})"},
      {host, R"({"innerH":5})", "toast 缺少 text", R"({"text":"first"})"},
      {host, R"({"toast":"text"})", "toast 缺少 text", R"({"text":"first"})"},
      {host, R"({"toast":{"text":7}})", "toast 缺少 text", R"({"text":"first"})"},
      {host, R"([1])", "toast 缺少 text", R"({"text":"first"})"},
      // An unknown host still leaves its toast for any page that asks.
      {"win-99", R"({"toast":{"text":"lost","bgColor":"#000"}})", "宿主窗口不存在",
       R"({"bgColor":"#000","text":"lost"})"},
  };
  for (const auto& c : cases) {
    auto r = toast(c.host, c.payload);
    ASSERT_FALSE(r) << c.payload.value_or("none");
    EXPECT_EQ(r.error(), c.error);
    // Objects print with their keys sorted, which is why bgColor precedes text although it was
    // sent second.
    EXPECT_EQ(json::to_string(slot()), c.slot_after);
  }
  // Only the first toast made a window; no refusal left one behind.
  EXPECT_EQ(toast_windows().size(), 1u);

  shell.fail_next("create_window", "no display");
  auto failed = toast(host, R"({"toast":{"text":"second"}})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "toast 窗口创建失败");
  EXPECT_EQ(json::to_string(slot()), R"({"text":"second"})");
}

TEST_F(Toasts, OneSlotForEveryWindowReadWithoutEmptyingIt) {
  EXPECT_TRUE(slot().is_null());
  ASSERT_TRUE(toast(host, R"({"toast":{"text":"a","durationMs":500}})"));
  ASSERT_TRUE(toast(host, R"({"toast":{"text":"b"}})"));
  // The new toast replaces the old one whole: durationMs from the first is gone, not merged in.
  EXPECT_EQ(json::to_string(slot()), R"({"text":"b"})");
  EXPECT_EQ(json::to_string(slot()), R"({"text":"b"})");
  EXPECT_EQ(toast_windows().size(), 2u);
}

// The commands as pages call them, through the dispatcher and the bound bodies.
class DialogCommands : public Toasts {
 protected:
  // Clearing before binding means the test starts from the menu bindings alone, whatever was bound
  // earlier.
  void SetUp() override {
    Toasts::SetUp();
    commands::unbind_all();
    ASSERT_TRUE(commands::bind_menus());
  }
  // Openers installed by a test may hold references to its local variables, so they are removed
  // here before another test could call them.
  void TearDown() override {
    for (auto kind : {"bookmark_edit", "open_filepath", "connection_info"})
      (void)win_toast::set_dialog_opener(kind, nullptr);
    commands::unbind_all();
    Toasts::TearDown();
  }
  // The reply text, or "ERR " and the error.
  std::string call(std::string_view command, std::string args) {
    // The arguments must be valid JSON, as the parse result is used unchecked. The host window
    // stands as the caller.
    commands::Call c{std::string(command), json::CallArgs::from_json(*json::parse(args)), host,
                     host, "kes://app/index.html"};
    std::promise<Result<std::string>> done;
    auto future = done.get_future();
    // The callback refers to the local promise, so this function must not return before the reply
    // has come.
    commands::invoke_handler(std::move(c), [&](Result<std::string> r) { done.set_value(r); });
    // Work that a command queues for the shell runs only when this thread pumps it; a plain
    // blocking wait could hang. A command that never replies keeps the loop running.
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      shell.run_pending();
    auto r = future.get();
    return r ? *r : "ERR " + r.error();
  }
};

TEST_F(DialogCommands, OpenDialogHandsThePayloadToTheOpenerOfItsExactKind) {
  std::vector<std::string> opened;
  for (auto kind : {"open_filepath", "connection_info"}) {
    // The kind is captured as an owned string, while the opened list is captured by reference and
    // must outlive the calls below.
    ASSERT_TRUE(win_toast::set_dialog_opener(
        kind, [&, kind = std::string(kind)](app::AppState&, json::Value payload) -> Result<void> {
          opened.push_back(kind + " " + json::to_string(payload));
          return {};
        }));
  }
  EXPECT_EQ(call("open_dialog", R"({"kind":"open_filepath","payload":{"mode":"browse"}})"), "null");
  EXPECT_EQ(call("open_dialog", R"({"kind":"connection_info","payload":{"url":"u"}})"), "null");
  EXPECT_EQ(opened, (std::vector<std::string>{R"(open_filepath {"mode":"browse"})",
                                              R"(connection_info {"url":"u"})"}));
  // The kind whose opener is not (or no longer) installed.
  ASSERT_TRUE(win_toast::set_dialog_opener("bookmark_edit", nullptr));
  struct Case {
    std::string kind, reply;
  } cases[] = {
      {"Bookmark_edit", "ERR 未知 dialog 类型: Bookmark_edit"},
      {"bookmark-edit", "ERR 未知 dialog 类型: bookmark-edit"},
      {"", "ERR 未知 dialog 类型: "},
      // Known, but its opener is not installed.
      {"bookmark_edit", "ERR 命令尚未实现: open_dialog"},
  };
  // Unknown kinds, including the empty one, are echoed in the error; a known kind without an
  // opener gets a different error that names the command.
  for (const auto& c : cases)
    EXPECT_EQ(call("open_dialog", R"({"kind":")" + c.kind + R"(","payload":{}})"), c.reply);
  ASSERT_TRUE(win_toast::set_dialog_opener(
      "bookmark_edit", [](app::AppState&, json::Value) -> Result<void> { return fail("建不了"); }));
  // An opener's own error reaches the page unchanged.
  EXPECT_EQ(call("open_dialog", R"({"kind":"bookmark_edit","payload":{}})"), "ERR 建不了");
  EXPECT_EQ(opened.size(), 2u);
}

// Any hint other than "folder" gives the open-file picker, so "Folder" does too. A cancelled
// dialog and an empty selection both reply null; a chosen path comes back as a JSON string, hence
// the escaped quotes.
TEST_F(DialogCommands, PickPathShowsTheFolderPickerOnlyForTheExactHint) {
  struct Case {
    std::string hint;
    platform::FileDialogResult answer;
    platform::FileDialogKind kind;
    std::string reply;
  } cases[] = {
      {"folder", std::vector<std::filesystem::path>{"/home/u/dir"},
       platform::FileDialogKind::PickFolder, "\"/home/u/dir\""},
      {"Folder", std::vector<std::filesystem::path>{"/home/u/a.txt"},
       platform::FileDialogKind::OpenFile, "\"/home/u/a.txt\""},
      {"file", std::nullopt, platform::FileDialogKind::OpenFile, "null"},
      {"file", std::vector<std::filesystem::path>{}, platform::FileDialogKind::OpenFile, "null"},
  };
  for (const auto& c : cases) {
    // The answer has to be set before the call, because the dialog is answered while the command
    // is running.
    shell.answer_file_dialog(c.answer);
    std::size_t before = shell.file_dialogs().size();
    EXPECT_EQ(call("pick_path", R"({"hint":")" + c.hint + R"("})"), c.reply) << c.hint;
    auto dialogs = shell.file_dialogs();
    ASSERT_EQ(dialogs.size(), before + 1);
    EXPECT_EQ(dialogs.back().kind, c.kind) << c.hint;
    EXPECT_TRUE(dialogs.back().title.empty());
    EXPECT_TRUE(dialogs.back().filters.empty());
    EXPECT_TRUE(dialogs.back().start_folder.empty());
  }
  shell.fail_next("file_dialog", "no portal");
  // The shell's own reason is appended to the command's error text.
  EXPECT_EQ(call("pick_path", R"({"hint":"file"})"), "ERR 文件选择对话框失败: no portal");
}

TEST_F(DialogCommands, AnchorRequestAndToastCommandsReadTheirRequest) {
  std::string req = R"({"req":{"winId":")" + host +
                    R"(","rid":"opencontextmenu","rect":{"x":1,"y":2,"w":3,"h":4}}})";
  EXPECT_EQ(call("anchor_request", req), "null");
  EXPECT_EQ(shell.popped_menus().size(), 1u);
  std::string wrong_case = R"({"req":{"winId":")" + host +
                           R"(","rid":"OpenContextMenu","rect":{"x":1,"y":2,"w":3,"h":4}}})";
  EXPECT_EQ(call("anchor_request", wrong_case), "ERR 未知请求类型 rid: OpenContextMenu");
  // The refused request popped no menu, so the count stays at the one from the accepted request.
  EXPECT_EQ(shell.popped_menus().size(), 1u);

  std::string toast_req = R"({"req":{"winId":")" + host +
                          R"(","rid":"openpopup","rect":{"x":1,"y":2,"w":3,"h":4},)"
                          R"("payload":{"toast":{"text":"hi"}}}})";
  EXPECT_EQ(call("open_toast_popup", toast_req), "null");
  // Only the inner toast object is stored, not the payload or the request around it.
  EXPECT_EQ(json::to_string(slot()), R"({"text":"hi"})");
  EXPECT_EQ(toast_windows().size(), 1u);
}

}  // namespace
}  // namespace kes
