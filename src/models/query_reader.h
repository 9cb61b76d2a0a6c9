// URL query strings: application/x-www-form-urlencoded pairs (as the WHATWG URL
// standard parses them) and the text forms of query record fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/error.h"

namespace quor::json {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits at "&" (empty pieces skipped) and the first "="; "+" is a blank, %XX is
// decoded (a malformed escape stays as written), invalid UTF-8 becomes U+FFFD.
FormPairs parse_form(std::string_view query);

// Percent-decodes a form key or value ("+" as a blank) without the UTF-8 step.
std::string form_decode_bytes(std::string_view text);

// Decimal integer text: optional sign, digits only, within [min, max]. The error is
// one of "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
Result<int64_t> parse_query_int(std::string_view text, int64_t min, int64_t max);
Result<uint64_t> parse_query_uint(std::string_view text, uint64_t max);
Result<bool> parse_query_bool(std::string_view text);
Result<double> parse_query_double(std::string_view text);

}  // namespace quor::json
