/*
 * Parses JSON text in place through a cursor (pos_) over text_, reading typed values, dynamic
 * Values and lifecycle enums, or skipping values, and records the first failure as a ReadError
 * with class, line, column and a dotted path. Typed readers peek at the next byte, then either
 * scan a number, string or literal, or describe the value found to build an "invalid type: X,
 * expected Y" message. Objects and arrays go through walk_object and walk_array, with next_key,
 * next_element and colon deciding separators. path_ segments are pushed and popped around keys and
 * indexes so a failure knows its location. Only the first failure is kept.
 */
#include "models/json_reader.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "models/json_writer.h"
#include "models/text.h"

namespace quor::json {

namespace {

// Takes an int so that peek's -1 at the end of the text is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Encodes one code point, at most 0x10FFFF, as UTF-8; e.g. U+00E9 gives 0xC3 (0xC0 | 0xE9>>6) then
// 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The character a one-letter escape stands for ('"', '\\', '/', b, f, n, r, t), or 0.
char short_escape(char e) {
  switch (e) {
    case '"':
    case '\\':
    case '/':
      return e;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// Decodes the escapes of a key that the reader has already accepted.
std::string unescape_valid(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // No bounds check: the key already passed string_body, so every backslash has a complete
    // escape after it.
    char e = raw[++i];
    if (char plain = short_escape(e)) {
      out += plain;
      continue;
    }
    switch (e) {
      case 'u': {
        auto hex4 = [&](size_t at) {
          uint32_t v = 0;
          for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<uint32_t>(hex_value(raw[at + k]));
          return v;
        };
        uint32_t cp = hex4(i + 1);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo = hex4(i + 3);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        }
        append_utf8(out, cp);
        break;
      }
    }
  }
  return out;
}

// Characters shown escaped when a found string is described: controls, format
// characters, separators other than the blank, private use, surrogates, unassigned.
bool printable(uint32_t cp) {
  // ASCII fast path: C0 controls, DEL and C1 controls are never printable; other ASCII always is.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp < 0x7F) return true;
  // ICU general category decides the rest; U_GENERAL_OTHER_TYPES is the unassigned category.
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_GENERAL_OTHER_TYPES:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// The message text picks the error class: anything starting with "EOF" becomes kEof, so rewording
// such a message changes its class.
bool eof_message(std::string_view message) { return message.starts_with("EOF"); }

}  // namespace

std::string ReadError::to_string() const {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0x80) {
      Utf8Step step = utf8_step(s, i);
      if (step.code_point < 0) {
        // Not reachable from JSON text, which is checked UTF-8; shown as U+FFFD.
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
      cp = static_cast<uint32_t>(step.code_point);
      len = step.end - i;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (printable(cp)) {
          // Copies the code point's original bytes, which can be up to four for non-ASCII.
          out.append(s.data() + i, len);
        } else {
          char buf[16];
          auto res = std::to_chars(buf, buf + sizeof buf, cp, 16);
          out += "\\u{";
          out.append(buf, res.ptr);
          out += '}';
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Uses the writer's float formatting, so numbers in messages match how floats are written.
std::string describe_float(double v) {
  std::string out;
  append_float(out, v);
  return out;
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

// E.g. (2, "RuntimeReadiness", 4) gives "invalid length 2, expected struct RuntimeReadiness with 4
// elements"; a count of one uses "element".
std::string invalid_length(size_t n, std::string_view record, size_t fields) {
  return "invalid length " + std::to_string(n) + ", expected struct " + std::string(record) +
         " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

// ---- errors ----

bool Reader::fail(std::string message, ErrorClass cls, size_t offset) {
  // Later failures return false without overwriting error_, so the reported error is the first one
  // found.
  if (failed_) return false;
  failed_ = true;
  // Callers pass pos_ + 1 to point past the cursor, which can run one past the end; clamping keeps
  // the scan inside the text.
  if (offset > text_.size()) offset = text_.size();
  size_t line = 1;
  size_t line_start = 0;
  const char* base = text_.data();
  const char* p = base;
  const char* end = base + offset;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (nl == nullptr) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<size_t>(p - base);
  }
  error_.message = std::move(message);
  error_.cls = cls;
  error_.line = line;
  error_.column = offset - line_start;
  // The path is rendered now, because path_ segments are popped as the readers unwind.
  error_.path = render_path();
  return false;
}

std::string Reader::render_path() const {
  bool known = false;
  // A path made only of '?' segments says nothing, so it is dropped entirely.
  for (const Segment& s : path_) known = known || s.kind != kUnknown;
  if (!known) return {};
  std::string out;
  bool first = true;
  for (const Segment& s : path_) {
    // Keys and '?' are joined with dots, while indexes attach directly, e.g. key nodes, index 2,
    // key nodeId gives "nodes[2].nodeId".
    if (s.kind != kIndex && !first) out += '.';
    first = false;
    switch (s.kind) {
      case kKey:
        // Keys are kept raw and are only unescaped here, so path tracking costs no decoding unless
        // an error is reported.
        out += unescape_valid(s.raw);
        break;
      case kIndex:
        out += '[';
        out += std::to_string(s.index);
        out += ']';
        break;
      case kUnknown:
        out += '?';
        break;
    }
  }
  return out;
}

bool Reader::data_error(std::string message) {
  // A data error sits at pos_, just past the value already consumed, so its column lands on the
  // value's last byte.
  return fail(std::move(message), ErrorClass::kData, pos_);
}

// pos_ + 1 makes the 1-based column point at the byte the cursor is on.
bool Reader::peek_error(std::string_view message) { return error_at(pos_ + 1, message); }

bool Reader::error_at(size_t offset, std::string_view message) {
  return fail(std::string(message), eof_message(message) ? ErrorClass::kEof : ErrorClass::kSyntax,
              offset);
}

// ---- structure ----

bool Reader::enter() {
  // The depth check comes before the bracket is consumed; on success, the cursor moves past the
  // opening bracket, which must be under it.
  if (depth_ >= kMaxDepth) return peek_error("recursion limit exceeded");
  ++depth_;
  ++pos_;
  return true;
}

int Reader::next_key(bool& first, std::string_view& key, std::string_view& raw) {
  // Returns 1 when a key was read, 0 at a closing brace (left unconsumed), and -1 on error; first
  // records whether a comma is still required.
  int c = peek();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c >= 0 && first) {
    first = false;
  } else {
    // A '?' segment marks the member position while its key is unknown, so errors here report "?"
    // in the path.
    push_unknown();
    peek_error(c < 0 ? "EOF while parsing an object" : "expected `,` or `}`");
    return -1;
  }
  push_unknown();
  if (c == '"') {
    if (!string_view(key, raw)) return -1;
    // The '?' is removed once the key is read, leaving the caller to push the real key.
    pop();
    return 1;
  }
  // Reaching this with '}' means a comma came first; an empty "{}" has already returned 0 above.
  if (c == '}') {
    peek_error("trailing comma");
  } else if (c < 0) {
    eof_value();
  } else {
    peek_error("key must be a string");
  }
  return -1;
}

bool Reader::colon() {
  int c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  return peek_error(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

int Reader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
    // After a comma, a closing bracket or EOF is refused here, so the element callback only ever
    // starts on a value byte.
    if (c == ']') {
      peek_error("trailing comma");
      return -1;
    }
    if (c < 0) {
      eof_value();
      return -1;
    }
    return 1;
  }
  if (c >= 0 && first) {
    first = false;
    return 1;
  }
  peek_error(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
  return -1;
}

// Closes a list whose expected elements have all been read; any further element is an error,
// reported as "trailing comma" when the list ends right after the comma.
bool Reader::end_array_form() {
  int c = peek();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    return peek_error(peek() == ']' ? "trailing comma" : "trailing characters");
  }
  return peek_error(c < 0 ? "EOF while parsing a list" : "trailing characters");
}

// ---- strings ----

// Reads the string whose opening quote is at the cursor, appending the decoded
// bytes to `out`; raw_end is the offset of the closing quote.
bool Reader::string_body(std::string& out, size_t& raw_end) {
  // Plain ASCII is scanned in runs and appended in bulk; run marks the start of the bytes not yet
  // copied to out.
  const size_t n = text_.size();
  const char* t = text_.data();
  size_t run = ++pos_;
  for (;;) {
    while (pos_ < n) {
      unsigned char c = static_cast<unsigned char>(t[pos_]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++pos_;
    }
    if (pos_ >= n) return error_at(n, "EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(t[pos_]);
    if (c == '"') {
      out.append(t + run, pos_ - run);
      raw_end = pos_;
      ++pos_;
      return true;
    }
    if (c == '\\') {
      out.append(t + run, pos_ - run);
      ++pos_;
      if (pos_ >= n) return error_at(n, "EOF while parsing a string");
      char e = t[pos_++];
      if (char plain = short_escape(e)) {
        out += plain;
        run = pos_;
        continue;
      }
      switch (e) {
        case 'u': {
          uint32_t cp = 0;
          if (!hex_escape(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A leading surrogate must be followed at once by an escaped trailing one.
            if (pos_ >= n) return error_at(n, "EOF while parsing a string");
            // The error column points at the byte that should have started the trailing escape.
            if (t[pos_] != '\\') return error_at(pos_ + 1, "lone leading surrogate in hex escape");
            ++pos_;
            if (pos_ >= n) return error_at(n, "EOF while parsing a string");
            if (t[pos_] != 'u') return error_at(pos_ + 1, "lone leading surrogate in hex escape");
            ++pos_;
            uint32_t lo = 0;
            if (!hex_escape(lo)) return false;
            // The second escape must be a trailing surrogate, from DC00 through DFFF.
            if (lo < 0xDC00 || lo > 0xDFFF) {
              return error_at(pos_, "lone leading surrogate in hex escape");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A trailing surrogate without a leading one encodes no character; it is
            // not "lone leading", so it is refused as an invalid code point.
            return error_at(pos_, "invalid unicode code point");
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return error_at(pos_, "invalid escape");
      }
      run = pos_;
      continue;
    }
    // Raw bytes below 0x20 must be escaped in JSON strings.
    if (c < 0x20) {
      return error_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    // JSON text is UTF-8: a malformed sequence (overlong, surrogate, past U+10FFFF,
    // cut short) is "invalid unicode code point", just after the byte that breaks it.
    Utf8Step step = utf8_step(text_, pos_);
    if (step.code_point < 0) {
      // A multibyte sequence cut off by the end of the text counts as EOF, not as an invalid code
      // point.
      if (step.broken_at >= n) return error_at(n, "EOF while parsing a string");
      return error_at(step.broken_at + 1, "invalid unicode code point");
    }
    // A valid sequence stays in the pending run and is copied with the next flush at a quote or
    // backslash.
    pos_ = step.end;
  }
}

bool Reader::hex_escape(uint32_t& out) {
  // Reads exactly four hex digits into 0 through 0xFFFF; the column of a bad digit is just after
  // it, since pos_ has already advanced.
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= text_.size()) return error_at(text_.size(), "EOF while parsing a string");
    int h = hex_value(text_[pos_]);
    ++pos_;
    if (h < 0) return error_at(pos_, "invalid escape");
    out = out * 16 + static_cast<uint32_t>(h);
  }
  return true;
}

bool Reader::string(std::string& out) {
  out.clear();
  size_t raw_end = 0;
  return string_body(out, raw_end);
}

bool Reader::string_view(std::string_view& out, std::string_view& raw) {
  // On the fast path, out and raw both view text_ directly; on the slow path, out views scratch_,
  // which the next string_view call overwrites.
  size_t start = pos_ + 1;
  // Fast path: no escape, so the text itself is the value.
  size_t i = start;
  const size_t n = text_.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++i;
  }
  if (i < n && text_[i] == '"') {
    out = raw = text_.substr(start, i - start);
    pos_ = i + 1;
    return true;
  }
  // Decoding restarts from the opening quote, since pos_ was never moved by the fast scan.
  scratch_.clear();
  size_t raw_end = 0;
  if (!string_body(scratch_, raw_end)) return false;
  raw = text_.substr(start, raw_end - start);
  // raw is still the escaped text between the quotes, which is the form path segments keep.
  out = scratch_;
  return true;
}

// ---- numbers and literals ----

bool Reader::number(Number& out) {
  // Scans the JSON number grammar. Integer digits accumulate into a uint64 until they overflow;
  // after that, the digits are still consumed but the value comes from the float parse below.
  const size_t n = text_.size();
  const char* t = text_.data();
  size_t start = pos_;
  bool negative = false;
  if (t[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n) return error_at(n, "EOF while parsing a value");
  uint64_t mantissa = 0;
  bool overflow = false;
  if (t[pos_] == '0') {
    ++pos_;
    // A leading zero cannot be followed by a digit: "01" fails with the column on the '1'.
    if (pos_ < n && is_digit(t[pos_])) return error_at(pos_ + 1, "invalid number");
  } else if (is_digit(t[pos_])) {
    while (pos_ < n && is_digit(t[pos_])) {
      uint64_t d = static_cast<uint64_t>(t[pos_] - '0');
      // E.g. 18446744073709551615 fits, since 1844674407370955161 is not above (UINT64_MAX-5)/10,
      // while 18446744073709551616 sets overflow at the last digit.
      if (!overflow && mantissa > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) mantissa = mantissa * 10 + d;
      ++pos_;
    }
  } else {
    return error_at(pos_ + 1, "invalid number");
  }
  // Any fraction or exponent makes the number a float, even "1.0" or "1e2".
  bool integer = true;
  if (pos_ < n && t[pos_] == '.') {
    integer = false;
    ++pos_;
    if (pos_ >= n) return error_at(n, "EOF while parsing a value");
    if (!is_digit(t[pos_])) return error_at(pos_ + 1, "invalid number");
    while (pos_ < n && is_digit(t[pos_])) ++pos_;
  }
  if (pos_ < n && (t[pos_] == 'e' || t[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < n && (t[pos_] == '+' || t[pos_] == '-')) ++pos_;
    if (pos_ >= n) return error_at(n, "EOF while parsing a value");
    if (!is_digit(t[pos_])) return error_at(pos_ + 1, "invalid number");
    while (pos_ < n && is_digit(t[pos_])) ++pos_;
  }
  out.integer_literal = integer;
  if (integer && !overflow) {
    if (!negative) {
      out.kind = Number::kUInt;
      out.u = mantissa;
      return true;
    }
    // "-0" becomes the float -0.0 with integer_literal still true, which lets the integer readers
    // accept it as 0.
    if (mantissa == 0) {
      out.kind = Number::kFloat;  // "-0" has no integer of its own
      out.f = -0.0;
      return true;
    }
    // Allows one past INT64_MAX so that -9223372036854775808 fits; 0 - mantissa wraps in unsigned
    // arithmetic, and the conversion to int64 gives the negative value.
    if (mantissa <= static_cast<uint64_t>(INT64_MAX) + 1) {
      out.kind = Number::kInt;
      out.i = static_cast<int64_t>(0 - mantissa);
      return true;
    }
  }
  // Floats, overflowed integers and negatives below INT64_MIN all end up here as doubles, e.g.
  // 18446744073709551616 becomes about 1.8446744073709552e19.
  double d = 0;
  auto res = std::from_chars(t + start, t + pos_, d);
  // from_chars leaves d untouched when out of range, so strtod supplies infinity for overflow or a
  // tiny finite value for underflow; only the infinite case is refused below.
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small: strtod tells which (it gives inf or a tiny value).
    std::string copy(t + start, pos_ - start);
    d = std::strtod(copy.c_str(), nullptr);
  }
  // E.g. "1e400" fails with the column on the number's last byte.
  if (!std::isfinite(d)) return error_at(pos_, "number out of range");
  out.kind = Number::kFloat;
  out.f = d;
  return true;
}

bool Reader::literal(std::string_view word) {
  ++pos_;
  // The caller matched the first letter via peek, so checking starts at index 1; "nul" at the end
  // is EOF, while "nulx" is "expected ident" at the x.
  for (size_t k = 1; k < word.size(); ++k) {
    if (pos_ >= text_.size()) return error_at(text_.size(), "EOF while parsing a value");
    if (text_[pos_] != word[k]) return error_at(pos_ + 1, "expected ident");
    ++pos_;
  }
  return true;
}

// ---- descriptions ----

bool Reader::describe(std::string& out) {
  // Consumes a scalar so it can be quoted in the message; arrays and objects are named without
  // being read, since the read stops with this error anyway.
  int c = peek();
  switch (c) {
    case -1:
      return eof_value();
    case 'n':
      if (!literal("null")) return false;
      out = "null";
      return true;
    case 't':
    case 'f': {
      bool b = c == 't';
      if (!literal(b ? "true" : "false")) return false;
      out = b ? "boolean `true`" : "boolean `false`";
      return true;
    }
    case '"': {
      std::string_view s, raw;
      if (!string_view(s, raw)) return false;
      out = describe_string(s);
      return true;
    }
    // The error that follows takes its column from pos_, which here has not moved past the
    // bracket.
    case '[':
      out = "sequence";
      return true;
    case '{':
      out = "map";
      return true;
    default:
      break;
  }
  // Quotes numbers by kind, e.g. "integer `42`", "integer `-3`" or "floating point `1.5`".
  if (c == '-' || is_digit(c)) {
    Number num;
    if (!number(num)) return false;
    switch (num.kind) {
      case Number::kUInt:
        out = "integer `" + std::to_string(num.u) + "`";
        break;
      case Number::kInt:
        out = "integer `" + std::to_string(num.i) + "`";
        break;
      case Number::kFloat:
        out = "floating point `" + describe_float(num.f) + "`";
        break;
    }
    return true;
  }
  return peek_error("expected value");
}

bool Reader::invalid_type(std::string_view expected) {
  std::string found;
  // E.g. 42 where a string is expected gives "invalid type: integer `42`, expected a string".
  if (!describe(found)) return false;
  return data_error("invalid type: " + found + ", expected " + std::string(expected));
}

// ---- typed values ----

bool Reader::read_string(std::string& out) {
  int c = peek();
  if (c < 0) return eof_value();
  if (c != '"') return invalid_type("a string");
  return string(out);
}

bool Reader::read_int64(int64_t& out) {
  int c = peek();
  if (c < 0) return eof_value();
  if (c != '-' && !is_digit(c)) return invalid_type("i64");
  Number num;
  if (!number(num)) return false;
  switch (num.kind) {
    case Number::kUInt:
      // Positive values above INT64_MAX are an "invalid value", not an "invalid type".
      if (num.u > static_cast<uint64_t>(INT64_MAX)) {
        return data_error("invalid value: integer `" + std::to_string(num.u) + "`, expected i64");
      }
      out = static_cast<int64_t>(num.u);
      return true;
    case Number::kInt:
      out = num.i;
      return true;
    case Number::kFloat:
      // "-0" is an integer literal within range.
      if (num.integer_literal && num.f == 0) {
        out = 0;
        return true;
      }
      return data_error("invalid type: floating point `" + describe_float(num.f) +
                        "`, expected i64");
  }
  return false;
}

// max bounds the accepted value, e.g. a max of 65535 refuses 70000 as "invalid value: integer
// `70000`, expected ..."; any negative integer is refused the same way, while "-0" reads as 0.
bool Reader::read_uint64(uint64_t& out, uint64_t max, std::string_view expected) {
  int c = peek();
  if (c < 0) return eof_value();
  if (c != '-' && !is_digit(c)) return invalid_type(expected);
  Number num;
  if (!number(num)) return false;
  std::string tail = "`, expected " + std::string(expected);
  switch (num.kind) {
    case Number::kUInt:
      if (num.u > max) return data_error("invalid value: integer `" + std::to_string(num.u) + tail);
      out = num.u;
      return true;
    case Number::kInt:
      return data_error("invalid value: integer `" + std::to_string(num.i) + tail);
    case Number::kFloat:
      if (num.integer_literal && num.f == 0) {
        out = 0;
        return true;
      }
      return data_error("invalid type: floating point `" + describe_float(num.f) + tail);
  }
  return false;
}

bool Reader::read_double(double& out) {
  int c = peek();
  if (c < 0) return eof_value();
  if (c != '-' && !is_digit(c)) return invalid_type("f64");
  Number num;
  if (!number(num)) return false;
  switch (num.kind) {
    case Number::kUInt:
      // Integers are converted, so a uint64 above 2^53 can round.
      out = static_cast<double>(num.u);
      break;
    case Number::kInt:
      out = static_cast<double>(num.i);
      break;
    case Number::kFloat:
      out = num.f;
      break;
  }
  return true;
}

bool Reader::read_bool(bool& out) {
  int c = peek();
  if (c < 0) return eof_value();
  if (c == 't' || c == 'f') {
    out = c == 't';
    return literal(out ? "true" : "false");
  }
  return invalid_type("a boolean");
}

bool Reader::read_value(Value& out) {
  int c = peek();
  switch (c) {
    case -1:
      return eof_value();
    case 'n':
      out = Value();
      return literal("null");
    case 't':
    case 'f':
      out = Value(c == 't');
      return literal(c == 't' ? "true" : "false");
    case '"': {
      std::string s;
      if (!string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[': {
      Array a;
      // The comma expression assigns out only after a successful read, so out is left as it was on
      // failure.
      return read_array_value(a) && (out = Value(std::move(a)), true);
    }
    case '{': {
      Object o;
      return read_object_value(o) && (out = Value(std::move(o)), true);
    }
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    Number num;
    if (!number(num)) return false;
    switch (num.kind) {
      case Number::kUInt:
        out = Value(num.u);
        break;
      case Number::kInt:
        out = Value(num.i);
        break;
      case Number::kFloat:
        out = Value(num.f);
        break;
    }
    return true;
  }
  return peek_error("expected value");
}

bool Reader::read_array_value(Array& out) {
  return walk_array([&](size_t i) {
    // An index segment is pushed per element; it is popped only on success, since a failure has
    // already rendered the path.
    push_index(i);
    if (!read_value(out.emplace_back())) return false;
    pop();
    return true;
  });
}

bool Reader::read_object_value(Object& out) {
  return walk_object([&](std::string_view key, std::string_view raw) {
    std::string k(key);  // the value's own keys reuse the scratch buffer
    push_key(raw);
    if (!colon()) return false;
    Value v;
    if (!read_value(v)) return false;
    pop();
    // A repeated key keeps the value given last.
    out.insert_or_assign(std::move(k), std::move(v));
    return true;
  });
}

bool Reader::skip_value() {
  // Checks the same grammar as read_value without building anything; strings go through
  // string_view and may reuse scratch_.
  int c = peek();
  switch (c) {
    case -1:
      return eof_value();
    case 'n':
      return literal("null");
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case '"': {
      std::string_view s, raw;
      return string_view(s, raw);
    }
    case '[':
      // These callbacks push no path segments of their own.
      return walk_array([&](size_t) { return skip_value(); });
    case '{':
      return walk_object(
          [&](std::string_view, std::string_view) { return colon() && skip_value(); });
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    Number num;
    return number(num);
  }
  return peek_error("expected value");
}

// ---- lifecycle ----

namespace {

// The list quoted in unknown-variant messages.
constexpr std::string_view kVariants =
    "one of `idle`, `packet_created`, `queued`, `running`, `blocked`, `failed`, `completed`";

bool lifecycle_named(std::string_view name, RuntimeLifecycle& out) {
  // Tries every value from 0 to kCount-1 and compares its api_name with the given name.
  for (int i = 0; i < RuntimeLifecycle::kCount; ++i) {
    RuntimeLifecycle v(static_cast<RuntimeLifecycle::Value>(i));
    if (v.api_name() == name) {
      out = v;
      return true;
    }
  }
  return false;
}

}  // namespace

bool Reader::read_lifecycle(RuntimeLifecycle& out) {
  int c = peek();
  if (c < 0) return eof_value();
  std::string_view name, raw;
  // A lifecycle is read either as a bare name string or as a one-entry object {"name": null}.
  if (c == '"') {
    if (!string_view(name, raw)) return false;
    if (lifecycle_named(name, out)) return true;
    return data_error("unknown variant `" + std::string(name) + "`, expected " +
                      std::string(kVariants));
  }
  // Any other value, such as a number, is a syntax error "expected value" rather than an invalid
  // type.
  if (c != '{') return peek_error("expected value");
  // {"name": null} names a value as well.
  if (!enter()) return false;
  // The first byte inside the brace must start the variant's name.
  c = peek();
  if (c < 0) return eof_value();
  if (c != '"') return invalid_type("variant identifier");
  if (!string_view(name, raw)) return false;
  if (!lifecycle_named(name, out)) {
    return data_error("unknown variant `" + std::string(name) + "`, expected " +
                      std::string(kVariants));
  }
  // The key is pushed only after the colon, so a missing colon is reported without it in the path.
  if (!colon()) return false;
  push_key(raw);
  c = peek();
  if (c < 0) return eof_value();
  // Only null is accepted as the variant's payload.
  if (c != 'n') return invalid_type("unit");
  if (!literal("null")) return false;
  pop();
  c = peek();
  // The object must close right after its single entry; a comma or a second key fails as "expected
  // value", and leave() undoes enter() only on this path.
  if (c == '}') {
    ++pos_;
    leave();
    return true;
  }
  return peek_error(c < 0 ? "EOF while parsing an object" : "expected value");
}

}  // namespace quor::json
