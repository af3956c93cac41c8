/*
 * Runs zip compression and extraction end to end on real files, with Python's zipfile, zip, 7zz
 * and zipinfo as independent writers and readers. Archives that the module's own writer would not
 * produce are built by Python scripts or by changing header bytes of a finished file. Many tests
 * rest on extract_zip making a checking pass over the archive before it writes, and so look for an
 * empty output folder after a refusal. Files, not folders, are counted in the results.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "archive/zip.h"
#include "archive/zip_directory.h"

#include "support/file_helpers.h"

namespace {

using namespace kes;
using namespace kes::archive;
namespace fs = std::filesystem;
using test::slurp;
using test::spit;

class ArchiveZip : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kes::test::fresh_test_dir("kes-archive-zip");
    fs::create_directories(dir_ / "out");
    out_ = (dir_ / "out").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A zip written by Python's zipfile: (name, data) pairs, a trailing "/" making a folder.
  std::string python_zip(const std::string& name, const std::string& entries_py) {
    const fs::path path = dir_ / name;
    // entries_py is pasted into the script as Python source, so any expression that gives pairs
    // will do, such as "[('d/', '')] * 10000". Warnings are silenced because zipfile warns about
    // duplicate names, which that example relies on.
    const std::string script =
        "import "
        "zipfile,sys,warnings\nwarnings.simplefilter('ignore')\nz=zipfile.ZipFile(sys.argv[1],'w')"
        "\nfor n,d in " +
        entries_py + ":\n  z.writestr(n,d)\nz.close()\n";
    spit(dir_ / "make.py", script);
    // A fatal assertion returns from its function without a value, which does not compile in one
    // that returns a string. A failed script is therefore reported here and the test goes on.
    EXPECT_EQ(std::system(
                  ("/usr/bin/python3 '" + (dir_ / "make.py").string() + "' '" + path.string() + "'")
                      .c_str()),
              0);
    return path.string();
  }

  fs::path dir_;
  std::string out_;
};

// UTF-8 is tried first, then GBK, and code page 437 last, because every byte means something in it
// and it cannot fail.
TEST(ZipNames, Utf8ThenGbkThenCodePage437) {
  struct Case {
    const char* raw;
    const char* decoded;
  } cases[] = {
      {"docs/a.txt", "docs/a.txt"},
      {"\xE6\x96\x87.txt", "\xE6\x96\x87.txt"},
      // GBK from Chinese Windows: the trail byte 0x5C of 乗 stays inside its character, and
      // only the real separator is a backslash.
      {"\xD0\xC2\xBD\xA8\xCE\xC4\xBC\xFE\xBC\xD0\x5C\x81\x5C\xB1\xA8\xB8\xE6.txt",
       "新建文件夹\\乗报告.txt"},
      {"\x80\x81.txt", "\xC3\x87\xC3\xBC.txt"},  // not GBK: Çü from code page 437
      {"\xFF", "\xC2\xA0"},                      // unassigned in GBK
  };
  for (const auto& c : cases) EXPECT_EQ(decode_zip_name(c.raw), c.decoded) << c.raw;
  // Index 2 is the GBK name, so the order of the table matters. Decoding has to come before
  // splitting: on the raw bytes the 0x5C inside 乗 would count as a separator and cut the character
  // in two.
  auto parts = check_entry_path(decode_zip_name(cases[2].raw));
  ASSERT_TRUE(parts);
  EXPECT_EQ(*parts, (std::vector<std::string>{"新建文件夹", "乗报告.txt"}));
}

TEST_F(ArchiveZip, CompressNamesEntriesInByteOrderAndNeverOverwrites) {
  const fs::path docs = dir_ / "docs";
  fs::create_directories(docs);
  spit(docs / "b.txt", "bee");
  spit(docs / "A.txt", "ay");
  auto first = compress_zip(docs.string(), out_, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->path, out_ + "/docs.zip");
  // The archive holds three entries, but the folder "docs/" is not counted.
  EXPECT_EQ(first->entries, 2u);
  // An extra check of the stored names, made only where zipinfo is installed; the extraction below
  // covers the contents in any case.
  if (test::have_tool("zipinfo")) {
    EXPECT_EQ(test::shell_output("zipinfo -1 '" + first->path + "'"),
              "docs/\ndocs/A.txt\ndocs/b.txt\n");
  }
  // The same source again: docs.zip exists now, so the new archive gets a number and the first
  // stays as it was for the extraction below.
  auto second = compress_zip(docs.string(), out_, std::nullopt);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->path, out_ + "/docs (1).zip");

  const fs::path back = dir_ / "back";
  fs::create_directories(back);
  auto restored = extract_zip(first->path, back.string(), std::nullopt);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->entries, 2u);
  EXPECT_EQ(slurp(back / "docs" / "A.txt"), "ay");
  EXPECT_EQ(slurp(back / "docs" / "b.txt"), "bee");

  auto single = compress_zip((docs / "A.txt").string(), out_, std::nullopt);
  ASSERT_TRUE(single) << single.error();
  // A single file keeps its extension in the archive's name and brings no folder entry with it.
  EXPECT_EQ(single->path, out_ + "/A.txt.zip");
  EXPECT_EQ(single->entries, 1u);
}

TEST_F(ArchiveZip, PasswordRoundTripIsAes) {
  const fs::path docs = dir_ / "secret";
  fs::create_directories(docs / "inner");
  spit(docs / "inner" / "s.txt", std::string(50000, 'q') + "tail");
  spit(docs / "empty.txt", "");
  // Refused before any file is created, as the empty output folder shows. Accepting it would give
  // an archive that looks protected but has no real password.
  auto empty = compress_zip(docs.string(), out_, std::string());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "密码不能为空");
  EXPECT_TRUE(fs::is_empty(out_));

  auto made = compress_zip(docs.string(), out_, std::string("pw"));
  ASSERT_TRUE(made) << (made ? "" : made.error());
  EXPECT_EQ(made->entries, 2u);
  if (test::have_tool("7zz")) {
    // Another program opening the archive with the same password shows that the encryption follows
    // the common format and is not just readable by this code.
    EXPECT_EQ(std::system(("7zz t -ppw '" + made->path + "' >/dev/null").c_str()), 0);
    // Every file entry is encrypted, the empty one included; folders are not.
    const std::string listing = test::shell_output("7zz l -slt '" + made->path + "'");
    std::map<std::string, std::string> encrypted;
    std::string path;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      // The listing prints an entry's path before its properties, so the last path seen owns the
      // "Encrypted" line that follows. The offsets 7 and 12 are the lengths of the two prefixes.
      if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
      if (line.rfind("Encrypted = ", 0) == 0) encrypted[path] = line.substr(12);
    }
    EXPECT_EQ(encrypted, (std::map<std::string, std::string>{{"secret", "-"},
                                                             {"secret/empty.txt", "+"},
                                                             {"secret/inner", "-"},
                                                             {"secret/inner/s.txt", "+"}}))
        << listing;
  }
  const fs::path back = dir_ / "back";
  fs::create_directories(back);
  // Without a password the answer is a text of its own, so a caller can tell "ask for one" from
  // "the one given is wrong".
  auto locked = extract_zip(made->path, back.string(), std::nullopt);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "该压缩包已加密，需要密码");
  auto opened = extract_zip(made->path, back.string(), std::string("pw"));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(slurp(back / "secret" / "inner" / "s.txt"), std::string(50000, 'q') + "tail");
  EXPECT_EQ(slurp(back / "secret" / "empty.txt"), "");
}

TEST_F(ArchiveZip, TraditionalPasswordsFromZip) {
  if (!test::have_tool("zip"))
    FAIL() << "zip is not installed (scripts/install-deps.sh installs it)";
  spit(dir_ / "a.txt", "alpha");
  const std::string zip_path = (dir_ / "locked.zip").string();
  // Changing into the folder first makes zip store the bare name a.txt instead of a longer path.
  ASSERT_EQ(std::system(("cd '" + dir_.string() + "' && zip -q -P pw locked.zip a.txt").c_str()),
            0);
  // A file of the same name is waiting in the output folder, so an attempt that fails after
  // opening its target would show up as lost content.
  spit(dir_ / "out" / "a.txt", "keep me");

  struct Case {
    std::optional<std::string> password;
    std::string want_prefix;
  };
  // An empty password counts as one that was given: it fails like the wrong "x", and not with the
  // request for a password that nullopt gets.
  const std::vector<Case> failing = {{std::nullopt, "该压缩包已加密，需要密码"},
                                     {std::string("x"), "读取压缩包条目失败: "},
                                     {std::string(""), "读取压缩包条目失败: "}};
  for (const auto& c : failing) {
    auto r = extract_zip(zip_path, out_, c.password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.want_prefix, 0), 0u) << r.error();
    // This text is fixed and can be compared whole. The other two cases go on with details of the
    // read error, so only their beginning is checked.
    if (!c.password) {
      EXPECT_EQ(r.error(), c.want_prefix);
    }
    EXPECT_EQ(slurp(dir_ / "out" / "a.txt"), "keep me");
  }
  auto ok = extract_zip(zip_path, out_, std::string("pw"));
  ASSERT_TRUE(ok) << ok.error();
  // For an extraction the result's path is the destination folder.
  EXPECT_EQ(ok->path, out_);
  EXPECT_EQ(ok->entries, 1u);
  EXPECT_EQ(slurp(dir_ / "out" / "a.txt"), "alpha");
}

// Every name is checked in the pass before the first write, so a refused archive leaves
// nothing behind.
TEST_F(ArchiveZip, RefusedNamesStopTheExtractionBeforeAnyWrite) {
  // The first entry is acceptable in these archives. If names were checked one at a time while
  // writing, it would already be on disk when the bad one was met.
  const struct {
    const char* entries;
    const char* text;
  } cases[] = {
      {"[('ok.txt','fine'),('../evil.txt','bad')]", "压缩包含非法条目（路径穿越），已拒绝解压"},
      {"[('ok.txt','fine'),('./','')]", "压缩包含空条目，已拒绝解压"},
      {"[('ok/',''),"
       "('/etc/evil','bad')]",
       "压缩包含非法条目（绝对路径），已拒绝解压"},
  };
  for (const auto& c : cases) {
    const std::string zip_path = python_zip("evil.zip", c.entries);
    auto r = extract_zip(zip_path, out_, std::nullopt);
    ASSERT_FALSE(r) << c.entries;
    EXPECT_EQ(r.error(), c.text);
    EXPECT_TRUE(fs::is_empty(out_)) << c.entries;
  }
  // "../evil.txt" taken from the output folder would land exactly here, which the check of the
  // folder itself could not show.
  EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
}

TEST_F(ArchiveZip, EntryCountIsCheckedBeforeAnyWrite) {
  // One folder named 10000 times keeps the accepted run cheap on disk.
  const std::string at_limit = python_zip("at.zip", "[('d/', '')] * 10000");
  // One file and 10000 folders make 10001 entries, one over the limit. The file comes first, so a
  // count kept while extracting would have written it before stopping.
  const std::string over =
      python_zip("over.zip", "[('f.txt','x')] + [('d%d/' % i, '') for i in range(10000)]");
  auto refused = extract_zip(over, out_, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "压缩包条目数超上限（10000），已拒绝解压");
  EXPECT_TRUE(fs::is_empty(out_));
  auto accepted = extract_zip(at_limit, out_, std::nullopt);
  ASSERT_TRUE(accepted) << accepted.error();
  // Repeated names count towards the entry limit but not as results: the 10000 entries are all
  // folders, so the number of files is 0.
  EXPECT_EQ(accepted->entries, 0u);
  EXPECT_TRUE(fs::is_directory(dir_ / "out" / "d"));
}

TEST_F(ArchiveZip, RefusesWhatIsNotAnArchive) {
  spit(dir_ / "note.zip", "just text, no zip here");
  auto junk = extract_zip((dir_ / "note.zip").string(), out_, std::nullopt);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().rfind("读取压缩包失败: ", 0), 0u) << junk.error();
  // The path exists but is a folder, and it is answered like a missing archive.
  EXPECT_EQ(extract_zip(dir_.string(), out_, std::nullopt).error(), "压缩包不存在");
  const std::string fine = python_zip("fine.zip", "[('a.txt','a')]");
  // Two missing levels are refused for the destination; the archive itself is in order, so the
  // error can come only from the folder.
  EXPECT_EQ(extract_zip(fine, (dir_ / "x" / "y").string(), std::nullopt).error(), "目标目录不存在");
  // One missing level below an existing folder is created.
  auto sub = extract_zip(fine, (dir_ / "fine").string(), std::nullopt);
  ASSERT_TRUE(sub) << sub.error();
  EXPECT_EQ(slurp(dir_ / "fine" / "a.txt"), "a");
}

TEST_F(ArchiveZip, Deflate64IsNamedAsUnsupported) {
  if (!test::have_tool("7zz"))
    FAIL() << "7zz is not installed (scripts/install-deps.sh installs 7zip)";
  spit(dir_ / "big.txt", std::string(100000, 'z'));
  const std::string zip_path = (dir_ / "d64.zip").string();
  // 7zz is told to use Deflate64, a method that readers limited to plain Deflate cannot unpack.
  ASSERT_EQ(std::system(("cd '" + dir_.string() +
                         "' && 7zz a -bd -tzip -mm=Deflate64 d64.zip big.txt >/dev/null")
                            .c_str()),
            0);
  auto r = extract_zip(zip_path, out_, std::nullopt);
  ASSERT_FALSE(r);
  // The method is spelled out in the text, so a user learns why the archive will not open instead
  // of reading about damaged data.
  EXPECT_EQ(r.error(), "读取压缩包条目失败: 不支持的压缩方法 Deflate64");
}

// A wrong password is found in the pass before anything is written: no folder of the archive
// is left behind, and the text carries no line feed of the library's.
TEST_F(ArchiveZip, WrongPasswordLeavesNoFolders) {
  if (!test::have_tool("7zz"))
    FAIL() << "7zz is not installed (scripts/install-deps.sh installs 7zip)";
  // The nested folders give the archive folder entries, which an extraction without the early
  // password check would create before it reached the file.
  fs::create_directories(dir_ / "tree" / "a" / "b");
  spit(dir_ / "tree" / "a" / "b" / "s.txt", std::string(3000, 's'));
  for (const char* method : {"Deflate", "BZip2"}) {
    SCOPED_TRACE(method);
    const std::string zip_path = (dir_ / (std::string(method) + ".zip")).string();
    ASSERT_EQ(std::system(("cd '" + dir_.string() + "' && 7zz a -bd -tzip -mem=AES256 -ppw -mm=" +
                           method + " '" + zip_path + "' tree >/dev/null")
                              .c_str()),
              0);
    auto wrong = extract_zip(zip_path, out_, std::string("nope"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().rfind("读取压缩包条目失败: ", 0), 0u) << wrong.error();
    // The library's own text is taken into the message, so its end is checked for a stray line
    // break. back() needs a non-empty string, which the prefix check above has established.
    EXPECT_NE(wrong.error().back(), '\n');
    EXPECT_TRUE(fs::is_empty(out_));
    auto right = extract_zip(zip_path, out_, std::string("pw"));
    ASSERT_TRUE(right) << right.error();
    EXPECT_EQ(slurp(dir_ / "out" / "tree" / "a" / "b" / "s.txt"), std::string(3000, 's'));
    // Empties the output folder again, because the next method's wrong-password check expects to
    // find nothing there.
    fs::remove_all(dir_ / "out" / "tree");
  }
}

// Folders come before a file that needs a password the call did not give: the failed
// extraction takes away the folders it made (and the destination it made), not one that was
// there before.
TEST_F(ArchiveZip, AFailedExtractionLeavesNoFolderItMade) {
  // The file's entry marked encrypted in its local and central headers (zipfile writes none).
  const std::string zip_path = python_zip(
      "locked.zip", "[('docs/',''),('docs/sub/',''),('keep/',''),('docs/sub/s.txt','secret')]");
  // The archive is edited in memory and written back. Setting a flag bit changes no length, so the
  // offsets stored in the file stay valid.
  std::string bytes = slurp(zip_path);
  // A zip states an entry's flags twice, in the local header ("PK", 3, 4) and in the central
  // record ("PK", 1, 2). Both are changed so that they agree.
  for (const auto& signature : {std::string("PK\x03\x04"), std::string("PK\x01\x02")}) {
    // Positions counted from the signature: the flags lie at 6 in a local header and at 8 in a
    // central record, and the name at 30 and 46.
    const std::size_t flags = signature[2] == '\x03' ? 6 : 8;
    const std::size_t name_at = signature[2] == '\x03' ? 30 : 46;
    // Visits the matching headers and sets bit 0, the encrypted flag, where the 14 characters of
    // the name are "docs/sub/s.txt". The folder entries stay unencrypted and can be extracted
    // first.
    for (std::size_t at = bytes.find(signature); at != std::string::npos;
         at = bytes.find(signature, at + 4))
      if (bytes.compare(at + name_at, 14, "docs/sub/s.txt") == 0) bytes[at + flags] |= 1;
  }
  spit(zip_path, bytes);
  // Exists before the extraction and is named in the archive too, so the clean-up has to tell it
  // from the folders it made itself.
  fs::create_directories(dir_ / "out" / "keep");
  struct Case {
    fs::path dest;
    bool stays;
  };
  // The first destination was there before and has to stay; the second is made by the call and has
  // to disappear with its contents.
  for (const Case& c : {Case{dir_ / "out", true}, Case{dir_ / "new", false}}) {
    SCOPED_TRACE(c.dest.string());
    auto r = extract_zip(zip_path, c.dest.string(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "该压缩包已加密，需要密码");
    EXPECT_EQ(fs::exists(c.dest), c.stays);
    EXPECT_FALSE(fs::exists(c.dest / "docs"));
  }
  // Still there although it is empty, since this extraction did not make it.
  EXPECT_TRUE(fs::is_directory(dir_ / "out" / "keep"));
}

// PKWARE's strong encryption is named before any password is asked for.
TEST_F(ArchiveZip, StrongEncryptionIsRefusedBeforeAPassword) {
  const std::string zip_path = python_zip("strong.zip", "[('a.txt','alpha')]");
  std::string bytes = slurp(zip_path);
  // Flags of the local header (offset 6) and of the central record (offset 8): encrypted and
  // strongly encrypted.
  const std::size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  // 0x41 is bit 0 (encrypted) plus bit 6 (strong encryption), in the low byte of the flags. The
  // archive has a single entry, so its local header starts at byte 0 and its flags are at byte 6
  // of the file.
  bytes[6] = bytes[central + 8] = 0x41;
  spit(zip_path, bytes);
  // The answer is the same with and without a password, so nobody is asked for one that could not
  // help.
  for (const auto& password : {std::optional<std::string>(), std::optional<std::string>("pw")}) {
    auto r = extract_zip(zip_path, out_, password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "读取压缩包失败: 不支持 PKWARE 强加密（Strong Encryption），无法解压");
  }
  EXPECT_TRUE(fs::is_empty(out_));
}

// Names are stored as UTF-8 with the flag that says so, whatever the locale of the process.
TEST_F(ArchiveZip, WrittenNamesCarryTheUtf8FlagUnderTheCLocale) {
  // Copied into a string at once, because the memory behind the returned pointer may be
  // overwritten by the next setlocale call.
  const std::string previous = setlocale(LC_ALL, nullptr);
  ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
  fs::create_directories(dir_ / "世界");
  spit(dir_ / "世界" / "täst.txt", "t");
  auto made = compress_zip((dir_ / "世界").string(), out_, std::nullopt);
  // Put back before any assertion that can end the test, since the locale belongs to the process
  // and would otherwise leak into later tests.
  setlocale(LC_ALL, previous.c_str());
  ASSERT_TRUE(made) << made.error();
  const int fd = ::open(made->path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Reads the central directory directly, to see the stored bytes and flags themselves. An
  // extraction could not show a missing flag, as the UTF-8 guess in decoding would hide it.
  auto records = zipdir::read_directory(fd);
  ::close(fd);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].raw_name, "世界/");
  EXPECT_EQ((*records)[1].raw_name, "世界/täst.txt");
  // Without this bit a reader is free to take the bytes for another code page.
  for (const auto& r : *records) EXPECT_TRUE(r.flags & zipdir::kFlagUtf8) << r.raw_name;
}

// The Info-ZIP Unicode Path field names the entry when its checksum is that of the header's own
// name; a field left over from a rename (another checksum) loses to the header's name.
TEST_F(ArchiveZip, UnicodePathFieldWinsOnlyWhenItsChecksumMatches) {
  const std::string zip_path = (dir_ / "unicode.zip").string();
  // zipfile would store such names as UTF-8 with the flag set, so the script writes runs of digits
  // of equal length and then swaps in the code page 437 bytes, which keeps all offsets valid. The
  // extra field 0x7075 holds a version byte, a four-byte checksum and the UTF-8 name, hence the
  // size 5 + len(uni). The prefixes "ok" and "stale" in that name reveal which of the two names
  // was used.
  spit(dir_ / "unicode.py",
       "import sys, struct, zlib, zipfile\n"
       "names = [('File 4 - \\u00e5.txt', True), ('File 5 - \\u00e9.txt', False)]\n"
       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
       "  for i, (n, good) in enumerate(names):\n"
       "    raw = n.encode('cp437'); uni = ('ok' if good else 'stale').encode() + n.encode()\n"
       "    info = zipfile.ZipInfo(str(i) * len(raw)); info.create_system = 0\n"
       "    crc = zlib.crc32(raw) if good else 0\n"
       "    info.extra = struct.pack('<HHBI', 0x7075, 5 + len(uni), 1, crc) + uni\n"
       "    z.writestr(info, n.encode())\n"
       "d = open(sys.argv[1], 'rb').read()\n"
       "for i, (n, good) in enumerate(names): d = d.replace((str(i) * "
       "len(n.encode('cp437'))).encode(), n.encode('cp437'))\n"
       "open(sys.argv[1], 'wb').write(d)\n");
  ASSERT_EQ(
      std::system(("python3 '" + (dir_ / "unicode.py").string() + "' '" + zip_path + "'").c_str()),
      0);
  auto r = extract_zip(zip_path, out_, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->entries, 2u);
  // The checksum matches the header's name, so the field's name with its "ok" wins.
  EXPECT_EQ(slurp(dir_ / "out" / "okFile 4 - å.txt"), "File 4 - å.txt");
  // The checksum in the field is 0 and does not match, so the header's name is decoded instead.
  // Its é is byte 0x82 followed by a dot (0x2E), which is no valid GBK pair, so code page 437
  // supplies the character.
  EXPECT_EQ(slurp(dir_ / "out" / "File 5 - é.txt"), "File 5 - é.txt");
}

// Past 65,535 entries the count goes into the zip64 end records, which every reader follows.
TEST_F(ArchiveZip, MoreThan65535EntriesAreWrittenWithZip64EndRecords) {
  const fs::path many = dir_ / "many";
  fs::create_directories(many);
  // The temporary stream creates an empty file and closes it at once, so the loop does not pile up
  // open descriptors.
  for (int i = 0; i < 65600; ++i) std::ofstream(many / std::to_string(i));
  auto made = compress_zip(many.string(), out_, std::nullopt);
  ASSERT_TRUE(made) << made.error();
  // 65600 no longer fits the 16-bit count of the ordinary end record, whose highest value is
  // 65535.
  EXPECT_EQ(made->entries, 65600u);
  // Python counts independently of this code and also sees the folder entry "many/": 65600 + 1 =
  // 65601. A count cut to 16 bits would have come out as 65.
  EXPECT_EQ(test::shell_output("python3 -c \"import sys, zipfile; "
                               "print(len(zipfile.ZipFile(sys.argv[1]).namelist()))\" '" +
                               made->path + "'"),
            "65601\n");
}

}  // namespace
