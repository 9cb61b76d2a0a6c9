/*
 * Carries out the text rules declared in text.h. Validity checks and lossy repair walk the bytes
 * with utf8_step, stepping over ASCII bytes one at a time. Trimming strips ASCII or wider
 * White_Space characters from each end until none is left.
 */
#include "models/text.h"

#include <boost/beast/core/string.hpp>

namespace quor {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// UTF-8 encodings of the White_Space code points above U+007F.
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Space, plus the control range from tab through carriage return: tab, line feed, vertical tab,
// form feed and carriage return.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte length of the White_Space character at the front (kBack: the back) of text; 0 if none.
template <bool kBack>
size_t space_at(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(kBack ? text.back() : text.front())) return 1;
  for (auto s : kWideSpaces)
    if (kBack ? text.ends_with(s) : text.starts_with(s)) return s.size();
  return 0;
}

}  // namespace

bool is_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    Utf8Step step = utf8_step(text, i);
    if (step.code_point < 0) return false;
    i = step.end;
  }
  return true;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  // Valid spans are copied in bulk. Example: "a\xFFb" appends "a", then U+FFFD, then "b" at the
  // end.
  size_t run = 0;  // start of the valid bytes not yet copied
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    Utf8Step step = utf8_step(bytes, i);
    if (step.code_point < 0) {
      out.append(bytes.data() + run, i - run);
      out += kReplacement;
      // Moving run past the ill-formed subpart means those bytes are never copied.
      run = step.end;
    }
    i = step.end;
  }
  out.append(bytes.data() + run, bytes.size() - run);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

// Returns a view into the caller's text, so it lives only as long as that text. Input that is all
// blank gives an empty view.
std::string_view trim_unicode_whitespace(std::string_view text) {
  while (size_t n = space_at<false>(text)) text.remove_prefix(n);
  while (size_t n = space_at<true>(text)) text.remove_suffix(n);
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_lower(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High nibble first: byte 0xAB becomes "ab".
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

}  // namespace quor
