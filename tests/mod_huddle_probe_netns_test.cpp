// The LAN probe on its real port and multicast group, run by scripts/netns-run.sh inside a network
// namespace of its own (loopback with a multicast route), so nothing leaves this machine.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/app_state.h"
#include "json/json.h"
#include "mod_huddle/commands.h"
#include "mod_huddle/hosting.h"
#include "mod_huddle/peer.h"
#include "mod_huddle/probe.h"
#include "mod_huddle/registry.h"
#include "mod_huddle/shutdown.h"
#include "support/file_helpers.h"
#include "support/wait.h"

namespace kes::mod_huddle {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using udp = asio::ip::udp;

// Waits up to ten seconds for something another thread brings about and returns whether it came,
// so the caller's ASSERT decides what a timeout means.
bool eventually(const std::function<bool()>& condition) {
  return kes::test::poll_until(condition, std::chrono::seconds(10));
}

class HuddleProbeNetns : public ::testing::Test {
 protected:
  // The folders, the data root and the probe starter are in place before a test hosts a room,
  // because hosting writes below the data root and the tests then expect the responder to come up
  // by itself.
  void SetUp() override {
    root_ = test::fresh_test_dir("kes-netns");
    fs::create_directories(root_ / "config");
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ASSERT_TRUE(state_.data_root.with([&](auto& r) { r = root_ / "data"; }));
    set_probe_starter(&probe::serve);
    // The sink is called from the peers' threads, so it appends under mutex_ and wakes saw(),
    // which waits on the same pair.
    peer::set_event_sink([this](json::Value v) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(v));
      cv_.notify_all();
    });
  }
  // Every hub and peer of the test ends, as at the end of the process, before the state and the
  // folders they still read go (a room that closes reads the data root on the hub's thread).
  void TearDown() override {
    EXPECT_TRUE(end_all(state_, std::chrono::seconds(10)));
    EXPECT_FALSE(probe::responder_bound());
    // The sink holds a pointer to this fixture. It goes only after end_all(), when no peer is left
    // to call it, and before the fixture dies.
    peer::set_event_sink(nullptr);
    set_probe_starter(nullptr);
    fs::remove_all(root_);
  }
  // The new room's number is found by comparing the hosted numbers before and after the command.
  // An empty string means that no new room appeared.
  std::string create(const std::string& name, const std::string& nick) {
    std::set<std::string> before;
    for (const auto& [no, _] : **state_.huddle_groups.lock()) before.insert(no);
    EXPECT_TRUE(cmd::create(state_, name, "1234", nick));
    for (const auto& [no, _] : **state_.huddle_groups.lock())
      if (!before.count(no)) return no;
    return {};
  }
  // Neither the session nor its hub is checked here, so the room must be running when this is
  // called.
  std::uint16_t port_of(const std::string& no) {
    return running_session(state_, no)->get()->hub->port;
  }
  // Searches the list from its start on every wake-up and takes nothing out, so an event that came
  // before the call counts too. An empty detail accepts any event of that kind.
  bool saw(std::string_view kind, std::string_view detail = {}) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& e : events_) {
        const auto* k = e.find("kind");
        const auto* d = e.find("detail");
        if (k && k->is_string() && k->as_string() == kind &&
            (detail.empty() || (d && d->is_string() && d->as_string() == detail)))
          return true;
      }
      return false;
    });
  }

  app::AppState state_;
  fs::path root_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json::Value> events_;
};

TEST_F(HuddleProbeNetns, HostedRoomsAreFoundJoinedAndClosed) {
  const std::string a = create("茶话会", "阿明");
  const std::string b = create("second", "b");
  ASSERT_TRUE(eventually([] { return probe::responder_bound() && probe::served_rooms() == 2; }));
  for (const auto& [no, name, nick] :
       {std::tuple{a, "茶话会", "阿明"}, std::tuple{b, "second", "b"}}) {
    // The outer value says whether the query could run and the inner one whether a room answered.
    // The unknown number below gives a set outer value around an empty inner one.
    auto hit = probe::query(no);
    ASSERT_TRUE(hit && *hit) << no;
    EXPECT_EQ((*hit)->huddleNo, no);
    EXPECT_EQ((*hit)->name, name);
    EXPECT_EQ((*hit)->nick, nick);
    EXPECT_EQ((*hit)->addr, "127.0.0.1:" + std::to_string(port_of(no)));
  }
  const auto start = std::chrono::steady_clock::now();
  auto miss = probe::query("99999999");
  ASSERT_TRUE(miss);
  EXPECT_FALSE(*miss);
  // Nobody answers for an unknown number, so the query has to wait out its whole listening time,
  // at least 1150 ms, before it reports a miss.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1150));

  // Node B joins with the address found and chats; after the gate closes a third is refused, and
  // deleting the room closes it for B.
  const std::string addr = *probe::query(a)->value().addr;
  PeerHandle guest = peer::spawn_peer(state_, addr, a, "guest", PeerCredential::password("1234"));
  ASSERT_TRUE(saw("welcome"));
  ASSERT_TRUE(eventually([&] {
    return peer::send_content(guest, "chat-send", json::Object{{"text", json::Value("hi A")}})
        .has_value();
  }));
  ASSERT_TRUE(saw("chat"));
  ASSERT_TRUE(cmd::join_gate(state_, a, false));
  // The event shows that the closed gate is in force before the third peer dials.
  ASSERT_TRUE(saw("join-gate"));
  PeerHandle third = peer::spawn_peer(state_, addr, a, "third", PeerCredential::password("1234"));
  EXPECT_TRUE(saw("conn-down", "huddle_join_gate"));
  ASSERT_TRUE(cmd::remove(state_, a));
  EXPECT_TRUE(saw("room-closed"));
  EXPECT_TRUE(
      eventually([&] { return !fs::exists(root_ / "data" / "1" / "huddle" / "rooms" / a); }));
}

TEST_F(HuddleProbeNetns, TheProbeIs46BytesAndJunkBeforeTheAnswerIsSkipped) {
  // A stand-in responder on the real port: it reads the probe, sends junk, then an answer.
  asio::io_context io;
  // No room is hosted yet, so the port is free for this socket. It is closed again before
  // create(), since the real responder binds the same port.
  udp::socket fake(io, udp::endpoint(asio::ip::address_v4::any(), probe::kPort));
  fake.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4(probe::kGroup)));
  // The query runs on its own thread because this one plays the responder and blocks in
  // receive_from().
  auto asked = std::async(std::launch::async, [] { return probe::query("12345678"); });
  std::array<char, 512> buffer{};
  udp::endpoint from;
  const std::size_t got = fake.receive_from(asio::buffer(buffer), from);
  EXPECT_EQ(std::string(buffer.data(), got), R"({"huddleNo":"12345678","type":"probe","ver":1})");
  EXPECT_EQ(got, 46u);
  // The first reply is no JSON and the second names another room; the query must pass over both
  // and take the third. That one has no name, which reads back as an empty string.
  for (const std::string& reply :
       {std::string("\x01junk"), std::string(R"({"addr":"x","huddleNo":"87654321"})"),
        std::string(R"({"addr":"10.0.0.1:9","huddleNo":"12345678"})")})
    fake.send_to(asio::buffer(reply), from);
  auto hit = asked.get();
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ((*hit)->addr, "10.0.0.1:9");
  EXPECT_EQ((*hit)->name, "");
  fake.close();

  // The real responder's answer carries exactly its four keys.
  const std::string no = create("r", "n");
  ASSERT_TRUE(eventually([] { return probe::responder_bound(); }));
  udp::socket asker(io, udp::endpoint(asio::ip::address_v4::any(), 0));
  const std::string probe_text = probe::probe_text(no);
  asker.send_to(asio::buffer(probe_text),
                udp::endpoint(asio::ip::make_address_v4(probe::kGroup), probe::kPort));
  const std::size_t n = asker.receive_from(asio::buffer(buffer), from);
  EXPECT_EQ(from.port(), probe::kPort);
  auto answer = json::parse(std::string_view(buffer.data(), n));
  ASSERT_TRUE(answer && answer->is_object());
  std::vector<std::string> keys;
  // The keys are collected in the object's own order, so the comparison fails on an extra key as
  // well as on a missing one.
  for (const auto& [key, _] : answer->as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"addr", "huddleNo", "name", "nick"}));
}

}  // namespace
}  // namespace kes::mod_huddle
