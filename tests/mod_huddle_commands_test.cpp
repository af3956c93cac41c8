// The huddle commands: the registry as they reach it, rooms created, joined, restored, listed,
// left and deleted, messages, password and gate, relay checks, pictures and file data, the
// transfer package, the LAN probe over loopback, the huddle window and its shared pages.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "huddle/event_log.h"
#include "json/json.h"
#include "mod_huddle/commands.h"
#include "mod_huddle/crypto.h"
#include "mod_huddle/files.h"
#include "mod_huddle/hosting.h"
#include "mod_huddle/hub.h"
#include "mod_huddle/package.h"
#include "mod_huddle/page.h"
#include "mod_huddle/peer.h"
#include "mod_huddle/probe.h"
#include "mod_huddle/registry.h"
#include "mod_huddle/relay_exit.h"
#include "mod_huddle/session.h"
#include "mod_huddle/shutdown.h"
#include "mod_huddle/store.h"
#include "mod_huddle/window.h"
#include "platform/headless/headless_shell.h"
#include "runtime/runtime.h"
#include "support/file_helpers.h"
#include "support/wait.h"
#include "util/atomic_file.h"
#include "util/base64.h"

namespace kes::mod_huddle {
namespace {
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  return test::slurp(path);
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  test::spit(path, text);
}

using huddle_test::EventLog;

// Waits up to ten seconds for a state that other threads bring about, such as a folder removed by
// an ending hub. A check made once, right after a command returns, could run too early.
bool eventually(const std::function<bool()>& condition) {
  return kes::test::poll_until(condition, std::chrono::seconds(10));
}

// A private data root and seal key per test.
class HuddleCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::fresh_test_dir("kes-huddlecmd");
    fs::create_directories(root_ / "config");
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // The data root is set before a test calls a command, since rooms, cache and temporary files
    // are all looked up below it. The port set next lies in 20000 to 39999: process 45678 gives
    // 20000 + 5678 = 25678.
    ASSERT_TRUE(state_.data_root.with([&](auto& r) { r = root_ / "data"; }));
    // The LAN responder answers on a port of its own per test process, by unicast: the answering
    // side works as on the LAN without the machine's probe port or multicast.
    probe::set_endpoint_for_tests("127.0.0.1",
                                  static_cast<std::uint16_t>(20000 + ::getpid() % 20000));
    // From here on a hosted room is announced to the loopback responder. This has to stand before
    // a test creates or restores a room, and the endpoint has to be set before the responder can
    // be bound.
    set_probe_starter(&probe::serve);
  }
  // Every room, peer and relay exit of the test ends, as at the end of the process, before the
  // state, the log and the folders they write to go (a hub's chat.db is closed by then).
  void end_rooms() {
    // Succeeds when all work has ended within ten seconds. The served count must be zero directly
    // afterwards, without polling.
    EXPECT_TRUE(end_all(state_, std::chrono::seconds(10)));
    EXPECT_EQ(probe::served_rooms(), 0u);
  }
  void TearDown() override {
    // The draw installed by a test captures a local variable of that test's body, which is gone by
    // the time this runs. It is therefore dropped before anything else.
    set_number_draw_for_tests(nullptr);
    // Rooms end while the probe starter and the test endpoint are still in place. Only then are
    // both put back, so a room does not end under other settings than it started with.
    end_rooms();
    set_probe_starter(nullptr);
    probe::set_endpoint_for_tests(std::string(probe::kGroup), probe::kPort);
    std::error_code ec;
    // The error code form keeps a folder that can't be removed from throwing out of the teardown.
    fs::remove_all(root_, ec);
  }

  // Copies the numbers out under the lock, so a test can look at them without holding it. If the
  // state can't be reached the result is empty, which looks the same as no room running.
  std::vector<std::string> running() {
    auto numbers = state_.huddle_groups.with([](auto& groups) {
      std::vector<std::string> out;
      for (const auto& [no, _] : groups) out.push_back(no);
      return out;
    });
    return numbers ? *numbers : std::vector<std::string>();
  }

  fs::path data() const { return root_ / "data" / "1"; }
  fs::path rooms() const { return data() / "huddle" / "rooms"; }

  // A stored room in the plain form, password "1234".
  void write_room(const std::string& no, std::int64_t created, const std::string& name = "Room",
                  const std::string& password = "1234") {
    // The salt is fixed and the admission key is derived from the given password, so the stored
    // key and password agree as they would in a real room. Passing a different password changes
    // both together. The secrets are written in plain text; loading the room later seals them.
    const Bytes salt(16, 1);
    records::GroupMeta m{no,
                         "perm",
                         name,
                         "owner",
                         created,
                         base64::encode(salt),
                         base64::encode(*crypto::derive_admission_key(password, salt)),
                         password};
    write_text(rooms() / no / "room.json", records::room_file_text_unsealed(m));
    // The transport key is stored as its raw bytes, with no encoding, in a file of its own beside
    // room.json. A test that removes this file gets a room whose data counts as missing.
    const Key key = crypto::random_key();
    write_text(rooms() / no / "transport.key", std::string(key.begin(), key.end()));
  }

  // Builds the registry entry of a guest without a network connection: a peer with an outbound
  // channel, no hub and no transport key. Commands for owners refuse it for the missing hub, and
  // sending refuses it for the missing key.
  std::shared_ptr<HuddleSession> guest_entry(const std::string& no) {
    auto session = std::make_shared<HuddleSession>();
    auto [sender, receiver] = make_channel<OutboundFrame>();
    session->peer.outbound = sender;
    session->peer.shared = std::make_shared<PeerShared>();
    // The fixture keeps the receiving end so that the channel stays open and a test can read what
    // the session sent. Dropping it here would close the channel at once.
    receivers_.push_back(std::move(receiver));
    register_session(state_, no, session);
    return session;
  }

  // The only room created so far.
  std::string created_number() {
    // Gives an empty string unless exactly one room runs, so a test that has created two rooms
    // must find the second number in another way.
    auto numbers = running();
    return numbers.size() == 1 ? numbers.front() : std::string();
  }

  app::AppState state_;
  fs::path root_;
  EventLog log_;
  std::vector<Receiver<OutboundFrame>> receivers_;
};

// ---- Registry ----------------------------------------------------------------------------------

TEST_F(HuddleCommandsTest, RegistryFindsExactNumbersOnlyAndHandsARecordOutOnce) {
  EXPECT_EQ(session_of(state_, "12345678").error(), "huddle_gone");
  auto first = guest_entry("12345678");
  auto second = guest_entry("12345678");
  auto found = running_session(state_, "12345678");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), second.get());  // the later registration replaced the first
  // The number must match character for character: surrounding spaces are not trimmed, and seven
  // or nine digits find nothing.
  for (const char* malformed : {" 12345678", "1234567", "123456789", "12345678 "})
    EXPECT_EQ(session_of(state_, malformed).error(), "huddle_gone") << malformed;
  auto taken = take_session(state_, "12345678");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->get(), second.get());
  // Taking removes the entry. A second take is still a success, but holds a null pointer, so
  // callers must test the pointer as well as the result.
  auto again = take_session(state_, "12345678");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, nullptr);
}

TEST_F(HuddleCommandsTest, NewNumbersSkipWhatStandsAndWhatRunsAndStayReserved) {
  // Draws 0..4 give 10000000..10000004: a plain file, a folder, a running room, then free ones.
  std::uint32_t next = 0;
  set_number_draw_for_tests([&] { return next++; });
  write_text(rooms() / "10000000", "not a folder");
  fs::create_directories(rooms() / "10000001");
  guest_entry("10000002");
  auto drawn = new_huddle_no(state_);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(*drawn, "10000003");
  // Going back to draw 0 walks over the same candidates again. Nothing stands on disk or runs
  // under 10000003 yet, so the reservation alone makes the call move on to draw 4.
  next = 0;
  EXPECT_EQ(*new_huddle_no(state_), "10000004");  // 10000003 is still reserved
  release_huddle_no("10000003");
  release_huddle_no("10000004");
  // With both reservations released, the same walk stops at 10000003 again: releasing makes a
  // number free at once, provided no file, folder or session has taken it.
  next = 0;
  EXPECT_EQ(*new_huddle_no(state_), "10000003");
  release_huddle_no("10000003");

  // With the real draw back in place, fifty numbers must have eight digits and no leading zero.
  // Releasing each one keeps the reservations from piling up.
  set_number_draw_for_tests(nullptr);
  for (int i = 0; i < 50; ++i) {
    auto no = new_huddle_no(state_);
    ASSERT_TRUE(no && no->size() == 8 && (*no)[0] >= '1' && (*no)[0] <= '9') << *no;
    release_huddle_no(*no);
  }
}

// ---- Room list ----------------------------------------------------------------------------------

TEST_F(HuddleCommandsTest, ListMergesOwnedAndJoinedRoomsNewestFirst) {
  EXPECT_TRUE(cmd::list(state_).empty());
  write_room("20000000", 100);
  write_room("10000000", 300);
  write_room("30000000", 300);
  fs::create_directories(rooms() / "12345678");  // no room.json: corrupt
  fs::create_directories(rooms() / "1234567");   // not a number
  write_room("40000000", 500);
  {
    // A temporary room is not listed.
    auto text = read_text(rooms() / "40000000" / "room.json");
    // The quotes are part of the match, and both quoted words are six characters long. The room
    // was created at 500, so it would head the list if temporary rooms were shown.
    text.replace(text.find("\"perm\""), 6, "\"temp\"");
    write_text(rooms() / "40000000" / "room.json", text);
  }
  // Room 20000000 is both owned and joined, with a joined time of 900 that would sort it first.
  // Room 55555555 is entered twice. The expected order shows that the owned record and the first
  // of the two joined entries win.
  write_text(data() / "huddle" / "joined.json", R"([
    {"huddleNo":"20000000","name":"J","nick":"x","createdAt":900,"isOwner":false,"corrupt":false},
    {"huddleNo":"55555555","name":"first","nick":"x","createdAt":200,"isOwner":false,"corrupt":false},
    {"huddleNo":"55555555","name":"second","nick":"x","createdAt":250,"isOwner":false,"corrupt":false}
  ])");
  auto listed = cmd::list(state_);
  std::vector<std::string> order;
  for (const auto& g : listed) order.push_back(g.huddleNo + (g.corrupt ? "!" : "") + ":" + g.name);
  // By creation time this is 300, 300, 200, 100, with the two rooms of 300 in rising number order.
  // The corrupt folder has no readable name or time and comes last, marked here with an
  // exclamation mark.
  EXPECT_EQ(order, (std::vector<std::string>{"10000000:Room", "30000000:Room", "55555555:first",
                                             "20000000:Room", "12345678!:"}));
  // A folder under rooms counts as owned even when its room.json can't be read, so the user can
  // still see it.
  EXPECT_TRUE(listed.back().isOwner);
  EXPECT_FALSE(listed[2].isOwner);

  // One joined entry without `corrupt`: no joined room at all, owned ones still.
  write_text(data() / "huddle" / "joined.json",
             R"([{"huddleNo":"55555555","name":"a","nick":"x","createdAt":1,"isOwner":false}])");
  // The four left are 10000000, 30000000, 20000000 and the corrupt 12345678. One malformed entry
  // discards the whole joined list without harming the owned one.
  EXPECT_EQ(cmd::list(state_).size(), 4u);
}

// ---- Creating, joining, restoring
// ----------------------------------------------------------------

TEST_F(HuddleCommandsTest, CreateTestsNamesBeforePasswordsAndWritesNothingWhenRefused) {
  // The first row has both a blank name and a bad password and must report the name. The second
  // does the same for the nick, where an ideographic space counts as blank. The last row shows
  // that full-width digits are not accepted as a password.
  const struct {
    const char* name;
    const char* password;
    const char* nick;
    const char* expected;
  } cases[] = {
      {" ", "12a4", "n", "huddle_io"},  {"r", "12a4", "\u3000", "huddle_io"},
      {"r", "123", "n", "huddle_pwd"},  {"r", "12345", "n", "huddle_pwd"},
      {"r", "12a4", "n", "huddle_pwd"}, {"r", "１２３４", "n", "huddle_pwd"},
  };
  for (const auto& c : cases) {
    auto r = cmd::create(state_, c.name, c.password, c.nick);
    ASSERT_FALSE(r) << c.name << "/" << c.password;
    EXPECT_EQ(r.error(), c.expected) << c.name << "/" << c.password;
  }
  // Not even the parent folder exists, so the checks run before anything touches the disk.
  EXPECT_FALSE(fs::exists(rooms()));
}

TEST_F(HuddleCommandsTest, CreateHostsATrimmedRoomThatAGuestJoinsWithThePassword) {
  // Name, password and nick are all given with spaces around them, and the stored room must hold
  // them trimmed. Chat text is treated differently: further down it arrives with its spaces
  // intact.
  ASSERT_TRUE(cmd::create(state_, " 茶话会 ", " 1234 ", " 阿明 "));
  const std::string no = created_number();
  ASSERT_EQ(no.size(), 8u);
  const auto port = log_.wait_port(no);
  ASSERT_TRUE(port);
  auto session = running_session(state_, no);
  ASSERT_TRUE(session);
  // The hub is what tells an owner's session from a guest's. Its port is already a real one here,
  // as the port event has been seen.
  EXPECT_TRUE((*session)->hub);
  EXPECT_NE((*session)->hub->port, 0);
  auto stored = store::load_room(state_, no);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->meta.name, "茶话会");
  EXPECT_EQ(stored->meta.nick, "阿明");
  EXPECT_EQ(stored->meta.kind, "perm");
  EXPECT_EQ(stored->meta.password, "1234");  // the trimmed text is what is stored
  EXPECT_TRUE(fs::exists(rooms() / no / "chat.db"));
  // The cursor moves just past the event that was found, so later waits look at newer events only.
  // The owner's own welcome is consumed here, before the guest's is awaited.
  std::size_t at = 0;
  ASSERT_TRUE(log_.wait_kind("welcome", &at));

  // A second node's peer: joining a number this node hosts is refused, a real guest is admitted.
  EXPECT_EQ(cmd::join(state_, no, "1234", "b", "127.0.0.1:1").error(), "huddle_no_busy");
  // The peer is spawned directly, past the registry, because this number is already registered
  // here for the owner and a join through the command would be refused.
  PeerHandle guest = peer::spawn_peer(state_, "127.0.0.1:" + std::to_string(*port), no, "guest",
                                      PeerCredential::password("1234"));
  // Owner and guest report into the same log, so the role in the welcome is what shows that the
  // guest was admitted.
  ASSERT_TRUE(log_.wait_kind("welcome", &at, [](const json::Value& v) {
    const auto* role = v.find("role");
    return role && role->is_string() && role->as_string() == "guest";
  }));
  ASSERT_TRUE(cmd::chat_send(state_, no, "  你好  "));
  auto chat = log_.wait_kind("chat", &at);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->find("payload")->find("text")->as_string(), "  你好  ");
}

TEST_F(HuddleCommandsTest, JoinTestsInOrderAndRegistersAGuestThatTriesToConnect) {
  // Rows fail several checks at once to fix their order: number, nick, password, address. The
  // fourth has a bad password, a blank nick and no address, and answers for the nick. The fifth
  // has a bad password and no address, and answers for the password.
  const struct {
    const char* no;
    const char* password;
    const char* nick;
    const char* addr;
    const char* expected;
  } cases[] = {
      {"1234567", "x", "", "", "huddle_no_invalid"},
      {" 12345678", "1234", "n", "a", "huddle_no_invalid"},
      {"1234567a", "1234", "n", "a", "huddle_no_invalid"},
      {"12345678", "x", " ", "", "huddle_io"},
      {"12345678", "12345", "n", "", "huddle_pwd"},
      {"12345678", "1234", "n", "", "huddle_conn"},
  };
  for (const auto& c : cases) {
    auto r = cmd::join(state_, c.no, c.password, c.nick, c.addr);
    ASSERT_FALSE(r) << c.no;
    EXPECT_EQ(r.error(), c.expected) << c.no << "/" << c.nick;
  }
  // A refused join must leave no entry behind, as that entry would make the number look busy or
  // running afterwards.
  EXPECT_TRUE(running().empty());
  // Nobody listens on port 1: the join replies at once and conn-down follows.
  ASSERT_TRUE(cmd::join(state_, "12345678", " 1234 ", "n", "127.0.0.1:1"));
  EXPECT_EQ(running(), std::vector<std::string>{"12345678"});
  EXPECT_TRUE(log_.wait_kind("conn-down"));
}

TEST_F(HuddleCommandsTest, RestoreAnswersTheStoreCodesAndStartsARunningRoomOnlyOnce) {
  // A malformed number is reported here with the number in the text, while joining answers the
  // same mistake with a short code. Callers can't treat the two alike.
  EXPECT_EQ(cmd::restore(state_, "1234567", "n").error(), "invalid huddle no: 1234567");
  EXPECT_EQ(cmd::restore(state_, "12345678", "n").error(), "huddle_data_missing");
  write_room("23456789", 1);
  fs::remove(rooms() / "23456789" / "transport.key");
  EXPECT_EQ(cmd::restore(state_, "23456789", "n").error(), "huddle_data_missing");
  write_room("34567890", 1);
  // The folder 23456789 now holds the room file of 34567890. A key of 32 bytes is put back next to
  // it, so what remains wrong is the number inside the file, and that counts as corrupt, not as
  // missing.
  fs::copy_file(rooms() / "34567890" / "room.json", rooms() / "23456789" / "room.json",
                fs::copy_options::overwrite_existing);
  write_text(rooms() / "23456789" / "transport.key", std::string(32, 'k'));
  EXPECT_EQ(cmd::restore(state_, "23456789", "n").error(), "huddle_data_corrupt");
  // The room is valid, so the blank nick is what gets refused, and the registry stays empty.
  EXPECT_EQ(cmd::restore(state_, "34567890", " ").error(), "huddle_io");
  EXPECT_TRUE(running().empty());

  ASSERT_TRUE(cmd::restore(state_, "34567890", "owner"));
  ASSERT_TRUE(log_.wait_port("34567890"));
  std::size_t seen = 0;
  ASSERT_TRUE(log_.wait_kind("welcome", &seen));
  auto first = running_session(state_, "34567890");
  ASSERT_TRUE(first);
  // Sending is refused until the session has its transport key, so the send is retried. The
  // polling stops at the first success, so one message goes out, and it is later looked for at the
  // end of the history.
  ASSERT_TRUE(eventually([&] { return cmd::chat_send(state_, "34567890", "before").has_value(); }));
  ASSERT_TRUE(log_.wait_kind("chat", &seen));

  // The window was closed and opened again: nothing new starts, and the new page gets the room as
  // it stands from a fresh welcome.
  ASSERT_TRUE(cmd::restore(state_, "34567890", "owner"));
  // The same session object must still be registered: a second restore neither replaces nor
  // restarts the room.
  EXPECT_EQ(running_session(state_, "34567890")->get(), first->get());
  auto again = log_.wait_kind("welcome", &seen);
  ASSERT_TRUE(again);
  EXPECT_EQ(msg::text_field(*again, "role"), "host");
  EXPECT_EQ(msg::text_field(*again, "huddleNo"), "34567890");
  const auto& roster = again->find("roster")->as_array();
  ASSERT_EQ(roster.size(), 1u);
  EXPECT_EQ(msg::text_field(roster[0], "nick"), "owner");
  // The single roster entry carries the connection id that the welcome names as the receiver's
  // own, so the owner has not been connected a second time.
  EXPECT_EQ(msg::text_field(roster[0], "connId"), msg::text_field(*again, "selfConnId"));
  const auto& history = again->find("history")->as_array();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back().find("payload")->find("text")->as_string(), "before");
  // The cursor stands right after the welcome. The log having that very size means nothing was
  // logged behind it.
  EXPECT_EQ(log_.size(), seen) << "no conn-up, presence or sys with it";
}

TEST_F(HuddleCommandsTest, JoinOrRestoreOverAGuestEntryEndsItFirst) {
  auto old = guest_entry("34567890");
  write_room("34567890", 1);
  ASSERT_TRUE(cmd::restore(state_, "34567890", "owner"));
  // The old guest said bye and is gone from the registry.
  std::optional<OutboundFrame> frame;
  // The frame is read without waiting, so the bye must already be queued when the restore returns.
  // The entry's receiver is the last one the fixture stored.
  ASSERT_EQ(receivers_.back().try_receive(frame), Receiver<OutboundFrame>::Status::Item);
  EXPECT_NE(frame->text.find("\"bye\""), std::string::npos);
  auto now = running_session(state_, "34567890");
  ASSERT_TRUE(now);
  EXPECT_NE(now->get(), old.get());
  EXPECT_TRUE((*now)->hub);
}

// ---- Leaving and deleting -----------------------------------------------------------------------

TEST_F(HuddleCommandsTest, LeaveKeepsFilesAndDeleteOfAHostedRoomDissolvesIt) {
  EXPECT_TRUE(cmd::leave(state_, "12345678"));  // nothing runs: null
  write_room("34567890", 1);
  ASSERT_TRUE(cmd::restore(state_, "34567890", "owner"));
  ASSERT_TRUE(log_.wait_port("34567890"));
  // The count follows the hub's start and end on other threads, so it is polled both here and
  // after the leave.
  EXPECT_TRUE(eventually([] { return probe::served_rooms() == 1; }));
  ASSERT_TRUE(cmd::leave(state_, "34567890"));
  EXPECT_TRUE(log_.wait_end("34567890"));  // the owner's bye ends the hub
  EXPECT_TRUE(fs::exists(rooms() / "34567890" / "room.json"));
  EXPECT_EQ(session_of(state_, "34567890").error(), "huddle_gone");
  EXPECT_TRUE(eventually([] { return probe::served_rooms() == 0; }));

  // Restoring again right after leaving works from the kept files alone.
  ASSERT_TRUE(cmd::restore(state_, "34567890", "owner"));
  ASSERT_TRUE(cmd::remove(state_, "34567890"));
  // For a hosted room the folder goes when the hub ends, some time after the command has returned,
  // so this check polls. For a room that is stored but not running, as below, the folder is gone
  // on return.
  EXPECT_TRUE(eventually([&] { return !fs::exists(rooms() / "34567890"); }));

  EXPECT_EQ(cmd::remove(state_, "123").error(), "invalid huddle no: 123");
  // Deleting a number with no data is a success, so a repeated delete does no harm.
  EXPECT_TRUE(cmd::remove(state_, "45678901"));  // no folder, nothing running
  write_room("56789012", 1);
  ASSERT_TRUE(cmd::remove(state_, "56789012"));  // stored, not running: removed at once
  EXPECT_FALSE(fs::exists(rooms() / "56789012"));
}

TEST_F(HuddleCommandsTest, DeleteOfARoomWhoseHubEndedRemovesTheFolderItself) {
  write_room("34567890", 1);
  auto session = std::make_shared<HuddleSession>();
  {
    // The session keeps the sending end while the receiver dies with this block, so a message to
    // the hub can no longer be delivered. The delete must notice that and remove the folder
    // itself, as no hub is left to do it.
    auto [events, ended] = make_channel<HubEvent>();
    session->hub = HubHandle{events, 1};
  }  // the receiver is gone: the hub has ended
  // Unlike the hub's channel, this receiver lives until the test ends, so the owner's peer still
  // looks connected.
  auto [sender, receiver] = make_channel<OutboundFrame>();
  session->peer.outbound = sender;
  register_session(state_, "34567890", session);
  // Leaves the registry as the holder of the session, so nothing in this test keeps it alive once
  // the delete has taken it out.
  session.reset();
  ASSERT_TRUE(cmd::remove(state_, "34567890"));
  EXPECT_FALSE(fs::exists(rooms() / "34567890"));
}

// ---- Messages, password, gate, relay ------------------------------------------------------------

TEST_F(HuddleCommandsTest, MessagesNeedARunningRoomAndAKey) {
  // The text is blank, and still the answer is that the room is gone: the registry is asked before
  // the text is looked at.
  EXPECT_EQ(cmd::chat_send(state_, "12345678", " ").error(), "huddle_gone");
  EXPECT_EQ(cmd::card_send(state_, "12345678", "u", "").error(), "huddle_gone");
  EXPECT_EQ(cmd::rename(state_, "12345678", "n").error(), "huddle_gone");
  guest_entry("12345678");
  // Blank text is a silent success even though this session has no key, so blank text is tested
  // before the key.
  EXPECT_TRUE(cmd::chat_send(state_, "12345678", " \n "));  // blank: nothing sent
  EXPECT_TRUE(cmd::card_send(state_, "12345678", "\t", "t"));
  // A blank nick is an error, unlike a blank message.
  EXPECT_EQ(cmd::rename(state_, "12345678", "  ").error(), "huddle_io");
  EXPECT_EQ(cmd::chat_send(state_, "12345678", "hi").error(), "传输钥未就绪");
  EXPECT_EQ(cmd::transfer_offer(state_, "12345678", "c").error(), "传输钥未就绪");
}

TEST_F(HuddleCommandsTest, PasswordAndJoinGate) {
  EXPECT_EQ(cmd::password(state_, "1234567").error(), "invalid huddle no: 1234567");
  EXPECT_EQ(cmd::password(state_, "12345678").error(), "huddle_data_missing");
  write_room("34567890", 1);
  EXPECT_EQ(*cmd::password(state_, "34567890"), "1234");  // not running: served from the files
  write_room("45678901", 1, "Room", "");
  // A room stored with an empty password gets an error of its own, so the caller does not show an
  // empty password as if it were one.
  EXPECT_EQ(cmd::password(state_, "45678901").error(), "群口令缺失");

  // The room exists on disk, but the gate belongs to a running hub. A guest's session, which has
  // no hub, gets the same answer.
  EXPECT_EQ(cmd::join_gate(state_, "34567890", false).error(), "huddle_gone");
  guest_entry("12345678");
  EXPECT_EQ(cmd::join_gate(state_, "12345678", false).error(), "huddle_gone");  // a guest
  ASSERT_TRUE(cmd::restore(state_, "34567890", "owner"));
  const auto port = log_.wait_port("34567890");
  ASSERT_TRUE(port);
  std::size_t at = 0;
  ASSERT_TRUE(log_.wait_kind("welcome", &at));
  ASSERT_TRUE(cmd::join_gate(state_, "34567890", false));
  // The event shows that the hub has applied the closed gate. Without this wait the late guest
  // might be admitted before the change arrives.
  ASSERT_TRUE(log_.wait_kind("join-gate", &at));
  PeerHandle late = peer::spawn_peer(state_, "127.0.0.1:" + std::to_string(*port), "34567890",
                                     "late", PeerCredential::password("1234"));
  // The password is correct, so the detail has to name the gate as the reason for the refusal.
  EXPECT_TRUE(log_.wait_kind("conn-down", &at, [](const json::Value& v) {
    return v.find("detail") && v.find("detail")->as_string() == "huddle_join_gate";
  }));
}

TEST_F(HuddleCommandsTest, RelayStartChecksTheAddressFirstThenTheRoom) {
  const std::string kPrefix = "中继地址需以 ws:// 或 wss:// 开头";
  // The scheme is compared with its case and needs both slashes. No room runs yet, so these
  // answers also show that the address is tested before the registry.
  for (const char* bad : {"", "  ", "WS://x", "http://x", "ws:/x"})
    EXPECT_EQ(cmd::relay_start(state_, "12345678", bad).error(), kPrefix) << bad;
  EXPECT_EQ(cmd::relay_start(state_, "12345678", " ws://x ").error(), "huddle_gone");
  guest_entry("12345678");
  EXPECT_EQ(cmd::relay_start(state_, "12345678", "wss://x").error(), "仅群主可开启公网");
  // Stopping succeeds for a guest and for a number that doesn't run, so a caller need not know
  // whether an exit was open.
  EXPECT_TRUE(cmd::relay_stop(state_, "12345678"));
  EXPECT_TRUE(cmd::relay_stop(state_, "99999999"));

  // On the owner's node a start replaces the running exit with one under a new key.
  struct FakeExit : TaskHandle {
    std::atomic<bool> aborted = false;
    std::atomic<bool> ended = false;
    void abort() override { aborted = true; }
    bool running() const override { return !aborted && !ended; }
  };
  std::vector<std::shared_ptr<FakeExit>> exits;
  std::vector<std::string> keys;
  // Records the key and handle of each start in place of opening a connection. The address must
  // arrive without the spaces given to the command, and the port must be the hub's, not zero.
  set_relay_starter([&](app::AppState&, const std::string&, std::uint16_t port,
                        const std::string& key, const std::string& addr) {
    EXPECT_NE(port, 0);
    EXPECT_EQ(addr, "ws://relay.test");
    keys.push_back(key);
    exits.push_back(std::make_shared<FakeExit>());
    return exits.back();
  });
  write_room("34567890", 1);
  ASSERT_TRUE(cmd::restore(state_, "34567890", "owner"));
  ASSERT_TRUE(cmd::relay_start(state_, "34567890", " ws://relay.test "));
  ASSERT_TRUE(cmd::relay_start(state_, "34567890", "ws://relay.test"));
  ASSERT_EQ(exits.size(), 2u);
  EXPECT_TRUE(exits[0]->aborted);
  EXPECT_FALSE(exits[1]->aborted);
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_EQ(keys[0].size(), 36u);
  // A window opened again on the running room learns that its exit is open, and where to; once
  // the exit ended on its own or was closed, it learns nothing of it.
  std::size_t at = log_.size();
  // The relay-up is told before the restore returns, the welcome comes later from the hub's
  // thread, so the next look starts past both.
  auto reopened = [&] {
    // Two cursors start at the same place: one seeks the welcome, the other the relay-up. With a
    // single cursor, looking for the welcome could step over the relay-up that came before it.
    std::size_t from = at;
    EXPECT_TRUE(cmd::restore(state_, "34567890", "owner"));
    const std::size_t told = log_.size();
    EXPECT_TRUE(log_.wait_kind("welcome", &at));
    at = std::max(at, told);
    // A wait of zero is enough, as the relay-up, if there is one, was logged before the restore
    // returned. It also keeps the cases that expect none from costing a timeout.
    return log_.wait(huddle_test::kind_is("relay-up"), &from, std::chrono::milliseconds(0));
  };
  auto up = reopened();
  ASSERT_TRUE(up);
  EXPECT_EQ(json::to_string(*up), R"({"kind":"relay-up","relayAddr":"ws://relay.test"})");
  // The handle is still stored but no longer running, so the next restore must test its state and
  // not just whether it is there.
  exits[1]->ended = true;
  EXPECT_FALSE(reopened());
  ASSERT_TRUE(cmd::relay_start(state_, "34567890", "ws://relay.test"));
  EXPECT_TRUE(reopened());
  ASSERT_TRUE(cmd::relay_stop(state_, "34567890"));
  // The third start made index 2. The restores in between started no exit of their own, or this
  // index would belong to another one.
  EXPECT_TRUE(exits[2]->aborted);
  EXPECT_FALSE(reopened());
  // The starter refers to local variables of this test, so it is taken out before they go.
  set_relay_starter(nullptr);
}

TEST_F(HuddleCommandsTest, AnUploadedFileIsSharedAndPreviewedOnTheOwnersNode) {
  ASSERT_TRUE(cmd::create(state_, "r", "1234", "owner"));
  const std::string no = created_number();
  std::size_t at = 0;
  ASSERT_TRUE(log_.wait_kind("welcome", &at));
  write_text(root_ / "pick" / "a.png", "PNGDATA");
  // A source that doesn't exist is refused by the command itself, with a text, not later by an
  // event.
  EXPECT_EQ(cmd::upload(state_, no, (root_ / "none").string(), "a", "file").error().empty(), false);
  auto id = cmd::upload(state_, no, (root_ / "pick" / "a.png").string(), "a.png", "img");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 36u);
  auto done = log_.wait_kind("upload-done", &at);
  ASSERT_TRUE(done) << json::to_string(log_.wait_kind("upload-error").value_or(json::Value()));
  // Asks without the cursor, so it doesn't matter whether the shared picture was logged before or
  // after the upload was reported done.
  auto shared = log_.wait_kind("img");
  ASSERT_TRUE(shared);
  // The preview is looked up by the file id in the shared message, which is also what a guest
  // would have, not by the id the upload returned.
  const std::string file_id = shared->find("payload")->find("fileId")->as_string();
  auto preview = cmd::file_data(state_, no, file_id, "a.png");
  ASSERT_TRUE(preview && *preview) << (preview ? "null" : preview.error());
  EXPECT_EQ((*preview)->mime, "image/png");
  // PNGDATA is seven bytes: two full groups of three and one byte over, which gives twelve base64
  // characters with two of them padding.
  EXPECT_EQ((*preview)->dataBase64, "UE5HREFUQQ==");
}

// ---- Pictures and file data
// ----------------------------------------------------------------------

TEST_F(HuddleCommandsTest, PastedPicturesAreWrittenUnderAFreshIdAndTheirBase) {
  // Only bare base64 is accepted. A data URL prefix or a line break inside the text fails the
  // decoding, and the folder check below shows that nothing was written by then.
  EXPECT_EQ(cmd::img_send(state_, "12345678", "data:image/png;base64,AAAA", "a.png").error(),
            "图片数据解码失败");
  EXPECT_EQ(cmd::img_send(state_, "12345678", "AA\nAA", "a.png").error(), "图片数据解码失败");
  EXPECT_FALSE(fs::exists(data() / "huddle" / "tmp"));
  // The picture is decoded and written before the session is looked up, so its file exists
  // although the answer is that the room is gone.
  EXPECT_EQ(cmd::img_send(state_, "12345678", "iVBO", "shots/a.png").error(), "huddle_gone");
  EXPECT_EQ(cmd::img_send(state_, "12345678", "", "").error(), "huddle_gone");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data() / "huddle" / "tmp"))
    names.push_back(e.path().filename().string());
  // Each name starts with a random id, so sorting by text would give no fixed order. By length,
  // the file sent without a name comes first.
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return a.size() < b.size(); });
  ASSERT_EQ(names.size(), 2u);
  // The id has 36 characters and the dash is the 37th. The other file keeps just the part of its
  // name after the last slash, so the folder in shots/a.png is dropped.
  EXPECT_EQ(names[0].size(), 37u);  // "<uuid>-"
  EXPECT_EQ(names[1].substr(36), "-a.png");
  // Four base64 characters without padding decode to three bytes.
  EXPECT_EQ(read_text(data() / "huddle" / "tmp" / names[1]).size(), 3u);
  // A backslash is an ordinary character of a file name here, not a separator.
  EXPECT_EQ(cmd::name_base("a\\b.png"), "a\\b.png");
  EXPECT_EQ(cmd::upload(state_, "12345678", "/nope", "n", "img").error(), "huddle_gone");
}

TEST_F(HuddleCommandsTest, DownloadAndFileDataRefusals) {
  EXPECT_EQ(cmd::download(state_, "12345678", "f", "a", 1, "s", ":cache").error(), "huddle_gone");
  guest_entry("12345678");
  // With a session in place, the id is tested next. It becomes a file name in the cache, so an
  // empty id, the dot names and both kinds of slash are refused.
  for (const char* id : {"", ".", "..", "a/b", "a\\b"})
    EXPECT_EQ(cmd::download(state_, "12345678", id, "a", 1, "s", ":cache").error(), "文件标识无效")
        << id;
  // The name is reduced to its last part first. For x/.. that leaves the parent folder's name,
  // which can't be a file to save to.
  EXPECT_EQ(cmd::download(state_, "12345678", "f", "x/..", 1, "s", "/tmp").error(), "文件名无效");

  EXPECT_EQ(cmd::file_data(state_, "1234567", "f", "a.png").error(), "huddle_no_invalid");
  // A file that isn't there is a success without a value, which callers must keep apart from an
  // error.
  EXPECT_EQ(*cmd::file_data(state_, "12345678", "f", "a.png"), std::nullopt);
  const fs::path cache = data() / "huddle" / "cache" / "12345678";
  write_text(cache / "f", "PNG!");
  // This file really exists at the place the id below points to, so the empty answer comes from
  // refusing the id and not from finding nothing.
  write_text(cache.parent_path() / "outside", "secret");
  EXPECT_EQ(*cmd::file_data(state_, "12345678", "../outside", "a"), std::nullopt);
  // The type comes from the name the caller gives, in any case of letters. The cached file is
  // called f and has no extension to go by.
  auto found = cmd::file_data(state_, "12345678", "f", "photo.PNG");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->name, "photo.PNG");
  EXPECT_EQ((*found)->size, 4u);
  EXPECT_EQ((*found)->mime, "image/png");
  EXPECT_EQ((*found)->dataBase64, "UE5HIQ==");
  // One byte over the limit is enough for a refusal. Growing the file by its size avoids writing
  // that much data.
  fs::resize_file(cache / "f", cmd::kMaxPreviewBytes + 1);
  EXPECT_EQ(cmd::file_data(state_, "12345678", "f", "a").error(), "文件过大，无法预览");
  fs::create_directories(cache / "dir");
  // A folder under a valid id is an error, not a missing file.
  EXPECT_FALSE(cmd::file_data(state_, "12345678", "dir", "a"));

  const std::pair<const char*, const char*> mimes[] = {
      {"photo.PNG", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.svg", "image/svg+xml"},
      {"png", "image/png"},
      {"archive.tar.gz", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"", "application/octet-stream"}};
  // The type follows the text after the last dot, or the whole name when there is no dot, which is
  // why plain png counts as a picture. For archive.tar.gz it looks at gz, which it doesn't know,
  // and falls back to the general type.
  for (const auto& [name, mime] : mimes) EXPECT_EQ(cmd::mime_for_name(name), mime) << name;
}

// ---- The transfer package
// ------------------------------------------------------------------------

class HuddlePackageTest : public HuddleCommandsTest {
 protected:
  // A zip written entry by entry, for packages the program never writes itself.
  struct Entry {
    std::string name;
    std::string data;
    unsigned type = AE_IFREG;
    std::string link;
  };
  // Entry names go in as given, so paths that climb out of the folder can be written. Type, link
  // target and size must be set before the header is written, since the data follows it. Closing
  // writes the zip's central directory, without which the package could not be opened.
  fs::path make_zip(const std::string& file, const std::vector<Entry>& entries) {
    const fs::path path = root_ / file;
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, path.c_str());
    for (const auto& e : entries) {
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, e.name.c_str());
      archive_entry_set_filetype(entry, e.type);
      archive_entry_set_perm(entry, 0644);
      if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
      archive_entry_set_size(entry, static_cast<std::int64_t>(e.data.size()));
      archive_write_header(a, entry);
      if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
      archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return path;
  }

  // A missing folder gives the same empty list as an empty one. Paths are sorted because the order
  // of a directory walk isn't defined.
  std::vector<std::string> everything_under(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      out.push_back(e.path().lexically_relative(dir).generic_string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(HuddlePackageTest, PackCarriesFiveEntriesWithThePlainRoomFile) {
  write_room("34567890", 7, "茶话会");
  ASSERT_TRUE(store::load_room(state_, "34567890"));  // the stored secrets are sealed now
  ASSERT_NE(read_text(rooms() / "34567890" / "room.json").find("\"admissionKey\""),
            std::string::npos);
  {
    // Opening creates the database. The block closes it again before the room is packed.
    auto db = files::open_chat_db(rooms() / "34567890" / "chat.db");
    ASSERT_TRUE(db);
  }
  write_text(rooms() / "34567890" / "files" / "meta.json", "[]");
  // The shared file and its index belong in the package. The unfinished download, the write-ahead
  // log and the empty folder that follow do not, which leaves five entries.
  write_text(rooms() / "34567890" / "files" / "a.txt", "shared");
  write_text(rooms() / "34567890" / "files" / "b.part", "partial");
  write_text(rooms() / "34567890" / "chat.db-wal", "");
  fs::create_directories(rooms() / "34567890" / "empty");

  EXPECT_EQ(pack_room(state_, "12345678").error(), "huddle_data_missing");
  auto package = pack_room(state_, "34567890");
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(package->parent_path(), data() / "huddle" / "tmp");
  EXPECT_TRUE(package->filename().string().starts_with("transfer_34567890_"));
  // Packing copies the database to a snapshot on the way, and after it the package must be the one
  // file left in the temporary folder.
  EXPECT_EQ(everything_under(data() / "huddle" / "tmp").size(), 1u);  // no snapshot left behind

  // Reads the package with another zip implementation, so writer and reader can't share a mistake.
  // It checks that entries are deflated and prints the sorted names, then the room's name and
  // password in plain text, then the length of the key.
  const std::string script =
      "import sys, zipfile, json\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())\n"
      "room = json.loads(z.read('room.json'))\n"
      "print(' '.join(sorted(z.namelist())), room['name'], room['password'], "
      "len(z.read('transport.key')))\n";
  write_text(root_ / "check.py", script);
  const std::string out_file = (root_ / "out.txt").string();
  ASSERT_EQ(std::system(("python3 " + (root_ / "check.py").string() + " " + package->string() +
                         " > " + out_file)
                            .c_str()),
            0);
  EXPECT_EQ(read_text(out_file),
            "chat.db files/a.txt files/meta.json room.json transport.key 茶话会 1234 32\n");
}

TEST_F(HuddlePackageTest, UnpackRefusesNamesThatLeaveTheStagingFolderAndBombs) {
  const fs::path dest = root_ / "staging";
  const struct {
    std::vector<Entry> entries;
    std::string expected;
  } cases[] = {
      {{{"../evil", "x"}}, "数据包含非法路径: ../evil"},
      {{{"/abs", "x"}}, "数据包含非法路径: /abs"},
      {{{"C:\\x", "x"}}, "数据包含非法路径: C:"},
      {{{"a/../../evil", "x"}}, "数据包含非法路径: a/../../evil"},
      {{{"link", "", AE_IFLNK, "/etc/passwd"}}, "数据包含非法路径: link"},
  };
  for (const auto& c : cases) {
    // The staging folder is emptied before each case, so what one package left behind can't affect
    // the next.
    fs::remove_all(dest);
    fs::create_directories(dest);
    const fs::path zip = make_zip("case.zip", c.entries);
    auto r = unzip_package(zip, dest);
    ASSERT_FALSE(r) << c.expected;
    // Compared by its beginning, so for the drive path just the part up to the colon is fixed.
    EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
    // This is where both ../evil and a/../../evil would land, one level above the staging folder.
    EXPECT_FALSE(fs::exists(root_ / "evil"));
  }
  fs::remove_all(dest);
  fs::create_directories(dest);
  const fs::path bomb =
      make_zip("bomb.zip", {{"a", std::string(4096, 'a')}, {"b", std::string(4096, 'b')}});
  // Each entry has 4096 bytes and would fit, but together they make 8192, more than the 6000
  // allowed. The limit counts the unpacked sum, not single files.
  EXPECT_EQ(unzip_package(bomb, dest, 6000).error(), "数据包过大");
  fs::remove_all(dest);
  fs::create_directories(dest);
  const fs::path nested =
      make_zip("ok.zip", {{"dir/", "", AE_IFDIR}, {"x/y/z.txt", "deep"}, {"top", "t"}});
  ASSERT_TRUE(unzip_package(nested, dest));
  // The folders x and x/y have no entries of their own in the zip and are created on the way to
  // the file.
  EXPECT_EQ(everything_under(dest),
            (std::vector<std::string>{"dir", "top", "x", "x/y", "x/y/z.txt"}));
}

TEST_F(HuddlePackageTest, ApplyChecksAndTakesARoomOver) {
  EXPECT_EQ(cmd::transfer_apply(state_, "1234567", "f", "n").error(), "invalid huddle no: 1234567");
  EXPECT_EQ(cmd::transfer_apply(state_, "12345678", "../f", "n").error(), "文件标识无效");
  write_room("34567890", 1);
  EXPECT_EQ(cmd::transfer_apply(state_, "34567890", "f", "n").error(),
            "本机已存在该群号的数据，请先删除该群再接管");
  // The refusal for a room that already exists comes before the cache folder is made. The next
  // call gets further: it creates that folder, then finds no package in it.
  EXPECT_FALSE(fs::exists(data() / "huddle" / "cache"));
  EXPECT_EQ(cmd::transfer_apply(state_, "12345678", "f", "n").error(),
            "群数据包尚未下载完成，请稍候再试");
  EXPECT_TRUE(fs::is_directory(data() / "huddle" / "cache" / "12345678"));

  const fs::path cache = data() / "huddle" / "cache" / "12345678";
  // The cache names a download by its file id, so the copy called missing is found under that id.
  // The package lacks transport.key.
  fs::copy_file(make_zip("m.zip", {{"room.json", "{}"}, {"chat.db", ""}}), cache / "missing");
  EXPECT_EQ(cmd::transfer_apply(state_, "12345678", "missing", "n").error(),
            "群数据包缺少 transport.key，无法接管");
  // A failed takeover must clear its staging folder, since the unpacked room holds its secrets in
  // plain text.
  EXPECT_TRUE(everything_under(data() / "huddle" / "transfer-in").empty());

  // A real package of room 34567890, taken over on a node that only joined it.
  {
    // The helper that writes a room makes no database, so opening one here gives the package its
    // chat.db.
    auto db = files::open_chat_db(rooms() / "34567890" / "chat.db");
    ASSERT_TRUE(db);
  }
  auto package = pack_room(state_, "34567890");
  ASSERT_TRUE(package) << package.error();
  const fs::path theirs = data() / "huddle" / "cache" / "34567890";
  fs::create_directories(theirs);
  // Moves the package to where a finished download of the file pkg would lie. The room is then
  // deleted, as it would otherwise be refused as already present on this machine.
  fs::rename(*package, theirs / "pkg");
  ASSERT_TRUE(store::delete_room(state_, "34567890"));
  store::remember_joined(state_, {"34567890", "Room", "owner", 5, false, false});
  ASSERT_TRUE(cmd::transfer_apply(state_, "34567890", "pkg", "新群主"));
  EXPECT_TRUE(log_.wait_port("34567890"));
  EXPECT_FALSE(fs::exists(theirs / "pkg"));  // the plain package goes once applied
  auto listed = cmd::list(state_);
  // The joined record of the same number is still around or replaced, but the list shows one room,
  // and it is owned.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].isOwner);
  EXPECT_EQ(*cmd::password(state_, "34567890"), "1234");
  // The password can be read through the command but no longer stands in the file: the plain room
  // file of the package is sealed again when it is taken over.
  EXPECT_EQ(read_text(rooms() / "34567890" / "room.json").find("\"1234\""), std::string::npos);
}

// ---- LAN probe over loopback
// ----------------------------------------------------------------------

using HuddleProbeTest = HuddleCommandsTest;

TEST_F(HuddleProbeTest, DatagramFormsAndMatching) {
  EXPECT_EQ(probe::probe_text("12345678"), R"({"huddleNo":"12345678","type":"probe","ver":1})");
  // The text is the whole datagram, with keys in alphabetical order and no spaces, so its length
  // is fixed for an eight-digit number.
  EXPECT_EQ(probe::probe_text("12345678").size(), 46u);
  EXPECT_EQ(probe::answer_text("1.2.3.4:5", "12345678", "n", "k"),
            R"({"addr":"1.2.3.4:5","huddleNo":"12345678","name":"n","nick":"k"})");
  // The version may differ or be absent. The type is compared with its case, the number must be a
  // string and not a JSON number, and bytes that aren't JSON are passed over without an error.
  const std::pair<const char*, std::optional<std::string>> probes[] = {
      {R"({"huddleNo":"12345678","type":"probe","ver":2})", "12345678"},
      {R"({"huddleNo":"12345678","type":"probe"})", "12345678"},
      {R"({"huddleNo":"12345678","type":"Probe"})", std::nullopt},
      {R"({"type":"probe"})", std::nullopt},
      {R"({"huddleNo":12345678,"type":"probe"})", std::nullopt},
      {"\x01\x02junk", std::nullopt},
  };
  for (const auto& [text, expected] : probes)
    EXPECT_EQ(probe::probed_number(text), expected) << text;
  // An answer without an address, or for another number, is no hit. An empty address still counts,
  // and a missing name becomes an empty one.
  EXPECT_FALSE(probe::hit_of(R"({"huddleNo":"12345678"})", "12345678"));
  EXPECT_FALSE(probe::hit_of(R"({"addr":"a","huddleNo":"87654321"})", "12345678"));
  auto bare = probe::hit_of(R"({"addr":"","huddleNo":"12345678"})", "12345678");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->addr, "");
  EXPECT_EQ(bare->name, "");
}

TEST_F(HuddleProbeTest, TwoHostedRoomsAreFoundAndAMissTakesTheWholeWait) {
  EXPECT_EQ(probe::query("1234567").error(), "huddle_no_invalid");
  ASSERT_TRUE(cmd::create(state_, "茶话会", "1234", "阿明"));
  const std::string first = created_number();
  ASSERT_TRUE(cmd::create(state_, "second", "1234", "b"));
  std::string second;
  // Two rooms run now, so the helper for a single number can't be used and the second is found by
  // leaving out the first.
  for (const auto& no : running())
    if (no != first) second = no;
  ASSERT_TRUE(eventually([] { return probe::responder_bound() && probe::served_rooms() == 2; }));
  for (const auto& [no, name] : {std::pair{first, "茶话会"}, std::pair{second, "second"}}) {
    auto hit = probe::query(no);
    ASSERT_TRUE(hit && *hit) << no;
    EXPECT_EQ((*hit)->name, name);
    const auto port = running_session(state_, no)->get()->hub->port;
    EXPECT_EQ((*hit)->addr, "127.0.0.1:" + std::to_string(port));
  }
  const auto start = std::chrono::steady_clock::now();
  auto miss = probe::query("99999999");
  ASSERT_TRUE(miss);
  EXPECT_FALSE(*miss);
  // A miss can't be known before the time for answers is over, so the query must last at least
  // this long. It ends as a success without a value.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1150));
  ASSERT_TRUE(cmd::leave(state_, first));
  ASSERT_TRUE(cmd::leave(state_, second));
  // The responder gives up its port once the last room has left.
  EXPECT_TRUE(eventually([] { return !probe::responder_bound(); }));
}

// The responder belongs to the runtime's context: a runtime stopped and started again answers
// through a fresh one, and asking about it while the runtime is stopped starts nothing.
TEST_F(HuddleProbeTest, RoomsAreAnsweredAgainAfterTheRuntimeRestarts) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Creating a room is what brings the runtime up again in the second round. The single number
    // can be asked for both times because the registry was emptied at the end of the round before.
    ASSERT_TRUE(cmd::create(state_, "r", "1234", "n"));
    const std::string no = created_number();
    ASSERT_TRUE(eventually([] { return probe::responder_bound(); }));
    auto hit = probe::query(no);
    ASSERT_TRUE(hit && *hit);
    EXPECT_EQ((*hit)->huddleNo, no);
    EXPECT_TRUE(end_all(state_, std::chrono::seconds(10)));
    EXPECT_FALSE(probe::responder_bound());
    // All rooms have ended by now, so no task is cut off. The questions after it must be answered
    // without bringing the runtime back, which the last check confirms.
    runtime::stop();
    EXPECT_FALSE(probe::responder_bound());
    EXPECT_EQ(probe::served_rooms(), 0u);
    EXPECT_FALSE(runtime::running());
  }
}

// ---- The huddle window and its pages
// --------------------------------------------------------------

class HuddleWindowTest : public HuddleCommandsTest {
 protected:
  void SetUp() override {
    HuddleCommandsTest::SetUp();
    // The shell that was installed before is kept, so the teardown can put it back for other
    // tests.
    previous_ = platform::install_shell(&shell_);
  }
  void TearDown() override {
    // The base class ends the rooms once more later on, when none are left. Doing it here as well
    // keeps the headless shell installed for as long as rooms can send to it.
    end_rooms();  // their window events reach the shell until they end
    platform::install_shell(previous_);
    HuddleCommandsTest::TearDown();
  }
  // Counts the entries in the program's own list of windows, which can differ from what the shell
  // shows until the shell's pending work has run.
  std::size_t entries(std::string_view label) {
    return *state_.windows.with([&](auto& windows) {
      return static_cast<std::size_t>(std::count_if(
          windows.begin(), windows.end(), [&](const auto& w) { return w.label == label; }));
    });
  }
  platform::HeadlessShell shell_;
  platform::Shell* previous_ = nullptr;
};

TEST_F(HuddleWindowTest, PrefillIsTakenOnceAndOneWindowIsBuilt) {
  // There are three answers to tell apart: no prefill waiting, a prefill with empty fields, and
  // one with values. Opening the window without arguments leaves the second kind.
  EXPECT_EQ(*take_prefill(state_), std::nullopt);
  open_huddle_window(state_, std::nullopt, std::nullopt);
  auto empty = take_prefill(state_);
  ASSERT_TRUE(empty && *empty);  // a prefill with both fields empty, not none
  EXPECT_FALSE((*empty)->url);
  EXPECT_EQ(*take_prefill(state_), std::nullopt);
  open_huddle_window(state_, "https://a.example/", std::nullopt);
  // The second opening reuses the window and just leaves a new prefill for it to take.
  EXPECT_EQ(entries(kHuddleWindowLabel), 1u);
  auto w = shell_.window(std::string(kHuddleWindowLabel));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec.title, "边看边聊");
  EXPECT_EQ(w->geometry.inner_size, (platform::Size{1024, 680}));
  EXPECT_EQ(w->spec.min_size, (platform::Size{820, 560}));
  EXPECT_FALSE(w->spec.menu_bar);
  EXPECT_TRUE(w->geometry.visible);
  auto prefill = take_prefill(state_);
  ASSERT_TRUE(prefill && *prefill);
  EXPECT_EQ((*prefill)->url, "https://a.example/");
  EXPECT_FALSE((*prefill)->title);
}

TEST_F(HuddleWindowTest, PagesOpenOverTheHuddleWindowAndGoWithIt) {
  // With no huddle window open, a good address is told that the window is missing, while a bad
  // scheme or an address that can't be parsed is reported as such. The address is therefore tested
  // first.
  EXPECT_EQ(page::open_page(state_, "https://a.example/").error(), "边看边聊窗口不存在");
  EXPECT_EQ(page::open_page(state_, "HTTP://a.example/").error(), "仅支持 http/https 网页");
  EXPECT_EQ(page::open_page(state_, "file:///x").error(), "仅支持 http/https 网页");
  EXPECT_TRUE(page::open_page(state_, "http://").error().starts_with("URL 解析失败: "));
  EXPECT_TRUE(page::set_frame(state_, 0, 0, 1, 1));  // no window: nothing
  open_huddle_window(state_, std::nullopt, std::nullopt);
  auto a = page::open_page(state_, "https://a.example/");
  auto b = page::open_page(state_, "https://a.example/");
  ASSERT_TRUE(a && b);
  // The same address opened twice gives two independent pages, each with its own window.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 42u);
  auto w = shell_.window(*a);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec.owner, kHuddleWindowLabel);
  // A new page stays hidden until it is activated, and it takes neither focus nor a frame of its
  // own, so it sits inside the huddle window.
  EXPECT_FALSE(w->geometry.visible);
  EXPECT_FALSE(w->spec.accepts_focus);
  EXPECT_FALSE(w->spec.decorations);
  page::activate_page(state_, *a);
  EXPECT_TRUE(shell_.window(*a)->geometry.visible);
  EXPECT_FALSE(shell_.window(*b)->geometry.visible);
  // An id that isn't known closes nothing, so both pages remain.
  page::close_page(state_, "x-" + *b);
  EXPECT_EQ(page::page_ids(state_).size(), 2u);
  // The owner's close takes the pages with it; their labels go on the next pass.
  ASSERT_TRUE(shell_.close_window(kHuddleWindowLabel));
  // The close is finished by the shell's pending work. Before this runs, the windows and their
  // entries can't be relied on to be gone.
  shell_.run_pending();
  EXPECT_FALSE(shell_.has_window(*a));
  EXPECT_EQ(entries(kHuddleWindowLabel), 0u);
  page::hide_all(state_);
  // Hiding doesn't tidy the list, so both labels outlive their windows. The activation that
  // follows, even with an unknown id, is what drops them.
  EXPECT_EQ(page::page_ids(state_).size(), 2u);
  page::activate_page(state_, "none");
  EXPECT_TRUE(page::page_ids(state_).empty());
}

TEST(HuddlePageFrame, FramesAreClampedToTheClientArea) {
  const platform::Point origin{100, 50};
  const platform::Size size{1000, 600};
  // The input is in fractions of the client area, the result in screen coordinates. For 0.5, 0.5,
  // 1, 1 the corner is 100 + 500 and 50 + 300, and the size is cut to the 500 by 300 that remain.
  // A size of zero becomes a twentieth, 50 by 30, even at the far corner. A negative x counts as 0
  // and leaves the width as it was.
  const struct {
    double x, y, w, h;
    platform::Rect expected;
  } cases[] = {
      {0, 0, 1, 1, {100, 50, 1000, 600}},
      {0.5, 0.5, 1, 1, {600, 350, 500, 300}},
      {1, 1, 0, 0, {1100, 650, 50, 30}},
      {-0.2, 0.1, 0.5, 0.5, {100, 110, 500, 300}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(page::frame_rect(c.x, c.y, c.w, c.h, origin, size), c.expected) << c.x << "," << c.y;
}

}  // namespace
}  // namespace kes::mod_huddle
