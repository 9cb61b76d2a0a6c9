// JSON text output: compact or pretty, the string escapes and the float form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "models/json_value.h"

namespace quor::json {

// Streaming writer. Used directly for records written in declaration order and
// by write() for dynamic values. Pretty form: two blanks per level, "key": value.
class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void null();
  void boolean(bool b);
  void int64(int64_t v);
  void uint64(uint64_t v);
  void float64(double v);  // shortest round-trip form; non-finite as null
  void string(std::string_view s);
  void value(const Value& v);

  const std::string& text() const { return out_; }
  // Drops the text written so far, keeping the position in the document: for a caller
  // that consumes the text in pieces.
  void clear_text() { out_.clear(); }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  bool pretty_;
  int depth_ = 0;
  bool first_ = true;       // no member/element written yet at this level
  bool after_key_ = false;  // a key was written; the value follows
};

// Compact (or pretty) text of a dynamic value; object keys come out sorted.
std::string write(const Value& v, bool pretty = false);

// Appends `s` quoted and escaped.
void append_string(std::string& out, std::string_view s);
// Appends the float form: 0.1, 2.0, 1e+16, 1.5e-7, -0.0; non-finite as null.
void append_float(std::string& out, double v);

}  // namespace quor::json
