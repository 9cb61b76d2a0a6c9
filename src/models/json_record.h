// Records as field tables: one reader and one writer serve every record.
//
// A record is a plain struct plus a specialisation of json::Record:
//
//   template <> struct json::Record<OpenTargetRequest> {
//     static constexpr std::string_view kName = "OpenTargetRequest";
//     static constexpr std::array kFields{
//         json::field<&OpenTargetRequest::target_root>("targetRoot"),
//         json::field<&OpenTargetRequest::root_label>("rootLabel"), ...};
//   };
//
// The reading class follows the member type: std::optional<T> is optional
// (absent or null: no value), anything else required; json::defaulted<> marks a
// defaulted field (absent: the member's initial value; may be missing at the end
// of the array form). json::field<&R::m>(key, alias) also reads `alias` as the
// same field; errors and writing name `key`. A json::Value member is "any JSON
// value" (null is a value). Member types: std::string, int64_t, double, bool,
// std::vector<T>, Artifacts, json::Value, RuntimeLifecycle, nested records,
// std::optional of each; unsigned integers (read as "u32"/"u64").
//
// Query strings read text and integer members only; other member types refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/error.h"
#include "models/json_types.h"
#include "models/json_value.h"

namespace quor::json {

// A request body: reads up to the end of the record's value, paths tracked.
template <class T>
ReadResult<T> read_body(std::string_view text);

// Stored text (a column or a file): only white space may follow the value; no path.
template <class T>
ReadResult<T> read_stored(std::string_view text);

// A URL query string (without "?"); the error's message is the refusal's text.
template <class T>
Result<T> read_query(std::string_view query);

// Writes a record (or any codec type) directly: keys in declaration order.
template <class T>
std::string write_direct(const T& value, bool pretty = false);

// Turns a record (or any codec type) into a dynamic value: keys sorted.
template <class T>
Value to_value(const T& value);

}  // namespace quor::json

// Field<R>, field<&R::member>(key[, alias]) and defaulted<&R::member>(key), the
// codecs and the definitions of the templates above.
#include "models/json_record_impl.h"
// write_sorted: the same text as write(to_value(v)), straight from the field tables.
#include "models/json_sorted_writer.h"
