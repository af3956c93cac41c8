/*
 * Checks how archive entries reach the disk and how a new archive gets its name, using in-memory
 * readers and a recording writer in place of a real format. On the extracting side the tests pass
 * a tally through successive extract_entry calls, which add up files and bytes in it, and a
 * MadeFolderGuard reads that tally when its scope ends to undo folders after a failure. On the
 * compressing side walk_source feeds names and files to an ArchiveWriter, and compress_with wraps
 * that walk with the working file and the final name. Error texts are compared literally, so
 * rewording one in the archive code means changing it here too.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <functional>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/safety.h"

#include "support/file_helpers.h"

namespace {

using namespace kes;
using namespace kes::archive;
namespace fs = std::filesystem;
using test::slurp;
using test::spit;

// Keeps the destination one level below the scratch folder, so a test can put sources and link
// targets beside it and see whether anything landed outside.
class ArchiveSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kes::test::fresh_test_dir("kes-archive-safety");
    fs::create_directories(dir_ / "dest");
    dest_ = dir_ / "dest";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Content that hands out `bytes` in reads of at most the buffer's size.
  static ContentReader content_of(std::string bytes) {
    // The bytes and the read position are held by shared pointers captured by value, so copies of
    // the reader share one position: a copy carries on where the last read stopped instead of
    // starting over.
    auto data = std::make_shared<std::string>(std::move(bytes));
    auto pos = std::make_shared<std::size_t>(0);
    return [data, pos](std::span<char> buffer) -> Result<std::size_t> {
      // Once the data is used up n is 0, the only end signal this reader gives. Five bytes read
      // through a buffer of two come back as 2, 2, 1 and then 0.
      const std::size_t n = std::min(buffer.size(), data->size() - *pos);
      std::copy_n(data->data() + *pos, n, buffer.data());
      *pos += n;
      return n;
    };
  }

  fs::path dir_;
  fs::path dest_;
};

// check_entry_path yields either the cleaned components or a refusal text. The loop folds both
// into one string, so a single table can state the expected outcome of a name.
TEST(ArchiveEntryNames, AcceptedAndRefused) {
  const std::string traversal = "压缩包含非法条目（路径穿越），已拒绝解压";
  const std::string absolute = "压缩包含非法条目（绝对路径），已拒绝解压";
  const std::string drive = "压缩包含非法条目（盘符路径），已拒绝解压";
  const std::string empty = "压缩包含空条目，已拒绝解压";
  struct Case {
    std::string name;
    std::string want;  // the joined entry path, or the refusal
  };
  // Empty and "." components are dropped, and a backslash separates like a slash. ".." is refused
  // even where it would stay inside, as in "a/../b", and it wins over the drive refusal in
  // "C:/../x". A drive is refused in a later component too ("a/C:x"), while "ab:c" has two letters
  // before the colon and passes. The NUL case passes its length, 7, because a string built from
  // the literal alone would end after "a".
  const std::vector<Case> cases = {
      {"a/./b//c.txt", "a/b/c.txt"},
      {"dir\\file.txt", "dir/file.txt"},
      {"../x", traversal},
      {"a/../b", traversal},
      {"..\\x", traversal},
      {"/etc/x", absolute},
      {"\\x", absolute},
      {"C:/x", drive},
      {"C:x", drive},
      {"a/C:x", drive},
      {"C:/../x", traversal},
      {"", empty},
      {"./", empty},
      {".", empty},
      {std::string("a\0b.txt", 7), "压缩包含非法条目（名称含 NUL 字符），已拒绝解压"},
      {"a/", "a"},
      {"...", "..."},
      {"ab:c", "ab:c"}};
  for (const auto& c : cases) {
    auto got = check_entry_path(c.name);
    std::string text;
    if (got) {
      for (const auto& part : *got) text += (text.empty() ? "" : "/") + part;
    } else {
      text = got.error();
    }
    EXPECT_EQ(text, c.want) << c.name;
  }
}

TEST_F(ArchiveSafety, WritesFilesAndFoldersInsideTheDestination) {
  ExtractTally tally;
  // The parents "a" and "a/b" do not exist yet; extracting the file has to make them.
  ASSERT_TRUE(extract_entry(dest_, "a/./b//c.txt", false, content_of("hello"), tally));
  ASSERT_TRUE(extract_entry(dest_, "empty/", true, content_of(""), tally));
  EXPECT_EQ(slurp(dest_ / "a/b/c.txt"), "hello");
  EXPECT_TRUE(fs::is_directory(dest_ / "empty"));
  // The folder entry adds to neither count: one file and the five bytes of "hello" are all the
  // tally holds.
  EXPECT_EQ(tally.files_written, 1u);
  EXPECT_EQ(tally.total_bytes, 5u);
  // An existing file of the same name is replaced.
  ASSERT_TRUE(extract_entry(dest_, "a/b/c.txt", false, content_of("new"), tally));
  EXPECT_EQ(slurp(dest_ / "a/b/c.txt"), "new");
}

TEST_F(ArchiveSafety, ByteBudgetIsCountedInsideTheCopy) {
  // A budget of 20000 bytes makes the limit reachable with short strings. The refusal text below
  // still says 10GB, since it does not depend on the budget passed in.
  const Limits limits{MAX_ARCHIVE_ENTRIES, 20000};
  ExtractTally tally;
  // Exactly at the limit passes.
  ASSERT_TRUE(
      extract_entry(dest_, "one.bin", false, content_of(std::string(12000, 'a')), tally, limits));
  // The same tally is passed on from one.bin, so 12000 + 8000 = 20000 meets the budget exactly.
  // Reaching the limit must be allowed; exceeding it is what fails.
  ASSERT_TRUE(
      extract_entry(dest_, "two.bin", false, content_of(std::string(8000, 'b')), tally, limits));
  EXPECT_EQ(tally.total_bytes, 20000u);
  // A byte more stops inside the file, whose partial bytes are deleted.
  ExtractTally fresh;
  // This tally starts at zero, so the 20001 bytes of this one file exceed the budget by one
  // without help from earlier entries.
  auto over =
      extract_entry(dest_, "big.bin", false, content_of(std::string(20001, 'c')), fresh, limits);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "解压总量超过 10GB 上限，已中止");
  EXPECT_FALSE(fs::exists(dest_ / "big.bin"));
  // A declared size over the rest of the budget is refused before the file is created.
  spit(dest_ / "kept.bin", "old");
  ExtractTally declared;
  // The last argument is the declared size. The reader would deliver a single byte, so the refusal
  // can come only from comparing 20001 with the budget, not from counting during the copy.
  auto refused = extract_entry(dest_, "kept.bin", false, content_of("x"), declared, limits, 20001);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "解压总量超过 10GB 上限，已中止");
  EXPECT_EQ(slurp(dest_ / "kept.bin"), "old");
  // The limit is counted in binary units: 10 * 1024 * 1024 * 1024 = 10737418240.
  EXPECT_EQ(MAX_EXTRACT_BYTES, 10737418240ull);
}

// The first read has to succeed before the existing file is touched. If the old file were removed
// or truncated first, a wrong password would cost the user the file already there.
TEST_F(ArchiveSafety, FailingFirstReadLeavesTheExistingFileWhole) {
  spit(dest_ / "a.txt", "precious");
  ExtractTally tally;
  // Fails on the very first call, as an encrypted entry does with a wrong password. The text has
  // to reach the caller unchanged.
  ContentReader broken = [](std::span<char>) -> Result<std::size_t> {
    return fail("读取压缩包条目失败: wrong password");
  };
  auto r = extract_entry(dest_, "a.txt", false, broken, tally);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "读取压缩包条目失败: wrong password");
  EXPECT_EQ(slurp(dest_ / "a.txt"), "precious");
}

// Covers a link in both places it can stand: as a folder on the way to the entry, which is
// refused, and as the entry's own name, which is replaced.
TEST_F(ArchiveSafety, LinksInTheDestinationAreNeverFollowed) {
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", dest_ / "sub");
  spit(dir_ / "outside" / "target.txt", "outside");
  fs::create_symlink(dir_ / "outside" / "target.txt", dest_ / "file.txt");
  ExtractTally tally;
  // "sub" leads to a folder outside the destination, so following it would create x.txt there. The
  // component check on names cannot catch this, because "sub/x.txt" is a harmless name.
  auto through_folder = extract_entry(dest_, "sub/x.txt", false, content_of("evil"), tally);
  ASSERT_FALSE(through_folder);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix. The rest of the message is left open.
  EXPECT_EQ(through_folder.error().rfind("创建目录失败: ", 0), 0u) << through_folder.error();
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "x.txt"));
  // A link as the final name is replaced by a plain file; its target keeps its bytes.
  ASSERT_TRUE(extract_entry(dest_, "file.txt", false, content_of("inside"), tally));
  // Reading file.txt alone would not prove the point, as a read through a link shows the same
  // bytes. The link test and the untouched target together show that a new file took the name.
  EXPECT_FALSE(fs::is_symlink(dest_ / "file.txt"));
  EXPECT_EQ(slurp(dest_ / "file.txt"), "inside");
  EXPECT_EQ(slurp(dir_ / "outside" / "target.txt"), "outside");
}

// The function creates the last component of the path when its parent exists, and refuses anything
// deeper, so a mistyped path does not grow a whole tree.
TEST_F(ArchiveSafety, ExtractionDestinationMayBeOneNewLevel) {
  EXPECT_TRUE(ensure_extract_dir(dest_));
  EXPECT_TRUE(ensure_extract_dir(dest_ / "new"));
  EXPECT_TRUE(fs::is_directory(dest_ / "new"));
  // Both "x" and "y" are missing here, which is one level too many.
  auto deep = ensure_extract_dir(dest_ / "x" / "y");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "目标目录不存在");
  spit(dest_ / "file", "");
  // The path exists but is a regular file, so it cannot serve as a destination.
  EXPECT_FALSE(ensure_extract_dir(dest_ / "file"));
}

TEST_F(ArchiveSafety, UniqueNamesCountUp) {
  // A free name comes back unchanged; a number is added only on a clash.
  EXPECT_EQ(*unique_target_path(dest_ / "photos.zip"), dest_ / "photos.zip");
  spit(dest_ / "photos.zip", "");
  spit(dest_ / "photos (1).zip", "");
  // Both the plain name and "(1)" are taken, so the count moves on to 2. The number goes in front
  // of the extension, which keeps the file type recognizable.
  EXPECT_EQ(*unique_target_path(dest_ / "photos.zip"), dest_ / "photos (2).zip");
  spit(dest_ / "README", "");
  // Without an extension the number goes at the end of the name.
  EXPECT_EQ(*unique_target_path(dest_ / "README"), dest_ / "README (1)");
  fs::create_directory(dir_ / "report.pdf");
  // The suffix is appended to the full source name, not swapped for its extension: "report.pdf"
  // becomes "report.pdf.zip".
  EXPECT_EQ(*prepare_output(dir_ / "report.pdf", dest_, ".zip"), dest_ / "report.pdf.zip");
  EXPECT_EQ(prepare_output(dir_ / "missing", dest_, ".zip").error(), "压缩源不存在");
  EXPECT_EQ(prepare_output(dir_ / "report.pdf", dir_ / "nowhere", ".zip").error(),
            "目标目录不存在");
  // This path leads to an existing folder, but its last component is "..", which gives no name to
  // build the archive's name from.
  EXPECT_EQ(prepare_output(dir_ / "report.pdf" / "..", dest_, ".zip").error(), "压缩源路径无效");
}

// Records what the walk hands to a format.
class RecordingWriter final : public ArchiveWriter {
 public:
  Result<void> set_password(const std::string&) override { return {}; }
  Result<void> add_folder(const std::string& name) override {
    names.push_back(name);
    return {};
  }
  // Name and content are joined as "name=content", so one list comparison checks the order, the
  // names and the bytes together. Folders are told apart by their trailing slash.
  Result<void> add_file(const std::string& name, const fs::path& file,
                        const struct stat&) override {
    // The failure comes before anything is recorded, just as a file that cannot be opened adds
    // nothing to an archive.
    if (fail_on == name) return fail("打开文件失败: Permission denied");
    names.push_back(name + "=" + slurp(file));
    return {};
  }
  Result<void> finish() override {
    // Runs while compress_with has yet to give the archive its final name, which lets a test look
    // at the destination, or change it, at that moment.
    if (on_finish) on_finish();
    return {};
  }
  std::vector<std::string> names;
  // The full entry name, top folder included, at which add_file reports an error.
  std::string fail_on;
  std::function<void()> on_finish;
};

TEST_F(ArchiveSafety, WalkIsInByteOrderWithoutLinksOrItsOwnOutput) {
  const fs::path docs = dir_ / "docs";
  fs::create_directories(docs / "sub");
  spit(docs / "b.txt", "b");
  spit(docs / "A.txt", "A");
  spit(docs / "sub" / "c.txt", "c");
  fs::create_symlink(docs / "b.txt", docs / "link.txt");
  spit(docs / "out.zip", "self");
  RecordingWriter writer;
  std::uint64_t files = 0;
  // The fourth argument is the archive being written. It lies inside the source here, and without
  // this exclusion the walk would pack the archive into itself.
  ASSERT_TRUE(walk_source(writer, docs, "", fs::canonical(docs / "out.zip"), files));
  // A folder comes before its contents, and siblings follow their byte values: "A" (0x41) precedes
  // "b" (0x62), which precedes "s" (0x73). link.txt and out.zip are absent.
  EXPECT_EQ(writer.names, (std::vector<std::string>{"docs/", "docs/A.txt=A", "docs/b.txt=b",
                                                    "docs/sub/", "docs/sub/c.txt=c"}));
  // Counts A.txt, b.txt and c.txt; the two folders are not included.
  EXPECT_EQ(files, 3u);
}

TEST_F(ArchiveSafety, FailedCompressionLeavesNothing) {
  const fs::path docs = dir_ / "docs";
  fs::create_directories(docs);
  spit(docs / "a.txt", "a");
  spit(docs / "b.txt", "b");
  auto writer_factory = [](int) -> Result<std::unique_ptr<ArchiveWriter>> {
    auto w = std::make_unique<RecordingWriter>();
    // In byte order a.txt comes first and is accepted, so the error strikes when the archive has
    // already been started and there is a working file to clear away.
    w->fail_on = "docs/b.txt";
    return std::unique_ptr<ArchiveWriter>(std::move(w));
  };
  auto r = compress_with(docs, dest_, ".zip", std::nullopt, writer_factory);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "打开文件失败: Permission denied");
  // An empty password differs from none at all: nullopt asks for an unencrypted archive, while an
  // empty string is refused.
  auto empty = compress_with(docs, dest_, ".zip", std::string(), writer_factory);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "密码不能为空");
  EXPECT_TRUE(fs::is_empty(dest_));
}

// Until the archive is finished it lives under a hidden working name, so a process killed
// midway leaves no file under the archive's name; a name taken meanwhile moves to the next one.
TEST_F(ArchiveSafety, ArchiveTakesItsNameOnlyWhenFinished) {
  const fs::path docs = dir_ / "docs";
  fs::create_directories(docs);
  spit(docs / "a.txt", "a");
  std::vector<std::string> seen_while_writing;
  auto writer_factory = [&](int fd) -> Result<std::unique_ptr<ArchiveWriter>> {
    auto w = std::make_unique<RecordingWriter>();
    // fd is captured by value because it is a parameter of the factory, which has returned by the
    // time finish runs. The other captures refer to the test's own variables and outlive the call.
    w->on_finish = [&, fd] {
      EXPECT_EQ(::write(fd, "zip", 3), 3);
      for (const auto& e : fs::directory_iterator(dest_))
        seen_while_writing.push_back(e.path().filename().string());
      // Takes the name after compression has begun, so checking for a free name at the start is
      // not enough: the final step must notice the clash and pick another name instead of
      // overwriting.
      spit(dest_ / "docs.zip", "taken meanwhile");
    };
    return std::unique_ptr<ArchiveWriter>(std::move(w));
  };
  auto made = compress_with(docs, dest_, ".zip", std::nullopt, writer_factory);
  ASSERT_TRUE(made) << made.error();
  // The working file is the only entry; no placeholder stands under the archive's name.
  ASSERT_EQ(seen_while_writing.size(), 1u);
  EXPECT_EQ(seen_while_writing[0].rfind(".docs.zip.", 0), 0u) << seen_while_writing[0];
  EXPECT_EQ(made->path, (dest_ / "docs (1).zip").string());
  EXPECT_EQ(slurp(dest_ / "docs.zip"), "taken meanwhile");
  // The three bytes written through fd have to turn up under the final name.
  EXPECT_EQ(slurp(dest_ / "docs (1).zip"), "zip");
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(dest_)) after.push_back(e.path().filename().string());
  // Directory iteration has no set order, so the names are sorted before comparing. A space (0x20)
  // sorts before a dot (0x2E), which puts "docs (1).zip" first.
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{"docs (1).zip", "docs.zip"}));
}

// A killed compression leaves its hidden working file; the next compression into that folder
// removes it, unless a process still holds it or it was only just made.
TEST_F(ArchiveSafety, StaleWorkingFilesGoWithTheNextCompression) {
  const fs::path docs = dir_ / "docs";
  fs::create_directories(docs);
  spit(docs / "a.txt", "a");
  // These working names consist of a dot, the archive's name, twelve hex digits and ".part". The
  // file .notes.part lacks the digits and must survive although it is just as old as the stale
  // one.
  const fs::path stale = dest_ / ".old.zip.0123456789ab.part";
  const fs::path held = dest_ / ".busy.zip.00112233aabb.part";
  const fs::path fresh = dest_ / ".new.zip.ffeeddccbbaa.part";
  const fs::path other = dest_ / ".notes.part";  // not one of ours
  for (const auto& p : {stale, held, fresh, other}) spit(p, "half an archive");
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(1);
  // utimensat takes the access time first and the modification time second; both are set an hour
  // back.
  const timespec times[2] = {{std::chrono::system_clock::to_time_t(old), 0},
                             {std::chrono::system_clock::to_time_t(old), 0}};
  // The fresh file is left out, so its times stay at the moment it was written and its age alone
  // protects it.
  for (const auto& p : {stale, held, other})
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // A flock belongs to the open file description, not to the process. A second open of the same
  // file therefore conflicts with this lock even within one process, which lets the test play the
  // part of another running compression.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  auto writer_factory = [](int) -> Result<std::unique_ptr<ArchiveWriter>> {
    return std::unique_ptr<ArchiveWriter>(std::make_unique<RecordingWriter>());
  };
  // The lock has to be held across this call, since closing the descriptor afterwards releases it.
  auto made = compress_with(docs, dest_, ".zip", std::nullopt, writer_factory);
  ::close(holder);
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
}

// A destination the extraction made goes again when the extraction fails and leaves it empty.
TEST_F(ArchiveSafety, AMadeDestinationIsRemovedOnlyWhileEmpty) {
  const fs::path made_dest = dir_ / "made";
  const ExtractTally tally;
  {
    auto made = ensure_extract_dir(made_dest);
    ASSERT_TRUE(made) << made.error();
    // The value says whether the call made the folder: true here, false for one that existed. The
    // guard needs it to know whether the destination is its to remove.
    EXPECT_TRUE(*made);
    MadeFolderGuard guard(made_dest, *made, tally);
  }
  EXPECT_FALSE(fs::exists(made_dest));
  {
    // The first block removed the folder, so it is made anew and the flag is true again. This time
    // a file is in it when the guard ends, and the folder has to stay.
    MadeFolderGuard guard(made_dest, *ensure_extract_dir(made_dest), tally);
    spit(made_dest / "partial.txt", "p");
  }
  EXPECT_TRUE(fs::exists(made_dest / "partial.txt"));
  {
    auto existing = ensure_extract_dir(dest_);
    ASSERT_TRUE(existing);
    EXPECT_FALSE(*existing);
    // dest_ is empty as well, so emptiness alone would allow its removal; the false flag is what
    // keeps it.
    MadeFolderGuard guard(dest_, *existing, tally);
  }
  EXPECT_TRUE(fs::is_directory(dest_));
}

// A failed extraction takes away the folders it made and left empty, its made destination with
// them; what was there before, and a folder holding a file it wrote, stay. A kept one keeps all.
TEST_F(ArchiveSafety, AFailedExtractionRemovesTheEmptyFoldersItMade) {
  struct Case {
    std::string name;
    bool dest_exists;  // with before/old in it
    // True when the guard is told to keep the result, as after a successful extraction.
    bool kept;
    std::vector<std::string> left;  // below the destination, sorted
  };
  // In the first case "before/old" is empty but stays because it was there earlier, while
  // "before/new" and "before/new/deep" go. In the second, the written file holds both "files" and
  // the new destination in place.
  const std::vector<Case> cases = {
      {"into an existing folder", true, false, {"before", "before/old", "files", "files/one.txt"}},
      {"into a folder it made", false, false, {"files", "files/one.txt"}},
      {"kept",
       true,
       true,
       {"before", "before/new", "before/new/deep", "before/old", "empty", "empty/a", "empty/a/b",
        "files", "files/one.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = dir_ / c.name;
    if (c.dest_exists) fs::create_directories(dest / "before" / "old");
    {
      auto made = ensure_extract_dir(dest);
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ(*made, !c.dest_exists);
      ExtractTally tally;
      // The guard is built while the tally is still empty, so it must see what extract_entry adds
      // later. Declaring the tally first also makes it outlive the guard, whose destructor needs
      // it.
      MadeFolderGuard guard(dest, *made, tally);
      // Some of these folders may already exist. Extracting onto one succeeds but must not mark it
      // as made by this extraction.
      for (const char* folder : {"before/", "before/old/", "before/new/deep/", "empty/a/b/"})
        ASSERT_TRUE(extract_entry(dest, folder, true, content_of(""), tally));
      ASSERT_TRUE(extract_entry(dest, "files/one.txt", false, content_of("1"), tally));
      if (c.kept) guard.keep();
    }
    std::vector<std::string> left;
    // The listing comes after the inner block, when the guard's destructor has already done its
    // removals.
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator();
         ++it)
      left.push_back(fs::relative(it->path(), dest).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }
}

// A folder that stands where one the extraction made stood is left alone when it is not empty,
// and a link put in the place of a made folder is never followed.
TEST_F(ArchiveSafety, RemovingMadeFoldersNeverReachesOutsideTheDestination) {
  // "x" is empty and matches the "sub/x" made below, so a removal that followed the link would
  // succeed here and the test would see it.
  fs::create_directories(dir_ / "outside" / "x");
  {
    ExtractTally tally;
    MadeFolderGuard guard(dest_, false, tally);
    ASSERT_TRUE(extract_entry(dest_, "sub/x/", true, content_of(""), tally));
    ASSERT_TRUE(extract_entry(dest_, "other/", true, content_of(""), tally));
    fs::remove_all(dest_ / "sub");
    // From here on "sub" is a link, although the tally remembers it as a folder the extraction
    // made.
    fs::create_directory_symlink(dir_ / "outside", dest_ / "sub");
    spit(dest_ / "other" / "later.txt", "l");
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "outside" / "x"));
  // The link itself stays as well: it is not the folder that was made.
  EXPECT_TRUE(fs::is_symlink(dest_ / "sub"));
  EXPECT_EQ(slurp(dest_ / "other" / "later.txt"), "l");
}

}  // namespace
