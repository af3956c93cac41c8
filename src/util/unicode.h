// The program's Unicode text rules in one place: UTF-8 validity, the White_Space trim and full
// lower case. Every module that needs one of them calls these, so they agree on every text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kes {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Where a text stops being UTF-8. `length` is the number of bytes of the maximal invalid
// sequence at `index` (1 for a byte that cannot start a sequence); `incomplete` is set when that
// sequence is cut off by the end of the text.
struct Utf8Fault {
  std::size_t index = 0;
  std::size_t length = 0;
  bool incomplete = false;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);

// The text with each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t code_point);

// `text` without the White_Space code points at either end. Bytes that are not UTF-8 are never
// white space, so they stop the trim.
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower case with the root locale (no Turkish or Lithuanian rules), so one letter
// may become several ("İ" becomes "i̇"). Invalid UTF-8 sequences come out as U+FFFD.
std::string to_lower(std::string_view text);

}  // namespace kes
