// Huddle rooms: keys and seals, wire frames, room folders, the chat log and the file area; then
// the hub and the peer over loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "db/db.h"
#include "json/json.h"
#include "mod_huddle/crypto.h"
#include "mod_huddle/files.h"
#include "mod_huddle/messages.h"
#include "mod_huddle/store.h"
#include "mod_huddle/wire.h"
#include "sealer/sealer.h"
#include "util/atomic_file.h"
#include "util/base64.h"

namespace kes::mod_huddle {
namespace {
namespace fs = std::filesystem;

Bytes range_bytes(std::uint8_t from, std::uint8_t to) {
  Bytes out;
  for (int b = from; b <= to; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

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

ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- Keys and seals ----------------------------------------------------------------------------

TEST(HuddleCrypto, KnownAnswers) {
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
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_TRUE(crypto::decrypt(key, *empty)->empty());

  const std::string kShort = "密文载荷过短";
  const std::string kOpen = "解密失败（密钥不符或载荷被篡改）";
  const struct {
    std::size_t size;
    std::string expected;
  } sizes[] = {{0, kShort}, {12, kShort}, {13, kOpen}, {27, kOpen}};
  for (const auto& c : sizes) {
    auto r = crypto::decrypt(key, Bytes(c.size, 7));
    ASSERT_FALSE(r) << c.size;
    EXPECT_EQ(r.error(), c.expected) << c.size;
  }
  EXPECT_EQ(crypto::decrypt(key_of(2), *a).error(), kOpen);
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
  Bytes shorter(proof.begin(), proof.end() - 1);
  Bytes longer(proof.begin(), proof.end());
  longer.push_back(0);
  EXPECT_FALSE(crypto::verify_proof(key, challenge, shorter));
  EXPECT_FALSE(crypto::verify_proof(key, challenge, longer));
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
  EXPECT_EQ(wire::encode_frame("a", json::Value(json::Object{{"kind", json::Value("b")}})),
            R"({"kind":"b"})");
  EXPECT_EQ(wire::encode_frame("a", json::Value(5)), R"({"kind":"a"})");
}

TEST(HuddleWire, DecodesTextFramesAsTheTableSays) {
  const Key key = key_of(9);
  const std::string content =
      *wire::encode_content_frame(key, "chat-send", json::Object{{"text", json::Value("hi")}});
  ASSERT_EQ(content.rfind(R"({"d":")", 0), 0u);
  ASSERT_TRUE(content.ends_with(R"(","kind":"chat-send"})"));
  const std::string array_inner = *wire::encode_content_frame(key, "x", json::Array{1, 2});
  const std::string other_key = *wire::encode_content_frame(key_of(10), "x", json::Object{});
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
      EXPECT_EQ(r.error().rfind(c.expected.substr(1), 0), 0u) << c.text << " -> " << r.error();
    } else {
      ASSERT_TRUE(r) << c.text << " -> " << r.error();
      EXPECT_EQ(json::to_string(r->body), c.expected) << c.text;
    }
  }
  EXPECT_EQ(*wire::decode_frame(content), "chat-send");
  EXPECT_EQ(wire::decode_frame("{").error().rfind("帧 JSON 解析失败: ", 0), 0u);
}

TEST(HuddleWire, BinaryFrames) {
  const Key key = key_of(4);
  const json::Value header = json::Object{{"fileId", json::Value("f")}, {"seqNo", json::Value(0)}};
  auto frame = wire::encode_binary_frame(key, 1, header, view("chunk"));
  ASSERT_TRUE(frame);
  const std::string head = R"({"fileId":"f","seqNo":0})";
  ASSERT_EQ(frame->size(), 5 + head.size() + 5 + 28);
  EXPECT_EQ((*frame)[0], 1);
  EXPECT_EQ((*frame)[4], head.size());
  auto back = wire::decode_binary_frame(key, *frame);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->tag, 1);
  EXPECT_EQ(back->header, header);
  EXPECT_EQ(std::string(back->payload.begin(), back->payload.end()), "chunk");
  auto empty = wire::encode_binary_frame(key, 2, json::Value("s"), {});
  EXPECT_TRUE(wire::decode_binary_frame(key, *empty)->payload.empty());

  auto with_sealed = [](std::size_t sealed) {
    Bytes b = {1, 0, 0, 0, 2, '{', '}'};
    b.resize(b.size() + sealed, 0);
    return b;
  };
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

// ---- Room folders
// --------------------------------------------------------------------------------

// A private data root and seal key per test.
class HuddleRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("kes-huddle-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "config");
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
    fs::create_directories(rooms() / no);
    ASSERT_TRUE(write_file_atomic(rooms() / no / "room.json", room_json));
    ASSERT_TRUE(
        write_file_atomic(rooms() / no / "transport.key", std::string(key.begin(), key.end())));
  }

  std::string plain_room_json(const records::GroupMeta& m) const {
    return records::room_file_text_unsealed(m);
  }

  app::AppState state_;
  fs::path root_;
  std::optional<std::string> old_config_;
};

TEST_F(HuddleRoomTest, PlainRoomLoadsWithItsValuesAndIsSealedOnDisk) {
  const auto m = meta("12345678");
  write_plain("12345678", plain_room_json(m), range_bytes(0x20, 0x3f));
  auto loaded = store::load_room(state_, "12345678");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->meta.admissionKey, m.admissionKey);
  EXPECT_EQ(loaded->meta.password, "1234");
  EXPECT_EQ(loaded->transport_key, key_of(0x20));

  const std::string text = *read_file(rooms() / "12345678" / "room.json");
  EXPECT_EQ(text.find(m.admissionKey), std::string::npos);
  EXPECT_EQ(text.find("\"1234\""), std::string::npos);
  EXPECT_NE(text.find(platform::kSealedTextPrefix), std::string::npos);
  EXPECT_NE(fs::file_size(rooms() / "12345678" / "transport.key"), 32u);

  auto again = store::load_room(state_, "12345678");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->meta.admissionKey, m.admissionKey);
  EXPECT_EQ(again->transport_key, key_of(0x20));
}

TEST_F(HuddleRoomTest, NumbersAndCorruptRooms) {
  for (std::string bad : {"1234567", "123456789", "1234a678", "１２３４５６７８", " 12345678"}) {
    auto r = store::room_dir(state_, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid huddle no: " + bad);
  }
  EXPECT_TRUE(store::room_dir(state_, "00000000"));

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
  auto temp = meta("10000006");
  temp.kind = "temp";
  write_plain("10000006", plain_room_json(temp), range_bytes(0, 31));
  EXPECT_EQ(store::load_room(state_, "10000006").error(), "huddle_data_corrupt");
  EXPECT_TRUE(store::save_room_meta(state_, "10000006", "New"));
  fs::create_directories(rooms() / "10000007");
  ASSERT_TRUE(
      write_file_atomic(rooms() / "10000007" / "room.json", plain_room_json(meta("10000007"))));
  EXPECT_EQ(store::load_room(state_, "10000007").error(), "huddle_data_missing");

  const auto listed = store::list_rooms(state_);
  std::vector<std::string> corrupt, sound;
  for (const auto& g : listed) (g.corrupt ? corrupt : sound).push_back(g.huddleNo);
  EXPECT_EQ(corrupt, (std::vector<std::string>{"10000001", "10000002", "10000003"}));
  // 31/33-byte keys are not looked at by the list; temp rooms are left out.
  EXPECT_EQ(sound, (std::vector<std::string>{"10000004", "10000005", "10000007"}));
  EXPECT_EQ(listed.back().createdAt, 0);
}

TEST_F(HuddleRoomTest, CreateListRenameDelete) {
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
  with_extra.insert(1, "\n  \"extra\": 1,");
  write_plain("40000000", with_extra, range_bytes(0, 31));
  ASSERT_TRUE(store::save_room_meta(state_, "40000000", "Renamed"));
  const std::string text = *read_file(rooms() / "40000000" / "room.json");
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(store::load_room(state_, "40000000")->meta.name, "Renamed");

  EXPECT_TRUE(store::room_exists(state_, "40000000"));
  ASSERT_TRUE(store::delete_room(state_, "40000000"));
  EXPECT_FALSE(store::room_exists(state_, "40000000"));
  EXPECT_TRUE(store::delete_room(state_, "40000000"));
}

TEST_F(HuddleRoomTest, JoinedListKeepsOrderAndMovesRejoinedToTheEnd) {
  auto entry = [](std::string no) { return records::GroupSummary{no, "n", "o", 1, false, false}; };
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
  EXPECT_TRUE(store::read_joined(state_).empty());
}

// ---- Chat log and file area
// ------------------------------------------------------------------------

TEST_F(HuddleRoomTest, ChatLogPagesAndRefusesARepeatedSeq) {
  auto db = files::open_chat_db(rooms() / "12345678" / "chat.db");
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(*files::next_seq(*db), 0u);
  EXPECT_TRUE(files::load_history(*db, 100, 200)->empty());
  ASSERT_TRUE(db->execute("BEGIN"));
  for (std::uint64_t seq = 1; seq <= 250; ++seq) {
    ASSERT_TRUE(files::append_event(
        *db, records::ChatEvent{seq, "chat", "a", 7,
                                json::Object{{"text", json::Value(std::to_string(seq))}}}));
  }
  ASSERT_TRUE(db->execute("COMMIT"));
  EXPECT_EQ(*files::next_seq(*db), 250u);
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
  auto dup = files::append_event(*db, records::ChatEvent{5, "chat", "a", 7, json::Object{}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "huddle_io");
  ASSERT_TRUE(
      db->execute("INSERT INTO events (seq, kind, sender, payload, created_at) "
                  "VALUES (300, 'chat', 'a', 'not json', 1)"));
  EXPECT_EQ(files::load_history(*db, 301, 1)->front().payload, json::Value(json::Object{}));
}

TEST(HuddleFiles, SplitExtAndUniqueDiskNames) {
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
  EXPECT_TRUE(files::load_meta(*dir).empty());
}

}  // namespace
}  // namespace kes::mod_huddle
