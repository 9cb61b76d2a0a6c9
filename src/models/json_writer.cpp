/*
 * Turns values into JSON text. The helper functions escape strings and format doubles. Writer
 * keeps the nesting depth, whether the current level has a member yet, and whether a key is
 * waiting for its value, and uses these to place commas and pretty-print line breaks. Callers must
 * pair each begin with its end and call key() before each object member. write() walks a dynamic
 * Value through Writer::value recursively.
 */
#include "models/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "models/text.h"

namespace quor::json {

namespace {

// Bytes that need no escape; everything else is a quote, a backslash or below 0x20.
constexpr bool plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

void indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out += '"';
  // run marks where the pending stretch of plain bytes starts; the stretch is copied in one append
  // when an escape or the end of the string is reached.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (plain(c)) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void append_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Handled before to_chars: -0.0 compares equal to 0, so only signbit tells the two apart.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // The shortest round-trip digits come from the scientific form "d.ddde±x".
  char buf[40];
  // With no precision given, to_chars yields the shortest digits that round-trip, e.g. 1234.5 as
  // "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  // exp is the decimal exponent, 3 for "1.2345e+03"; digits then holds the mantissa without its
  // point, "12345", with n = 5.
  int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  char digits[24];
  size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  // Very large or small magnitudes keep exponent form without leading exponent zeros: 1.5e-07
  // becomes 1.5e-7, and 1e+16 stays 1e+16.
  if (exp < -5 || exp > 15) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  // Small values get leading zeros: 0.001 (exp -3, digits "1") becomes "0." plus two zeros plus
  // "1".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
    return;
  }
  // units is the count of digits before the point. For 1234.5 (exp 3, n 5) it is 4. For 1200
  // (digits "12", units 4) the digits are padded to "1200.0", and 2.0 (n 1, units 1) gains only
  // ".0".
  size_t units = static_cast<size_t>(exp) + 1;
  if (n <= units) {
    out.append(digits, n);
    out.append(units - n, '0');
    out += ".0";
  } else {
    out.append(digits, units);
    out += '.';
    out.append(digits + units, n - units);
  }
}

// A value right after key() adds nothing, because key() already wrote the comma and the indent. A
// top-level value adds nothing either.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_ += ',';
  if (pretty_) indent(out_, depth_);
  first_ = false;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  ++depth_;
  first_ = true;
}

void Writer::end_object() {
  --depth_;
  // An empty container closes on the same line as {} or []. first_ is then cleared because the
  // enclosing level now holds this container.
  if (pretty_ && !first_) indent(out_, depth_);
  out_ += '}';
  first_ = false;
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  ++depth_;
  first_ = true;
}

void Writer::end_array() {
  --depth_;
  if (pretty_ && !first_) indent(out_, depth_);
  out_ += ']';
  first_ = false;
}

void Writer::key(std::string_view k) {
  if (!first_) out_ += ',';
  if (pretty_) indent(out_, depth_);
  first_ = false;
  append_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::int64(int64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::uint64(uint64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::float64(double v) {
  before_value();
  append_float(out_, v);
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      null();
      break;
    case Value::Kind::kBool:
      boolean(v.as_bool());
      break;
    case Value::Kind::kInt:
      int64(v.as_int());
      break;
    case Value::Kind::kUInt:
      uint64(v.as_uint());
      break;
    case Value::Kind::kFloat:
      float64(v.as_float());
      break;
    case Value::Kind::kString:
      string(v.as_string());
      break;
    case Value::Kind::kArray:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      end_array();
      break;
    case Value::Kind::kObject:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

std::string write(const Value& v, bool pretty) {
  Writer w(pretty);
  w.value(v);
  return w.take();
}

}  // namespace quor::json
