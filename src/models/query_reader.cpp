/*
 * Turns a URL query string into decoded key/value pairs, and parses single query values as
 * integers, booleans and doubles. parse_form cuts the text into pieces and passes each key and
 * value through form_decode_bytes and then utf8_lossy. Percent escapes are therefore resolved
 * before invalid UTF-8 is replaced. The scalar parsers read the whole text and, on the first
 * problem, return a fixed message through fail().
 */
#include "models/query_reader.h"

#include <charconv>
#include <cmath>

#include "models/text.h"

namespace quor::json {

// Example: "a%2Fb+c%zz" gives "a/b c%zz". An escape needs two hex digits after the '%'; otherwise
// the '%' is copied as an ordinary byte.
std::string form_decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

FormPairs parse_form(std::string_view query) {
  FormPairs pairs;
  size_t start = 0;
  // Setting start to amp + 1 past the last '&' moves it beyond the size, which ends the loop after
  // the final piece.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    // Pieces left empty by "&&" or by a leading or trailing "&" add no pair, and an empty query
    // returns no pairs at all.
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Bytes are percent-decoded before the UTF-8 repair, so "%FF" ends up as U+FFFD.
    pairs.emplace_back(utf8_lossy(form_decode_bytes(key)), utf8_lossy(form_decode_bytes(value)));
  }
  return pairs;
}

Result<int64_t> parse_query_int(std::string_view text, int64_t min, int64_t max) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return fail("invalid digit found in string");
  }
  // Digits are taken one by one: the first bad digit or overflow decides.
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    int d = c - '0';
    if (negative) {
      // Negative numbers are built downward toward min so that min itself fits. With min -128,
      // "-128" passes because (-128+8)/10 = -12 is not above -12, while "-129" fails at its last
      // digit because -12 < (-128+9)/10 = -11.
      if (v < (min + d) / 10) return fail("number too small to fit in target type");
      v = v * 10 - d;
    } else {
      // The same test works upward: with max 127, "127" passes because 12 > (127-7)/10 = 12 is
      // false, and "128" fails because 12 > 11.
      if (v > (max - d) / 10) return fail("number too large to fit in target type");
      v = v * 10 + d;
    }
  }
  return v;
}

Result<uint64_t> parse_query_uint(std::string_view text, uint64_t max) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return fail("invalid digit found in string");
  }
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return fail("number too large to fit in target type");
    v = v * 10 + d;
  }
  return v;
}

Result<bool> parse_query_bool(std::string_view text) {
  // Matching is exact and case-sensitive, so "True", "1" and " true" all fail.
  if (text == "true" || text == "false") return text == "true";
  return fail("provided string was not `true` or `false`");
}

Result<double> parse_query_double(std::string_view text) {
  double out = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars must succeed and consume every byte. "1.5x", a leading '+', surrounding blanks and
  // out-of-range values therefore fail.
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    return fail("invalid float literal");
  }
  return out;
}

}  // namespace quor::json
