// Huddle rooms: keys and seals, wire frames, room folders, the chat log and the file area; then
// the hub and the peer over loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include "db/db.h"
#include "huddle/event_log.h"
#include "huddle/ws_fixture.h"
#include "json/json.h"
#include "mod_huddle/asio_support.h"
#include "mod_huddle/crypto.h"
#include "mod_huddle/files.h"
#include "mod_huddle/hosting.h"
#include "mod_huddle/hub/hub_state.h"
#include "mod_huddle/huddle_state.h"
#include "mod_huddle/messages.h"
#include "mod_huddle/peer.h"
#include "mod_huddle/relay.h"
#include "mod_huddle/session.h"
#include "mod_huddle/store.h"
#include "mod_huddle/tasks.h"
#include "mod_huddle/wire.h"
#include "runtime/asio.h"
#include "runtime/runtime.h"
#include "sealer/sealer.h"
#include "support/file_helpers.h"
#include "support/wait.h"
#include "util/atomic_file.h"
#include "util/base64.h"

namespace kes::mod_huddle {
namespace {
namespace fs = std::filesystem;

// Both ends are included, so 0x10 to 0x1f gives 16 bytes. The counter is an int because a byte
// counter could never pass an end of 255 and the loop would not stop.
Bytes range_bytes(std::uint8_t from, std::uint8_t to) {
  Bytes out;
  for (int b = from; b <= to; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// A key of 32 successive bytes, so key_of(0x20) is 20..3f and can be compared with
// range_bytes(0x20, 0x3f). The start may be at most 224, where the last byte is 255; above that
// the cast wraps and the range comes out empty.
Key key_of(std::uint8_t from) {
  return *key_from(range_bytes(from, static_cast<std::uint8_t>(from + 31)));
}

std::string hex(ByteView bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// Copies nothing: the view points into the caller's string and is good only as long as that string
// lives.
ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The digits are lower case. The tests of upper-case digests depend on that, because they build
// the mismatch by changing nothing but the case.
std::string sha256_hex(ByteView data) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return hex(ByteView(digest, length));
}

// Repeatable content in which neighbouring bytes differ, so a chunk written at the wrong place
// changes the digest. With salt 3 it begins 3, 34, 65. The pattern repeats every 256 bytes,
// because 31 is odd.
Bytes pattern_bytes(std::size_t size, std::uint8_t salt = 0) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + salt) & 0xff);
  return out;
}

// ---- Keys and seals ----------------------------------------------------------------------------

TEST(HuddleCrypto, KnownAnswers) {
  // The chain of an admission: password and salt give the admission key, that key signs the
  // connection's challenge as the proof, and key and challenge together give the wrap key that
  // opens the sealed room key. Round trips alone would still pass if both ends changed alike; the
  // fixed results here would not.
  auto admission = crypto::derive_admission_key("1234", range_bytes(0x00, 0x0f));
  ASSERT_TRUE(admission) << admission.error();
  EXPECT_EQ(base64::encode(*admission), "0mOCffUbEQRt67zpfX6MsqyS3ogGehG40spFcqAOIfU=");
  const Bytes challenge = range_bytes(0x10, 0x1f);
  const Key proof = crypto::hmac_sha256(*admission, challenge);
  EXPECT_EQ(base64::encode(proof), "3h31SFL/NccPQ0iO7hvlU1CaWpYBn6K3o14jwFEgtrU=");
  EXPECT_TRUE(crypto::verify_proof(*admission, challenge, proof));
  const Key wrap = crypto::derive_wrap_key(*admission, challenge);
  EXPECT_EQ(hex(wrap), "514b564a62e9bde83adba91b043a2d678f8f3b3076258660c51a3ca9c016fcd6");
  auto sealed = base64::decode(
      "QEFCQ0RFRkdISUpLCWbpmBRoCGyAetxfdr6v5cjW0nx6srzhGOY9aE5cW8YJwtXUei3o5oN/vli1amGe");
  ASSERT_TRUE(sealed);
  auto opened = crypto::decrypt(wrap, *sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, range_bytes(0x20, 0x3f));
  // A challenge shifted by one byte gives another wrap key, so a room key sealed for one
  // connection does not open with the wrap key of the next.
  EXPECT_NE(crypto::derive_wrap_key(*admission, range_bytes(0x11, 0x20)), wrap);
}

TEST(HuddleCrypto, SealsAndRefusesDamagedOrShortSeals) {
  const Key key = key_of(1);
  auto a = crypto::encrypt(key, view("hello"));
  auto b = crypto::encrypt(key, view("hello"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  EXPECT_EQ(*crypto::decrypt(key, *a), Bytes(view("hello").begin(), view("hello").end()));
  auto empty = crypto::encrypt(key, {});
  ASSERT_TRUE(empty);
  // An empty text still costs 28 bytes, which is the fixed overhead of a seal. The frame sizes
  // expected further down add the same 28.
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_TRUE(crypto::decrypt(key, *empty)->empty());

  const std::string kShort = "密文载荷过短";
  const std::string kOpen = "解密失败（密钥不符或载荷被篡改）";
  const struct {
    std::size_t size;
    std::string expected;
  } sizes[] = {{0, kShort}, {12, kShort}, {13, kOpen}, {27, kOpen}};
  // The two messages meet between 12 and 13 bytes. Up to 12 the length check answers; from 13 to
  // 27 the input passes that check but cannot hold a whole seal, so it fails like a wrong key
  // does.
  for (const auto& c : sizes) {
    auto r = crypto::decrypt(key, Bytes(c.size, 7));
    ASSERT_FALSE(r) << c.size;
    EXPECT_EQ(r.error(), c.expected) << c.size;
  }
  EXPECT_EQ(crypto::decrypt(key_of(2), *a).error(), kOpen);
  // One flipped bit at each position in turn, so no part of the seal, from its first byte to its
  // last, can be changed without the opening failing.
  for (std::size_t i = 0; i < a->size(); ++i) {
    Bytes changed = *a;
    changed[i] ^= 1;
    EXPECT_EQ(crypto::decrypt(key, changed).error(), kOpen) << i;
  }
}

TEST(HuddleCrypto, ProofLengthsAndShortSalt) {
  const Key key = key_of(3);
  const Bytes challenge = range_bytes(0, 15);
  const Key proof = crypto::hmac_sha256(key, challenge);
  // Both proofs agree with the right one in every byte they share and differ only in length, 31
  // and 33 instead of 32. A comparison that stopped at the shorter length would let them through.
  Bytes shorter(proof.begin(), proof.end() - 1);
  Bytes longer(proof.begin(), proof.end());
  longer.push_back(0);
  EXPECT_FALSE(crypto::verify_proof(key, challenge, shorter));
  EXPECT_FALSE(crypto::verify_proof(key, challenge, longer));
  // An empty password is a valid input to the derivation, while a salt of four bytes is refused.
  // Of that error only the beginning is compared, because the rest comes from the failing step.
  EXPECT_TRUE(crypto::derive_admission_key("", range_bytes(0, 15)));
  auto bad = crypto::derive_admission_key("1234", range_bytes(0, 3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("准入钥派生失败: ", 0), 0u) << bad.error();
}

// ---- Wire frames
// ---------------------------------------------------------------------------------

TEST(HuddleWire, PlainFramesAreCompactAndSorted) {
  EXPECT_EQ(wire::encode_frame("error", msg::error("huddle_pwd", "口令错误")),
            R"({"code":"huddle_pwd","detail":"口令错误","kind":"error"})");
  EXPECT_EQ(wire::encode_frame("room-closed", json::Value()), R"({"kind":"room-closed"})");
  EXPECT_EQ(wire::encode_frame("bye", json::Value(json::Object{})), R"({"kind":"bye"})");
  // A kind inside the body wins over the one passed as the argument. A body that is not an object,
  // such as the 5 below, has no place in the frame and is left out.
  EXPECT_EQ(wire::encode_frame("a", json::Value(json::Object{{"kind", json::Value("b")}})),
            R"({"kind":"b"})");
  EXPECT_EQ(wire::encode_frame("a", json::Value(5)), R"({"kind":"a"})");
}

TEST(HuddleWire, DecodesTextFramesAsTheTableSays) {
  const Key key = key_of(9);
  const std::string content =
      *wire::encode_content_frame(key, "chat-send", json::Object{{"text", json::Value("hi")}});
  // The sealed body stands in d and the kind stays readable beside it. These two checks pin the
  // exact text around the seal, which other code recognises by its first characters.
  ASSERT_EQ(content.rfind(R"({"d":")", 0), 0u);
  ASSERT_TRUE(content.ends_with(R"(","kind":"chat-send"})"));
  const std::string array_inner = *wire::encode_content_frame(key, "x", json::Array{1, 2});
  const std::string other_key = *wire::encode_content_frame(key_of(10), "x", json::Object{});
  // A frame counts as sealed content only when d is a string. With a number or an object there, it
  // is plain and comes back whole, even without a key. The error cases follow the order of the
  // checks: JSON, then kind, then key, then Base64, then the seal's length, then the opening.
  const struct {
    std::string text;
    bool with_key;
    std::string expected;  // the body as compact JSON, or "!" and the error's beginning
  } cases[] = {
      {content, true, R"({"text":"hi"})"},
      {content, false, "!收到内容型帧 chat-send 但尚无传输钥"},
      {other_key, true, "!解密失败（密钥不符或载荷被篡改）"},
      {array_inner, true, "[1,2]"},
      {R"({"d":5,"kind":"k"})", false, R"({"d":5,"kind":"k"})"},
      {R"({"d":{},"kind":"k"})", true, R"({"d":{},"kind":"k"})"},
      {R"( {"kind":""} )", false, R"({"kind":""})"},
      {R"({"d":"QUJD","kind":"k"})", true, "!密文载荷过短"},
      {R"({"d":"QUJ","kind":"k"})", true, "!内容型帧 base64 失败: "},
      {R"({"kind":"k"} x)", false, "!帧 JSON 解析失败: "},
      {"[1]", false, "!帧缺 kind"},
      {R"({"kind":1})", false, "!帧缺 kind"},
  };
  for (const auto& c : cases) {
    auto r =
        wire::decode_content_frame(c.with_key ? std::optional<Key>(key) : std::nullopt, c.text);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(r) << c.text;
      // Expected errors are compared as beginnings, with the marking "!" cut off, because some of
      // them go on with the parser's own words.
      EXPECT_EQ(r.error().rfind(c.expected.substr(1), 0), 0u) << c.text << " -> " << r.error();
    } else {
      ASSERT_TRUE(r) << c.text << " -> " << r.error();
      EXPECT_EQ(json::to_string(r->body), c.expected) << c.text;
    }
  }
  // Reading just the kind needs no key and leaves the sealed body closed.
  EXPECT_EQ(*wire::decode_frame(content), "chat-send");
  EXPECT_EQ(wire::decode_frame("{").error().rfind("帧 JSON 解析失败: ", 0), 0u);
}

TEST(HuddleWire, BinaryFrames) {
  const Key key = key_of(4);
  const json::Value header = json::Object{{"fileId", json::Value("f")}, {"seqNo", json::Value(0)}};
  auto frame = wire::encode_binary_frame(key, 1, header, view("chunk"));
  ASSERT_TRUE(frame);
  const std::string head = R"({"fileId":"f","seqNo":0})";
  // One byte of tag, four of header length, the header's JSON, then the sealed payload. Here that
  // is 5 + 24 + 5 + 28 = 62 bytes. The length 24 stands in byte 4, the last of its four bytes, so
  // the number is big-endian.
  ASSERT_EQ(frame->size(), 5 + head.size() + 5 + 28);
  EXPECT_EQ((*frame)[0], 1);
  EXPECT_EQ((*frame)[4], head.size());
  auto back = wire::decode_binary_frame(key, *frame);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->tag, 1);
  EXPECT_EQ(back->header, header);
  EXPECT_EQ(std::string(back->payload.begin(), back->payload.end()), "chunk");
  // A payload may be empty and a header need not be an object; the frame carries both without
  // complaint.
  auto empty = wire::encode_binary_frame(key, 2, json::Value("s"), {});
  EXPECT_TRUE(wire::decode_binary_frame(key, *empty)->payload.empty());

  // Builds a frame with a sound header of two bytes, so that the result depends on the length of
  // the sealed part alone. Zero bytes never open, whatever their number.
  auto with_sealed = [](std::size_t sealed) {
    Bytes b = {1, 0, 0, 0, 2, '{', '}'};
    b.resize(b.size() + sealed, 0);
    return b;
  };
  // The first message is shorter than the five fixed bytes; the second has a header of length
  // zero, which is no JSON. The next two announce more header than follows, one of them with the
  // largest 32-bit value, so adding to the length must not wrap round and pass the check.
  const struct {
    Bytes message;
    std::string expected;
  } cases[] = {
      {Bytes{1, 0, 0, 0}, "二进制帧过短"},
      {Bytes{1, 0, 0, 0, 0}, "二进制帧头解析失败: "},
      {Bytes{1, 0xff, 0xff, 0xff, 0xff, 1, 2}, "二进制帧头长越界"},
      {Bytes{1, 0, 0, 0, 9, '{', '}'}, "二进制帧头长越界"},
      {with_sealed(1), "密文载荷过短"},
      {with_sealed(12), "密文载荷过短"},
      {with_sealed(13), "解密失败（密钥不符或载荷被篡改）"},
      {with_sealed(27), "解密失败（密钥不符或载荷被篡改）"},
  };
  for (const auto& c : cases) {
    auto r = wire::decode_binary_frame(key, c.message);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << r.error();
  }
}

// Chunk frames reuse their buffers and every thread keeps one cipher context: a reused buffer
// must never leak stale bytes or length into the next frame, and a refused seal must not spoil
// the next opening.
TEST(HuddleWire, ChunkFramesThroughReusedBuffers) {
  const Key key = key_of(5);
  const json::Value header = json::Object{{"seqNo", json::Value(0)}};
  Bytes big(65536);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131);
  auto first = wire::encode_binary_frame(key, 1, header, big);
  ASSERT_TRUE(first);
  Bytes payload;
  ASSERT_TRUE(wire::open_binary_frame(key, *first, payload));
  EXPECT_EQ(payload, big);
  // Hands the frame's storage back for later frames. The small frame encoded next may get this 64
  // KiB buffer and must still come out at 5 + 11 + 4 + 28 = 48 bytes.
  wire::recycle(std::move(*first));

  auto small = wire::encode_binary_frame(key, 1, header, view("tail"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), 5 + std::string(R"({"seqNo":0})").size() + 4 + 28);
  auto opened = wire::open_binary_frame(key, *small, payload);  // payload still holds 64 KiB
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, header);
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "tail");

  // Two refusals in a row, one for a damaged last byte and one for a wrong key. Then the sound
  // frame is opened again with the same payload buffer, which shows that a failed opening leaves
  // neither the cipher context nor the buffer in a bad state.
  Bytes damaged = *small;
  damaged.back() ^= 1;
  EXPECT_FALSE(wire::open_binary_frame(key, damaged, payload));
  EXPECT_FALSE(wire::open_binary_frame(key_of(6), *small, payload));
  ASSERT_TRUE(wire::open_binary_frame(key, *small, payload));
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "tail");

  // Buffers taken on one thread and handed back on another, as writers and readers do.
  std::thread other([&] {
    for (int i = 0; i < 200; ++i) {
      auto frame = wire::encode_binary_frame(key, 1, header, big);
      ASSERT_TRUE(frame);
      wire::recycle(std::move(*frame));
    }
  });
  // A buffer has to come in the length asked for, whatever length it had when it was handed back.
  // The other thread returns whole frames of 5 + 11 + 65536 + 28 = 65580 bytes, which are longer
  // than what is taken here.
  for (int i = 0; i < 200; ++i) {
    Bytes taken = wire::take_buffer(65536);
    ASSERT_EQ(taken.size(), 65536u);
    wire::recycle(std::move(taken));
  }
  other.join();
  auto last = wire::encode_binary_frame(key, 1, header, big);
  ASSERT_TRUE(last && wire::open_binary_frame(key, *last, payload));
  EXPECT_EQ(payload, big);
}

// ---- Room folders
// --------------------------------------------------------------------------------

// A private data root and seal key per test.
class HuddleRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side, and the tests
    // within one, out of each other's folders. A folder left by an earlier run is removed first.
    root_ = fs::temp_directory_path() /
            ("kes-huddle-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "config");
    // The variable belongs to the whole process, so its old value is kept for TearDown. Whether it
    // was set at all is kept too, because unset and empty are different states.
    const char* old = ::getenv("XDG_CONFIG_HOME");
    old_config_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ASSERT_TRUE(state_.data_root.with([&](auto& r) { r = root_ / "data"; }));
  }
  void TearDown() override {
    if (old_config_) {
      ::setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(root_);
  }

  fs::path rooms() const { return root_ / "data" / "1" / "huddle" / "rooms"; }

  // The salt is 00..0f, and the admission key 40..5f is not derived from the password. That
  // suffices where rooms are only stored and loaded; a room that guests are to enter by password
  // needs the derived key, which write_room() puts in.
  records::GroupMeta meta(std::string no, std::int64_t created = 100) const {
    return records::GroupMeta{std::move(no),
                              "perm",
                              "Room",
                              "owner",
                              created,
                              base64::encode(range_bytes(0, 15)),
                              base64::encode(range_bytes(0x40, 0x5f)),
                              "1234"};
  }

  // room.json and transport.key standing plain, as a script or a transfer package writes them.
  void write_plain(const std::string& no, const std::string& room_json, const Bytes& key) {
    // An ASSERT that fails in a helper like this ends the helper and not the test that called it,
    // so the test goes on and fails again at what it checks next.
    fs::create_directories(rooms() / no);
    ASSERT_TRUE(write_file_atomic(rooms() / no / "room.json", room_json));
    ASSERT_TRUE(
        write_file_atomic(rooms() / no / "transport.key", std::string(key.begin(), key.end())));
  }

  std::string plain_room_json(const records::GroupMeta& m) const {
    return records::room_file_text_unsealed(m);
  }

  HuddleState state_;
  fs::path root_;
  std::optional<std::string> old_config_;
};

TEST_F(HuddleRoomTest, PlainRoomLoadsWithItsValuesAndIsSealedOnDisk) {
  const auto m = meta("12345678");
  write_plain("12345678", plain_room_json(m), range_bytes(0x20, 0x3f));
  // Loading is also what seals: the first load reads the plain files, returns their values and
  // leaves sealed ones in their place.
  auto loaded = store::load_room(state_, "12345678");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->meta.admissionKey, m.admissionKey);
  EXPECT_EQ(loaded->meta.password, "1234");
  EXPECT_EQ(loaded->transport_key, key_of(0x20));

  const std::string text = *read_file(rooms() / "12345678" / "room.json");
  // Neither the admission key nor the quoted password may be left as readable text, and a
  // transport key that is no longer 32 bytes long is no longer the bare key.
  EXPECT_EQ(text.find(m.admissionKey), std::string::npos);
  EXPECT_EQ(text.find("\"1234\""), std::string::npos);
  EXPECT_NE(text.find(platform::kSealedTextPrefix), std::string::npos);
  EXPECT_NE(fs::file_size(rooms() / "12345678" / "transport.key"), 32u);

  // The second load reads the sealed form and must arrive at the same values, so sealing loses
  // nothing.
  auto again = store::load_room(state_, "12345678");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->meta.admissionKey, m.admissionKey);
  EXPECT_EQ(again->transport_key, key_of(0x20));
}

TEST_F(HuddleRoomTest, NumbersAndCorruptRooms) {
  // A number is exactly eight ASCII digits, because it becomes the name of a folder. The
  // full-width digits look right and are eight characters, but they are 24 bytes of UTF-8. Eight
  // zeros are allowed.
  for (std::string bad : {"1234567", "123456789", "1234a678", "１２３４５６７８", " 12345678"}) {
    auto r = store::room_dir(state_, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid huddle no: " + bad);
  }
  EXPECT_TRUE(store::room_dir(state_, "00000000"));

  // One defect per room: a salt of 15 bytes, a number inside the file that is not its folder's, a
  // kind in the wrong case, and keys of 31 and 33 bytes. They share one error, so a caller learns
  // that the room is damaged but not how.
  auto salt15 = meta("10000001");
  salt15.saltA = base64::encode(range_bytes(0, 14));
  auto other_no = meta("10000002");
  other_no.huddleNo = "99999999";
  auto perm_case = meta("10000003");
  perm_case.kind = "Perm";
  const struct {
    std::string no;
    std::string room_json;
    Bytes key;
    std::string expected;
  } cases[] = {
      {"10000001", plain_room_json(salt15), range_bytes(0, 31), "huddle_data_corrupt"},
      {"10000002", plain_room_json(other_no), range_bytes(0, 31), "huddle_data_corrupt"},
      {"10000003", plain_room_json(perm_case), range_bytes(0, 31), "huddle_data_corrupt"},
      {"10000004", plain_room_json(meta("10000004")), range_bytes(0, 30), "huddle_data_corrupt"},
      {"10000005", plain_room_json(meta("10000005")), range_bytes(0, 32), "huddle_data_corrupt"},
  };
  for (const auto& c : cases) {
    write_plain(c.no, c.room_json, c.key);
    auto r = store::load_room(state_, c.no);
    ASSERT_FALSE(r) << c.no;
    EXPECT_EQ(r.error(), c.expected) << c.no;
  }
  // A temporary room left on disk cannot be loaded, yet its name can still be saved, so renaming
  // does not go through the same check as loading.
  auto temp = meta("10000006");
  temp.kind = "temp";
  write_plain("10000006", plain_room_json(temp), range_bytes(0, 31));
  EXPECT_EQ(store::load_room(state_, "10000006").error(), "huddle_data_corrupt");
  EXPECT_TRUE(store::save_room_meta(state_, "10000006", "New"));
  // A sound room.json without a transport.key is reported as missing data and not as corrupt data,
  // so the two states stay apart for the caller.
  fs::create_directories(rooms() / "10000007");
  ASSERT_TRUE(
      write_file_atomic(rooms() / "10000007" / "room.json", plain_room_json(meta("10000007"))));
  EXPECT_EQ(store::load_room(state_, "10000007").error(), "huddle_data_missing");

  // The list reads each room.json and never the key file. That is why the rooms with keys of the
  // wrong length, and the one without a key, count as sound here although loading them fails.
  const auto listed = store::list_rooms(state_);
  std::vector<std::string> corrupt, sound;
  for (const auto& g : listed) (g.corrupt ? corrupt : sound).push_back(g.huddleNo);
  EXPECT_EQ(corrupt, (std::vector<std::string>{"10000001", "10000002", "10000003"}));
  // 31/33-byte keys are not looked at by the list; temp rooms are left out.
  EXPECT_EQ(sound, (std::vector<std::string>{"10000004", "10000005", "10000007"}));
  // A corrupt room has no creation time to trust and carries 0, which puts it behind the sound
  // rooms in a list sorted newest first.
  EXPECT_EQ(listed.back().createdAt, 0);
}

TEST_F(HuddleRoomTest, CreateListRenameDelete) {
  // The newest room comes first, and rooms of the same moment are ordered by number. The times
  // 100, 300 and 300 therefore give 10000000, 30000000, 20000000. The three folders made below
  // have names that are not eight digits and are passed over.
  ASSERT_TRUE(store::create_room(state_, meta("20000000", 100), key_of(1)));
  ASSERT_TRUE(store::create_room(state_, meta("10000000", 300), key_of(2)));
  ASSERT_TRUE(store::create_room(state_, meta("30000000", 300), key_of(3)));
  fs::create_directories(rooms() / "word");
  fs::create_directories(rooms() / "1234567");
  fs::create_directories(rooms() / "12345678x");
  std::vector<std::string> order;
  for (const auto& g : store::list_rooms(state_)) order.push_back(g.huddleNo);
  EXPECT_EQ(order, (std::vector<std::string>{"10000000", "30000000", "20000000"}));

  auto extra = meta("40000000");
  std::string with_extra = plain_room_json(extra);
  // Position 1 is just behind the opening brace, so the file stays valid JSON with one unknown
  // key. Saving writes the file anew from the known fields, and the unknown key is gone
  // afterwards.
  with_extra.insert(1, "\n  \"extra\": 1,");
  write_plain("40000000", with_extra, range_bytes(0, 31));
  ASSERT_TRUE(store::save_room_meta(state_, "40000000", "Renamed"));
  const std::string text = *read_file(rooms() / "40000000" / "room.json");
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(store::load_room(state_, "40000000")->meta.name, "Renamed");

  EXPECT_TRUE(store::room_exists(state_, "40000000"));
  ASSERT_TRUE(store::delete_room(state_, "40000000"));
  EXPECT_FALSE(store::room_exists(state_, "40000000"));
  // Deleting a room that is no longer there counts as success, so a caller may repeat the call.
  EXPECT_TRUE(store::delete_room(state_, "40000000"));
}

TEST_F(HuddleRoomTest, JoinedListKeepsOrderAndMovesRejoinedToTheEnd) {
  auto entry = [](std::string no) { return records::GroupSummary{no, "n", "o", 1, false, false}; };
  // A, B and A again leaves B, A: a rejoined room is not listed twice but moves to the end.
  // Forgetting a number that is not listed changes nothing.
  store::remember_joined(state_, entry("A0000000"));
  store::remember_joined(state_, entry("B0000000"));
  store::remember_joined(state_, entry("A0000000"));
  std::vector<std::string> order;
  for (const auto& g : store::read_joined(state_)) order.push_back(g.huddleNo);
  EXPECT_EQ(order, (std::vector<std::string>{"B0000000", "A0000000"}));
  store::forget_joined(state_, "C0000000");
  EXPECT_EQ(store::read_joined(state_).size(), 2u);
  ASSERT_TRUE(
      write_file_atomic(root_ / "data" / "1" / "huddle" / "joined.json",
                        R"([{"huddleNo":"1","name":"","nick":"","createdAt":0,"isOwner":false}])"));
  // The entry in the file has five of the six values that a summary is built from. One such entry
  // makes the list read as empty instead of failing the call.
  EXPECT_TRUE(store::read_joined(state_).empty());

  // Joins recorded at the same moment share rewrites, waiting ones and ones told afterwards
  // alike; none of them may be lost, and each is told only once it is listed.
  std::mutex mutex;
  std::condition_variable cv;
  int told = 0;
  bool told_before_listed = false;
  std::vector<std::thread> joiners;
  // Eight joins with different numbers, the even ones through the call that waits and the odd ones
  // through the call with a callback, so four callbacks are expected. Each callback reads the list
  // itself and notes whether its own room was already there.
  for (int i = 0; i < 8; ++i) {
    const std::string no = std::to_string(10000000 * (i + 1));
    if (i % 2 == 0) {
      joiners.emplace_back([&, no] { store::remember_joined(state_, entry(no)); });
      continue;
    }
    store::remember_joined_then(state_, entry(no), [&, no] {
      const auto list = store::read_joined(state_);
      const bool listed =
          std::any_of(list.begin(), list.end(), [&](const auto& g) { return g.huddleNo == no; });
      std::lock_guard lock(mutex);
      told_before_listed = told_before_listed || !listed;
      ++told;
      cv.notify_all();
    });
  }
  for (auto& t : joiners) t.join();
  {
    std::unique_lock lock(mutex);
    // All four callbacks must have run before this block is left, because they hold references to
    // the mutex, the condition variable and the counters of this test.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return told == 4; }));
    EXPECT_FALSE(told_before_listed);
  }
  std::set<std::string> listed;
  for (const auto& g : store::read_joined(state_)) listed.insert(g.huddleNo);
  // The unreadable file from before counted as empty, so exactly the eight new rooms are listed. A
  // rewrite that started from an old copy of the list would leave fewer.
  EXPECT_EQ(listed.size(), 8u);
}

// ---- Chat log and file area
// ------------------------------------------------------------------------

TEST_F(HuddleRoomTest, ChatLogPagesAndRefusesARepeatedSeq) {
  // The room's folder does not exist yet, so opening the chat log has to create it as well.
  auto db = files::open_chat_db(rooms() / "12345678" / "chat.db");
  ASSERT_TRUE(db) << db.error();
  // Despite its name, the call returns the highest number stored: 0 for an empty log and 250 after
  // 250 lines. Whoever appends next must add one.
  EXPECT_EQ(*files::next_seq(*db), 0u);
  EXPECT_TRUE(files::load_history(*db, 100, 200)->empty());
  // One transaction around the 250 inserts; without it SQLite would commit each of them
  // separately, which is far slower.
  ASSERT_TRUE(db->execute("BEGIN"));
  for (std::uint64_t seq = 1; seq <= 250; ++seq) {
    ASSERT_TRUE(files::append_event(
        *db, records::ChatEvent{seq, "chat", "a", 7,
                                json::Object{{"text", json::Value(std::to_string(seq))}}}));
  }
  ASSERT_TRUE(db->execute("COMMIT"));
  EXPECT_EQ(*files::next_seq(*db), 250u);
  // The bound is exclusive and the page is the newest part below it, in ascending order. Before
  // 251 come 51 to 250, before 51 the remaining 50, and before 1 nothing. A reader pages back by
  // passing the first number it holds.
  const struct {
    std::int64_t before;
    std::uint64_t first, last;
    std::size_t count;
  } pages[] = {{251, 51, 250, 200}, {51, 1, 50, 50}, {1, 0, 0, 0}};
  for (const auto& p : pages) {
    auto page = files::load_history(*db, p.before, 200);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), p.count) << p.before;
    if (p.count) {
      EXPECT_EQ(page->front().seq, p.first);
      EXPECT_EQ(page->back().seq, p.last);
      EXPECT_EQ(page->back().payload,
                (json::Object{{"text", json::Value(std::to_string(p.last))}}));
    }
  }
  // The sequence number is unique in the log. A repeated one is refused as a storage error, and
  // the line already stored under it stays.
  auto dup = files::append_event(*db, records::ChatEvent{5, "chat", "a", 7, json::Object{}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "huddle_io");
  ASSERT_TRUE(
      db->execute("INSERT INTO events (seq, kind, sender, payload, created_at) "
                  "VALUES (300, 'chat', 'a', 'not json', 1)"));
  // A stored payload that is not JSON does not lose its row or fail the page; the event comes back
  // with an empty object as its payload.
  EXPECT_EQ(files::load_history(*db, 301, 1)->front().payload, json::Value(json::Object{}));
}

TEST(HuddleFiles, SplitExtAndUniqueDiskNames) {
  // The last dot divides the name, and the extension keeps it. A dot at the very start does not
  // begin an extension, so .env is all stem, while the final dot of "a." is an extension of its
  // own.
  const struct {
    std::string name, stem, ext;
  } splits[] = {{"report.pdf", "report", ".pdf"},
                {"archive.tar.gz", "archive.tar", ".gz"},
                {".env", ".env", ""},
                {"data", "data", ""},
                {"a.", "a", "."}};
  for (const auto& s : splits) {
    EXPECT_EQ(files::split_ext(s.name), std::make_pair(s.stem, s.ext)) << s.name;
  }
  const fs::path dir = fs::temp_directory_path() / ("kes-huddle-names-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* taken : {"report.pdf", "report (1).pdf", "data", ".env"}) {
    std::ofstream(dir / taken) << "x";
  }
  // Only the last part of a proposed name is used, whether it is divided by slashes, backslashes
  // or a drive's colon, so an upload cannot leave its folder. A name with nothing usable left
  // becomes "file". The counter goes before the extension and rises to the first free number, here
  // 2, since the plain name and (1) are taken.
  const struct {
    std::string proposed, expected;
  } names[] = {{"report.pdf", "report (2).pdf"},
               {"data", "data (1)"},
               {".env", ".env (1)"},
               {"../../etc/passwd", "passwd"},
               {"a\\b\\c.txt", "c.txt"},
               {"C:evil.txt", "evil.txt"},
               {"..", "file"},
               {"new.txt", "new.txt"}};
  for (const auto& n : names) EXPECT_EQ(files::unique_disk_name(dir, n.proposed), n.expected);
  // The first file holds the single byte x and the second nothing, so an empty file has a digest
  // like any other. A file that is not there gives an error instead.
  EXPECT_EQ(*files::sha256_file(dir / "data"),
            "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  std::ofstream(dir / "empty");
  EXPECT_EQ(*files::sha256_file(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(files::sha256_file(dir / "missing").error(), "huddle_io");
  fs::remove_all(dir);
}

TEST_F(HuddleRoomTest, FindFileAndMetaIndex) {
  auto dir = files::files_dir(state_, "12345678");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(files::files_dir(state_, "1234").error(), "invalid huddle no: 1234");
  ASSERT_TRUE(files::save_meta(*dir, {}));
  EXPECT_EQ(*read_file(*dir / "meta.json"), "[]");
  auto item = [](std::string id, std::string name) {
    return records::FileItem{std::move(id), std::move(name), 1, "00", "s", 1};
  };
  // Two entries share the id a, and the third names a file that is never written. The index keeps
  // all three; the search takes the first entry of an id and reports nothing for an entry whose
  // file is gone.
  ASSERT_TRUE(files::save_meta(*dir, {{item("a", "first"), "a.txt"},
                                      {item("a", "second"), "b.txt"},
                                      {item("gone", "x"), "gone.txt"}}));
  std::ofstream(*dir / "a.txt") << "1";
  std::ofstream(*dir / "b.txt") << "2";
  EXPECT_EQ(files::load_meta(*dir).size(), 3u);
  const struct {
    std::string no, id;
    std::optional<std::string> name;
  } cases[] = {{"12345678", "a", "first"},
               {"12345678", "gone", std::nullopt},
               {"12345678", "none", std::nullopt},
               {"87654321", "a", std::nullopt}};
  for (const auto& c : cases) {
    auto found = files::find_file(state_, c.no, c.id);
    ASSERT_EQ(found.has_value(), c.name.has_value()) << c.id;
    if (found) {
      EXPECT_EQ(found->item.name, *c.name);
      EXPECT_EQ(found->path, *dir / "a.txt");
    }
  }
  ASSERT_TRUE(write_file_atomic(
      *dir / "meta.json",
      R"([{"item":{"fileId":"a","name":"n","size":1,"sha256":"","sender":"","createdAt":0}}])"));
  // An entry without its name on disk cannot be used, and it makes the whole index read as empty.
  EXPECT_TRUE(files::load_meta(*dir).empty());
}

// ---- Hub and peers over loopback
// -----------------------------------------------------------------

using huddle_test::EventLog;
using huddle_test::kind_is;

class HuddleLoopbackTest : public HuddleRoomTest {
 protected:
  // A plain-form room with password "1234" and `events` chat lines, as a script writes it.
  void write_room(std::string no, int events) {
    auto m = meta(no);
    // Replaces the placeholder key of meta() with the one derived from "1234" and the same salt.
    // Without it a guest's proof would never match, and each password test would end in a refusal.
    m.admissionKey = base64::encode(*crypto::derive_admission_key("1234", range_bytes(0, 15)));
    write_plain(no, plain_room_json(m), range_bytes(0x20, 0x3f));
    auto db = files::open_chat_db(rooms() / no / "chat.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("BEGIN"));
    for (int seq = 1; seq <= events; ++seq) {
      ASSERT_TRUE(files::append_event(
          *db, records::ChatEvent{static_cast<std::uint64_t>(seq), "chat", "a", 1,
                                  json::Object{{"text", json::Value("x")}}}));
    }
    ASSERT_TRUE(db->execute("COMMIT"));
  }

  // Opens its own connection for each question and answers 0 when the file cannot be opened, so a
  // caller that polls simply goes on waiting.
  std::uint64_t stored_max_seq(const std::string& no) {
    auto db = db::Connection::open(rooms() / no / "chat.db");
    return db ? files::next_seq(*db).value_or(0) : 0;
  }

  // Every hub, peer and tunnel of the test ends before the state, the log and the folders they
  // write to go.
  void TearDown() override {
    (void)state_.huddle_groups.with([](auto& groups) { groups.clear(); });
    EXPECT_TRUE(tasks::end_all(std::chrono::steady_clock::now() + std::chrono::seconds(10)))
        << tasks::live() << " huddle tasks still run";
    HuddleRoomTest::TearDown();
  }

  // The tests wait on this log instead of sleeping. A cursor passed to wait() makes it search from
  // that position and moves it past the match, so waits that share a cursor also check the order.
  EventLog log_;
};

TEST_F(HuddleLoopbackTest, HostedRoomAdmitsGuestsAndClosesWhenItsSessionGoes) {
  // The log holds more lines than a welcome carries: of 250 the last 200 are sent, which are
  // numbers 51 to 250.
  write_room("12345678", 250);
  ASSERT_TRUE(host_room(state_, "12345678", " owner "));
  const auto port = log_.wait_port("12345678");
  ASSERT_TRUE(port);
  std::size_t at = 0;
  ASSERT_TRUE(log_.wait(kind_is("conn-up"), &at));
  auto welcome = log_.wait(kind_is("welcome", "role", "host"), &at);
  ASSERT_TRUE(welcome);
  const auto& history = welcome->find("history")->as_array();
  ASSERT_EQ(history.size(), 200u);
  EXPECT_EQ(history.front().find("seq")->as_u64(), 51u);
  EXPECT_EQ(history.back().find("seq")->as_u64(), 250u);
  // The host's join is stored by the hub at its own pace, so the number is polled for. It follows
  // the 250 lines written before and is therefore 251.
  kes::test::poll_until([&] { return stored_max_seq("12345678") >= 251; }, std::chrono::seconds(5));
  EXPECT_EQ(stored_max_seq("12345678"), 251u);  // the host's own join
  const std::string room_json = *read_file(rooms() / "12345678" / "room.json");
  EXPECT_EQ(room_json.find("\"1234\""), std::string::npos);
  EXPECT_NE(fs::file_size(rooms() / "12345678" / "transport.key"), 32u);

  const std::string address = "127.0.0.1:" + std::to_string(*port);
  {
    // A wrong password is refused by the running room without harm to it: the same room admits the
    // next guest.
    PeerHandle wrong =
        peer::spawn_peer(state_, address, "12345678", "bad", PeerCredential::password("0000"));
    EXPECT_TRUE(log_.wait(kind_is("conn-down", "detail", "huddle_pwd")));
  }
  PeerHandle guest =
      peer::spawn_peer(state_, address, "12345678", "guest", PeerCredential::password("1234"));
  // Queued before the handshake ends: written right after the welcome.
  peer::send_plain(guest.outbound, "chat-send", json::Object{{"text", json::Value("early")}});
  std::size_t guest_at = at;
  auto guest_welcome = log_.wait(kind_is("welcome", "role", "guest"), &guest_at);
  ASSERT_TRUE(guest_welcome);
  EXPECT_EQ(guest_welcome->find("roster")->as_array().size(), 2u);
  auto chat = log_.wait([](const json::Value& v) {
    const json::Value* payload = v.find("payload");
    return msg::text_field(v, "kind") == "chat" && payload &&
           msg::text_field(*payload, "text") == "early";
  });
  ASSERT_TRUE(chat);
  // 251 is the host's join and 252 the guest's, so the first line of chat is 253. The line was
  // queued before the handshake was over, which shows that it was kept and sent after the join.
  EXPECT_EQ(chat->find("seq")->as_u64(), 253u);
  EXPECT_EQ(msg::text_field(*chat, "sender"), "guest");
  ASSERT_TRUE(peer::send_content(guest, "chat-send", json::Object{{"text", json::Value("later")}}));
  EXPECT_TRUE(log_.wait([](const json::Value& v) {
    const json::Value* payload = v.find("payload");
    return payload && msg::text_field(*payload, "text") == "later";
  }));
  // The host and the guest share one state, yet only the guest's welcome records the room. The
  // nick kept is the owner's, with the blanks given to host_room() trimmed off, and the entry is
  // not marked as owned.
  const auto joined = store::read_joined(state_);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].nick, "owner");
  EXPECT_FALSE(joined[0].isOwner);

  // Dropping the session ends the own peer, so the host leaves and the room closes.
  const std::size_t before_drop = log_.size();
  remove_session(state_, "12345678").reset();
  std::size_t closed_at = before_drop;
  EXPECT_TRUE(log_.wait(kind_is("room-closed"), &closed_at));
  EXPECT_TRUE(log_.wait_end("12345678"));
  // An ending that was asked for carries no detail. That is how a listener tells it from a
  // failure, which names its reason.
  EXPECT_TRUE(log_.wait(
      [](const json::Value& v) {
        return msg::text_field(v, "kind") == "conn-down" && !v.find("detail");
      },
      &closed_at));
  // Ending the session only stops the hosting. The folder stays and the room can be hosted again,
  // unlike after a dissolve.
  EXPECT_TRUE(fs::exists(rooms() / "12345678" / "room.json"));
}

TEST_F(HuddleLoopbackTest, DissolvingARoomRemovesItsFolder) {
  write_room("23456789", 0);
  ASSERT_TRUE(host_room(state_, "23456789", "owner"));
  ASSERT_TRUE(log_.wait(kind_is("welcome", "role", "host")));
  // The session is copied out under the lock and the hub is told afterwards, so the lock is not
  // held while the room goes away.
  auto session = state_.huddle_groups.with([](auto& g) { return g.at("23456789"); });
  ASSERT_TRUE(session && (*session)->hub);
  hub::dissolve(*(*session)->hub);
  EXPECT_TRUE(log_.wait(kind_is("room-closed")));
  EXPECT_TRUE(log_.wait_end("23456789"));
  // The folder is removed once the room has closed, on a thread of the hub, so the test has to
  // wait for it.
  kes::test::wait_until([&] { return !fs::exists(rooms() / "23456789"); }, std::chrono::seconds(5),
                        "the dissolved room's folder to go");
  EXPECT_EQ(host_room(state_, "23456789", "owner").error(), "huddle_data_missing");
  write_room("34567890", 0);
  // A nick of blanks is empty after trimming, and hosting is refused although the room itself is
  // sound.
  EXPECT_EQ(host_room(state_, "34567890", "  ").error(), "huddle_io");
}

TEST_F(HuddleLoopbackTest, PeerFailuresBeforeTheWelcome) {
  // A port that refuses, and one that accepts but never upgrades.
  auto listening = [](bool keep) {
    // The port is left at 0, so the system picks a free one and getsockname() reads it back. A
    // closed socket makes the port refuse. One that is kept open completes connections from its
    // backlog although nobody accepts them, so a dialler connects and then waits for an answer to
    // its upgrade.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    if (!keep) ::close(fd);
    return std::make_pair(fd, port);
  };
  const auto refused = listening(false);
  const auto silent = listening(true);
  EXPECT_EQ(peer::dial_url("relay:wss://r.example/x", "12345678"), "wss://r.example/x/r/12345678");
  EXPECT_EQ(peer::dial_url("Relay:wss://r", "1"), "ws://Relay:wss://r");
  EXPECT_EQ(peer::dial_url("a:1", "1"), "ws://a:1");
  const struct {
    std::string address, detail;
  } cases[] = {{"127.0.0.1:" + std::to_string(refused.second), "huddle_conn"},
               {"127.0.0.1:" + std::to_string(silent.second), "huddle_timeout"},
               {"relay:http://x", "huddle_conn"}};
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    { peer::spawn_peer(state_, c.address, "12345678", "g", PeerCredential::password("1")); }
    // The handle is already gone when the failure arrives. Giving it up during the dial does not
    // silence the peer, so the reason still reaches the log.
    EXPECT_TRUE(log_.wait(kind_is("conn-down", "detail", c.detail))) << c.address;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.address;
  }
  ::close(silent.first);
}

// ---- The peer against a scripted hub
// -------------------------------------------------------------

namespace peertest {

using huddle_test::WsConn;
using huddle_test::WsServer;

const Bytes kChallenge = range_bytes(0x10, 0x1f);

// The version is passed as a JSON value and not as a number, so that a test can send "1" or 1.0,
// which the typed builder would not produce.
std::string hello_frame(json::Value ver, const Bytes& challenge,
                        std::string salt = base64::encode(range_bytes(0, 15))) {
  json::Value body = msg::hello(salt, base64::encode(challenge));
  body["ver"] = std::move(ver);
  return wire::encode_frame("hello", body);
}

// Seals whatever it is given, without a look at the length. A test can thus send a key that opens
// correctly but has the wrong size.
std::string key_frame(const Key& wrap, ByteView plain) {
  return wire::encode_frame("key", msg::key(base64::encode(*crypto::encrypt(wrap, plain))));
}

// The hub's side of a whole admission under `admission`, then `welcome` under the room key 20..3f.
void admit(WsConn& c, const Key& admission, json::Value welcome) {
  // The four steps of an admission in the order the peer expects them: hello, the peer's join, the
  // sealed room key, the welcome. The proof in the join is not checked. The wrap key depends on
  // the challenge just sent, so both must come from the same constant.
  c.send_text(hello_frame(json::Value(1), kChallenge));
  if (!c.read()) return;  // the join
  c.send_text(key_frame(crypto::derive_wrap_key(admission, kChallenge), key_of(0x20)));
  c.send_text(*wire::encode_content_frame(key_of(0x20), "welcome", welcome));
}

// Leaves out the history, so the tests that use this body also show that a peer accepts a welcome
// without one.
json::Value welcome_body(std::string role, json::Value roster) {
  return json::Object{{"name", json::Value("Room")},
                      {"role", json::Value(std::move(role))},
                      {"roster", std::move(roster)},
                      {"selfConnId", json::Value("me")}};
}

}  // namespace peertest

TEST_F(HuddleLoopbackTest, PeerHandshakeFailuresGiveTheirConnDownDetail) {
  using peertest::WsConn;
  const Key admission = key_of(0x50);
  const Key wrap = crypto::derive_wrap_key(admission, peertest::kChallenge);
  const struct {
    std::string name;
    std::function<void(WsConn&)> script;
    bool password;  // a guest's password instead of the stored key
    std::string detail;
  } cases[] = {
      {"ver as text",
       [](WsConn& c) {
         // The version must be the integer 1. Text is refused here, and so is the fraction 1.0 in
         // the next case, even though its value is equal.
         c.send_text(peertest::hello_frame(json::Value("1"), peertest::kChallenge));
       },
       false, "huddle_ver"},
      {"ver 1.0",
       [](WsConn& c) {
         c.send_text(peertest::hello_frame(json::Value(1.0), peertest::kChallenge));
       },
       false, "huddle_ver"},
      {"15-byte challenge",
       [](WsConn& c) { c.send_text(peertest::hello_frame(json::Value(1), Bytes(15, 1))); }, false,
       "huddle_data_corrupt"},
      {"17-byte challenge",
       [](WsConn& c) { c.send_text(peertest::hello_frame(json::Value(1), Bytes(17, 1))); }, false,
       "huddle_data_corrupt"},
      {"guest with a salt that is not Base64",
       [](WsConn& c) {
         // The salt matters only to a guest, who derives the admission key from the password. A
         // peer that holds the stored key does not need it, which is why this case sets the
         // password flag.
         c.send_text(peertest::hello_frame(json::Value(1), peertest::kChallenge, "@@"));
       },
       true, "huddle_data_corrupt"},
      {"error without code", [](WsConn& c) { c.send_text(R"({"kind":"error"})"); }, false,
       "huddle_conn"},
      {"error with its code",
       [](WsConn& c) {
         c.send_text(peertest::hello_frame(json::Value(1), peertest::kChallenge));
         // Reads the join first, so that the error is an answer to it and does not overtake the
         // handshake.
         c.read();
         c.send_text(wire::encode_frame("error", msg::error("huddle_full", "群已满")));
       },
       false, "huddle_full"},
      {"close after the hello",
       [](WsConn& c) {
         c.send_text(peertest::hello_frame(json::Value(1), peertest::kChallenge));
         c.close();
       },
       false, "huddle_conn"},
      {"key not Base64",
       [](WsConn& c) {
         c.send_text(peertest::hello_frame(json::Value(1), peertest::kChallenge));
         c.read();
         c.send_text(R"({"data":"!!","kind":"key"})");
       },
       false, "huddle_data_corrupt"},
      {"key of 31 bytes",
       [&](WsConn& c) {
         c.send_text(peertest::hello_frame(json::Value(1), peertest::kChallenge));
         c.read();
         // The seal is right and opens; what is inside is one byte short of a key. The length
         // check behind the opening has to catch it.
         c.send_text(peertest::key_frame(wrap, Bytes(31, 7)));
       },
       false, "huddle_data_corrupt"},
      {"key sealed under another key",
       [](WsConn& c) {
         c.send_text(peertest::hello_frame(json::Value(1), peertest::kChallenge));
         c.read();
         // The content is a proper room key, but it is sealed under a key that the peer cannot
         // derive. The opening fails, and the words of the cipher layer become the detail.
         c.send_text(peertest::key_frame(key_of(0x70), key_of(0x20)));
       },
       false, "解密失败（密钥不符或载荷被篡改）"},
      {"key too short to open",
       [](WsConn& c) {
         c.send_text(peertest::hello_frame(json::Value(1), peertest::kChallenge));
         c.read();
         c.send_text(wire::encode_frame("key", msg::key(base64::encode(Bytes(12, 1)))));
       },
       false, "密文载荷过短"},
  };
  for (const auto& c : cases) {
    peertest::WsServer hub([&](WsConn& conn) {
      c.script(conn);
      // Keeps the connection open until the peer leaves. Were the handler to return at once, the
      // peer could meet the end of the connection before it had dealt with the frame under test.
      while (conn.read()) {
      }
    });
    // Taken before the peer starts, so that the conn-down of an earlier case cannot be mistaken
    // for this one.
    std::size_t from = log_.size();
    {
      peer::spawn_peer(
          state_, "127.0.0.1:" + std::to_string(hub.port()), "12345678", "g",
          c.password ? PeerCredential::password("1234") : PeerCredential::admission_key(admission));
    }
    auto down = log_.wait(kind_is("conn-down"), &from);
    ASSERT_TRUE(down) << c.name;
    EXPECT_EQ(msg::text_field(*down, "detail"), c.detail) << c.name;
  }
  // A text that is not JSON ends the handshake with the decoder's words.
  peertest::WsServer garbled([](WsConn& conn) {
    conn.send_text("not json");
    while (conn.read()) {
    }
  });
  std::size_t from = log_.size();
  {
    peer::spawn_peer(state_, "127.0.0.1:" + std::to_string(garbled.port()), "12345678", "g",
                     PeerCredential::admission_key(admission));
  }
  auto down = log_.wait(kind_is("conn-down"), &from);
  ASSERT_TRUE(down);
  EXPECT_TRUE(msg::text_field(*down, "detail").starts_with("帧 JSON 解析失败"))
      << json::to_string(*down);
}

TEST_F(HuddleLoopbackTest, PeerRecordsTheRoomsOwnerFromTheWelcome) {
  using peertest::WsConn;
  const Key admission = key_of(0x50);
  // The recorded nick is that of the roster entry whose isHost is the boolean true. A roster that
  // is no list, or one with a 1 in that place, gives no owner, and the peer's own nick stands in.
  // A peer admitted as host records nothing, because the room is its own.
  const struct {
    std::string no, role;
    json::Value roster;
    std::optional<std::string> owner;  // the nick joined.json keeps, nothing when not recorded
  } cases[] = {
      {"11111111", "guest",
       json::Array{json::Object{{"isHost", json::Value(false)}, {"nick", json::Value("x")}},
                   json::Object{{"isHost", json::Value(true)}, {"nick", json::Value("boss")}}},
       "boss"},
      {"22222222", "guest", json::Value("none"), "me"},
      {"33333333", "guest", json::Array{json::Object{{"isHost", json::Value(1)}}}, "me"},
      {"44444444", "host",
       json::Array{json::Object{{"isHost", json::Value(true)}, {"nick", json::Value("me")}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    peertest::WsServer hub([&](WsConn& conn) {
      peertest::admit(conn, admission, peertest::welcome_body(c.role, c.roster));
      while (conn.read()) {
      }
    });
    std::size_t from = log_.size();
    PeerHandle peer = peer::spawn_peer(state_, "127.0.0.1:" + std::to_string(hub.port()), c.no,
                                       "me", PeerCredential::admission_key(admission));
    ASSERT_TRUE(log_.wait(kind_is("conn-up", "selfConnId", "me"), &from)) << c.no;
    ASSERT_TRUE(log_.wait(kind_is("welcome", "role", c.role), &from)) << c.no;
    // The list is read as soon as the welcome is seen, with no further wait. The entry must
    // therefore be on disk before the event is passed on.
    const auto joined = store::read_joined(state_);
    auto it = std::find_if(joined.begin(), joined.end(),
                           [&](const auto& j) { return j.huddleNo == c.no; });
    if (c.owner) {
      ASSERT_NE(it, joined.end()) << c.no;
      EXPECT_EQ(it->nick, *c.owner) << c.no;
    } else {
      EXPECT_EQ(it, joined.end()) << c.no;
    }
    // Letting go of the last sender ends an open peer without a detail; a push afterwards is
    // swallowed.
    Sender<OutboundFrame> kept = peer.outbound;
    // Moving the handle keeps the peer alive. Its end comes when both the moved handle and the
    // extra sender have let go, and not at the first of them.
    PeerHandle handle = std::move(peer);
    handle.outbound.reset();
    kept.reset();
    EXPECT_TRUE(log_.wait(
        [](const json::Value& v) {
          return msg::text_field(v, "kind") == "conn-down" && !v.find("detail");
        },
        &from))
        << c.no;
    EXPECT_TRUE(peer::send_content(handle, "chat-send", json::Object{}));
  }
}

// The hub seals every frame afresh: one that comes twice in a connection is a replay and is not
// passed on again.
TEST_F(HuddleLoopbackTest, PeerDropsAFrameItHasSeenInItsConnection) {
  using peertest::WsConn;
  const Key admission = key_of(0x50);
  auto chat = [](std::string text) {
    return *wire::encode_content_frame(
        key_of(0x20), "chat",
        json::Object{
            {"payload", json::Value(json::Object{{"text", json::Value(std::move(text))}})}});
  };
  peertest::WsServer hub([&](WsConn& conn) {
    peertest::admit(conn, admission, peertest::welcome_body("guest", json::Array{}));
    // The frame is built once and kept, so both sends carry the same seal, byte for byte. Calling
    // chat() again would seal the text afresh and would be no repetition.
    const std::string once = chat("once");
    conn.send_text(once);
    conn.send_text(once);
    conn.send_text(chat("once"));  // the same line sealed again is a new frame
    conn.send_text(chat("end"));
    while (conn.read()) {
    }
  });
  std::size_t from = log_.size();
  PeerHandle peer = peer::spawn_peer(state_, "127.0.0.1:" + std::to_string(hub.port()), "55555555",
                                     "me", PeerCredential::admission_key(admission));
  auto text_is = [](std::string text) {
    return [text](const json::Value& v) {
      const json::Value* payload = v.find("payload");
      return msg::text_field(v, "kind") == "chat" && payload &&
             msg::text_field(*payload, "text") == text;
    };
  };
  // The connection keeps its order, so when "end" has arrived the frames before it have been dealt
  // with. The count below can then use a timeout of zero.
  ASSERT_TRUE(log_.wait(text_is("end"), &from));
  int seen = 0;
  std::size_t at = 0;
  while (log_.wait(text_is("once"), &at, std::chrono::milliseconds(0))) ++seen;
  // The first copy and the line sealed again make two; the repeated copy is the one missing.
  EXPECT_EQ(seen, 2);
}

// The process ends with a room hosted, a guest of this process in it, a connection to the hub that
// never upgrades and a peer whose dial is never answered: every task ends in time, the hub and the
// guest's connection end, and the room stays on disk.
TEST_F(HuddleLoopbackTest, EndingTheHuddleEndsEveryTaskInTime) {
  write_room("45678901", 0);
  ASSERT_TRUE(host_room(state_, "45678901", "owner"));
  const auto port = log_.wait_port("45678901");
  ASSERT_TRUE(port);
  std::size_t at = 0;
  ASSERT_TRUE(log_.wait(kind_is("welcome", "role", "host"), &at));
  PeerHandle guest = peer::spawn_peer(state_, "127.0.0.1:" + std::to_string(*port), "45678901",
                                      "guest", PeerCredential::password("1234"));
  ASSERT_TRUE(log_.wait(kind_is("welcome", "role", "guest"), &at));

  auto connect_to = [](std::uint16_t to) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(to);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // The hub accepts this connection but never gets a request on it. It stands for a client stuck
  // before the upgrade, and ending the hub must not wait for it.
  const int idle = connect_to(*port);
  // A listener that takes connections and never says a word.
  const int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  // Nobody calls accept(); the backlog completes the connection, so the peer that dials it waits
  // for a reply to its upgrade.
  ASSERT_EQ(::listen(mute, 4), 0);
  socklen_t length = sizeof any;
  ASSERT_EQ(::getsockname(mute, reinterpret_cast<sockaddr*>(&any), &length), 0);
  PeerHandle stuck = peer::spawn_peer(state_, "127.0.0.1:" + std::to_string(ntohs(any.sin_port)),
                                      "45678901", "stuck", PeerCredential::password("1234"));

  const auto start = std::chrono::steady_clock::now();
  // The handles of the guest and of the stuck peer are still held here, so the tasks end because
  // they are told to and not because their senders are gone. The limit below allows half a second
  // beyond the deadline for the last of them.
  EXPECT_TRUE(tasks::end_all(start + std::chrono::seconds(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(tasks::live(), 0u);
  EXPECT_TRUE(log_.wait(kind_is("conn-down"), &at));
  EXPECT_TRUE(log_.wait_end("45678901"));
  EXPECT_TRUE(fs::exists(rooms() / "45678901" / "room.json"));
  char byte = 0;
  // Its end, or its reset when the hub's side is cut: either way nothing more comes.
  EXPECT_LE(::recv(idle, &byte, 1, 0), 0) << "the hub closed the connection that never upgraded";
  ::close(idle);
  ::close(mute);
}

TEST_F(HuddleLoopbackTest, PeerDialsWssWithTheSystemsTrustAndChecksTheName) {
  auto ca = huddle_test::TestCa::make(root_ / "ca");
  ASSERT_TRUE(ca) << "the openssl tool makes the test CA";
  const Key admission = key_of(0x50);
  std::mutex mutex;
  std::vector<std::string> targets;
  peertest::WsServer hub(
      [&](peertest::WsConn& conn) {
        {
          std::lock_guard lock(mutex);
          targets.push_back(conn.target);
        }
        peertest::admit(conn, admission,
                        peertest::welcome_body("guest", json::Value(json::Array{})));
        while (conn.read()) {
        }
      },
      *ca);
  // The trust file is named by a variable of the whole process. The old value is put back after
  // the loop so that later tests see what they saw before.
  const char* old = ::getenv("SSL_CERT_FILE");
  const std::optional<std::string> old_file = old ? std::optional<std::string>(old) : std::nullopt;
  const std::string port = std::to_string(hub.port());
  // The first two cases reach the same server by name and by address, and the second shows that a
  // path in the relay's address is kept in front of the room's part. The third points the trust at
  // a file that does not exist, so the certificate cannot be verified and the dial fails.
  const struct {
    std::string address;
    bool trusted;
    std::string detail;  // empty: admitted
  } cases[] = {
      {"relay:wss://localhost:" + port, true, ""},
      {"relay:wss://127.0.0.1:" + port + "/base", true, ""},
      {"relay:wss://localhost:" + port, false, "huddle_conn"},
  };
  for (const auto& c : cases) {
    ::setenv("SSL_CERT_FILE", c.trusted ? ca->ca_pem.c_str() : (root_ / "none.pem").c_str(), 1);
    std::size_t from = log_.size();
    PeerHandle peer = peer::spawn_peer(state_, c.address, "12345678", "g",
                                       PeerCredential::admission_key(admission));
    if (c.detail.empty()) {
      EXPECT_TRUE(log_.wait(kind_is("welcome", "role", "guest"), &from)) << c.address;
    } else {
      EXPECT_TRUE(log_.wait(kind_is("conn-down", "detail", c.detail), &from)) << c.address;
    }
  }
  if (old_file) {
    ::setenv("SSL_CERT_FILE", old_file->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  // Stopping the server first means that no handler adds a target any more, so the list can be
  // read without the lock. It has two entries, since the untrusted dial never gets as far as a
  // request.
  hub.stop();
  EXPECT_EQ(targets, (std::vector<std::string>{"/r/12345678", "/base/r/12345678"}));
}

// ---- A member's transfers against a scripted hub
// -----------------------------------------------------------------

namespace peertest {

// A hub that admits one peer and plays the hub's side of its transfers.
class TransferHub {
 public:
  // The acknowledgement body for an upload-start (its transferId is added), or nothing for none.
  std::function<std::optional<json::Value>(const json::Value& start)> ack = [](const json::Value&) {
    return std::optional<json::Value>(json::Object{{"offset", json::Value(0)}});
  };
  // What a download-start is answered with: the chunk payloads, sent as they stand.
  std::vector<Bytes> download;

  // The handler uses the members declared before server_. Because server_ comes last it starts
  // when they are ready, and on destruction it goes before them.
  TransferHub() : server_([this](WsConn& c) { serve(c); }) {}

  std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  void stop() { server_.stop(); }
  // (seqNo, size in header, payload bytes) of every upload chunk received so far.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::size_t>> chunks() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so a test can compare it while the server goes on adding.
    return chunks_;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  bool wait_chunks(std::size_t count) {
    return wait_for([&] { return chunks().size() >= count; });
  }
  // A download that needs nothing from the hub (an empty file) can end before the hub has read
  // its start frame.
  bool wait_texts(std::size_t count) {
    return wait_for([&] { return texts().size() >= count; });
  }

 private:
  static bool wait_for(const std::function<bool()>& done) {
    return kes::test::poll_until(done, std::chrono::seconds(10));
  }

  void serve(WsConn& c) {
    admit(c, key_of(0x50), welcome_body("guest", json::Value(json::Array{})));
    while (auto m = c.read()) {
      if (!m->text) {
        // Whatever does not open under the room key is skipped. A test therefore sees a damaged
        // chunk as a missing one and not as a crash of the fixture.
        auto frame = wire::decode_binary_frame(key_of(0x20), view(m->data));
        if (!frame) continue;
        std::lock_guard lock(mutex_);
        chunks_.emplace_back(frame->header.find("seqNo")->as_u64(),
                             frame->header.find("size")->as_u64(), frame->payload.size());
        continue;
      }
      auto frame = wire::decode_content_frame(key_of(0x20), m->data);
      if (!frame) continue;
      {
        std::lock_guard lock(mutex_);
        // Plain frames are kept word for word, sealed ones by their kind alone, since their text
        // differs with each sealing. A test can thus compare a plain request exactly.
        texts_.push_back(m->data.starts_with(R"({"d":)") ? frame->kind : m->data);
      }
      if (frame->kind == "upload-start") {
        auto body = ack(frame->body);
        // No body means no answer at all, which leaves the upload waiting for its acknowledgement.
        if (!body) continue;
        if (body->is_object()) (*body)["transferId"] = *frame->body.find("transferId");
        c.send_text(*wire::encode_content_frame(key_of(0x20), "upload-ack", *body));
      } else if (frame->kind == "download-start") {
        const std::string id = msg::text_field(frame->body, "fileId");
        c.send_text(wire::encode_frame("download-ack", frame->body));
        std::uint64_t seq = 0;
        // The chunks go out in the given order with numbers from 0. Neither the requested offset
        // nor the size is looked at, so a test can send too much or the wrong bytes.
        for (const Bytes& payload : download) {
          auto bin = wire::encode_binary_frame(key_of(0x20), 1,
                                               json::Object{{"fileId", json::Value(id)},
                                                            {"seqNo", json::Value(seq++)},
                                                            {"size", json::Value(payload.size())}},
                                               payload);
          c.send({false, std::string(bin->begin(), bin->end())});
        }
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::size_t>> chunks_;
  std::vector<std::string> texts_;
  WsServer server_;
};

}  // namespace peertest

class HuddlePeerTransfers : public HuddleLoopbackTest {
 protected:
  PeerHandle join(peertest::TransferHub& hub) {
    std::size_t from = log_.size();
    PeerHandle peer = peer::spawn_peer(state_, hub.address(), "12345678", "me",
                                       PeerCredential::admission_key(key_of(0x50)));
    // Returns only after the welcome. From then on the peer holds the room key, and a transfer can
    // start at once.
    EXPECT_TRUE(log_.wait(kind_is("welcome"), &from));
    return peer;
  }
  fs::path write_bytes(const std::string& name, const Bytes& data) {
    const fs::path path = root_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    return path;
  }
  // The end event of transfer `id` (upload-done/-error, download-done/-error).
  std::optional<json::Value> outcome(const std::string& id, std::size_t from = 0) {
    // Uploads and downloads both report their id as fileId, so one search serves both. Progress
    // events carry the same id and are passed over by the ending of their kind.
    return log_.wait(
        [&](const json::Value& v) {
          const std::string kind = msg::text_field(v, "kind");
          return msg::text_field(v, "fileId") == id &&
                 (kind.ends_with("-done") || kind.ends_with("-error"));
        },
        &from);
  }
};

TEST_F(HuddlePeerTransfers, UploadChunksFollowTheAcknowledgedOffset) {
  using Chunk = std::tuple<std::uint64_t, std::uint64_t, std::size_t>;
  // Chunks are 65536 bytes, and their numbers start at 0 wherever the upload begins. From offset
  // 131072 of 200000 there are 68928 bytes left: one full chunk and 3392. An offset at the end
  // sends nothing and still succeeds. A negative or missing offset counts as 0, so 70000 bytes
  // give 65536 and 4464.
  const struct {
    std::size_t size;
    std::function<std::optional<json::Value>(const json::Value&)> ack;
    std::vector<Chunk> chunks;
  } cases[] = {
      {65536, {}, {{0, 65536, 65536}}},
      {65537, {}, {{0, 65536, 65536}, {1, 1, 1}}},
      {200000,
       [](const json::Value&) {
         return std::optional<json::Value>(json::Object{{"offset", json::Value(131072)}});
       },
       {{0, 65536, 65536}, {1, 3392, 3392}}},
      {200000,
       [](const json::Value&) {
         return std::optional<json::Value>(json::Object{{"offset", json::Value(200000)}});
       },
       {}},
      {70000,
       [](const json::Value&) {
         return std::optional<json::Value>(json::Object{{"offset", json::Value(-5)}});
       },
       {{0, 65536, 65536}, {1, 4464, 4464}}},
      {70000,
       [](const json::Value&) { return std::optional<json::Value>(json::Object{}); },
       {{0, 65536, 65536}, {1, 4464, 4464}}},
  };
  for (const auto& c : cases) {
    peertest::TransferHub hub;
    if (c.ack) hub.ack = c.ack;
    PeerHandle peer = join(hub);
    const auto path = write_bytes("up.bin", pattern_bytes(c.size));
    std::size_t from = log_.size();
    auto id = peer::start_upload(peer, path, "up.bin", "file");
    ASSERT_TRUE(id);
    // The id is 36 characters long, the length of a UUID in its usual text form.
    EXPECT_EQ(id->size(), 36u);
    auto done = outcome(*id, from);
    ASSERT_TRUE(done);
    EXPECT_EQ(msg::text_field(*done, "kind"), "upload-done");
    EXPECT_EQ(msg::text_field(*done, "name"), "up.bin");
    // The upload is done when its last chunk has been handed over, which can be before the hub has
    // read it. Where no chunk is expected there is nothing to wait for, so a short pause gives a
    // stray one time to show up.
    hub.wait_chunks(c.chunks.size());
    if (c.chunks.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(hub.chunks(), c.chunks) << c.size;
    // The transfer must already be off the list when its end is reported. A lock that cannot be
    // taken counts as a failure and not as an empty list.
    EXPECT_TRUE(peer.shared->uploads.with([](auto& u) { return u.empty(); }).value_or(false));
  }
}

TEST_F(HuddlePeerTransfers, UploadRefusalsAndBrokenSessions) {
  peertest::TransferHub hub;
  hub.ack = [](const json::Value&) { return std::nullopt; };  // never acknowledges
  PeerHandle peer = join(hub);
  // An empty or a missing file is refused by the call itself. Nothing is registered for it, so no
  // event follows and nothing is left to clean up.
  EXPECT_EQ(peer::start_upload(peer, write_bytes("empty", {}), "e", "file").error(),
            "空文件无法上传");
  EXPECT_FALSE(peer::start_upload(peer, root_ / "missing", "m", "file"));
  EXPECT_TRUE(peer.shared->uploads.with([](auto& u) { return u.empty(); }).value_or(false));

  // RemoveAfter deletes the local file however the upload ends.
  const auto temp = write_bytes("package.zip", pattern_bytes(10));
  std::size_t from = log_.size();
  auto id = peer::start_upload(peer, temp, "package.zip", "file", peer::RemoveAfter::Yes);
  ASSERT_TRUE(id);
  // The connection ends: the waiting upload learns that its session broke.
  hub.stop();
  auto ended = outcome(*id, from);
  ASSERT_TRUE(ended);
  EXPECT_EQ(msg::text_field(*ended, "kind"), "upload-error");
  EXPECT_EQ(msg::text_field(*ended, "detail"), "上传会话中断");
  // Checked right after the event, so the file has to be deleted before the end is reported, here
  // after a failure.
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(HuddlePeerTransfers, DownloadsAreVerifiedAndPlacedUnderAFreeName) {
  // One byte more than a chunk, so the file arrives as two: 65536 bytes and a single one.
  const Bytes data = pattern_bytes(65537, 3);
  const std::string sha = sha256_hex(data);
  std::string upper = sha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Bytes first(data.begin(), data.begin() + 65536);
  const Bytes last(data.begin() + 65536, data.end());
  Bytes longer = last;
  // The stream ends up one byte longer than announced, 65538 instead of 65537, while its beginning
  // is right. The digest or the size has to expose it.
  longer.push_back(9);
  const fs::path dest = root_ / "dest";
  fs::create_directories(dest);
  write_bytes("dest/a.bin", {1});
  write_bytes("dest/a (1).bin", {2});
  const struct {
    std::string file_id, name;
    std::optional<std::string> final_name;
    std::uint64_t size;
    std::string sha;
    std::vector<Bytes> chunks;
    std::string kind, detail_or_file;
  } cases[] = {
      {"f1", "a.bin", std::nullopt, data.size(), sha, {first, last}, "download-done", "a (2).bin"},
      {"f2", "docs/b.txt", std::nullopt, data.size(), sha, {first, last}, "download-done", "b.txt"},
      {"f3",
       "docs\\c.txt",
       std::nullopt,
       data.size(),
       sha,
       {first, last},
       "download-done",
       "c.txt"},
      {"f4", "c:d.txt", std::nullopt, data.size(), sha, {first, last}, "download-done", "d.txt"},
      {"f5", "x", std::string("f5"), data.size(), sha, {first, last}, "download-done", "f5"},
      {"f6", "empty", std::nullopt, 0, sha256_hex({}), {}, "download-done", "empty"},
      {"f7",
       "u.bin",
       std::nullopt,
       data.size(),
       upper,
       {first, last},
       "download-error",
       "下载校验不符"},
      {"f8",
       "l.bin",
       std::nullopt,
       data.size(),
       sha,
       {first, longer},
       "download-error",
       "下载校验不符"},
  };
  for (const auto& c : cases) {
    peertest::TransferHub hub;
    hub.download = c.chunks;
    PeerHandle peer = join(hub);
    std::size_t from = log_.size();
    ASSERT_TRUE(peer::start_download(peer, c.file_id, c.name, c.size, c.sha, dest, c.final_name))
        << c.file_id;
    auto ended = outcome(c.file_id, from);
    ASSERT_TRUE(ended) << c.file_id;
    EXPECT_EQ(msg::text_field(*ended, "kind"), c.kind) << c.file_id;
    if (c.kind == "download-done") {
      // The event repeats the name as it was asked for, such as docs/b.txt, while its path tells
      // where the file really is. The two differ when the name was cut down or already taken.
      EXPECT_EQ(msg::text_field(*ended, "name"), c.name);
      const fs::path placed = msg::text_field(*ended, "path");
      EXPECT_EQ(placed, dest / c.detail_or_file);
      EXPECT_EQ(fs::file_size(placed), c.size);
    } else {
      EXPECT_EQ(msg::text_field(*ended, "detail"), c.detail_or_file);
    }
    // The partial file is gone after a success, where it has become the final file, and after a
    // failure alike.
    EXPECT_FALSE(fs::exists(dest / (c.file_id + ".part"))) << c.file_id;
    EXPECT_TRUE(peer.shared->downloads.with([](auto& d) { return d.empty(); }).value_or(false));
    ASSERT_TRUE(hub.wait_texts(1)) << c.file_id;
    EXPECT_EQ(hub.texts().at(0),
              R"({"fileId":")" + c.file_id + R"(","kind":"download-start","offset":0})");
  }
}

TEST_F(HuddlePeerTransfers, DownloadRefusalsBeforeAnythingIsSent) {
  peertest::TransferHub hub;  // sends no chunk: downloads stay registered
  PeerHandle peer = join(hub);
  const fs::path dest = root_ / "dest";
  fs::create_directories(dest);
  // The id is checked as strictly as the name, since it names the partial file. A parent folder, a
  // trailing slash or a bare drive leaves no usable file name.
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"..", "a"}, {"docs/", "a"}, {"f", "docs/"}, {"f", ".."}, {"f", "c:"}}) {
    EXPECT_EQ(peer::start_download(peer, id, name, 5, "x", dest).error(), "文件名无效")
        << id << " " << name;
  }
  ASSERT_TRUE(peer::start_download(peer, "f1", "a", 5, "x", dest));
  // Downloads are told apart by id, so another target name does not make it a second download.
  EXPECT_EQ(peer::start_download(peer, "f1", "b", 5, "x", dest).error(), "该文件正在下载");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The five invalid calls and the repeated one sent nothing. The pause gives a stray request time
  // to reach the hub before the count is taken.
  EXPECT_EQ(hub.texts().size(), 1u) << "one download-start";

  // A free name is returned unchanged. The counter otherwise goes before the last extension, as in
  // archive.tar (1).gz, and a name that merely begins with a dot gets it at the end.
  EXPECT_EQ(peer::unique_file_name(dest, "a"), "a");
  write_bytes("dest/report.pdf", {1});
  write_bytes("dest/report (1).pdf", {1});
  write_bytes("dest/archive.tar.gz", {1});
  write_bytes("dest/.profile", {1});
  EXPECT_EQ(peer::unique_file_name(dest, "report.pdf"), "report (2).pdf");
  EXPECT_EQ(peer::unique_file_name(dest, "archive.tar.gz"), "archive.tar (1).gz");
  EXPECT_EQ(peer::unique_file_name(dest, ".profile"), ".profile (1)");
}

// ---- The relay against a fixture relay server
// --------------------------------------------------------------------

namespace relaytest {

using huddle_test::WsConn;
using huddle_test::WsServer;

// For a Close the data is the reason sent with it and for a Ping it is the ping's payload.
struct Step {
  enum class Type { Text, Binary, Ping, Close } type;
  std::string data;
};

// Steps a test hands to a fixture connection from its own thread.
class Outbox {
 public:
  void push(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
    cv_.notify_all();
  }
  // Plays steps on `c` until a Close step (or 30 s without any).
  void play(WsConn& c) {
    for (;;) {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !steps_.empty(); })) return;
      Step step = std::move(steps_.front());
      steps_.pop_front();
      // The step is taken out under the lock and sent without it, so push() on the test's thread
      // does not wait for the network.
      lock.unlock();
      switch (step.type) {
        case Step::Type::Text:
          c.send({true, step.data});
          break;
        case Step::Type::Binary:
          c.send({false, step.data});
          break;
        case Step::Type::Ping:
          c.ping(step.data);
          break;
        case Step::Type::Close:
          c.close(huddle_test::websocket::close_reason(huddle_test::websocket::close_code::normal,
                                                       step.data));
          return;
      }
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
};

// What a fixture saw, readable from the test.
class Seen {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Lines stay in the list after a match and are compared whole. Waiting for one that came long
  // ago returns at once, and the order has to be checked through lines().
  bool wait_for(const std::string& line) {
    return kes::test::poll_until(
        [&] {
          std::lock_guard lock(mutex_);
          return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        },
        std::chrono::seconds(10));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A relay: the node's control connection plays `control`, each tunnel connection says what it
// read first and then plays `tunnel`.
struct FixtureRelay {
  // The server is declared last because its handler uses the three members before it: they must
  // exist when the first connection comes and must outlive the last one.
  Outbox control, tunnel;
  Seen seen;
  WsServer server;
  explicit FixtureRelay(std::optional<huddle_test::TestCa> tls = std::nullopt)
      : server(
            [this](WsConn& c) {
              // Both kinds of connection come to the same port and path; the tunnel part of the
              // query alone tells them apart.
              if (c.target.find("&tunnel=") == std::string::npos) {
                seen.add("control " + c.target);
                control.play(c);
                return;
              }
              seen.add("tunnel " + c.target);
              // The first message is read before any step is played. It comes from the room's hub
              // through the bridge, so noting it proves that the tunnel works in that direction.
              if (auto first = c.read()) seen.add("first " + first->data);
              tunnel.play(c);
              while (c.read()) {
              }
            },
            std::move(tls)) {}
};

// The room's hub as the tunnels meet it: says hello, then notes what arrives.
struct FixtureHub {
  Seen seen;
  WsServer server{[this](WsConn& c) {
    c.send_text("hello");
    while (auto m = c.read()) {
      // Control frames that came in while a message was awaited are noted before it and then
      // cleared, so none is noted twice. Those that came after the last message are picked up
      // behind the loop.
      for (const auto& control : c.controls) seen.add(control);
      c.controls.clear();
      seen.add((m->text ? "text " : "binary ") + m->data);
    }
    for (const auto& control : c.controls) seen.add(control);
    seen.add("closed " + c.close_reason.value_or("-"));
  }};
};

}  // namespace relaytest

TEST_F(HuddleLoopbackTest, RelayRegistersTheRoomAndBridgesTunnels) {
  using relaytest::Step;
  relaytest::FixtureHub hub;
  relaytest::FixtureRelay relay;
  const std::string base = "ws://127.0.0.1:" + std::to_string(relay.server.port());
  const std::string key = "0f0e0d0c-0b0a-4908-8706-050403020100";
  // The room's path is appended to the base as it stands. A base that ends in a slash therefore
  // gives two, and nothing is tidied up.
  EXPECT_EQ(relay::control_url(base + "/", "12345678", key),
            base + "//r/12345678?host=1&key=" + key);
  std::size_t from = log_.size();
  auto task = relay::run_control(state_, "12345678", key, base, hub.server.port());
  ASSERT_TRUE(relay.seen.wait_for("control /r/12345678?host=1&key=" + key));
  EXPECT_TRUE(task->running());

  // A message of another type, one whose tunnel is no string, one that is no JSON and one that is
  // no object. Each has to be passed over without ending the control connection.
  for (const char* foreign : {R"({"type":"tunnel","peer":"t9"})", R"({"type":"peer","tunnel":5})",
                              "not json", R"(["peer"])"}) {
    relay.control.push({Step::Type::Text, foreign});
  }
  relay.control.push({Step::Type::Text, R"({"type":"peer","tunnel":"t1"})"});
  // A peer message makes the node dial the relay a second time under the tunnel's id and join that
  // connection to the room's hub. The hub speaks first, so its hello is what the relay reads.
  ASSERT_TRUE(relay.seen.wait_for("tunnel /r/12345678?host=1&key=" + key + "&tunnel=t1"));
  EXPECT_TRUE(relay.seen.wait_for("first hello"));
  // One control connection and one tunnel. The valid message was sent after the four foreign ones
  // on the same connection, so those had been handled by then.
  EXPECT_EQ(relay.server.accepted(), 2) << "foreign control messages open nothing";

  // Cancelling the control task leaves the tunnel bridging, with no event.
  task->abort();
  EXPECT_FALSE(task->running());
  // Text and binary messages must arrive as what they were sent as, and the reason of the close
  // must pass through to the hub as well.
  relay.tunnel.push({Step::Type::Text, "a"});
  relay.tunnel.push({Step::Type::Binary, "b"});
  relay.tunnel.push({Step::Type::Ping, "p"});
  relay.tunnel.push({Step::Type::Text, "c"});
  relay.tunnel.push({Step::Type::Close, "bye"});
  EXPECT_TRUE(hub.seen.wait_for("closed bye"));
  // Messages keep their order; the ping goes its own way and may pass a message.
  auto seen = hub.seen.lines();
  // The ping is counted once and then taken out, so that the remaining lines can be compared in
  // their exact order.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "ping:p"), 1);
  std::erase(seen, "ping:p");
  EXPECT_EQ(seen, (std::vector<std::string>{"text a", "binary b", "text c", "closed bye"}));
  // A cancel asked for by the node itself is no failure, so no relay-down may follow. The short
  // wait gives a stray event the time to appear.
  EXPECT_FALSE(log_.wait(kind_is("relay-down"), &from, std::chrono::milliseconds(300)));

  // A relay that ends the control channel, and one that cannot be reached.
  relaytest::FixtureRelay second;
  from = log_.size();
  auto again = relay::run_control(state_, "12345678", "k2",
                                  "ws://127.0.0.1:" + std::to_string(second.server.port()),
                                  hub.server.port());
  ASSERT_TRUE(second.seen.wait_for("control /r/12345678?host=1&key=k2"));
  second.control.push({Step::Type::Close, ""});
  auto down = log_.wait(kind_is("relay-down"), &from);
  ASSERT_TRUE(down);
  EXPECT_EQ(msg::text_field(*down, "detail"), "公网通道已断开（可重新开启）");
  // An exit that ended on its own no longer runs by the time the window is told.
  EXPECT_FALSE(again->running());
  // The server is gone but its port number is still known, so the next dial goes to a port where
  // nobody listens.
  second.server.stop();
  from = log_.size();
  auto unreachable = relay::run_control(state_, "12345678", "k3",
                                        "ws://127.0.0.1:" + std::to_string(second.server.port()),
                                        hub.server.port());
  down = log_.wait(kind_is("relay-down"), &from);
  ASSERT_TRUE(down);
  EXPECT_TRUE(msg::text_field(*down, "detail").starts_with("公网通道开启失败："))
      << msg::text_field(*down, "detail");
  // The key is part of the address that was dialled. It must not turn up in the message, which is
  // shown to the user.
  EXPECT_EQ(msg::text_field(*down, "detail").find("k3"), std::string::npos);
  EXPECT_FALSE(unreachable->running());
}

TEST_F(HuddleLoopbackTest, RelayOverTls) {
  using relaytest::Step;
  auto ca = huddle_test::TestCa::make(root_ / "ca");
  ASSERT_TRUE(ca);
  ::setenv("SSL_CERT_FILE", ca->ca_pem.c_str(), 1);
  relaytest::FixtureHub hub;
  relaytest::FixtureRelay relay(*ca);
  // The relay is dialled by name over TLS for the control connection and for the tunnel, while the
  // leg from the node to the hub stays plain. The name must match the test certificate.
  const std::string base = "wss://localhost:" + std::to_string(relay.server.port());
  std::size_t from = log_.size();
  auto task = relay::run_control(state_, "12345678", "k", base, hub.server.port());
  ASSERT_TRUE(relay.seen.wait_for("control /r/12345678?host=1&key=k"));
  // The keys stand in the other order than in the test before; the message is read as JSON, so the
  // order does not matter.
  relay.control.push({Step::Type::Text, R"({"tunnel":"t1","type":"peer"})"});
  EXPECT_TRUE(relay.seen.wait_for("first hello"));
  relay.tunnel.push({Step::Type::Text, "over tls"});
  EXPECT_TRUE(hub.seen.wait_for("text over tls"));
  // The tunnel is closed before the control connection, and the closing of the latter is what the
  // relay-down reports.
  relay.tunnel.push({Step::Type::Close, ""});
  relay.control.push({Step::Type::Close, ""});
  auto down = log_.wait(kind_is("relay-down"), &from);
  ASSERT_TRUE(down);
  EXPECT_EQ(msg::text_field(*down, "detail"), "公网通道已断开（可重新开启）");
  ::unsetenv("SSL_CERT_FILE");
}

// ---- Queues between tasks
// ---------------------------------------------------------------------------------

// Senders on other threads race the receiver's parking on its strand: every item arrives, in
// order per sender, and the receiver learns the end once the last sender is gone.
TEST(HuddleChannel, AWaitingCoroutineGetsEveryItemAndTheEnd) {
  constexpr int kSenders = 4;
  constexpr int kItems = 20000;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  auto receiver = std::make_shared<Receiver<std::pair<int, int>>>(std::move(rx));
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::pair<int, bool>> result;  // items received, all in order
  // The captures live in the lambda object and not in the coroutine's frame, so drain has to
  // outlive the coroutine. The wait for the result at the end of the test sees to that.
  auto drain = [&, receiver]() -> awaitable<void> {
    ChannelWaiter<std::pair<int, int>> waiter(co_await asio::this_coro::executor, *receiver);
    std::vector<int> next(kSenders, 0);
    int received = 0;
    bool in_order = true;
    while (auto item = co_await waiter.next()) {
      // Each sender numbers its items from 0, and next holds the number expected from each of
      // them. Items of different senders may mix freely; one out of turn clears the flag for good.
      in_order = in_order && item->second == next[item->first]++;
      ++received;
    }
    std::lock_guard lock(mutex);
    result.emplace(received, in_order);
    cv.notify_all();
  };
  // The coroutine runs on a strand of the runtime while the senders are plain threads, so a send
  // can fall exactly between the receiver finding nothing and going to sleep. An item lost in that
  // gap would leave the test waiting.
  asio::co_spawn(asio::make_strand(runtime::io_context()), drain(), asio::detached);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    // Each thread owns a copy of the sender, and the copy goes when the thread's function is
    // destroyed.
    senders.emplace_back([s, tx = tx] {
      for (int i = 0; i < kItems; ++i) {
        tx.send({s, i});
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  // The test's own sender has to go as well. While it lived the channel would not end and the
  // receiver would wait for ever.
  tx.reset();
  for (auto& t : senders) t.join();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return result.has_value(); }));
  // Four senders with 20000 items each make 80000.
  EXPECT_EQ(result->first, kSenders * kItems);
  EXPECT_TRUE(result->second);
}

// ---- The hub, one event at a time
// ----------------------------------------------------------------

namespace hubtest {

constexpr std::string_view kNo = "12345678";
// The address of the room's own peer. The hub makes a member the host when it connects from
// exactly this address and port, so a test chooses the host by its remote address.
constexpr std::string_view kOwnAddress = "127.0.0.1:5000";

// One connection as the hub sees it, without a socket: rx holds what the hub queued for it, and
// challenge is what its proof has to sign.
struct Conn {
  std::string id;
  Receiver<OutMessage> rx;
  Bytes challenge;
  std::vector<wire::BinaryFrame> binaries;
};

// Drives the hub's state by direct calls on the test's thread. There is no network and no real
// clock, so each event is finished when the call returns and time moves only when a test adds to
// now.
struct HubFixture {
  hub::HubState hub;
  Clock::time_point now{};
  int next_id = 0;

  explicit HubFixture(std::vector<records::ChatEvent> history = {}) {
    RoomContext room;
    room.huddle_no = std::string(kNo);
    room.name = "Room";
    room.owner_nick = "owner";
    room.salt = base64::encode(range_bytes(0, 15));
    room.history = std::move(history);
    room.created_at = 42;
    room.admission_key = key_of(0x50);
    room.transport_key = key_of(0x20);
    room.own_endpoint = std::make_shared<Guarded<std::string>>(std::string(kOwnAddress));
    hub = hub::make_state(std::move(room));
    // The clock reads now through a pointer to this fixture, so the fixture must stay where it was
    // built. A copy of it would go on reading the original's time.
    hub.clock = [this] { return now; };
  }

  Conn open(std::string remote = "127.0.0.1:6000") {
    auto [tx, rx] = make_channel<OutMessage>();
    Conn c{"conn-" + std::to_string(++next_id), std::move(rx), range_bytes(0, 15), {}};
    // The connection's number goes into the challenge, so each connection signs something
    // different and the proof of one is no use to another.
    c.challenge[0] = static_cast<std::uint8_t>(next_id);
    std::string address = remote.substr(0, remote.rfind(':'));
    EXPECT_FALSE(
        hub::handle_event(hub, HubEvent{HubEvent::Opened{c.id, std::move(tx), c.challenge,
                                                         std::move(remote), std::move(address)}}));
    return c;
  }

  std::string proof_for(const Conn& c) const {
    return base64::encode(crypto::hmac_sha256(hub.room.admission_key, c.challenge));
  }

  json::Value join_body(const Conn& c, std::string nick) const {
    return msg::join(kNo, nick, proof_for(c));
  }

  bool text(const Conn& c, const std::string& frame) {
    // The result tells whether the room is over. It is true when the host goes or the hub is
    // stopped and false for the events after which the room goes on.
    return hub::handle_event(hub, HubEvent{HubEvent::Text{c.id, frame}});
  }

  void join(const Conn& c, std::string nick) {
    text(c, wire::encode_frame("join", join_body(c, std::move(nick))));
  }

  // Texts queued for a connection (content frames opened), "<close>" for a close message;
  // binary messages are opened into `c.binaries`.
  std::vector<std::string> drain(Conn& c) const {
    std::vector<std::string> out;
    std::optional<OutMessage> item;
    // Empties the queue without waiting, which is enough because the hub has finished when its
    // call returns. The exception is the chunks of a download, which come from other threads and
    // need wait_chunks().
    while (c.rx.try_receive(item) == Receiver<OutMessage>::Status::Item) {
      if (item->type == OutMessage::Type::Binary) {
        auto frame = wire::decode_binary_frame(hub.room.transport_key, item->bytes);
        if (frame) c.binaries.push_back(std::move(*frame));
      } else if (item->type == OutMessage::Type::Close) {
        out.push_back("<close>");
      } else if (item->type == OutMessage::Type::Text) {
        auto frame = wire::decode_content_frame(hub.room.transport_key, item->text);
        if (!frame) {
          out.push_back("!" + frame.error());
        } else if (item->text.starts_with(R"({"d":)")) {
          json::Value body = frame->body;
          // The kind of a sealed frame stands outside the seal. It is added to the opened body so
          // that sealed and plain frames can be compared as the same sort of text.
          if (body.is_object()) body["kind"] = json::Value(frame->kind);
          out.push_back(json::to_string(body));
        } else {
          out.push_back(item->text);
        }
      }
      item.reset();
    }
    return out;
  }

  // Joins `nick` and forgets what it was sent.
  Conn member(std::string nick, std::string remote = "127.0.0.1:6000") {
    Conn c = open(std::move(remote));
    join(c, std::move(nick));
    drain(c);
    return c;
  }
};

std::string error_frame(std::string_view code, std::string_view detail) {
  return wire::encode_frame("error", msg::error(code, detail));
}

}  // namespace hubtest

using hubtest::HubFixture;

TEST(HuddleHub, JoinRefusalsInCheckOrder) {
  const struct {
    std::string name;
    bool gate_open;
    int members_before;
    std::function<json::Value(HubFixture&, const hubtest::Conn&)> body;
    std::string code, detail;
  } cases[] = {
      {"gate closed before the version", false, 0,
       [](HubFixture&, const hubtest::Conn&) { return json::Value(json::Object{}); },
       "huddle_join_gate", "群主已停止加入"},
      {"version as text", true, 0,
       [](HubFixture& f, const hubtest::Conn& c) {
         auto b = f.join_body(c, "g");
         b["ver"] = json::Value("1");
         return b;
       },
       "huddle_ver", "协议版本不符"},
      {"version 1.0", true, 0,
       [](HubFixture& f, const hubtest::Conn& c) {
         auto b = f.join_body(c, "g");
         b["ver"] = json::Value(1.0);
         return b;
       },
       "huddle_ver", "协议版本不符"},
      {"another room", true, 0,
       [](HubFixture& f, const hubtest::Conn& c) {
         auto b = f.join_body(c, "g");
         b["huddleNo"] = json::Value("87654321");
         return b;
       },
       "huddle_pwd", "群不匹配"},
      {"empty nick", true, 0,
       [](HubFixture& f, const hubtest::Conn& c) { return f.join_body(c, ""); }, "huddle_pwd",
       "群不匹配"},
      {"full room with the right proof", true, 16,
       [](HubFixture& f, const hubtest::Conn& c) { return f.join_body(c, "g"); }, "huddle_full",
       "群已满"},
      {"31-byte proof", true, 0,
       [](HubFixture& f, const hubtest::Conn& c) {
         auto b = f.join_body(c, "g");
         b["proof"] = json::Value(base64::encode(Bytes(31, 1)));
         return b;
       },
       "huddle_pwd", "口令错误"},
      {"proof without its padding", true, 0,
       [](HubFixture& f, const hubtest::Conn& c) {
         // The proof has the right bytes but lacks the closing sign of its Base64, and the decoder
         // does not forgive that.
         auto b = f.join_body(c, "g");
         std::string p = f.proof_for(c);
         p.pop_back();
         b["proof"] = json::Value(p);
         return b;
       },
       "huddle_pwd", "口令错误"},
      {"proof of another challenge", true, 0,
       [](HubFixture& f, const hubtest::Conn& c) {
         auto b = f.join_body(c, "g");
         b["proof"] = json::Value(
             base64::encode(crypto::hmac_sha256(f.hub.room.admission_key, Bytes(16, 9))));
         return b;
       },
       "huddle_pwd", "口令错误"},
  };
  for (const auto& c : cases) {
    HubFixture f;
    for (int i = 0; i < c.members_before; ++i) f.member("m" + std::to_string(i));
    f.hub.join_gate = c.gate_open;
    auto conn = f.open();
    f.text(conn, wire::encode_frame("join", c.body(f, conn)));
    // The error goes out first and the close behind it, so the client can still read why it was
    // refused.
    EXPECT_EQ(f.drain(conn),
              (std::vector<std::string>{hubtest::error_frame(c.code, c.detail), "<close>"}))
        << c.name;
    EXPECT_FALSE(f.hub.pending.contains(conn.id)) << c.name;
    EXPECT_EQ(f.hub.members.size(), static_cast<std::size_t>(c.members_before)) << c.name;
    // A refused connection that tries again gets nothing.
    f.text(conn, wire::encode_frame("join", f.join_body(conn, "g")));
    EXPECT_TRUE(f.drain(conn).empty()) << c.name;
  }
}

TEST(HuddleHub, TheHostIsTheOwnPeersConnection) {
  HubFixture f;
  // Same nick as the owner and a right proof, but from another port. It becomes an ordinary
  // member, so the name gives no rights.
  auto impostor = f.open("127.0.0.1:6000");
  f.join(impostor, "owner");
  auto own = f.open(std::string(hubtest::kOwnAddress));
  f.join(own, "owner");
  ASSERT_EQ(f.hub.members.size(), 2u);
  EXPECT_FALSE(f.hub.members[0].is_host);
  EXPECT_TRUE(f.hub.members[1].is_host);
  auto frames = f.drain(own);
  // The sealed room key must come before the welcome, since the welcome is sealed under it and
  // could not be read otherwise.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_TRUE(frames[0].starts_with(R"({"data":")")) << frames[0];
  auto welcome = json::parse(frames[1]);
  ASSERT_TRUE(welcome) << frames[1];
  EXPECT_EQ(msg::text_field(*welcome, "role"), "host");
  EXPECT_EQ(welcome->find("roster")->as_array().size(), 2u);
  EXPECT_EQ(msg::text_field(*welcome, "selfConnId"), own.id);
  // The impostor saw presence before the sys event of the own peer's join.
  auto seen = f.drain(impostor);
  // Only the last two frames are looked at; what the impostor received for its own join comes
  // before them.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(seen[seen.size() - 2].find(R"("kind":"presence")") != std::string::npos);
  EXPECT_TRUE(seen.back().find(R"("kind":"sys")") != std::string::npos);
}

// The owner's window opened again: the host alone gets the room as it stands, nobody hears of it,
// and a room whose host has not joined yet sends nothing (its own welcome is still to come).
TEST(HuddleHub, AWelcomeIsSentAgainToTheHostOnly) {
  HubFixture f;
  EXPECT_FALSE(hub::handle_event(f.hub, HubEvent{HubEvent::WelcomeHost{}}));
  auto guest = f.member("guest");
  // There is a member now but still no host, so the request is dropped and the guest is not sent a
  // welcome in the host's place.
  EXPECT_FALSE(hub::handle_event(f.hub, HubEvent{HubEvent::WelcomeHost{}}));
  EXPECT_TRUE(f.drain(guest).empty());
  auto host = f.member("owner", std::string(hubtest::kOwnAddress));
  f.drain(guest);
  EXPECT_FALSE(hub::handle_event(f.hub, HubEvent{HubEvent::WelcomeHost{}}));
  EXPECT_TRUE(f.drain(guest).empty());
  auto frames = f.drain(host);
  ASSERT_EQ(frames.size(), 1u);
  auto welcome = json::parse(frames[0]);
  ASSERT_TRUE(welcome) << frames[0];
  EXPECT_EQ(msg::text_field(*welcome, "kind"), "welcome");
  EXPECT_EQ(msg::text_field(*welcome, "role"), "host");
  EXPECT_EQ(msg::text_field(*welcome, "selfConnId"), host.id);
  EXPECT_EQ(welcome->find("roster")->as_array().size(), 2u);
  EXPECT_EQ(welcome->find("history")->as_array().size(), 2u);  // the two joins
}

// Wrong proofs shut out the address they came from, and only that one.
TEST(HuddleHub, FailedProofsThrottleTheirAddressForAMinute) {
  HubFixture f;
  // The proof has the right length and decodes cleanly, so it fails at the comparison itself and
  // counts as a wrong password.
  auto wrong = [&](std::string remote) {
    auto c = f.open(std::move(remote));
    auto b = f.join_body(c, "g");
    b["proof"] = json::Value(base64::encode(Bytes(32, 0)));
    f.text(c, wire::encode_frame("join", b));
    return f.drain(c);
  };
  // Tells a success by the growth of the member list. The nick is taken from that count, so each
  // member gets a different one.
  auto joins = [&](std::string remote) {
    const std::size_t before = f.hub.members.size();
    auto c = f.open(std::move(remote));
    f.join(c, "g" + std::to_string(before));
    return f.hub.members.size() == before + 1;
  };
  // Ten failures from ten ports of one address. They add up because the port is left out, so
  // opening a new connection does not give new tries.
  for (int i = 0; i < 10; ++i) wrong("192.168.1.9:" + std::to_string(40000 + i));
  EXPECT_FALSE(joins("192.168.1.9:41000")) << "the right proof from that address";
  EXPECT_TRUE(joins("192.168.1.10:41000")) << "another address";
  EXPECT_TRUE(joins("127.0.0.2:41000"));
  auto own = f.open(std::string(hubtest::kOwnAddress));
  f.join(own, "owner");
  EXPECT_EQ(f.hub.members.back().conn_id, own.id) << "the own peer is exempt";
  for (int i = 0; i < 4; ++i) wrong("127.0.0.2:" + std::to_string(42000 + i));
  EXPECT_TRUE(joins("127.0.0.2:42010")) << "four failures leave an address open";
  // At 59 seconds the address is still shut and at 60 it is open. The refused try in between does
  // not start the minute again.
  f.now += std::chrono::seconds(59);
  EXPECT_FALSE(joins("192.168.1.9:41001"));
  f.now += std::chrono::seconds(1);
  EXPECT_TRUE(joins("192.168.1.9:41002"));
  // Addresses whose failures have aged out are forgotten.
  wrong("10.0.0.1:1");
  // The failures of the two earlier addresses are older than a minute and are cleared, so only the
  // new address is left. Without that the table would grow with each address ever seen.
  EXPECT_EQ(f.hub.failed_proofs.size(), 1u);
}

TEST(HuddleHub, PendingConnectionsAreBoundedInCountAndTime) {
  HubFixture f;
  f.member("owner", std::string(hubtest::kOwnAddress));  // pending stay while someone is in
  std::vector<hubtest::Conn> conns;
  // Fills all places but one. The fresh connection takes the last a second before the others are
  // due, and the extra one finds no place and is closed at once.
  for (std::size_t i = 0; i + 1 < hub::kMaxPending; ++i) conns.push_back(f.open());
  f.now += hub::kPendingDeadline - std::chrono::seconds(1);
  auto fresh = f.open();
  auto extra = f.open();
  EXPECT_EQ(f.drain(extra), std::vector<std::string>{"<close>"});
  EXPECT_EQ(f.hub.pending.size(), hub::kMaxPending);
  // The call does nothing here because the owner is a member. In a hub without members, as at the
  // end of this test, it closes whoever is waiting.
  hub::close_pending_if_empty(f.hub);
  EXPECT_EQ(f.hub.pending.size(), hub::kMaxPending);
  hub::close_overdue_pending(f.hub);
  EXPECT_EQ(f.hub.pending.size(), hub::kMaxPending);
  // The first connections have now waited exactly the allowed time, and that already counts as
  // overdue. The fresh one is a second old and stays.
  f.now += std::chrono::seconds(1);
  hub::close_overdue_pending(f.hub);
  EXPECT_EQ(f.hub.pending.size(), 1u);
  EXPECT_TRUE(f.drain(fresh).empty());
  EXPECT_EQ(f.drain(conns[5]), std::vector<std::string>{"<close>"});

  HubFixture empty;
  auto idle = empty.open();
  hub::close_pending_if_empty(empty.hub);
  EXPECT_EQ(empty.drain(idle), std::vector<std::string>{"<close>"});
}

// The listener's count of unadmitted connections: one address is held to its share, the others
// keep coming in, and a place is given back when a connection leaves.
TEST(HuddleHub, TheGateHoldsEachAddressToItsShare) {
  hub::AdmissionGate gate;
  for (std::size_t i = 0; i < hub::kMaxUnadmittedPerAddress; ++i) {
    EXPECT_TRUE(gate.enter("127.0.0.1")) << i;
  }
  EXPECT_FALSE(gate.enter("127.0.0.1"));
  EXPECT_TRUE(gate.enter("127.0.0.2"));
  gate.leave("127.0.0.1");
  EXPECT_TRUE(gate.enter("127.0.0.1"));
  EXPECT_FALSE(gate.enter("127.0.0.1"));

  // All addresses together are bounded too; a refused address holds nothing.
  hub::AdmissionGate full;
  std::size_t taken = 0;
  // Fills the gate with as many addresses as it takes, each up to its own share. The inner limit
  // stops at the total, so the test holds even when the total is no multiple of the share.
  for (int a = 0; taken < hub::kMaxUnadmitted; ++a) {
    for (std::size_t i = 0; i < hub::kMaxUnadmittedPerAddress && taken < hub::kMaxUnadmitted;
         ++i, ++taken) {
      ASSERT_TRUE(full.enter("10.0.0." + std::to_string(a)));
    }
  }
  EXPECT_FALSE(full.enter("10.1.0.1"));
  // A refused entry must leave no count behind; otherwise the address would use up its share with
  // connections it never got.
  EXPECT_EQ(full.held("10.1.0.1"), 0u);
  full.leave("10.0.0.0");
  EXPECT_TRUE(full.enter("10.1.0.1"));
}

// A content frame that comes again as it was (its seal's nonce already seen) is dropped, from its
// sender and from anybody else; the same text sealed afresh is a new line.
TEST(HuddleHub, AReplayedContentFrameIsTakenOnce) {
  HubFixture f;
  auto host = f.member("owner", std::string(hubtest::kOwnAddress));
  auto guest = f.member("guest", "127.0.0.2:5000");
  f.drain(host);
  const std::string frame = *wire::encode_content_frame(f.hub.room.transport_key, "chat-send",
                                                        json::Object{{"text", json::Value("hi")}});
  f.text(guest, frame);
  f.text(guest, frame);
  // The host sends the guest's frame again. The hub remembers seals for the room as a whole, so a
  // frame copied by another member is recognised too.
  f.text(host, frame);
  EXPECT_EQ(f.drain(host).size(), 1u);
  f.text(guest, *wire::encode_content_frame(f.hub.room.transport_key, "chat-send",
                                            json::Object{{"text", json::Value("hi")}}));
  EXPECT_EQ(f.drain(host).size(), 1u);
  EXPECT_EQ(f.hub.last_seq, 4u);  // two joins, two lines
}

TEST(HuddleWire, TheReplayGuardKnowsTwoGenerationsOfNonces) {
  wire::ReplayGuard guard;
  // Writes the number into the first bytes and leaves the rest zero, so different numbers give
  // different nonces.
  auto nonce = [](std::uint32_t n) {
    wire::SealNonce out{};
    std::memcpy(out.data(), &n, sizeof n);
    return out;
  };
  EXPECT_TRUE(guard.first_sight(nonce(0)));
  EXPECT_FALSE(guard.first_sight(nonce(0)));
  const auto generation = static_cast<std::uint32_t>(wire::ReplayGuard::kGeneration);
  // Together with nonce 0 these are exactly two generations. The first holds 0 up to kGeneration -
  // 1 and the second the rest. Each is new, so none may be refused.
  for (std::uint32_t n = 1; n < 2 * generation; ++n) ASSERT_TRUE(guard.first_sight(nonce(n)));
  EXPECT_FALSE(guard.first_sight(nonce(generation))) << "the previous generation is kept";
  // Nonce 0 belonged to the first generation, which has been dropped. The guard's memory stays
  // bounded at the price of forgetting seals that old.
  EXPECT_TRUE(guard.first_sight(nonce(0))) << "older ones are let go";
}

TEST(HuddleHub, ContentRenameTransferHistoryAndGate) {
  std::vector<records::ChatEvent> history;
  for (std::uint64_t seq = 1; seq <= 250; ++seq) {
    history.push_back({seq, "chat", "a", 1, json::Object{}});
  }
  // Leaves numbers 51 to 250, so the hub must take its count from the last event and not from the
  // number of events.
  history.erase(history.begin(), history.begin() + 50);
  HubFixture f(history);
  auto host = f.member("owner", std::string(hubtest::kOwnAddress));
  EXPECT_EQ(f.hub.last_seq, 251u);  // 200 loaded, the host's own join recorded
  auto guest = f.member("guest");
  f.drain(host);
  auto content = [&](const hubtest::Conn& c, std::string_view kind, json::Value body) {
    f.text(c, *wire::encode_content_frame(f.hub.room.transport_key, kind, body));
  };

  // A line is passed on with its blanks, but one made of nothing else is dropped. The plain
  // chat-send behind it is accepted like a sealed one, so two lines reach each member.
  content(guest, "chat-send", json::Object{{"text", json::Value(" hi ")}});
  content(guest, "chat-send", json::Object{{"text", json::Value(" \t\n")}});
  f.text(guest, R"({"kind":"chat-send","text":"plain"})");
  EXPECT_EQ(f.drain(guest).size(), 2u);
  auto chats = f.drain(host);
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_NE(chats[0].find(R"("payload":{"text":" hi "},"sender":"guest","seq":253)"),
            std::string::npos)
      << chats[0];

  content(guest, "rename-set", json::Object{{"name", json::Value("x")}});
  EXPECT_EQ(f.drain(guest),
            std::vector<std::string>{hubtest::error_frame("huddle_io", "仅群主可改名")});
  content(host, "rename-set", json::Object{{"name", json::Value("  ")}});
  EXPECT_EQ(f.drain(host),
            std::vector<std::string>{hubtest::error_frame("huddle_io", "群名不能为空")});
  // The name is trimmed before it is compared, so " Room " is the name the room already has, and
  // nobody is told.
  content(host, "rename-set", json::Object{{"name", json::Value(" Room ")}});
  EXPECT_TRUE(f.drain(host).empty());
  content(host, "rename-set", json::Object{{"name", json::Value(" New ")}});
  auto renamed = f.drain(guest);
  ASSERT_EQ(renamed.size(), 2u);
  // Members get the new name first and then the recorded event with the old and the new one, which
  // also takes a number in the history.
  EXPECT_EQ(renamed[0], R"({"kind":"group-renamed","name":"New"})");
  EXPECT_NE(renamed[1].find(R"("payload":{"name":"New","old":"Room","type":"renamed"})"),
            std::string::npos);
  f.drain(host);

  content(guest, "transfer-req", json::Object{{"targetConnId", json::Value(host.id)}});
  EXPECT_EQ(f.drain(guest),
            std::vector<std::string>{hubtest::error_frame("huddle_io", "仅群主可发起转让")});
  // The host may not name himself as the target. He gets the same answer as for a member who is
  // not there.
  content(host, "transfer-req", json::Object{{"targetConnId", json::Value(host.id)}});
  EXPECT_EQ(f.drain(host),
            std::vector<std::string>{hubtest::error_frame("huddle_io", "目标成员不在线")});
  content(host, "transfer-req", json::Object{{"targetConnId", json::Value(guest.id)}});
  EXPECT_EQ(f.drain(guest), std::vector<std::string>{
                                R"({"fromNick":"owner","kind":"transfer-req","targetConnId":")" +
                                guest.id + R"("})"});
  // An answer without an accept field counts as a refusal, so a transfer is never agreed to by a
  // malformed frame.
  content(guest, "transfer-ans", json::Object{});
  EXPECT_EQ(f.drain(host), std::vector<std::string>{
                               R"({"accept":false,"kind":"transfer-ans","targetNick":"guest"})"});

  // Below 60 the ring holds 56, 57, 58 and 59. It keeps the newest 200 events, and the last number
  // is 255 after two joins, two lines and the renaming.
  content(guest, "history-req", json::Object{{"beforeSeq", json::Value(60)}});
  auto page = json::parse(f.drain(guest).at(0));
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->find("done")->as_bool());             // no chat log: the ring answers
  EXPECT_EQ(page->find("events")->as_array().size(), 4u);  // the ring holds 56..255

  f.text(guest, R"({"d":"AAAA","kind":"chat-send"})");
  EXPECT_EQ(f.drain(guest),
            std::vector<std::string>{hubtest::error_frame("huddle_io", "帧解密失败")});
  // In JSON the escape is the letter d, but the frame does not begin with the characters of a
  // sealed one. It gets no answer, while the same seal written plainly before was told that it did
  // not open.
  f.text(guest, R"({"\u0064":"AAAA","kind":"chat-send"})");
  EXPECT_TRUE(f.drain(guest).empty());

  EXPECT_FALSE(hub::handle_event(f.hub, HubEvent{HubEvent::SetJoinGate{true}}));
  EXPECT_EQ(f.drain(guest), std::vector<std::string>{R"({"kind":"join-gate","open":true})"});
  f.drain(host);

  // A goodbye is handled like a lost connection: the others see the presence change and then the
  // recorded event, and the one who left gets nothing more.
  EXPECT_FALSE(f.text(guest, R"({"kind":"bye"})"));
  auto left = f.drain(host);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_NE(left[0].find(R"("joinKind":"leave")"), std::string::npos);
  EXPECT_NE(left[1].find(R"("type":"leave")"), std::string::npos);
  EXPECT_TRUE(f.drain(guest).empty());
  // The host's departure ends the room, hence the true result. The notice and the close are still
  // queued for whoever is on the list at that moment, the host included.
  EXPECT_TRUE(hub::handle_event(f.hub, HubEvent{HubEvent::Closed{host.id}}));
  EXPECT_EQ(f.drain(host), (std::vector<std::string>{R"({"kind":"room-closed"})", "<close>"}));
}

// ---- Shared files at the hub
// -----------------------------------------------------------------------

class HuddleHubFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kes::test::fresh_test_dir("kes-huddle-files");
    // The hub normally has no folder in this fixture; setting one is what enables the file area
    // for these tests.
    f_.hub.files_dir = dir_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void content(const hubtest::Conn& c, std::string_view kind, json::Value body) {
    f_.text(c, *wire::encode_content_frame(f_.hub.room.transport_key, kind, body));
  }
  void start(const hubtest::Conn& c, std::string id, std::string name, json::Value size,
             std::string sha, json::Value msg = json::Value("file")) {
    content(c, "upload-start",
            json::Object{{"msg", std::move(msg)},
                         {"name", json::Value(std::move(name))},
                         {"sha256", json::Value(std::move(sha))},
                         {"size", std::move(size)},
                         {"transferId", json::Value(std::move(id))}});
  }
  // The sequence number stays 0 unless a test gives one, even for several chunks in a row. The hub
  // appends in the order of arrival and does not sort by that number.
  void chunk(const hubtest::Conn& c, std::string id, ByteView payload, std::uint64_t seq = 0) {
    auto frame = wire::encode_binary_frame(f_.hub.room.transport_key, 1,
                                           json::Object{{"seqNo", json::Value(seq)},
                                                        {"size", json::Value(payload.size())},
                                                        {"transferId", json::Value(std::move(id))}},
                                           payload);
    EXPECT_FALSE(hub::handle_event(f_.hub, HubEvent{HubEvent::Binary{c.id, std::move(*frame)}}));
  }
  // Uploads `data` whole under `id`.
  void upload(const hubtest::Conn& c, std::string id, std::string name, const Bytes& data,
              std::string msg = "file") {
    start(c, id, std::move(name), json::Value(data.size()), sha256_hex(data),
          json::Value(std::move(msg)));
    // Cuts the data as a member would, with a shorter last chunk: 200000 bytes make three of 65536
    // and one of 3392.
    for (std::size_t at = 0; at < data.size(); at += msg::kChunkSize) {
      const std::size_t n = std::min(msg::kChunkSize, data.size() - at);
      chunk(c, id, ByteView(data.data() + at, n));
    }
  }
  // Waits until `count` chunks have come for `c` (the readers run on the blocking pool).
  std::vector<std::string> wait_chunks(hubtest::Conn& c, std::size_t count) {
    std::vector<std::string> texts;
    // Each round empties the queue, keeps the texts for the caller and adds the chunks to the
    // connection. Earlier chunks count too, so a test clears them before it waits for a second
    // download.
    kes::test::poll_until(
        [&] {
          auto more = f_.drain(c);
          texts.insert(texts.end(), more.begin(), more.end());
          return c.binaries.size() >= count;
        },
        std::chrono::seconds(10));
    return texts;
  }

  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  HubFixture f_;
};

TEST_F(HuddleHubFiles, UploadStartsAreCheckedBeforeAnythingIsRegistered) {
  auto host = f_.member("owner", std::string(hubtest::kOwnAddress));
  const std::string bad = hubtest::error_frame("huddle_io", "文件参数无效");
  const struct {
    std::string name;
    std::string id;
    std::string file;
    json::Value size;
    std::vector<std::string> reply;
  } cases[] = {
      {"size 0", "t1", "a.txt", json::Value(0), {bad}},
      {"fractional size", "t1", "a.txt", json::Value(1.5), {bad}},
      {"negative size", "t1", "a.txt", json::Value(-3), {bad}},
      {"empty name", "t1", "", json::Value(10), {bad}},
      {"no transferId", "", "a.txt", json::Value(10), {}},
      {"transferId with a backslash", "a\\b", "a.txt", json::Value(10), {}},
      {"transferId ..", "..", "a.txt", json::Value(10), {}},
  };
  for (const auto& c : cases) {
    start(host, c.id, c.file, c.size, "x");
    EXPECT_EQ(f_.drain(host), c.reply) << c.name;
    EXPECT_TRUE(f_.hub.uploads.empty()) << c.name;
  }
  content(host, "upload-start", json::Object{{"name", json::Value("a")}, {"size", json::Value(1)}});
  EXPECT_TRUE(f_.drain(host).empty()) << "a missing transferId gets no answer";
}

TEST_F(HuddleHubFiles, ChunksAreTakenFromTheUploaderWithinTheSize) {
  auto host = f_.member("owner", std::string(hubtest::kOwnAddress));
  auto guest = f_.member("guest");
  f_.drain(host);
  const Bytes data = pattern_bytes(100);
  const std::string sha = sha256_hex(data);
  start(guest, "t1", "a.bin", json::Value(100), sha);
  EXPECT_EQ(f_.drain(guest), std::vector<std::string>{
                                 R"({"kind":"upload-ack","name":"a.bin","offset":0,"sha256":")" +
                                 sha + R"(","size":100,"transferId":"t1"})"});
  chunk(guest, "t1", ByteView(data.data(), 10));
  // Announced again: the partial file goes and the upload starts over.
  start(guest, "t1", "a.bin", json::Value(100), sha);
  // The ten bytes received before are thrown away, and the offset 0 tells the uploader to begin
  // again. Keeping them would put the new chunks behind old content.
  EXPECT_NE(f_.drain(guest).at(0).find(R"("offset":0)"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "t1.part"));
  EXPECT_EQ(f_.hub.uploads.at("t1").received, 0u);

  chunk(guest, "t1", ByteView(data.data(), 95));
  // Knowing the transferId is not enough: the chunk comes from a connection that does not hold the
  // upload and is ignored. The guest then sends the same five bytes and completes it.
  chunk(host, "t1", ByteView(data.data() + 95, 5));  // another connection's chunk
  chunk(guest, "t1", ByteView(data.data() + 95, 5));
  EXPECT_EQ(f_.hub.uploads.size(), 0u) << "95 + 5 completes it";
  f_.drain(guest);
  f_.drain(host);

  start(guest, "t2", "b.bin", json::Value(100), sha);
  chunk(guest, "t2", ByteView(data.data(), 95));
  // 95 + 10 is more than 100. Nothing of the chunk is taken, not even the part that would fit, so
  // the count stays at 95 and the upload can go on.
  chunk(guest, "t2", ByteView(data.data() + 90, 10));  // would pass the size: dropped whole
  EXPECT_EQ(f_.hub.uploads.at("t2").received, 95u);
  content(host, "cancel-upload", json::Object{{"transferId", json::Value("t2")}});
  EXPECT_TRUE(f_.hub.uploads.contains("t2")) << "only the uploader cancels";
  // A resume moves the upload to the asking connection.
  content(host, "upload-resume", json::Object{{"transferId", json::Value("t2")}});
  EXPECT_EQ(f_.drain(host), std::vector<std::string>{
                                R"({"kind":"upload-ack","name":"b.bin","offset":95,"sha256":")" +
                                sha + R"(","size":100,"transferId":"t2"})"});
  chunk(guest, "t2", ByteView(data.data() + 95, 5));
  EXPECT_EQ(f_.hub.uploads.at("t2").received, 95u);
  // An unknown upload is answered and not refused: the empty name and the size 0 tell the asker
  // that there is nothing to resume.
  content(host, "upload-resume", json::Object{{"transferId", json::Value("nope")}});
  EXPECT_EQ(
      f_.drain(host),
      std::vector<std::string>{
          R"({"kind":"upload-ack","name":"","offset":0,"sha256":"","size":0,"transferId":"nope"})"});
  content(host, "cancel-upload", json::Object{{"transferId", json::Value("t2")}});
  EXPECT_FALSE(f_.hub.uploads.contains("t2"));
  EXPECT_FALSE(fs::exists(dir_ / "t2.part"));
}

TEST_F(HuddleHubFiles, CompletedUploadsAreStoredIndexedAndAnnounced) {
  auto host = f_.member("owner", std::string(hubtest::kOwnAddress));
  auto guest = f_.member("guest");
  f_.drain(host);
  const Bytes data = pattern_bytes(200000);
  upload(guest, "t1", "report.pdf", data);
  upload(host, "t2", "docs/report.pdf", data, "img");
  auto seen = f_.drain(guest);
  ASSERT_GE(seen.size(), 3u);
  // Entry 0 is the acknowledgement of the guest's own upload, and the event for the finished file
  // follows it. The announcement of the host's file comes last and has the kind given as msg.
  EXPECT_NE(
      seen[1].find(R"("kind":"file","payload":{"fileId":"t1","name":"report.pdf","sha256":")"),
      std::string::npos)
      << seen[1];
  EXPECT_NE(seen[1].find(R"("size":200000},"sender":"guest")"), std::string::npos) << seen[1];
  EXPECT_NE(seen.back().find(R"("kind":"img")"), std::string::npos) << seen.back();
  EXPECT_EQ(listing(), (std::vector<std::string>{"meta.json", "report (1).pdf", "report.pdf"}));
  const auto meta = files::load_meta(dir_);
  ASSERT_EQ(meta.size(), 2u);
  // The name on disk is cut down and numbered, because report.pdf is already there. The entry
  // keeps the name as it was sent, which is what members are shown.
  EXPECT_EQ(meta[1].disk, "report (1).pdf");
  EXPECT_EQ(meta[1].item.name, "docs/report.pdf");
  EXPECT_EQ(meta[0].item.sender, "guest");

  // An uppercase digest never matches: the uploader is told and nothing stays.
  std::string upper = sha256_hex(data);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  start(guest, "t3", "x.bin", json::Value(data.size()), upper);
  for (std::size_t at = 0; at < data.size(); at += msg::kChunkSize) {
    chunk(guest, "t3", ByteView(data.data() + at, std::min(msg::kChunkSize, data.size() - at)));
  }
  auto refused = f_.drain(guest);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back(), hubtest::error_frame("huddle_io", "文件校验不符，请重传"));
  // Still the index and the two files from before: the refused upload has left neither a partial
  // file nor an entry.
  EXPECT_EQ(listing().size(), 3u);
}

TEST_F(HuddleHubFiles, DownloadsFromAnOffsetAndCancels) {
  auto host = f_.member("owner", std::string(hubtest::kOwnAddress));
  auto guest = f_.member("guest");
  const Bytes data = pattern_bytes(200000, 7);
  upload(host, "f1", "a.bin", data);
  f_.drain(host);
  f_.drain(guest);

  // From 70000 there are 130000 bytes left, which go out as 65536 and 64464. The numbers start at
  // 0 for this download and say nothing about the place in the file.
  f_.text(guest, R"({"fileId":"f1","kind":"download-start","offset":70000})");
  auto texts = wait_chunks(guest, 2);
  EXPECT_EQ(texts.at(0), R"({"fileId":"f1","kind":"download-ack","offset":70000})");
  ASSERT_EQ(guest.binaries.size(), 2u);
  EXPECT_EQ(guest.binaries[0].payload.size(), 65536u);
  EXPECT_EQ(guest.binaries[1].payload.size(), 64464u);
  EXPECT_EQ(guest.binaries[0].header.find("seqNo")->as_u64(), 0u);
  EXPECT_EQ(guest.binaries[1].header.find("seqNo")->as_u64(), 1u);
  EXPECT_EQ(json::to_string(guest.binaries[1].header), R"({"fileId":"f1","seqNo":1,"size":64464})");
  EXPECT_TRUE(std::equal(guest.binaries[0].payload.begin(), guest.binaries[0].payload.end(),
                         data.begin() + 70000));

  guest.binaries.clear();
  // An offset at the very end is valid and is acknowledged, but no chunk follows. A reader that
  // already has all bytes thus gets a clean answer.
  f_.text(guest, R"({"fileId":"f1","kind":"download-start","offset":200000})");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(f_.drain(guest),
            std::vector<std::string>{R"({"fileId":"f1","kind":"download-ack","offset":200000})"});
  EXPECT_TRUE(guest.binaries.empty());
  f_.text(guest, R"({"fileId":"nope","kind":"download-start"})");
  EXPECT_EQ(f_.drain(guest),
            std::vector<std::string>{hubtest::error_frame("huddle_io", "文件不存在")});

  content(host, "download-cancel", json::Object{{"fileId", json::Value("f1")}});
  // The entry is still there after the last chunk was sent. Like an upload, it can be cancelled
  // only over the connection that asked for it.
  EXPECT_TRUE(f_.hub.downloads.contains("f1")) << "another member's download stays";
  content(guest, "download-cancel", json::Object{{"fileId", json::Value("f1")}});
  EXPECT_FALSE(f_.hub.downloads.contains("f1"));
}

// Partial files of uploads that cannot finish go: when the uploader leaves, when the hub shuts
// down, and, for those a hosting that was killed left behind, when the hub starts. A stored file
// whose own name ends in ".part" stays.
TEST_F(HuddleHubFiles, PartialFilesOfUnfinishedUploadsAreRemoved) {
  auto host = f_.member("owner", std::string(hubtest::kOwnAddress));
  auto guest = f_.member("guest");
  // Three full chunks are announced and one is sent per upload, so both stay unfinished and leave
  // a partial file behind.
  const Bytes data = pattern_bytes(3 * msg::kChunkSize);
  const std::string sha = sha256_hex(data);
  upload(host, "t-stored", "notes.part", pattern_bytes(10));
  start(guest, "t-left", "a.bin", json::Value(data.size()), sha);
  chunk(guest, "t-left", ByteView(data.data(), msg::kChunkSize));
  ASSERT_TRUE(fs::exists(dir_ / "t-left.part"));
  EXPECT_FALSE(hub::handle_event(f_.hub, HubEvent{HubEvent::Closed{guest.id}}));
  EXPECT_FALSE(fs::exists(dir_ / "t-left.part")) << "its uploader left";

  start(host, "t-running", "b.bin", json::Value(data.size()), sha);
  chunk(host, "t-running", ByteView(data.data(), msg::kChunkSize));
  ASSERT_TRUE(write_file_atomic(dir_ / "t-killed.part", "left by a killed hosting"));
  // Three files end in .part here. The finished one and the one of the running upload must stay,
  // so the ending of the name alone cannot decide.
  hub::remove_stale_parts(f_.hub);
  EXPECT_EQ(listing(), (std::vector<std::string>{"meta.json", "notes.part", "t-running.part"}));

  f_.drain(host);
  // Stopping ends the room, hence the true result. It also removes the partial file of the running
  // upload, which nobody could resume afterwards.
  EXPECT_TRUE(hub::handle_event(f_.hub, HubEvent{HubEvent::Stop{}}));
  EXPECT_EQ(listing(), (std::vector<std::string>{"meta.json", "notes.part"}));
  EXPECT_EQ(f_.drain(host), (std::vector<std::string>{R"({"kind":"room-closed"})", "<close>"}))
      << "the process ends: the room closes as on the host's departure";
}

}  // namespace
}  // namespace kes::mod_huddle

namespace {
// The peers and hubs run on the runtime's workers: stop them before the process ends.
class RuntimeStopper : public ::testing::Environment {
 public:
  // Called once after the last test, when the fixtures are gone and no test needs a worker any
  // more.
  void TearDown() override { kes::runtime::stop(); }
};
// The registration has to happen before the tests are run, so it is done while the globals are set
// up. GoogleTest takes ownership of the object and deletes it; the pointer exists only to have
// something to initialise.
[[maybe_unused]] auto* const kRuntimeStopper =
    ::testing::AddGlobalTestEnvironment(new RuntimeStopper);
}  // namespace
