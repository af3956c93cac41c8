/*
 * Exercises the small utilities of the program: Base64, UTF-8 and Unicode text, Result, JavaScript
 * literals, the clock, a poisoning lock, atomic file writes, PNG and WebP coding, and random
 * identifiers. The text tests are tables of input and expected output run in a loop, with the
 * input shown on failure. The file tests get a fresh folder each from a fixture and use real
 * umasks, file locks and killed child processes. The clock source and the umask belong to the
 * whole process, so the tests that change them put them back at their end. One WebP test also runs
 * command-line tools that must be installed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/file_helpers.h"
#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/guarded.h"
#include "util/js_literal.h"
#include "util/png.h"
#include "util/random.h"
#include "util/result.h"
#include "util/unicode.h"
#include "util/webp.h"

namespace kes {
namespace {

TEST(Base64, EncodesWithPadding) {
  const struct {
    // The last row needs an explicit length because its text ends in a NUL byte. Its bits 111111
    // 111111 111000 000000 are the values 63, 63, 56 and 0, hence //4A.
    std::string_view plain, encoded;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string_view("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.plain), c.encoded);
    auto back = base64::decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
}

TEST(Base64, RefusesNonCanonicalInput) {
  // Unused bits in the last symbol must be zero, so that one byte string has one encoding. Zh==
  // decodes to the same byte as Zg== but leaves a bit set, and is refused. Missing or extra
  // padding, white space and the - of the URL alphabet are refused as well.
  for (std::string_view bad :
       {"Zg", "Zg=", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Z===", "Zg==Zg==", "Zm-v", "=Zm9"}) {
    EXPECT_FALSE(base64::decode(bad)) << bad;
  }
}

TEST(Base64, NamesTheFirstFault) {
  // Symbols are reported as decimal byte values with offsets from zero: 82 is R, whose value 17 is
  // 010001 and leaves 0001 unused at the end of YR==. A length of 5 leaves one symbol over, and
  // six bits cannot make a byte, so that is an error of length and not of padding.
  const struct {
    std::string_view input, error;
  } cases[] = {
      {"YWJ", "Invalid padding"},
      {"YQ=", "Invalid padding"},
      {"YQ===", "Invalid padding"},
      {"YWJjZ", "Invalid input length: 5"},
      {"Y", "Invalid input length: 1"},
      {"YW J", "Invalid symbol 32, offset 2."},
      {"YQ==YQ==", "Invalid symbol 61, offset 2."},
      {"YR==", "Invalid last symbol 82, offset 1."},
      {"YWK=", "Invalid last symbol 75, offset 2."},
  };
  for (const auto& c : cases) {
    auto decoded = base64::decode(c.input);
    // decoded.error() aborts on a value, so the test has to stop here if the decoding succeeded.
    ASSERT_FALSE(decoded) << c.input;
    EXPECT_EQ(decoded.error(), c.error) << c.input;
  }
}

TEST(Utf8, FindsTheFirstMaximalInvalidSequence) {
  // A fault gives the start and length of the first bad piece, and incomplete says that the input
  // ended inside a sequence that further bytes could still finish. lossy_utf8 puts one U+FFFD for
  // each bad piece: E4 B8 is a valid beginning and yields one, while in E0 80 80 the second byte
  // already cannot follow the first, so the three bytes yield three.
  const struct {
    std::string_view bytes;
    std::optional<Utf8Fault> fault;
    std::string_view lossy;
  } cases[] = {
      {"", std::nullopt, ""},
      {"plain ascii", std::nullopt, "plain ascii"},
      {"\xC2\x80 \xE4\xB8\xAD \xF0\x9F\x92\xA9", std::nullopt,
       "\xC2\x80 \xE4\xB8\xAD \xF0\x9F\x92\xA9"},
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", std::nullopt,  // U+D7FF U+E000 U+10FFFF
       "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      {"a\x80z", Utf8Fault{1, 1, false}, "a\xEF\xBF\xBDz"},              // lone continuation
      {"\xC0\x80", Utf8Fault{0, 1, false}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong NUL
      {"\xE0\x80\x80", Utf8Fault{0, 1, false}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", Utf8Fault{0, 1, false},  // a surrogate
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", Utf8Fault{0, 1, false},  // above U+10FFFF
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF", Utf8Fault{0, 1, false}, "\xEF\xBF\xBD"},
      {"ab\xE4\xB8z", Utf8Fault{2, 2, false}, "ab\xEF\xBF\xBDz"},  // cut short by a letter
      {"ab\xE4\xB8", Utf8Fault{2, 2, true}, "ab\xEF\xBF\xBD"},     // cut short by the end
      {"\xF0\x9F\x92", Utf8Fault{0, 3, true}, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // Prints the raw bytes as escapes, since invalid UTF-8 would garble the failure message.
    const std::string shown = ::testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.fault) << shown;
    const auto fault = first_utf8_fault(c.bytes);
    // Both sides must agree on whether there is a fault before either is dereferenced.
    ASSERT_EQ(fault.has_value(), c.fault.has_value()) << shown;
    if (fault) {
      EXPECT_EQ(fault->index, c.fault->index) << shown;
      EXPECT_EQ(fault->length, c.fault->length) << shown;
      EXPECT_EQ(fault->incomplete, c.fault->incomplete) << shown;
    }
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << shown;
  }
}

TEST(UnicodeText, TrimsWhiteSpaceAtBothEnds) {
  // Some literals are split before the letter a because a hex escape in C++ takes in as many hex
  // digits as follow it. The rows with broken bytes show that the trim stops at them from both
  // ends and leaves them whole.
  const struct {
    std::string_view text, trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xC2\x85\xC2\xA0 a b \xE3\x80\x80", "a b"},                // NEL, NBSP, ideographic
      {"\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xA8", "x"},  // U+1680 U+2000 U+200A U+2028
      {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9Fy\xE2\x81\x9F", "y"},  // U+2029 U+202F U+205F
      {"\xE2\x80\x8B"
       "a\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a\xE2\x80\x8B"},  // zero width space stays
      {"\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},  // so does the BOM
      {"\x1C"
       "a\x1F",
       "\x1C"
       "a\x1F"},           // information separators are not White_Space
      {" \xFF ", "\xFF"},  // a byte that is not UTF-8 stops the trim
      {" \x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
      {" \xE3\x80 ", "\xE3\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << ::testing::PrintToString(c.text);
  }
}

TEST(UnicodeText, LowerCasesWithTheRootLocale) {
  // The result can differ in length from the input: U+0130 takes two bytes and becomes three.
  // Sigma depends on its place in the word, so the first one in the sixth row becomes the ordinary
  // form and the last one the final form. Text after an invalid byte is still lowered.
  const struct {
    std::string_view text, lower;
  } cases[] = {
      {"", ""},
      {"Hello, World 42", "hello, world 42"},
      {"\xC3\x80\xC3\x89\xC3\x8E \xD0\x9F\xD0\xA0", "\xC3\xA0\xC3\xA9\xC3\xAE \xD0\xBF\xD1\x80"},
      {"I", "i"},                 // no Turkish dotless i
      {"\xC4\xB0", "i\xCC\x87"},  // U+0130 becomes i and a combining dot
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // final sigma
      {"\xE1\xBA\x9E", "\xC3\x9F"},                              // capital sharp s
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret, outside the BMP
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"AB\xFF\xC3\x89", "ab\xEF\xBF\xBD\xC3\xA9"},  // bytes that are not UTF-8 become U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.text), c.lower) << ::testing::PrintToString(c.text);
  }
}

// Built like the program (RelWithDebInfo, NDEBUG): the checks must hold there too.
TEST(ResultDeathTest, WrongSideAbortsNamingTheCall) {
  // In this style the child process starts the test program again and runs this test up to the
  // checked statement, instead of going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Result<int> failed = fail("disk full");
  const Result<int> fine = 3;
  const Result<void> failed_void = fail("no room");
  // value() and error() report the source file and line of the caller, and the error text when
  // there is one.
  EXPECT_DEATH((void)failed.value(),
               R"(value\(\) on an error at .*util_test\.cpp:[0-9]+.*disk full)");
  // An overloaded * or -> cannot have default arguments in C++, so no source location can be
  // passed in that way. The message gives the calling address as program name plus offset, and the
  // pattern therefore depends on the name util_test.
  EXPECT_DEATH((void)*failed, R"(operator\* on an error called from .*util_test\+0x.*disk full)");
  EXPECT_DEATH((void)fine.error(), R"(error\(\) on a value at .*util_test\.cpp:[0-9]+)");
  EXPECT_DEATH(failed_void.value(), R"(value\(\) on an error at .*util_test\.cpp:[0-9]+.*no room)");
  // The arrow needs a class type to point into, which the int results above do not offer.
  struct Point {
    int x;
  };
  Result<Point> no_point = fail("gone");
  EXPECT_DEATH((void)no_point->x, R"(operator-> on an error called from .*util_test\+0x.*gone)");
}

TEST(JsStringLiteral, EscapesWhatCouldEndTheLiteralOrTheScript) {
  struct Case {
    std::string text, literal;
  };
  const Case cases[] = {
      {"a\"b\\c\n\r\t", R"("a\"b\\c\n\r\t")"},
      {"it's", R"("it\u0027s")"},
      {"</script>", R"("\u003c/script>")"},
      {std::string("\x01\x1b\x7f\b\f", 5), std::string("\"\\u0001\\u001b\x7f\\b\\f\"")},
      {"x\u2028y\u2029z中", R"("x\u2028y\u2029z中")"},
      {"\xe2\x80", "\"\xe2\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(js_string_literal(c.text), c.literal) << c.text;
}

TEST(Clock, NowSecsFollowsTheSourceAndStopsAtZero) {
  using std::chrono::system_clock;
  // set_source returns the source it replaces, which is kept so that the last line can restore it
  // for later tests. Five seconds before the epoch must read as 0 and not as a negative number.
  auto previous =
      clock::set_source([] { return system_clock::time_point(std::chrono::seconds(-5)); });
  EXPECT_EQ(clock::now_secs(), 0);
  clock::set_source(
      [] { return system_clock::time_point(std::chrono::milliseconds(1'700'000'000'900)); });
  // The 900 milliseconds are cut off; rounding to the nearest second would give a number ending in
  // 1.
  EXPECT_EQ(clock::now_secs(), 1'700'000'000);
  clock::set_source(previous);
}

TEST(Guarded, ExceptionWhileLockedPoisonsTheField) {
  Guarded<int> field(5);
  // with() wraps the function's result, because taking the lock can fail; the star unwraps it.
  EXPECT_EQ(*field.with([](int& v) { return v + 1; }), 6);
  try {
    // lock() returns a result that holds the guard, so the first star below gives the guard and
    // the second the int. The throw destroys the guard during unwinding, and that is what marks
    // the field as poisoned.
    auto held = field.lock();
    **held = 7;
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(field.poisoned());
  // The value 7 was left behind by a task that did not finish, so the lock refuses access from now
  // on instead of handing it out.
  auto again = field.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}

TEST(Guarded, SerializesWriters) {
  // Eight threads add 10000 each. An unlocked ++ could lose updates and end below 80000.
  Guarded<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) (void)counter.with([](long& v) { ++v; });
    });
  // The threads refer to the local counter, so they must have ended before it is read and before
  // the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.with([](long& v) { return v; }), 80000);
}

// Fixture of the file tests. Each test gets its own folder, so counting the entries in it shows
// exactly what that test left behind.
class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = kes::test::fresh_test_dir("kes-util"); }
  // Runs after a failed assertion too, so a broken test leaves no folder behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(AtomicFile, ReplacesContentAndLeavesNoTemporaryFile) {
  const auto target = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  ASSERT_TRUE(write_file_atomic(target, "new content"));
  EXPECT_EQ(*read_file(target), "new content");
  int entries = 0;
  // The iterator also lists names that start with a dot, so a leftover temporary file would be
  // counted.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(AtomicFile, MissingFolderIsAnErrorNamingThePath) {
  // The write does not create missing folders; it fails, and the message contains the path.
  auto r = write_file_atomic(dir_ / "absent" / "x.json", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("absent"), std::string::npos);
  EXPECT_FALSE(read_file(dir_ / "nope"));
}

// Files are the user's alone, whatever the umask; folders made for them too.
TEST_F(AtomicFile, WritesPrivateFilesAndMakesPrivateFolders) {
  // Under this mask an ordinary file creation with mode 0666 would give 0644, so the 0600 expected
  // below has to come from the writer itself.
  const mode_t old_mask = ::umask(022);
  const auto target = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "x"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ::chmod(dir_.c_str(), 0755);
  // The parent now has 0755 and the new folders must have 0700, so a changed parent would be
  // visible below.
  ASSERT_TRUE(create_private_dirs(dir_ / "a" / "b"));
  for (const auto& folder : {dir_ / "a", dir_ / "a" / "b"}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // a folder that was there keeps its mode
  // Folders that already exist count as success, which lets callers ask for them before each
  // write.
  EXPECT_TRUE(create_private_dirs(dir_ / "a" / "b"));
  EXPECT_FALSE(create_private_dirs(target / "c"));  // a file in the way
  ::umask(old_mask);
}

// A streamed file replaces its target only on commit; dropped before that, it leaves the target
// as it was and nothing beside it. A replaced file can keep the permissions it had.
TEST_F(AtomicFile, StreamedWriterCommitsOrLeavesTheTargetAlone) {
  const auto target = dir_ / "export.csv";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  {
    // This writer leaves its scope without a commit, so its destructor has to drop the temporary
    // file.
    auto writer = AtomicFileWriter::open(target);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write("half"));
  }
  EXPECT_EQ(*read_file(target), "old");
  auto writer = AtomicFileWriter::open(target);
  ASSERT_TRUE(writer);
  // Writes append in order, and the target changes at the commit below.
  for (const char* piece : {"a,", "b\n", "c"}) ASSERT_TRUE(writer->write(piece));
  ASSERT_TRUE(writer->commit());
  EXPECT_EQ(*read_file(target), "a,b\nc");
  // Counts what both writers left: neither the dropped one nor the committed one may leave a
  // second entry.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);

  const auto picture = dir_ / "shared.png";
  ASSERT_TRUE(write_file_atomic(picture, "v1"));
  // Widens the 0600 that a new file gets, so that the 0644 found after the next write can just
  // have come from the replaced file.
  ASSERT_EQ(::chmod(picture.c_str(), 0644), 0);
  ASSERT_TRUE(write_file_atomic(picture, "v2", FileMode::LikeTarget));
  struct stat st {};
  ASSERT_EQ(::stat(picture.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(write_file_atomic(dir_, "x", FileMode::LikeTarget));  // a folder in the way
}

// A writer killed mid-write leaves its temporary file; the next write of that file removes it,
// while a temporary file that a live writer holds, and those of other files, stay.
TEST_F(AtomicFile, NextWriteRemovesTemporaryFilesOfKilledWriters) {
  const auto target = dir_ / "themes.json";
  // Temporary names are a dot, the target's name, .tmp- and 16 hex digits. The cleanup finds
  // leftovers by this pattern, so these names must follow the writer if it changes. The first two
  // differ for the writer in nothing but the lock taken below; the third belongs to another
  // target.
  const auto stale = dir_ / ".themes.json.tmp-00000000deadbeef";
  const auto live = dir_ / ".themes.json.tmp-00000000cafef00d";
  const auto other = dir_ / ".settings.json.tmp-00000000deadbeef";
  for (const auto& p : {stale, live, other}) ASSERT_TRUE(write_file_atomic(p, "partial"));
  const int live_fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live_fd, 0);
  // The lock is what marks a temporary file as in use. flock belongs to the open file and not to
  // the process, so the cleanup meets it as a conflict even though this same process holds it.
  ASSERT_EQ(::flock(live_fd, LOCK_EX), 0);

  ASSERT_TRUE(write_file_atomic(target, "whole"));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_EQ(*read_file(target), "whole");
  ::close(live_fd);
  // Closing the descriptor has released the lock, so the same file is now a leftover and must go.
  ASSERT_TRUE(write_file_atomic(target, "again"));
  EXPECT_FALSE(std::filesystem::exists(live));
}

// Killed for real, many times over: nothing but the file itself is left after the next write.
TEST_F(AtomicFile, KilledWritersLeaveNothingBehindTheNextWrite) {
  const auto target = dir_ / "big.json";
  // One MiB makes a write last long enough to be caught halfway.
  const std::string bytes(1 << 20, 'x');
  for (int i = 0; i < 5; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child must not leave this loop: it would return into the test runner and go on with
      // the remaining tests as a second process.
      for (;;) (void)write_file_atomic(target, bytes);
    }
    // Wait until the child is inside a write: its temporary file exists.
    bool writing = false;
    // Polls the folder for the child's temporary file. The child may finish that write before the
    // signal arrives, which does no harm, since the final check holds wherever the kill lands.
    while (!writing) {
      for (const auto& e : std::filesystem::directory_iterator(dir_))
        writing = writing || e.path().filename().string().starts_with(".big.json.tmp-");
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  // The children have been waited for, so their locks are gone and what they left is free to be
  // removed.
  ASSERT_TRUE(write_file_atomic(target, "final"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    names.push_back(e.path().filename().string());
  // Comparing the names and not their number shows in a failure which file was left.
  EXPECT_EQ(names, std::vector<std::string>{"big.json"});
}

// ---- Pictures ---------------------------------------------------------------------------------

// A 3 x 2 picture: every pixel its own colour, the last one half transparent.
std::vector<std::uint8_t> small_picture() {
  // 3 x 2 x 4 makes 24 bytes in RGBA order, 12 to a row, with the top row first.
  return {255, 0,  0,  255, 0,  255, 0,  255, 0,  0,  255, 255,
          10,  20, 30, 255, 40, 50,  60, 255, 70, 80, 90,  128};
}

TEST(Pictures, PngRowsFromTheCallerAndBgraBottomUp) {
  const auto rgba = small_picture();
  auto whole = png::encode_rgba(3, 2, rgba);
  ASSERT_TRUE(whole);
  // Rows handed over one by one, the second through the scratch row, make the same file.
  auto rows = png::encode_rows(3, 2, [&](std::uint32_t y, std::uint8_t* scratch) {
    if (y == 0) return rgba.data();
    std::copy_n(rgba.data() + 12, 12, scratch);
    // The lambda needs one return type, and the other branch returns a pointer to const.
    return const_cast<const std::uint8_t*>(scratch);
  });
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, *whole);
  // An exact match covers the half transparent pixel too, so its colour may not be multiplied by
  // its alpha on the way.
  EXPECT_EQ(png::decode_rgba(*rows)->rgba, rgba);

  std::vector<std::uint8_t> bgra(3 * 2 * 4);
  // The callback learns the size first and returns the buffer to fill, so the caller can check
  // that the picture fits. Returning null refuses it and makes the decoding fail, as tested below.
  auto size = png::decode_bgra_bottom_up(*whole, [&](png::ImageSize s) {
    return s.width == 3 && s.height == 2 ? bgra.data() : nullptr;
  });
  ASSERT_TRUE(size);
  // The bottom row comes first, blue before red.
  EXPECT_EQ(std::vector<std::uint8_t>(bgra.begin(), bgra.begin() + 4),
            (std::vector<std::uint8_t>{30, 20, 10, 255}));
  // Byte 12 begins the second stored row, which is the top row of the picture. Its first pixel,
  // red as 255, 0, 0, reads 0, 0, 255 with blue first.
  EXPECT_EQ(std::vector<std::uint8_t>(bgra.begin() + 12, bgra.begin() + 16),
            (std::vector<std::uint8_t>{0, 0, 255, 255}));
  EXPECT_FALSE(png::decode_bgra_bottom_up(*whole, [](png::ImageSize) { return nullptr; }));
  // A correct signature alone is not enough; the data behind it must decode as well.
  EXPECT_FALSE(png::decode_bgra_bottom_up("\x89PNG\r\n\x1a\nbroken",
                                          [&](png::ImageSize) { return bgra.data(); }));
}

TEST(Pictures, WebpEncodesLossyAndDecodesBack) {
  // 64 x 48 of a flat blue: lossy coding keeps a flat colour within a few steps.
  std::vector<std::uint8_t> blue(64 * 48 * 4);
  for (std::size_t i = 0; i < blue.size(); i += 4) {
    blue[i] = 0x33;
    blue[i + 1] = 0x66;
    blue[i + 2] = 0xcc;
    blue[i + 3] = 255;
  }
  auto file = webp::encode_rgba(64, 48, blue, 0.92f);
  ASSERT_TRUE(file);
  EXPECT_TRUE(webp::is_webp(*file));
  // A WebP file is a RIFF container: RIFF, four bytes of length, then WEBP at offset 8.
  EXPECT_EQ(file->substr(0, 4), "RIFF");
  EXPECT_EQ(file->substr(8, 4), "WEBP");
  auto back = webp::decode_rgba(*file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 64u);
  EXPECT_EQ(back->height, 48u);
  // Lossy coding may shift the colours slightly, so they get a tolerance of 4, while alpha must be
  // exact.
  const auto near = [](int a, int b) { return std::abs(a - b) <= 4; };
  EXPECT_TRUE(near(back->rgba[0], 0x33) && near(back->rgba[1], 0x66) && near(back->rgba[2], 0xcc) &&
              back->rgba[3] == 255);

  EXPECT_EQ(webp::encode_rgba(0, 48, {}, 0.92f).error(), "无法编码为 WebP 图片");
  // 64 x 48 x 4 needs 12288 bytes and the small picture has 24. The encoder has to compare the two
  // before reading, or it would run past the end of the buffer.
  EXPECT_EQ(webp::encode_rgba(64, 48, small_picture(), 0.92f).error(), "无法编码为 WebP 图片");
  EXPECT_FALSE(webp::is_webp("RIFF\x10\0\0\0WAVE"));
  EXPECT_FALSE(webp::decode_rgba("RIFF\x10\0\0\0WEBPjunk"));
}

// One-colour pictures as Debian's WebP tools write them: plain lossless bitstreams, and for a
// large transparent picture img2webp and gif2webp write an animation of one 1 x 1 frame on the
// canvas, which the still-picture decoder refuses.
TEST(Pictures, OneColourWebpsOfEveryToolDecode) {
  // A missing tool fails the test instead of skipping it, so the decoder is not silently left
  // unchecked.
  for (const char* tool : {"convert", "cwebp", "img2webp", "gif2webp", "webpinfo"})
    ASSERT_TRUE(test::have_tool(tool)) << tool << " is missing (scripts/install-deps.sh)";
  namespace fs = std::filesystem;
  // The process number keeps test runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("kes-webp-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // One way to make a WebP file: a square of one colour with the given side, the command that
  // converts it, and whether the result should be an animation.
  struct Row {
    const char* name;
    const char* colour;  // ImageMagick's name
    int side;
    const char* make;  // from in.png and in.gif to out.webp
    bool animated;
  };
  const std::vector<Row> rows = {
      {"cwebp -lossless, 1 x 1", "red", 1, "cwebp -quiet -lossless in.png -o out.webp", false},
      {"cwebp -lossless -exact, clear", "none", 16,
       "cwebp -quiet -lossless -exact in.png -o out.webp", false},
      {"cwebp -z 9", "red", 16, "cwebp -quiet -z 9 in.png -o out.webp", false},
      {"img2webp -lossless", "red", 16, "img2webp -lossless in.png -o out.webp", false},
      {"gif2webp", "red", 16, "gif2webp -quiet in.gif -o out.webp", false},
      {"img2webp -lossless, large and clear", "none", 2000, "img2webp -lossless in.png -o out.webp",
       true},
      {"gif2webp, large and clear", "none", 2000, "gif2webp -quiet in.gif -o out.webp", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string size = std::to_string(row.side) + "x" + std::to_string(row.side);
    // Removing out.webp first keeps a file from the previous row from passing for a new one. The
    // && chain makes the status nonzero when a step fails, and png32: asks for a PNG with an alpha
    // channel even for plain red.
    const std::string cmd = "cd '" + dir.string() + "' && rm -f out.webp && convert -size " + size +
                            " xc:" + row.colour + " png32:in.png && convert -size " + size +
                            " xc:" + row.colour + " in.gif && " + row.make + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // grep -c prints the number of matching lines but exits with 1 when it is zero, so || true
    // keeps that from counting as a failed command. One ANMF line means one animation frame.
    const std::string animated =
        test::shell_output("webpinfo '" + (dir / "out.webp").string() + "' | grep -c ANMF || true");
    EXPECT_EQ(animated, row.animated ? "1\n" : "0\n");
    auto picture = webp::decode_rgba(test::slurp(dir / "out.webp"));
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, std::uint32_t(row.side));
    EXPECT_EQ(picture->height, std::uint32_t(row.side));
    const bool clear = std::string_view(row.colour) == "none";
    std::size_t wrong = 0;
    // For the clear picture alpha alone is compared, because the colour under a fully transparent
    // pixel is free. Red has to be exact.
    for (std::size_t i = 0; i < picture->rgba.size(); i += 4) {
      const auto* p = &picture->rgba[i];
      const bool right = clear ? p[3] == 0 : p[0] == 255 && p[1] == 0 && p[2] == 0 && p[3] == 255;
      // Wrong pixels are counted and checked once, since the large rows have four million pixels
      // and a check for each would flood the output.
      wrong += !right;
    }
    EXPECT_EQ(wrong, 0u);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kes

TEST(Random, UuidsAreVersionFourLowerCase) {
  const std::string id = kes::uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at these positions and makes
  // 36 characters.
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-') << i;
  // Position 14 starts the third group and holds the version.
  EXPECT_EQ(id[14], '4');
  // Position 19 holds the variant, whose two top bits are 10. That leaves 1000 to 1011, so 8, 9, a
  // or b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  // A chance repeat among 122 random bits is too unlikely to matter, so equal values mean the
  // generator is not advancing.
  EXPECT_NE(id, kes::uuid_v4());
}

TEST(Random, HexTokensHaveTwoDigitsPerByte) {
  // The argument counts bytes, not digits, so 16 gives 32 characters, and 0 gives an empty string
  // and not an error.
  const std::string token = kes::random_hex(16);
  ASSERT_EQ(token.size(), 32u);
  for (char c : token) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  EXPECT_NE(token, kes::random_hex(16));
  EXPECT_EQ(kes::random_hex(0), "");
}
