#include "models/query_reader.h"

#include <charconv>
#include <cmath>

namespace quor::json {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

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

void append_utf8_lossy(std::string& out, std::string_view s) {
  size_t i = 0;
  size_t run = 0;  // start of the valid bytes not yet copied
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    size_t j = i + 1;
    size_t got = 0;
    if (need > 0) {
      // The second byte has its own range; later ones are plain continuation bytes.
      while (got < need && j < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[j]);
        if (got == 0 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) break;
        ++j;
        ++got;
      }
    }
    if (need > 0 && got == need) {
      i = j;
      continue;
    }
    // One replacement for the maximal subpart: the lead byte and the continuation
    // bytes that were still valid.
    out.append(s.data() + run, i - run);
    out += kReplacement;
    i = j;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

FormPairs parse_form(std::string_view query) {
  FormPairs pairs;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(utf8_lossy(form_decode_bytes(key)), utf8_lossy(form_decode_bytes(value)));
  }
  return pairs;
}

bool parse_query_int(std::string_view text, int64_t min, int64_t max, int64_t& out,
                     std::string& error) {
  if (text.empty()) {
    error = "cannot parse integer from empty string";
    return false;
  }
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) {
      error = "invalid digit found in string";
      return false;
    }
  }
  // Digits are taken one by one: the first bad digit or overflow decides.
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      error = "invalid digit found in string";
      return false;
    }
    int d = c - '0';
    if (negative) {
      if (v < (min + d) / 10) {
        error = "number too small to fit in target type";
        return false;
      }
      v = v * 10 - d;
    } else {
      if (v > (max - d) / 10) {
        error = "number too large to fit in target type";
        return false;
      }
      v = v * 10 + d;
    }
  }
  out = v;
  return true;
}

bool parse_query_uint(std::string_view text, uint64_t max, uint64_t& out, std::string& error) {
  if (text.empty()) {
    error = "cannot parse integer from empty string";
    return false;
  }
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) {
      error = "invalid digit found in string";
      return false;
    }
  }
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      error = "invalid digit found in string";
      return false;
    }
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) {
      error = "number too large to fit in target type";
      return false;
    }
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool parse_query_bool(std::string_view text, bool& out, std::string& error) {
  if (text == "true" || text == "false") {
    out = text == "true";
    return true;
  }
  error = "provided string was not `true` or `false`";
  return false;
}

bool parse_query_double(std::string_view text, double& out, std::string& error) {
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    error = "invalid float literal";
    return false;
  }
  return true;
}

}  // namespace quor::json
