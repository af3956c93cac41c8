/*
 * Feeds a table of slash, drive, UNC and percent-encoded inputs to path::normalize and compares
 * each result with the expected backslash path, or with nullopt where the input must be refused.
 * The rows share no state, so their order does not matter, and a mismatch prints its input and
 * lets the remaining rows run.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "path/path.h"

namespace kes {
namespace {

TEST(PathNormalize, Table) {
  const struct {
    // A std::string, not a char pointer, so a row can carry a raw NUL by giving its length, 7 for
    // the row that does.
    std::string input;
    std::optional<std::string> expected;
  } cases[] = {
      // drive paths
      {"/C:/Users/Public/", "C:\\Users\\Public"},
      {"c:/", "c:\\"},
      {"C:", "C:\\"},
      {"/C:foo", "C:foo"},
      {"/d:/a//b/", "d:\\a\\\\b"},
      {"///d:/a", "\\\\\\d:\\a"},
      {"\\C:\\Windows\\", "C:\\Windows"},
      // UNC keeps every separator
      {"//server/share/dir/", "\\\\server\\share\\dir\\"},
      {"\\\\server\\share\\dir\\", "\\\\server\\share\\dir\\"},
      {"///", "\\\\\\"},
      // percent-decoding
      {"/C:/My%20Files/a%2Fb", "C:\\My Files\\a\\b"},
      {"/C:/100%", "C:\\100%"},
      {"/C:/%zz%4", "C:\\%zz%4"},
      {"/C:/%E4%B8%AD", "C:\\\xE4\xB8\xAD"},
      {"/C:/a%5Cb", "C:\\a\\b"},
      {"%2F%2Fhost/x", "\\\\host\\x"},
      // invalid UTF-8 becomes U+FFFD
      {"/C:/%FF", "C:\\\xEF\xBF\xBD"},
      {"/C:/%E4%B8", "C:\\\xEF\xBF\xBD"},
      {"/C:/%C3(", "C:\\\xEF\xBF\xBD("},
      // relative and rooted paths
      {"docs/readme.txt/", "docs\\readme.txt"},
      {"./a/../b", ".\\a\\..\\b"},
      {"/usr/share", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/C:/a%00b", std::nullopt},
      {std::string("/C:/a\0b", 7), std::nullopt},
      {"1:/x", "1:\\x"},  // not a drive letter: relative text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path::normalize(c.input), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace kes
