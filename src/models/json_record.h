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
// defaulted field (absent: value-initialised member; may be missing at the end
// of the array form). A json::Value member is "any JSON value" (null is a value).
// Member types: std::string, int64_t, double, bool, std::vector<T>, Artifacts,
// json::Value, RuntimeLifecycle, nested records, std::optional of each; unsigned
// integers for writing only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json_value.h"

namespace quor {

// Artifact kind to list of strings; keys in ascending byte order.
using Artifacts = std::map<std::string, std::vector<std::string>, std::less<>>;

namespace json {

enum class ErrorClass { kData, kEof, kSyntax };

struct ReadError {
  std::string path;     // body reads only; "" when empty or unknown segments only
  std::string message;  // e.g. "missing field `targetRoot`"
  size_t line = 0;
  size_t column = 0;
  ErrorClass cls = ErrorClass::kSyntax;

  // "path: message at line L column C" (path and ": " left out when empty).
  std::string to_string() const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

class Reader;
class Writer;

// Field<R>, field<&R::member>(key[, alias]) and defaulted<&R::member>(key) are
// defined in json_record_impl.h.

// Primary template: specialise for every record.
template <class R>
struct Record;

}  // namespace json
}  // namespace quor

// The implementation (codecs, the reader, field<>, defaulted<>) lives here.
#include "models/json_record_impl.h"

namespace quor::json {

// A request body: reads up to the end of the record's value, paths tracked.
template <class T>
ReadResult<T> read_body(std::string_view text);

// Stored text (a column or a file): only white space may follow the value; no path.
template <class T>
ReadResult<T> read_stored(std::string_view text);

// A URL query string (without "?"); the error is the message alone.
template <class T>
std::expected<T, std::string> read_query(std::string_view query);

// Writes a record (or any codec type) directly: keys in declaration order.
template <class T>
std::string write_direct(const T& value, bool pretty = false);

// Turns a record (or any codec type) into a dynamic value: keys sorted.
template <class T>
Value to_value(const T& value);

}  // namespace quor::json
