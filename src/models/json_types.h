// Types shared by the record reader and writer: the artifacts map and the reading error.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// Primary template: specialise for every record.
template <class R>
struct Record;

}  // namespace json
}  // namespace quor
