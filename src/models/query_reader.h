// URL query strings: application/x-www-form-urlencoded pairs (as the WHATWG URL
// standard parses them) and the text forms of query record fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::json {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits at "&" (empty pieces skipped) and the first "="; "+" is a blank, %XX is
// decoded (a malformed escape stays as written), invalid UTF-8 becomes U+FFFD.
FormPairs parse_form(std::string_view query);

// Percent-decodes a form key or value ("+" as a blank) without the UTF-8 step.
std::string form_decode_bytes(std::string_view text);

// Appends `bytes` with every maximal invalid UTF-8 subpart replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

// Decimal integer text: optional sign, digits only, within [min, max]. On failure
// `error` holds one of "cannot parse integer from empty string", "invalid digit
// found in string", "number too large to fit in target type", "number too small
// to fit in target type".
bool parse_query_int(std::string_view text, int64_t min, int64_t max, int64_t& out,
                     std::string& error);
bool parse_query_uint(std::string_view text, uint64_t max, uint64_t& out, std::string& error);
bool parse_query_bool(std::string_view text, bool& out, std::string& error);
bool parse_query_double(std::string_view text, double& out, std::string& error);

}  // namespace quor::json
