// The huddle window under a real X server, and quitting with a hosted room open.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "huddle/ws_fixture.h"
#include "json/json.h"
#include "mod_huddle/crypto.h"
#include "mod_huddle/messages.h"
#include "mod_huddle/registry.h"
#include "mod_huddle/session.h"
#include "mod_huddle/wire.h"
#include "platform/page_scripts.h"
#include "platform/shell.h"
#include "support/gui_fixture.h"
#include "tab/tabs.h"
#include "util/base64.h"

using namespace kes::test::gui;

namespace {

// A member of a room on the wire, outside the program: admitted with the room's password, it
// reads until its connection ends and remembers whether it was told that the room closed.
class WireMember {
 public:
  WireMember(std::uint16_t port, const std::string& huddle_no, const std::string& password,
             const kes::mod_huddle::Bytes& salt)
      : ws_(io_) {
    boost::system::error_code ec;
    ws_.next_layer().connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    if (ec) return;
    // Bounded reads: a program that never ends the connection fails the test instead of hanging.
    const timeval limit{30, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
    auto hello = ec ? std::nullopt : next();
    if (!hello) return;
    auto hello_body = kes::json::parse(*hello);
    if (!hello_body) return;
    auto challenge =
        kes::base64::decode(kes::mod_huddle::msg::text_field(*hello_body, "challenge"));
    auto admission = kes::mod_huddle::crypto::derive_admission_key(password, salt);
    if (!challenge || !admission) return;
    const auto proof = kes::mod_huddle::crypto::hmac_sha256(*admission, *challenge);
    const std::string join = kes::mod_huddle::wire::encode_frame(
        "join", kes::mod_huddle::msg::join(huddle_no, "wire", kes::base64::encode(proof)));
    ws_.text(true);
    ws_.write(boost::asio::buffer(join), ec);
    if (ec || !next() || !next()) return;  // the key, then the welcome
    admitted_ = true;
    reader_ = std::thread([this] {
      while (auto text = next()) {
        if (text->find(R"("kind":"room-closed")") != std::string::npos) told_closed_ = true;
      }
    });
  }
  ~WireMember() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    if (reader_.joinable()) reader_.join();
  }
  bool admitted() const { return admitted_; }
  // Waits for the connection's end; true when "room-closed" came before it.
  bool told_closed() {
    if (reader_.joinable()) reader_.join();
    return told_closed_;
  }

 private:
  std::optional<std::string> next() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return boost::beast::buffers_to_string(buffer.data());
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::thread reader_;
  bool admitted_ = false;
  std::atomic<bool> told_closed_{false};
};

// Through `pick_huddle` (the menu bar's 边看边聊): the huddle window hosts the room "quitroom"
// and a member from outside joins it. The member (admitted), or none after a failure.
std::unique_ptr<WireMember> host_a_room_with_a_member(
    kes::platform::Shell& s, const std::string& display, const std::function<bool()>& pick_huddle,
    const std::function<std::string(const std::string&)>& find_window,
    std::optional<fs::path>& room_folder) {
  const std::string xdo = "DISPLAY=" + display + " timeout 20 xdotool ";
  if (!pick_huddle()) return nullptr;
  if (wait_for_window_labelled(s, "app-huddle").empty()) {
    ADD_FAILURE() << "no huddle window";
    return nullptr;
  }
  std::string found = find_window("边看边聊");
  if (found.empty()) {
    ADD_FAILURE() << "the huddle window is not on screen";
    return nullptr;
  }
  const std::string huddle = found.substr(0, found.find('\n'));
  for (const auto& [selector, text] :
       std::vector<std::pair<std::string, std::string>>{{"#huddle-create-name", "quitroom"},
                                                        {"#huddle-create-nick", "ming"},
                                                        {"#huddle-create-password", "1234"},
                                                        {"#huddle-create", ""}}) {
    auto focused = wait_until(s, "app-huddle",
                              "const e = document.querySelector('" + selector +
                                  "'); if (!e) return false; e.focus();"
                                  " return document.activeElement === e;");
    if (!focused) {
      ADD_FAILURE() << focused.error();
      return nullptr;
    }
    if (text.empty()) break;
    run_capture(xdo + "windowfocus --sync " + huddle + " type --delay 40 '" + text + "' 2>&1");
    auto typed = wait_until(s, "app-huddle",
                            "return document.querySelector('" + selector +
                                "').value === " + kes::platform::js_string(text) + ";");
    if (!typed) {
      ADD_FAILURE() << typed.error();
      return nullptr;
    }
  }
  run_capture(xdo + "windowfocus --sync " + huddle + " key Return 2>&1");
  auto shown = wait_until(s, "app-huddle",
                          "const n = document.querySelector('#huddle-room-name');"
                          "const r = document.querySelector('#huddle-roster');"
                          "const no = document.querySelector('#huddle-room-no');"
                          "return !!n && n.textContent === 'quitroom' && !!r &&"
                          "  r.textContent.includes('ming') && !!no &&"
                          "  /^[1-9][0-9]{7}$/.test(no.textContent) && no.textContent;");
  if (!shown) {
    ADD_FAILURE() << shown.error();
    return nullptr;
  }
  const std::string no = kes::json::parse(*shown)->as_string();
  auto& state = kes::app::app_state();
  auto session = kes::mod_huddle::running_session(state, no);
  auto folder = kes::mod_huddle::room_path(state, no);
  if (!session || !(*session)->hub || !folder) {
    ADD_FAILURE() << "no hosted room";
    return nullptr;
  }
  room_folder = *folder;
  auto room = kes::json::parse(read_text(*folder / "room.json"));
  auto salt = kes::base64::decode(kes::mod_huddle::msg::text_field(*room, "saltA"));
  if (!salt) {
    ADD_FAILURE() << "room.json holds no salt";
    return nullptr;
  }
  auto member = std::make_unique<WireMember>((*session)->hub->port, no, "1234", *salt);
  if (!member->admitted()) {
    ADD_FAILURE() << "the member was not admitted";
    return member;
  }
  auto roster = wait_until(s, "app-huddle",
                           "return document.querySelector('#huddle-roster')"
                           "  .textContent.includes('wire');");
  if (!roster) ADD_FAILURE() << roster.error();
  return member;
}

}  // namespace

// The menu bar's "边看边聊" opens the huddle window; a room made through its page shows its name
// and the owner in the roster, and a chat line typed there comes back from the room's hub. The
// room keeps running when the window closes, and the reopened window shows it again.
TEST_F(GuiTest, TheHuddleWindowCreatesARoomAndShowsItsChat) {
  // A relay that takes the room's control channel and holds it open until the program ends.
  std::atomic<int> registered{0};
  kes::huddle_test::WsServer relay([&](kes::huddle_test::WsConn& c) {
    if (c.target.find("host=1&key=") != std::string::npos) ++registered;
    while (c.read()) {
    }
  });
  const std::string relay_addr = "ws://127.0.0.1:" + std::to_string(relay.port());
  int code = run_program([&](kes::platform::Shell& s) {
    const std::string id = browser_with_menu_bar_on_screen(s);
    if (id.empty()) return;
    const std::string xdo = "DISPLAY=" + display_ + " timeout 20 xdotool ";
    if (!pick_from_menu_bar(s, id, "Left Left Up Up Up")) return;
    if (wait_for_window_labelled(s, "app-huddle").empty())
      return ADD_FAILURE() << "no huddle window";
    std::string found = find_window("边看边聊");
    if (found.empty()) return ADD_FAILURE() << "the huddle window is not on screen";
    std::string huddle = found.substr(0, found.find('\n'));
    auto type_into = [&](const std::string& selector, const std::string& text) -> bool {
      auto focused = wait_until(s, "app-huddle",
                                "const e = document.querySelector('" + selector +
                                    "'); if (!e) return false; e.focus();"
                                    " return document.activeElement === e;",
                                kPatience);
      if (!focused) {
        ADD_FAILURE() << focused.error();
        return false;
      }
      run_capture(xdo + "windowfocus --sync " + huddle + " type --delay 40 '" + text + "' 2>&1");
      if (text.empty()) return true;
      // xdotool is done once the keys are sent; the page may still be taking them in, and a
      // field focused meanwhile would get the rest.
      auto typed = wait_until(s, "app-huddle",
                              "return document.querySelector('" + selector +
                                  "').value === " + kes::platform::js_string(text) + ";",
                              kPatience);
      if (!typed) ADD_FAILURE() << typed.error();
      return bool(typed);
    };
    if (!type_into("#huddle-create-name", "teatime")) return;
    if (!type_into("#huddle-create-nick", "ming")) return;
    if (!type_into("#huddle-create-password", "1234")) return;
    if (!type_into("#huddle-create", "")) return;
    run_capture(xdo + "windowfocus --sync " + huddle + " key Return 2>&1");
    // The room "teatime" with "ming" in its roster, and `also`.
    auto room_shown = [&](const std::string& also) -> bool {
      const std::string room =
          "const n = document.querySelector('#huddle-room-name');"
          "const r = document.querySelector('#huddle-roster');"
          "return !!n && n.textContent === 'teatime' && !!r && r.textContent.includes('ming') && ";
      auto shown = wait_until(s, "app-huddle", room + "(" + also + ");", kPatience);
      if (!shown) {
        // What the page shows instead says why.
        auto page = eval(s, "app-huddle", "return document.body.innerText.slice(0, 400);");
        ADD_FAILURE() << shown.error() << " / page: " << (page ? *page : page.error());
      }
      return bool(shown);
    };
    if (!room_shown(
            "/^[1-9][0-9]{7}$/.test(document.querySelector('#huddle-room-no').textContent)"))
      return;
    if (!type_into("#huddle-input", "hello room")) return;
    run_capture(xdo + "windowfocus --sync " + huddle + " key Return 2>&1");
    auto chat = wait_until(s, "app-huddle",
                           "const m = document.querySelector('#huddle-messages');"
                           "return !!m && [...m.querySelectorAll('.huddle-msg-chat')].some("
                           "  (li) => li.textContent === 'minghello room');",
                           kPatience);
    if (!chat) return ADD_FAILURE() << chat.error();
    auto box = eval(s, "app-huddle", "return document.querySelector('#huddle-input').value;");
    if (!box) return ADD_FAILURE() << box.error();
    EXPECT_EQ(*box, R"("")");

    // The owner opens the room's relay exit.
    if (!type_into("#huddle-relay-addr", relay_addr)) return;
    if (!type_into("#huddle-relay", "")) return;
    run_capture(xdo + "windowfocus --sync " + huddle + " key Return 2>&1");
    auto opened =
        wait_until(s, "app-huddle",
                   "return document.querySelector('#huddle-relay').textContent === '关闭公网出口';",
                   kPatience);
    if (!opened) return ADD_FAILURE() << opened.error();
    poll_until([&] { return registered != 0; }, 30s);
    EXPECT_EQ(registered, 1) << "the relay saw no control channel";

    // Closed (as the window manager's close button does) and opened again, the window lists the
    // room that kept running; opening it shows the room as it stands, chat included, with its
    // relay exit open.
    if (auto closed = s.close_window("app-huddle"); !closed) return ADD_FAILURE() << closed.error();
    if (!wait_until([&] { return !window_labelled(s, "app-huddle"); }, 30s,
                    "the huddle window to close"))
      return;
    // Under Xvfb the first key sent after a window change is sometimes lost; a lone Shift costs
    // nothing.
    run_capture(xdo + "windowfocus --sync " + id +
                " key shift key --delay 150 F10 Left Left Up Up Up Return 2>&1");
    if (wait_for_window_labelled(s, "app-huddle").empty())
      return ADD_FAILURE() << "no huddle window the second time";
    found = find_window("边看边聊");
    if (found.empty()) return ADD_FAILURE() << "the reopened huddle window is not on screen";
    huddle = found.substr(0, found.find('\n'));
    auto listed = wait_until(s, "app-huddle",
                             "const b = document.querySelector('#huddle-rooms .huddle-room-open');"
                             "if (!b || !b.textContent.includes('teatime')) return false;"
                             "b.focus(); return document.activeElement === b;",
                             kPatience);
    if (!listed) return ADD_FAILURE() << listed.error();
    run_capture(xdo + "windowfocus --sync " + huddle + " key shift key Return 2>&1");
    (void)room_shown(
        "[...document.querySelectorAll('#huddle-messages .huddle-msg-chat')].some("
        "  (li) => li.textContent === 'minghello room')");
    auto relay_shown = wait_until(s, "app-huddle",
                                  "const b = document.querySelector('#huddle-relay');"
                                  "const a = document.querySelector('#huddle-relay-addr');"
                                  "return !!b && b.textContent === '关闭公网出口' && a.value;",
                                  kPatience);
    EXPECT_EQ(relay_shown ? *relay_shown : relay_shown.error(), "\"" + relay_addr + "\"");
  });
  EXPECT_EQ(code, 0);
}

// Ctrl+Q with a room hosted and a member in it: the program ends with status 0 by itself, the
// member is told that the room closed, and the room stays on disk for the next start.
TEST_F(GuiTest, CtrlQWithAHostedRoomEndsTheProgram) {
  std::unique_ptr<WireMember> member;
  std::optional<fs::path> room_folder;
  int code = run_program(
      [&](kes::platform::Shell& s) {
        const std::string id = browser_with_menu_bar_on_screen(s);
        if (id.empty()) return;
        member = host_a_room_with_a_member(
            s, display_, [&] { return pick_from_menu_bar(s, id, "Left Left Up Up Up"); },
            [&](const std::string& n) { return find_window(n); }, room_folder);
        if (!member || !member->admitted()) return;
        const std::string xdo = "DISPLAY=" + display_ + " timeout 20 xdotool ";
        run_capture(xdo + "windowfocus --sync " + id + " key ctrl+q 2>&1");
      },
      {}, RunEnd::ByProgram);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(member && member->admitted());
  EXPECT_TRUE(member->told_closed());
  ASSERT_TRUE(room_folder);
  EXPECT_TRUE(fs::exists(*room_folder / "room.json"));
}

// SIGTERM (a logout, kill, a service manager) runs the quit steps of Ctrl+Q: with a room hosted
// and a member in it and a memo being written, the program ends with status 0 by itself, the
// member is told that the room closed and the memo's unsaved text is kept beside it.
TEST_F(GuiTest, SigtermQuitsAsCtrlQDoes) {
  const fs::path memos = home_ / ".local/share/com.kesoft.kes/1/memos";
  std::unique_ptr<WireMember> member;
  std::optional<fs::path> room_folder;
  int code = run_program(
      [&](kes::platform::Shell& s) {
        const std::string id = browser_with_menu_bar_on_screen(s);
        if (id.empty()) return;
        member = host_a_room_with_a_member(
            s, display_, [&] { return pick_from_menu_bar(s, id, "Left Left Up Up Up"); },
            [&](const std::string& n) { return find_window(n); }, room_folder);
        if (!member || !member->admitted()) return;
        const std::string xdo = "DISPLAY=" + display_ + " timeout 20 xdotool ";
        run_capture(xdo + "windowfocus --sync " + id + " key ctrl+alt+m 2>&1");
        std::string found = find_window("随手记");
        if (found.empty()) return ADD_FAILURE() << "the memo window is not on screen";
        const std::string memo = found.substr(0, found.find('\n'));
        auto ready = wait_until(s, "app-memo", "return document.activeElement?.id === 'memo-text';",
                                kPatience);
        if (!ready) return ADD_FAILURE() << ready.error();
        run_capture(xdo + "windowfocus --sync " + memo + " type draft 2>&1");
        auto typed = wait_until(s, "app-memo",
                                "return document.getElementById('memo-text')?.value === 'draft';");
        if (!typed) return ADD_FAILURE() << typed.error();
        // From here on the program ends itself: the shell is not touched again.
        ::kill(::getpid(), SIGTERM);
      },
      {}, RunEnd::ByProgram);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(member && member->admitted());
  EXPECT_TRUE(member->told_closed());
  std::vector<std::string> drafts;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(memos, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->path().filename().string().starts_with("memo_"))
      drafts.push_back(read_text(it->path()));
  EXPECT_NE(std::find(drafts.begin(), drafts.end(), "draft"), drafts.end())
      << drafts.size() << " memo files";
}
