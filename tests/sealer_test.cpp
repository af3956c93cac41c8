/*
 * Checks that sealed values open again only with the same key and unchanged bytes, in both the
 * binary form and the prefixed text form. Each test gets a temporary folder of its own for key
 * files, removed afterwards. Sealing creates a missing key file and unsealing does not, so a test
 * that needs a key on disk has to seal something first. Refusals come back as error values, which
 * the tests read as false.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sealer/sealer.h"
#include "util/base64.h"

namespace kes::platform {
namespace {

namespace fs = std::filesystem;

class SealerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("kes-sealer-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path key_path(const std::string& name = "conf") const {
    return dir_ / name / "com.kesoft.kes" / "seal.key";
  }
  static std::vector<std::uint8_t> bytes(std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
  }

  fs::path dir_;
};

TEST_F(SealerTest, RoundTripsBytesAndText) {
  Sealer sealer(key_path());
  // The last value starts with a zero byte, so its length of 10 is given explicitly; built from
  // the bare literal, the view would end at that byte and be empty.
  for (std::string_view plain : {std::string_view(""), std::string_view("1234"),
                                 std::string_view("\x00\xff binary\n", 10)}) {
    auto sealed = sealer.seal(bytes(plain));
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(Sealer::is_sealed(*sealed));
    auto back = sealer.unseal(*sealed);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, bytes(plain));

    auto text = sealer.seal_text(plain);
    ASSERT_TRUE(text) << text.error();
    EXPECT_TRUE(text->starts_with("sealed:v1:"));
    auto plain_back = sealer.unseal_text(*text);
    ASSERT_TRUE(plain_back) << plain_back.error();
    EXPECT_EQ(*plain_back, plain);
  }
}

TEST_F(SealerTest, SameValueSealsDifferentlyEachTime) {
  Sealer sealer(key_path());
  auto a = sealer.seal_text("1234");
  auto b = sealer.seal_text("1234");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST_F(SealerTest, CreatesAPrivateKeyOnFirstSealAndReusesIt) {
  const fs::path path = key_path();
  Sealer sealer(path);
  // Constructing the sealer touches nothing on disk; the key appears with the first seal.
  EXPECT_FALSE(fs::exists(path));
  auto sealed = sealer.seal_text("secret");
  ASSERT_TRUE(sealed) << sealed.error();
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 32u);

  struct stat key_stat {};
  struct stat folder_stat {};
  ASSERT_EQ(::stat(path.c_str(), &key_stat), 0);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &folder_stat), 0);
  // The mask drops the file type bits of st_mode and leaves the permission bits.
  EXPECT_EQ(key_stat.st_mode & 0777, 0600u);
  EXPECT_EQ(folder_stat.st_mode & 0777, 0700u);
  // Only the key itself is left behind, no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // A fresh sealer over the same file (a later run of the program) opens what the first sealed.
  auto back = Sealer(path).unseal_text(*sealed);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, "secret");
}

TEST_F(SealerTest, TamperedValuesAreRefused) {
  Sealer sealer(key_path());
  auto sealed = sealer.seal(bytes("the room password"));
  ASSERT_TRUE(sealed);
  // Flip one byte in the marker, the nonce, the ciphertext and the tag in turn.
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{20}, sealed->size() - 1}) {
    auto damaged = *sealed;
    // Flipping one bit with XOR changes the byte whatever its value was, which writing a fixed
    // value would not guarantee.
    damaged[at] ^= 0x01;
    EXPECT_FALSE(sealer.unseal(damaged)) << "byte " << at;
  }
  auto shortened = *sealed;
  shortened.pop_back();
  EXPECT_FALSE(sealer.unseal(shortened));
  EXPECT_FALSE(sealer.unseal(bytes("KSL1")));

  auto text = sealer.seal_text("1234");
  ASSERT_TRUE(text);
  const std::string_view body = std::string_view(*text).substr(kSealedTextPrefix.size());
  auto raw = base64::decode(body);
  ASSERT_TRUE(raw);
  (*raw)[raw->size() / 2] ^= 0x80;
  // The damaged bytes are encoded again, so the text is valid base64 and the refusal has to come
  // from unsealing, not from decoding.
  EXPECT_FALSE(sealer.unseal_text(std::string(kSealedTextPrefix) + base64::encode(*raw)));
  EXPECT_FALSE(sealer.unseal_text(std::string(kSealedTextPrefix) + "not base64!"));
  EXPECT_FALSE(sealer.unseal_text("1234"));  // an unsealed value is not a sealed one
}

TEST_F(SealerTest, MissingOrWrongKeyReadsAsDamagedData) {
  auto sealed = Sealer(key_path("a")).seal_text("1234");
  ASSERT_TRUE(sealed);

  // Another user's (or a lost) key: an error value, and unsealing does not make a key.
  Sealer missing(key_path("b"));
  EXPECT_FALSE(missing.unseal_text(*sealed));
  EXPECT_FALSE(fs::exists(key_path("b")));

  Sealer other(key_path("c"));
  // Sealing anything gives this sealer a valid key of its own, so the next refusal is about a
  // wrong key, not a missing one.
  ASSERT_TRUE(other.seal_text("x"));
  EXPECT_FALSE(other.unseal_text(*sealed));

  // A key file that is not 32 bytes is refused both ways.
  std::ofstream(key_path("c"), std::ios::binary | std::ios::trunc) << "short";
  // The same object sealed successfully a moment ago, so it has to notice that the file on disk
  // has changed since.
  EXPECT_FALSE(other.unseal_text(*sealed));
  EXPECT_FALSE(other.seal_text("x"));
}

TEST_F(SealerTest, DefaultKeyPathFollowsXdgConfigHome) {
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto old_config = saved("XDG_CONFIG_HOME");
  const auto old_home = saved("HOME");

  ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  ::setenv("HOME", "/x/home", 1);
  EXPECT_EQ(Sealer::default_key_path(), fs::path("/x/conf/com.kesoft.kes/seal.key"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative XDG_CONFIG_HOME is ignored just like an unset one, and the path falls back to
  // .config under HOME.
  EXPECT_EQ(Sealer::default_key_path(), fs::path("/x/home/.config/com.kesoft.kes/seal.key"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(Sealer::default_key_path(), fs::path("/x/home/.config/com.kesoft.kes/seal.key"));

  auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  // The checks above are EXPECTs, so a failed one still reaches this and later tests see the old
  // environment.
  restore("XDG_CONFIG_HOME", old_config);
  restore("HOME", old_home);
}

}  // namespace
}  // namespace kes::platform
