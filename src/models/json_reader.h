// The one JSON reader behind every record: a cursor over the text that records
// the first error (message, class, position, path) and makes every step return
// false once it has failed. Not thread-safe; one Reader per read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/json_types.h"
#include "models/json_value.h"
#include "models/lifecycle.h"

namespace quor::json {

// At most this many arrays and objects may be open at once.
inline constexpr int kMaxDepth = 127;

// A JSON number as read: integer literals as integers, everything else as double.
struct Number {
  enum Kind { kUInt, kInt, kFloat } kind = kUInt;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  bool integer_literal = true;  // no fraction, no exponent
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) { path_.reserve(16); }

  // Skips white space; the next byte, or -1 at the end of the text.
  int peek() {
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++pos_;
    }
    return -1;
  }
  void bump() { ++pos_; }
  size_t pos() const { return pos_; }
  bool at_end_after_ws() { return peek() < 0; }

  // Structure. Every function returning bool gives false once an error is recorded.
  // Opens the "[" or "{" at the cursor (already peeked), counting the depth.
  bool enter();
  void leave() { --depth_; }
  // Next key of an object: 1 with the unescaped key and its raw text, 0 at "}"
  // (not consumed), -1 on error (the path then ends in an unknown segment).
  int next_key(bool& first, std::string_view& key, std::string_view& raw);
  // The ":" after a key.
  bool colon();
  // Next element of an array: 1 when one follows, 0 at "]" (not consumed), -1 on error.
  int next_element(bool& first);
  // The one walk over a container whose "[" or "{" is at the cursor (peeked): enter,
  // then `each(index)` per element or `each(key, raw)` per member (the cursor before
  // its ":"), then the closing byte. `each` gives false once an error is recorded.
  template <class F>
  bool walk_array(F&& each) {
    if (!enter()) return false;
    bool first = true;
    for (size_t i = 0;; ++i) {
      const int r = next_element(first);
      if (r < 0) return false;
      if (r == 0) break;
      if (!each(i)) return false;
    }
    ++pos_;
    leave();
    return true;
  }
  template <class F>
  bool walk_object(F&& each) {
    if (!enter()) return false;
    bool first = true;
    for (;;) {
      std::string_view key, raw;
      const int r = next_key(first, key, raw);
      if (r < 0) return false;
      if (r == 0) break;
      if (!each(key, raw)) return false;
    }
    ++pos_;
    leave();
    return true;
  }
  // After the last element of an array form: "]", else trailing comma or characters.
  bool end_array_form();
  // Reads a string at the cursor (the quote peeked) into out.
  bool string(std::string& out);
  // A string as a view: into the text, or into a scratch buffer valid until the next read.
  bool string_view(std::string_view& out, std::string_view& raw);
  // A number at the cursor ("-" or a digit peeked).
  bool number(Number& out);
  // The literal at the cursor: "null", "true" or "false" (first byte peeked).
  bool literal(std::string_view word);

  // Typed values; each checks for the end of the text and the found value's type.
  bool read_string(std::string& out);
  bool read_int64(int64_t& out);
  bool read_uint64(uint64_t& out, uint64_t max, std::string_view expected);
  bool read_double(double& out);
  bool read_bool(bool& out);
  bool read_value(Value& out);
  bool read_lifecycle(RuntimeLifecycle& out);
  // Skips one well-formed value without building it (values of unknown keys).
  bool skip_value();

  // Errors. Each records the first error and returns false.
  // "invalid type: <found>, expected <expected>" for the value at the cursor; scalars
  // are read whole first, arrays and objects are described before their bracket.
  bool invalid_type(std::string_view expected);
  // A data error at the cursor.
  bool data_error(std::string message);
  // A syntax or end-of-input error just after the byte at the cursor (the end at the end).
  bool peek_error(std::string_view message);
  // A syntax or end-of-input error at the given byte offset.
  bool error_at(size_t offset, std::string_view message);
  bool eof_value() { return peek_error("EOF while parsing a value"); }

  bool failed() const { return failed_; }
  ReadError take_error() { return std::move(error_); }

  // Path segments: raw key text (still escaped), an index, or unknown.
  void push_key(std::string_view raw) { path_.push_back({raw, 0, kKey}); }
  void push_index(size_t i) { path_.push_back({{}, i, kIndex}); }
  void push_unknown() { path_.push_back({{}, 0, kUnknown}); }
  void pop() { path_.pop_back(); }

 private:
  enum SegmentKind : uint8_t { kKey, kIndex, kUnknown };
  struct Segment {
    std::string_view raw;
    size_t index;
    SegmentKind kind;
  };

  bool fail(std::string message, ErrorClass cls, size_t offset);
  std::string render_path() const;
  bool read_array_value(Array& out);
  bool read_object_value(Object& out);
  bool string_body(std::string& out, size_t& raw_end);
  bool hex_escape(uint32_t& out);
  // The description of a found value for invalid-type messages, reading scalars whole.
  bool describe(std::string& out);

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  ReadError error_;
  std::vector<Segment> path_;
  std::string scratch_;
};

// Message helpers shared with the record templates.
std::string describe_string(std::string_view s);
std::string describe_float(double v);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(size_t n, std::string_view record, size_t fields);

}  // namespace quor::json
