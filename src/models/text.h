// The one place for text rules: UTF-8 checking and lossy conversion, ASCII case-free
// comparison, the Unicode White_Space trim and hex digits. All pure.
#pragma once

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quor {

// One step of UTF-8 decoding at text[at], as ICU's U8_NEXT reads it: a code point, or
// the maximal ill-formed subpart (no overlong forms, surrogates or code points past
// U+10FFFF).
struct Utf8Step {
  int32_t code_point;  // negative when ill-formed
  size_t end;          // just past the character or the ill-formed subpart
  // Ill-formed only: the byte that broke the sequence, the lead byte itself when it
  // cannot start one, text.size() when the text ends first.
  size_t broken_at;
};

inline Utf8Step utf8_step(std::string_view text, size_t at) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = at;
  UChar32 c = 0;
  U8_NEXT(s, i, n, c);
  if (c >= 0) return {c, i, i};
  return {c, i, U8_IS_LEAD(s[at]) ? i : at};
}

// True when every byte belongs to a well-formed UTF-8 sequence.
bool is_utf8(std::string_view text);

// Appends `bytes` with every maximal ill-formed subpart replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

// ASCII case-insensitive equality (boost::beast::iequals).
bool iequals(std::string_view a, std::string_view b);

// Removes the Unicode White_Space code points (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

// True when the text is empty or consists of White_Space only.
inline bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

inline constexpr std::string_view kHexDigits = "0123456789abcdef";

// The value of a hex digit in either case, or -1.
int hex_value(char c);

// Two lowercase hex digits per byte.
std::string hex_lower(std::span<const unsigned char> bytes);

}  // namespace quor
