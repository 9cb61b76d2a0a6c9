// The input is a URL query string. Beyond "no crash": decoded pairs are UTF-8
// and survive re-encoding; integer values are judged as a plain model judges
// them; the event-list query reads as the pairs say; a read record rebuilt into a
// query reads back the same.
#include "models/query_reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "models/graph_records.h"
#include "models/json_record.h"
#include "models/requests.h"

namespace quor::fuzz {
namespace {

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kDigit = "invalid digit found in string";
constexpr std::string_view kLarge = "number too large to fit in target type";
constexpr std::string_view kSmall = "number too small to fit in target type";

// Percent-encodes all but letters and digits; blanks alternate between "+" and
// "%20" so both decodings are exercised.
std::string encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  bool plus = true;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += ch;
    } else if (c == ' ' && plus) {
      out += '+';
      plus = false;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
      plus = plus || c == ' ';
    }
  }
  return out;
}

// The integer rule as plainly as it can be put. When a digit run overflows
// before a bad character, either refusal is a fair reading of the text; `alt`
// then holds the other one.
struct IntVerdict {
  std::string_view error;  // empty: accepted
  std::string_view alt;
  int64_t value = 0;
};

IntVerdict model_int(std::string_view t) {
  if (t.empty()) return {kEmpty, {}, 0};
  size_t i = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return {kDigit, {}, 0};
  // |INT64_MIN| for negative values, INT64_MAX for the others.
  const uint64_t limit = (uint64_t{1} << 63) - (negative ? 0 : 1);
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c < '0' || c > '9') return {kDigit, overflow ? (negative ? kSmall : kLarge) : "", 0};
    if (!overflow) {
      uint64_t d = static_cast<uint64_t>(c - '0');
      if (magnitude > (limit - d) / 10) {
        overflow = true;
      } else {
        magnitude = magnitude * 10 + d;
      }
    }
  }
  if (overflow) return {negative ? kSmall : kLarge, {}, 0};
  int64_t v = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return {{}, {}, v};
}

void check_int(std::string_view text) {
  auto parsed = json::parse_query_int(text, INT64_MIN, INT64_MAX);
  bool ok = parsed.has_value();
  int64_t got = ok ? *parsed : 0;
  std::string error = ok ? "" : parsed.error().message();
  IntVerdict want = model_int(text);
  std::string detail = "text [" + std::string(text) + "] error [" + error + "]";
  if (want.error.empty()) {
    check(ok, "integer refused", detail);
    check(got == want.value, "integer misread", detail + " got " + std::to_string(got));
  } else {
    check(!ok, "integer accepted", detail + " got " + std::to_string(got));
    check(error == want.error || (!want.alt.empty() && error == want.alt),
          "integer refused with another message", detail);
  }
}

json::FormPairs check_pairs(std::string_view query) {
  json::FormPairs pairs = json::parse_form(query);
  std::string again;
  for (const auto& [key, value] : pairs) {
    check(valid_utf8(key) && valid_utf8(value), "decoded pair is not UTF-8", key + "=" + value);
    if (!again.empty()) again += '&';
    again += encode(key);
    again += '=';
    again += encode(value);
    check_int(value);
  }
  check(json::parse_form(again) == pairs, "re-encoded pairs decode differently", again);
  return pairs;
}

// The event-list query from the pairs, in their order: first fault wins.
void check_event_query(std::string_view query, const json::FormPairs& pairs) {
  auto got = json::read_query<ListExecutionEventsQuery>(query);
  std::string want_error;
  std::string_view alt_error;
  ListExecutionEventsQuery want;
  bool root = false, after = false;
  for (const auto& [key, value] : pairs) {
    if (key == "targetRoot") {
      if (root) {
        want_error = "duplicate field `targetRoot`";
        break;
      }
      root = true;
      want.target_root = value;
    } else if (key == "afterRevision") {
      if (after) {
        want_error = "duplicate field `afterRevision`";
        break;
      }
      after = true;
      IntVerdict v = model_int(value);
      if (!v.error.empty()) {
        want_error = v.error;
        alt_error = v.alt;
        break;
      }
      want.after_revision = v.value;
    }
  }
  if (want_error.empty() && !root) want_error = "missing field `targetRoot`";
  if (!want_error.empty()) {
    check(!got.has_value(), "event query accepted", want_error);
    const std::string& m = got.error().message();
    check(m == want_error || (!alt_error.empty() && m == alt_error),
          "event query refused with another message", m + " / " + want_error);
    return;
  }
  check(got.has_value(), "event query refused", got ? "" : got.error().message());
  check(json::write_direct(*got) == json::write_direct(want), "event query misread",
        json::write_direct(*got) + " / " + json::write_direct(want));
}

// A read record rebuilt as a query (present fields only) reads back the same.
template <class Q>
void check_rebuilt(std::string_view query) {
  auto got = json::read_query<Q>(query);
  if (!got) {
    const std::string& m = got.error().message();
    check(m.starts_with("missing field `") || m.starts_with("duplicate field `") || m == kEmpty ||
              m == kDigit || m == kLarge || m == kSmall,
          "query refused with an unknown message", m);
    return;
  }
  json::Value v = json::to_value(*got);
  std::string rebuilt;
  for (const auto& [key, field] : v.as_object()) {
    if (field.is_null()) continue;
    if (!rebuilt.empty()) rebuilt += '&';
    rebuilt += encode(key);
    rebuilt += '=';
    if (field.is_string()) {
      rebuilt += encode(field.as_string());
    } else {
      rebuilt += encode(json::write(field));
    }
  }
  auto again = json::read_query<Q>(rebuilt);
  check(again.has_value(), "rebuilt query refused",
        rebuilt + " : " + (again ? "" : again.error().message()));
  check(json::write_direct(*again) == json::write_direct(*got), "rebuilt query reads differently",
        rebuilt);
}

}  // namespace
}  // namespace quor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor;
  std::string_view query(reinterpret_cast<const char*>(data), size);
  json::FormPairs pairs = fuzz::check_pairs(query);
  fuzz::check_int(query);
  fuzz::check_event_query(query, pairs);
  fuzz::check_rebuilt<SnapshotQuery>(query);
  fuzz::check_rebuilt<ListExecutionEventsQuery>(query);
  fuzz::check_rebuilt<RepoGraphQuery>(query);
  return 0;
}
