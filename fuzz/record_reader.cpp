// Every input is read as a dynamic value and as several records, once as a
// request body and once as stored text. Beyond "no crash": every refusal has a
// message of its class and a position inside the text; the two modes agree;
// whatever was read writes back to text that reads to the same thing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "fuzz_check.h"
#include "models/decision.h"
#include "models/graph_records.h"
#include "models/json_record.h"
#include "models/json_writer.h"
#include "models/legacy_records.h"
#include "models/requests.h"

namespace quor::fuzz {
namespace {

using json::ErrorClass;
using json::ReadError;
using json::Value;

// Refusals of class kEof must carry one of these messages exactly, since class_matches compares
// whole strings.
constexpr std::string_view kEofMessages[] = {
    "EOF while parsing a list", "EOF while parsing an object", "EOF while parsing a string",
    "EOF while parsing a value"};
// Refusals of class kSyntax must equal one of these exactly; position is checked separately by
// check_error.
constexpr std::string_view kSyntaxMessages[] = {
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "expected `\"`",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded"};
// Data-class messages go on with details such as a field name or a type, so only their opening is
// compared.
constexpr std::string_view kDataPrefixes[] = {"missing field `", "duplicate field `",
                                              "invalid type: ",  "invalid value: ",
                                              "invalid length ", "unknown variant `"};

// Picks the table by the refusal's class; a class not handled in the switch falls out to false, so
// it counts as a mismatch.
bool class_matches(const ReadError& e) {
  switch (e.cls) {
    case ErrorClass::kEof:
      for (auto m : kEofMessages)
        if (e.message == m) return true;
      return false;
    case ErrorClass::kSyntax:
      for (auto m : kSyntaxMessages)
        if (e.message == m) return true;
      return false;
    case ErrorClass::kData:
      for (auto p : kDataPrefixes)
        if (e.message.starts_with(p)) return true;
      return false;
  }
  return false;
}

// Adds the numeric class to the error's own text, so a crash report shows which class disagreed.
std::string describe(const ReadError& e) {
  return e.to_string() + " (class " + std::to_string(static_cast<int>(e.cls)) + ")";
}

// The class decides 400 against 422, and the position must name a place that
// exists: line L begins after the (L-1)th line feed and the column stays on it.
void check_error(const ReadError& e, std::string_view text) {
  check(class_matches(e), "message and class disagree", describe(e));
  check(e.line >= 1, "line before the first", describe(e));
  size_t start = 0;
  size_t feeds = 0;
  for (size_t i = 0; i < text.size() && feeds + 1 < e.line; ++i) {
    if (text[i] == '\n') {
      ++feeds;
      start = i + 1;
    }
  }
  // Fewer feeds than line minus one means the loop ran out of text first, so the line lies past
  // the end.
  check(feeds + 1 == e.line, "line past the text", describe(e));
  size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  check(start + e.column <= end, "column past its line", describe(e));
}

void check_value_round_trip(const Value& v) {
  // Compact and pretty writing must both read back equal and write again to identical text, so
  // writing is a fixed point.
  for (bool pretty : {false, true}) {
    std::string text = json::write(v, pretty);
    auto again = json::read_stored<Value>(text);
    check(again.has_value(), "written value does not read back",
          text + "\n" + (again ? "" : again.error().to_string()));
    check(*again == v, "written value reads back different", text);
    check(json::write(*again, pretty) == text, "written value is not stable", text);
  }
  // Converting a dynamic value to a dynamic value must leave it unchanged.
  check(json::to_value(v) == v, "to_value changes a value");
}

template <class R>
void check_record_round_trip(const R& r) {
  const std::string direct = json::write_direct(r);
  // Four texts: direct writing compact and pretty, and writing through the dynamic value compact
  // and pretty. Each must read back to a record whose compact direct text equals the original's.
  const std::string forms[] = {direct, json::write_direct(r, true), json::write(json::to_value(r)),
                               json::write(json::to_value(r), true)};
  for (const auto& text : forms) {
    auto again = json::read_stored<R>(text);
    check(again.has_value(), "written record does not read back",
          text + "\n" + (again ? "" : again.error().to_string()));
    check(json::write_direct(*again) == direct, "written record reads back different", text);
  }
}

// Records are compared through their compact direct text rather than with ==.
template <class T>
std::string canonical(const T& v) {
  return json::write_direct(v);
}

// Stored reading is body reading plus "only white space after the value".
template <class T>
void check_modes(std::string_view text) {
  auto body = json::read_body<T>(text);
  auto stored = json::read_stored<T>(text);
  // When body reading refuses, stored reading must refuse with the same message, line, column and
  // class, and without a path.
  if (!body) {
    const ReadError& b = body.error();
    check_error(b, text);
    check(!stored.has_value(), "stored reading accepts what body reading refuses", describe(b));
    const ReadError& s = stored.error();
    check(s.path.empty(), "stored refusal has a path", describe(s));
    check(b.message == s.message && b.line == s.line && b.column == s.column && b.cls == s.cls,
          "body and stored refusals differ", describe(b) + "\n" + describe(s));
    return;
  }
  // Body reading accepted, so the only refusal stored reading may give is trailing characters
  // after the value.
  if (!stored) {
    const ReadError& s = stored.error();
    check_error(s, text);
    check(s.path.empty(), "stored refusal has a path", describe(s));
    check(s.message == "trailing characters" && s.cls == ErrorClass::kSyntax,
          "stored reading refuses a read body with", describe(s));
  } else {
    check(canonical(*body) == canonical(*stored), "body and stored reads differ");
  }
  // Round trips use the body result, so they still run when stored reading refused with trailing
  // characters.
  if constexpr (std::is_same_v<T, Value>) {
    check_value_round_trip(*body);
  } else {
    check_record_round_trip(*body);
  }
}

}  // namespace
}  // namespace quor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same text is tried as a dynamic value and as each record type; the first broken check
  // aborts the run.
  fuzz::check_modes<json::Value>(text);
  fuzz::check_modes<OpenTargetRequest>(text);
  fuzz::check_modes<TransitionExecutionStateRequest>(text);
  fuzz::check_modes<MaterializeDerivedOutputsRequest>(text);
  fuzz::check_modes<PersistDerivedOutputRequest>(text);
  fuzz::check_modes<SetRepoPackSelectionRequest>(text);
  fuzz::check_modes<PersistRepoGraphRequest>(text);
  fuzz::check_modes<RuntimeDecision>(text);
  fuzz::check_modes<LegacyExecutionStateRecord>(text);
  return 0;
}
