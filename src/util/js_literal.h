// Text as a JavaScript string literal, for every script the program builds from data.
#pragma once

#include <string>
#include <string_view>

namespace kes {

// `text` in double quotes with `"`, `'` and `\` escaped, the C0 controls written as escapes
// (\b, \f, \n, \r, \t, else \uXXXX), `<` as \u003c (so "</script>" cannot end a surrounding script
// element) and U+2028/U+2029 as \u2028/\u2029 (line ends to older script engines). The result is
// also a valid JSON string. Invalid UTF-8 passes through unchanged.
std::string js_string_literal(std::string_view text);

}  // namespace kes
