// Unicode White_Space trimming shared by root normalisation, list normalisation and the
// lenient lifecycle parse.
#pragma once

#include <string_view>

namespace quor {

// Removes the Unicode White_Space code points (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

// True when the text is empty or consists of White_Space only.
inline bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace quor
