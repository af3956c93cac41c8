/*
 * Drives compress_7z and extract_7z end to end against real files in a scratch folder. A test
 * takes an archive from compress_7z, the 7zz tool, sevenz::Writer or hand-laid bytes, extracts it,
 * then compares the resulting tree or the exact error text. The fixture rebuilds the same small
 * photos tree before each test and removes the folder afterwards, so tests share no files. Because
 * mixed_bytes gives the same output on each call, expected contents are generated again instead of
 * being stored.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/sevenz.h"
#include "archive/sevenz_container.h"

#include "support/file_helpers.h"

namespace {

using namespace kes;
using namespace kes::archive;
namespace fs = std::filesystem;
using test::slurp;
using test::spit;

bool have_7zz() {
  return test::have_tool("7zz");
}
// The result is the raw status from std::system, not a plain exit code, so callers compare it with
// 0 and nothing else.
int sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}
// Bytes that compress a little but not to nothing.
std::string mixed_bytes(std::size_t n) {
  std::string out;
  // The fixed seed makes the output depend on n alone; expect_photos relies on this when it
  // regenerates big.bin to compare. The multiplication wraps modulo 2^32, which is well defined
  // for an unsigned type.
  std::uint32_t x = 12345;
  while (out.size() < n) {
    x = x * 1103515245 + 12345;
    // Roughly one byte in three is pseudo-random and the others follow the 12-character phrase,
    // indexed by the current length, so the index stays within 0 to 11.
    out += (x >> 16) % 3 == 0 ? static_cast<char>(x >> 24) : "lorem ipsum "[out.size() % 12];
  }
  return out;
}

// FAIL records a failure and returns from the enclosing function, so a missing tool shows as a
// failed test. It has to stand directly in a test body or another function returning void.
#define SKIP_WITHOUT_7ZZ() \
  if (!have_7zz()) FAIL() << "7zz is not installed (scripts/install-deps.sh installs 7zip)"

// The tree covers the shapes an archiver may treat differently: a short file, a large one, an
// empty file and an empty folder.
class Archive7z : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kes::test::fresh_test_dir("kes-archive-7z");
    fs::create_directories(dir_ / "out");
    out_ = (dir_ / "out").string();
    photos_ = dir_ / "photos";
    fs::create_directories(photos_ / "trip" / "empty");
    spit(photos_ / "a.txt", "alpha");
    spit(photos_ / "trip" / "big.bin", mixed_bytes(300000));
    spit(photos_ / "zero.txt", "");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Checks for type as well as content: a zero-length file and an empty folder carry no data, so
  // each could vanish or turn into the other without a content comparison noticing.
  void expect_photos(const fs::path& root) {
    EXPECT_EQ(slurp(root / "photos" / "a.txt"), "alpha");
    EXPECT_EQ(slurp(root / "photos" / "trip" / "big.bin"), mixed_bytes(300000));
    EXPECT_TRUE(fs::is_regular_file(root / "photos" / "zero.txt"));
    EXPECT_TRUE(fs::is_directory(root / "photos" / "trip" / "empty"));
  }

  fs::path dir_;
  std::string out_;
  fs::path photos_;
};

TEST_F(Archive7z, RoundTripWithoutPassword) {
  auto made = compress_7z(photos_.string(), out_, std::nullopt);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path, out_ + "/photos.7z");
  // Three regular files are counted: a.txt, big.bin and zero.txt. The folders, including the empty
  // one, do not add to the number.
  EXPECT_EQ(made->entries, 3u);
  // The peer check is optional here: without 7zz the round trip through our own reader still runs.
  if (have_7zz()) {
    EXPECT_EQ(sh("7zz t -bd '" + made->path + "' >/dev/null"), 0);
    EXPECT_EQ(sh("cd '" + dir_.string() +
                 "' && mkdir peer && cd peer && 7zz x -bd ../out/photos.7z >/dev/null"),
              0);
    expect_photos(dir_ / "peer");
  }
  const fs::path back = dir_ / "back";
  auto restored = extract_7z(made->path, back.string(), std::nullopt);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->entries, 3u);
  expect_photos(back);
  // The first archive is still in the output folder, so the second must take a numbered name and
  // not overwrite it.
  auto again = compress_7z(photos_.string(), out_, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->path, out_ + "/photos (1).7z");
}

TEST_F(Archive7z, PasswordEncryptsContentsAndNames) {
  // An empty password is an error, not a request for a plain archive, and it must leave no partial
  // file in the output folder.
  auto empty = compress_7z(photos_.string(), out_, std::string());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "密码不能为空");
  EXPECT_TRUE(fs::is_empty(out_));

  auto made = compress_7z(photos_.string(), out_, std::string("pw"));
  ASSERT_TRUE(made) << made.error();
  if (have_7zz()) {
    EXPECT_EQ(sh("7zz t -bd -ppw '" + made->path + "' >/dev/null"), 0);
    // With no password given and stdin at end of file, 7zz cannot ask for one. Listing must fail,
    // which shows that the names are encrypted and not just the contents.
    EXPECT_NE(sh("7zz l -bd -p '" + made->path + "' </dev/null >/dev/null 2>&1"), 0);
  }
  const fs::path back = dir_ / "back";
  // A file already at the destination must survive each failed attempt below; the successful one
  // then replaces it, as expect_photos wants "alpha" there.
  fs::create_directories(back / "photos");
  spit(back / "photos" / "a.txt", "keep me");
  auto locked = extract_7z(made->path, back.string(), std::nullopt);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "该压缩包已加密，需要密码");
  EXPECT_EQ(extract_7z(made->path, back.string(), std::string()).error(),
            "该压缩包已加密，需要密码");
  auto wrong = extract_7z(made->path, back.string(), std::string("x"));
  ASSERT_FALSE(wrong);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test;
  // the text after the prefix is left open.
  EXPECT_EQ(wrong.error().rfind("密码错误：", 0), 0u) << wrong.error();
  EXPECT_EQ(slurp(back / "photos" / "a.txt"), "keep me");
  auto opened = extract_7z(made->path, back.string(), std::string("pw"));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->entries, 3u);
  expect_photos(back);
}

// Archives 7zz makes with a password go through our own reader, whatever their coders.
TEST_F(Archive7z, ReadsEncryptedArchivesFrom7zz) {
  SKIP_WITHOUT_7ZZ();
  struct Case {
    std::string options;
  };
  const std::vector<Case> cases = {{"-mhe=on"},
                                   {"-mhe=off"},
                                   {"-m0=BCJ -m1=LZMA -mhe=on"},
                                   {"-m0=Delta:4 -m1=LZMA2"},
                                   {"-m0=BZip2"},
                                   {"-m0=Deflate"},
                                   {"-m0=Copy"},
                                   {"-ms=off -m0=LZMA"}};
  int n = 0;
  for (const auto& c : cases) {
    // The counter moves on here, so the first case reads peer0.7z and extracts into back1. The
    // numbers differ, but each case still has its own folder.
    const std::string name = "peer" + std::to_string(n++) + ".7z";
    ASSERT_EQ(sh("cd '" + dir_.string() + "' && 7zz a -bd -ppw " + c.options + " " + name +
                 " photos >/dev/null"),
              0)
        << c.options;
    const fs::path back = dir_ / ("back" + std::to_string(n));
    auto locked = extract_7z((dir_ / name).string(), back.string(), std::nullopt);
    ASSERT_FALSE(locked) << c.options;
    EXPECT_EQ(locked.error(), "该压缩包已加密，需要密码") << c.options;
    auto opened = extract_7z((dir_ / name).string(), back.string(), std::string("pw"));
    ASSERT_TRUE(opened) << c.options << ": " << opened.error();
    EXPECT_EQ(opened->entries, 3u) << c.options;
    expect_photos(back);
    // The wrong password is tried after the right one, so a key or result kept from the earlier
    // success would show up here.
    auto wrong = extract_7z((dir_ / name).string(), back.string(), std::string("nope"));
    ASSERT_FALSE(wrong) << c.options;
    EXPECT_EQ(wrong.error().rfind("密码错误：", 0), 0u) << c.options << ": " << wrong.error();
  }
}

TEST_F(Archive7z, PlainArchivesFrom7zzGoThroughLibarchive) {
  SKIP_WITHOUT_7ZZ();
  // This part needs the full tree, so it runs before the update case below, which deletes a.txt
  // from the source.
  ASSERT_EQ(sh("cd '" + dir_.string() + "' && 7zz a -bd -m0=PPMd ppmd.7z photos >/dev/null"), 0);
  auto ppmd = extract_7z((dir_ / "ppmd.7z").string(), (dir_ / "ppmd").string(), std::nullopt);
  ASSERT_TRUE(ppmd) << ppmd.error();
  EXPECT_EQ(ppmd->entries, 3u);
  expect_photos(dir_ / "ppmd");

  // An update archive whose anti-item marks a.txt as deleted: nothing is written for it.
  ASSERT_EQ(sh("cd '" + dir_.string() +
               "' && 7zz a -bd base.7z photos >/dev/null && rm photos/a.txt"
               " && 7zz u -bd base.7z -u- '-up0q3x2z0!diff.7z' photos >/dev/null"),
            0);
  auto diff = extract_7z((dir_ / "diff.7z").string(), (dir_ / "diff").string(), std::nullopt);
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_FALSE(fs::exists(dir_ / "diff" / "photos" / "a.txt"));
}

TEST_F(Archive7z, RefusesWhatIsNotAnArchive) {
  spit(dir_ / "note.7z", "plain words, not an archive");
  auto junk = extract_7z((dir_ / "note.7z").string(), out_, std::nullopt);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().rfind("解压失败：", 0), 0u) << junk.error();
  // A missing path and a folder give the same text, since neither is a file that could be opened.
  EXPECT_EQ(extract_7z((dir_ / "none.7z").string(), out_, std::nullopt).error(), "压缩包不存在");
  EXPECT_EQ(extract_7z(dir_.string(), out_, std::nullopt).error(), "压缩包不存在");
}

// A one-file archive built byte by byte around one coder, with an archive-properties record in
// its header as some writers put there.
std::string one_coder_archive(const std::vector<std::uint8_t>& coder_id,
                              const std::vector<std::uint8_t>& props, const std::string& packed,
                              std::size_t unpacked) {
  // Sizes in this header are written as single bytes, which the format allows up to 127. Longer
  // packed data, properties or contents would need its multi-byte form, so callers must keep their
  // inputs short.
  std::string header = {0x01, 0x02, 0x19, 0x01, 0x00, 0x00};  // header, one archive property
  header += {0x04, 0x06, 0x00, 0x01, 0x09, static_cast<char>(packed.size()), 0x00};
  // The low bits hold the length of the coder id and 0x20 says that properties follow: a 4-byte id
  // gives 0x24.
  header += {0x07, 0x0B, 0x01, 0x00, 0x01, static_cast<char>(coder_id.size() | 0x20)};
  header.append(coder_id.begin(), coder_id.end());
  header += static_cast<char>(props.size());
  header.append(props.begin(), props.end());
  header += {0x0C, static_cast<char>(unpacked), 0x00, 0x00};  // sizes, end of unpack and streams
  // The name is z.txt in UTF-16LE with its terminator: 6 units of 2 bytes make 12. The explicit
  // length is needed because the literal contains NULs. The record size below is 13, as it also
  // counts the byte between the size and the name.
  const std::string name("z\0.\0t\0x\0t\0\0\0", 12);
  header += {0x05, 0x01, 0x11, static_cast<char>(name.size() + 1), 0x00};
  header += name;
  header += {0x00, 0x00};  // end of files, end of header
  auto le = [](std::uint64_t v, int bytes) {
    std::string out;
    // Writes the lowest byte first: le(0x1234, 4) gives 34 12 00 00.
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
    return out;
  };
  auto crc = [](const std::string& b) {
    return crc32(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size()));
  };
  // The header must be complete by now, as its length and checksum go in here. Its offset counts
  // from the end of the 32-byte start block, so it equals the packed size.
  const std::string next = le(packed.size(), 8) + le(header.size(), 8) + le(crc(header), 4);
  return std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + le(crc(next), 4) + next + packed + header;
}

// Coders outside 7-Zip's own set: Zstandard is read; one nothing here reads is named.
TEST_F(Archive7z, ZstandardIsReadAndAnUnknownCoderIsNamed) {
  const std::string text = "hello zstandard, hello 7z";
  std::string packed(ZSTD_compressBound(text.size()), '\0');
  // The buffer starts at the worst-case size and is cut to the length actually written; leftover
  // zeros would otherwise count as packed data.
  packed.resize(ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 3));
  spit(dir_ / "zstd.7z",
       one_coder_archive({0x04, 0xF7, 0x11, 0x01}, {1, 5, 3, 0, 0}, packed, text.size()));
  auto read = extract_7z((dir_ / "zstd.7z").string(), out_, std::nullopt);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(slurp(dir_ / "out" / "z.txt"), text);

  spit(dir_ / "brotli.7z",
       one_coder_archive({0x04, 0xF7, 0x11, 0x02}, {1, 0, 3}, packed, text.size()));
  auto named = extract_7z((dir_ / "brotli.7z").string(), (dir_ / "b").string(), std::nullopt);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), "解压失败：不支持的压缩方法 Brotli");
  EXPECT_FALSE(fs::exists(dir_ / "b" / "z.txt"));
}

// Writes an archive of `count` folder entries all named "d/", cheap to make and to extract.
std::string many_entries(const fs::path& dir, int count,
                         const std::optional<std::string>& password) {
  const fs::path path = dir / ("many" + std::to_string(count) + ".7z");
  // The file name depends on the count alone, so a second call with the same count replaces the
  // earlier archive, whatever its password.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  auto writer = sevenz::Writer::create(fd);
  EXPECT_TRUE(writer);
  if (password) EXPECT_TRUE((*writer)->set_password(*password, 4));
  for (int i = 0; i < count; ++i) EXPECT_TRUE((*writer)->add_dir("d/"));
  EXPECT_TRUE((*writer)->finish());
  ::close(fd);
  return path.string();
}

TEST_F(Archive7z, EntryCountStopsAtTheFirstEntryPastTheLimit) {
  // Exactly 10000 entries is still accepted. The reported count is 0 because all of them are
  // folders, which count towards the limit but not towards the result.
  auto at = extract_7z(many_entries(dir_, 10000, std::string("pw")), out_, std::string("pw"));
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(at->entries, 0u);
  auto over = extract_7z(many_entries(dir_, 10001, std::string("pw")), out_, std::string("pw"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "压缩包条目数超上限（10000），已拒绝解压");
  // Through libarchive too (no password), and with a lowered limit files before it stay.
  auto plain = extract_7z(many_entries(dir_, 10001, std::nullopt), out_, std::nullopt);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "压缩包条目数超上限（10000），已拒绝解压");
  auto made = compress_7z(photos_.string(), out_, std::string("pw"));
  ASSERT_TRUE(made) << made.error();
  // The tree holds three files, so a limit of 2 is sure to be passed. big.bin has to be among the
  // entries written before that point.
  auto lowered = extract_7z(made->path, (dir_ / "low").string(), std::string("pw"),
                            Limits{2, MAX_EXTRACT_BYTES});
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error(), "压缩包条目数超上限（2），已拒绝解压");
  EXPECT_TRUE(fs::exists(dir_ / "low" / "photos" / "trip" / "big.bin"));
}

// The folder the entries before the refused one made goes with the failure, through our own
// reader (with a password) and through libarchive (without); so does a destination it made.
TEST_F(Archive7z, AnArchiveRefusedPastItsEntryLimitLeavesNoFolderItMade) {
  for (const auto& password : {std::optional<std::string>("pw"), std::optional<std::string>()}) {
    SCOPED_TRACE(password ? "own reader" : "libarchive");
    const std::string archive = many_entries(dir_, 10001, password);
    // One destination exists beforehand and the other does not: the first must remain as a folder,
    // the second must be gone again.
    for (const fs::path& dest : {dir_ / "out", dir_ / "new"}) {
      auto r = extract_7z(archive, dest.string(), password);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "压缩包条目数超上限（10000），已拒绝解压");
      EXPECT_FALSE(fs::exists(dest / "d")) << dest;
    }
    EXPECT_TRUE(fs::is_directory(dir_ / "out"));
    EXPECT_FALSE(fs::exists(dir_ / "new"));
  }
}

TEST_F(Archive7z, KeyStretchingAboveTheLimitIsRefused) {
  // Our archive with its stored power raised past 24 in the (plain) encoded-header block.
  auto made = compress_7z((photos_ / "a.txt").string(), out_, std::string("pw"));
  ASSERT_TRUE(made) << made.error();
  std::string bytes = slurp(made->path);
  // The last byte is 0xC0 | 19 = 0xD3, with the power in the low six bits. The backward search
  // picks the last match, in the header block near the end of the file.
  const std::string marker = std::string("\x06\xF1\x07\x01\x22", 5) + static_cast<char>(0xC0 | 19);
  const auto at = bytes.rfind(marker);
  ASSERT_NE(at, std::string::npos);
  // Offset 5 is the byte just after the five fixed marker bytes. It becomes 0xD9, which keeps the
  // two high bits and raises the power from 19 to 25.
  bytes[at + 5] = static_cast<char>(0xC0 | 25);
  spit(made->path, bytes);
  auto r = extract_7z(made->path, out_, std::string("pw"));
  ASSERT_FALSE(r);
  // The changed block no longer matches its checksum, or its power is refused: either way the
  // reader stops at once with a failure text, not after 2^25 rounds.
  EXPECT_EQ(r.error().rfind("解压失败：", 0), 0u) << r.error();
}

}  // namespace
