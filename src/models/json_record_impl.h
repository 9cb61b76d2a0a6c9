// Field tables and the codecs behind read_body, read_stored, read_query,
// write_direct and to_value. Included by json_record.h; include that instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "models/json_reader.h"
#include "models/json_record.h"
#include "models/json_types.h"
#include "models/json_value.h"
#include "models/json_writer.h"
#include "models/lifecycle.h"
#include "models/query_reader.h"

namespace quor::json {

// A required field that is absent from the object form is refused with a missing-field error;
// optional and defaulted fields may be absent. In the array form only defaulted fields may be left
// off the end: a short array that stops before an optional field is still refused with an
// invalid-length error.
enum class FieldClass : uint8_t { kRequired, kOptional, kDefaulted };

// One row of a record's field table. All rows of a record share this type, so a
// table is a std::array<Field<R>, N>; the functions know the member.
template <class R>
struct Field {
  std::string_view key;
  std::string_view alias;  // a second key for the same field; empty when none
  FieldClass cls = FieldClass::kRequired;
  // Each pointer is an instantiation for one member, so every row of a record has the same type,
  // whatever its member's type, and the table can be a plain array.
  bool (*read)(Reader&, R&) = nullptr;
  Status (*read_text)(std::string_view, R&) = nullptr;  // query strings
  void (*write)(Writer&, const R&) = nullptr;
  Value (*value)(const R&) = nullptr;
  void (*write_sorted)(Writer&, const R&) = nullptr;  // keys ascending, as to_value gives them

  // The alias is compared only when it is set, so a field without one never matches an extra key
  // through it.
  constexpr bool matches(std::string_view k) const {
    return k == key || (!alias.empty() && k == alias);
  }
};

namespace detail {

// Variable templates with partial specialisations: true only for std::optional and std::vector,
// whatever their arguments.
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;

// A type counts as a record when its Record specialisation has both a name and a field table;
// read_codec, write_codec and value_codec use this as their last branch.
template <class T>
concept RecordType = requires {
  Record<T>::kName;
  Record<T>::kFields;
};

// Depends on T, so the static_assert in a final else fires only when that branch is instantiated
// for a type no codec handles.
template <class T>
inline constexpr bool kDependentFalse = false;

// Splits a pointer to member into its class and member type. For example,
// &OpenTargetRequest::target_root gives RecordOf = OpenTargetRequest, and TypeOf = that member's
// declared type.
template <class P>
struct MemberTraits;
template <class R, class T>
struct MemberTraits<T R::*> {
  using RecordT = R;
  using Type = T;
};
template <auto M>
using RecordOf = typename MemberTraits<decltype(M)>::RecordT;
template <auto M>
using TypeOf = typename MemberTraits<decltype(M)>::Type;

// Declared ahead because read_list and read_record call back into read_codec for their elements
// and members.
template <class T>
bool read_codec(Reader& rd, T& out);
template <class T>
void write_codec(Writer& w, const T& v);
template <class T>
Value value_codec(const T& v);

// The list is cleared first, so the result never keeps earlier elements. Each element is added
// before it is read. The index stays on the path when a read fails, so the error's path names the
// failing element.
template <class T>
bool read_list(Reader& rd, std::vector<T>& out) {
  out.clear();
  int c = rd.peek();
  if (c < 0) return rd.eof_value();
  if (c != '[') return rd.invalid_type("a sequence");
  return rd.walk_array([&](size_t i) {
    rd.push_index(i);
    if (!read_codec(rd, out.emplace_back())) return false;
    rd.pop();
    return true;
  });
}

// A map of string lists; a repeated kind keeps its last list.
inline bool read_artifacts(Reader& rd, Artifacts& out) {
  out.clear();
  int c = rd.peek();
  if (c < 0) return rd.eof_value();
  if (c != '{') return rd.invalid_type("a map");
  return rd.walk_object([&](std::string_view key, std::string_view raw) {
    // Copied before any further read: the key view may point into the reader's scratch buffer,
    // which the next string read reuses.
    std::string kind(key);
    rd.push_key(raw);
    if (!rd.colon()) return false;
    std::vector<std::string> list;
    if (!read_list(rd, list)) return false;
    rd.pop();
    out.insert_or_assign(std::move(kind), std::move(list));
    return true;
  });
}

// Reads either an object keyed by field name or a positional array in table order. Any other value
// is refused as "struct <kName>".
template <class R>
bool read_record(Reader& rd, R& out) {
  using Rec = Record<R>;
  static constexpr auto& kFields = Rec::kFields;
  constexpr size_t kN = std::size(Rec::kFields);
  int c = rd.peek();
  if (c < 0) return rd.eof_value();
  if (c == '{') {
    std::array<bool, kN> seen{};
    const bool read = rd.walk_object([&](std::string_view key, std::string_view raw) {
      // Linear search over the table; the key or the alias selects the field.
      size_t i = 0;
      while (i < kN && !kFields[i].matches(key)) ++i;
      // A repeated field is refused before its second value is read.
      if (i < kN && seen[i]) return rd.data_error(duplicate_field(kFields[i].key));
      rd.push_key(raw);
      if (!rd.colon()) return false;
      // Unknown keys are skipped and not marked as seen, so they may repeat.
      if (i == kN) {
        if (!rd.skip_value()) return false;
      } else {
        seen[i] = true;
        if (!kFields[i].read(rd, out)) return false;
      }
      rd.pop();
      return true;
    });
    if (!read) return false;
    // Runs after the closing "}" is consumed, so a missing-field error stands after the object.
    for (size_t i = 0; i < kN; ++i) {
      if (!seen[i] && kFields[i].cls == FieldClass::kRequired) {
        return rd.data_error(missing_field(kFields[i].key));
      }
    }
    return true;
  }
  if (c == '[') {
    if (!rd.enter()) return false;
    bool first = true;
    bool ended = false;
    // Example with three fields, the last defaulted: "[1,2]" reads fields 0 and 1. At i=2
    // next_element returns 0, so the field is skipped. If field 1 were required, "[1]" would end
    // at i=1 and be refused as invalid_length(1, kName, 3).
    for (size_t i = 0; i < kN; ++i) {
      if (!ended) {
        int r = rd.next_element(first);
        if (r < 0) return false;
        ended = r == 0;
      }
      if (ended) {
        if (kFields[i].cls == FieldClass::kDefaulted) continue;
        rd.bump();  // the "]": the error stands after it
        return rd.data_error(invalid_length(i, Rec::kName, kN));
      }
      rd.push_index(i);
      if (!kFields[i].read(rd, out)) return false;
      rd.pop();
    }
    // When the array ended early, next_element left its "]" unconsumed, so it is stepped over
    // here. Otherwise end_array_form must find "]" and refuses any further elements.
    if (ended) {
      rd.bump();
    } else if (!rd.end_array_form()) {
      return false;
    }
    rd.leave();
    return true;
  }
  std::string expected = "struct ";
  expected += Rec::kName;
  return rd.invalid_type(expected);
}

// The branches are tried in order, and the order matters. std::optional must come first. int64_t
// must come before the narrower signed types. bool must come before the unsigned branch, because
// bool is an unsigned integral type.
template <class T>
bool read_codec(Reader& rd, T& out) {
  if constexpr (kIsOptional<T>) {
    // Only a leading 'n' is taken as null. Anything else is read into a freshly emplaced value,
    // which replaces the old content.
    if (rd.peek() == 'n') {
      if (!rd.literal("null")) return false;
      out.reset();
      return true;
    }
    return read_codec(rd, out.emplace());
  } else if constexpr (std::is_same_v<T, std::string>) {
    return rd.read_string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return rd.read_bool(out);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return rd.read_int64(out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    // Narrower signed types are read as int64 and then range-checked. For example, an int32_t
    // member given 3000000000 fails with "invalid value: integer `3000000000`, expected i32".
    int64_t v = 0;
    if (!rd.read_int64(v)) return false;
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      return rd.data_error("invalid value: integer `" + std::to_string(v) + "`, expected i" +
                           std::to_string(sizeof(T) * 8));
    }
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    uint64_t v = 0;
    // Appended, not prepended: GCC 12 misreads `"u" + std::to_string(...)` as an overlapping copy.
    std::string expected(1, 'u');
    expected += std::to_string(sizeof(T) * 8);
    // The type's maximum is handed to the reader, which does the range check itself. The name
    // reads "u32" for uint32_t.
    if (!rd.read_uint64(v, std::numeric_limits<T>::max(), expected)) return false;
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    if (!rd.read_double(v)) return false;
    // A float member receives the double narrowed by the cast, so precision beyond float's is
    // lost.
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_same_v<T, Value>) {
    return rd.read_value(out);
  } else if constexpr (std::is_same_v<T, RuntimeLifecycle>) {
    return rd.read_lifecycle(out);
  } else if constexpr (std::is_same_v<T, Artifacts>) {
    return read_artifacts(rd, out);
  } else if constexpr (kIsVector<T>) {
    return read_list(rd, out);
  } else if constexpr (RecordType<T>) {
    return read_record(rd, out);
  } else {
    static_assert(kDependentFalse<T>, "not a JSON field type");
  }
}

// Query values have no null form. An optional member is simply emplaced, and an absent key is
// handled by read_query, not here.
template <class T>
Status read_text_codec(std::string_view text, T& out) {
  if constexpr (kIsOptional<T>) {
    return read_text_codec(text, out.emplace());
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.assign(text);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    QUOR_TRY(out, parse_query_bool(text));
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    QUOR_TRY(int64_t v,
             parse_query_int(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    QUOR_TRY(uint64_t v, parse_query_uint(text, std::numeric_limits<T>::max()));
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    QUOR_TRY(double v, parse_query_double(text));
    out = static_cast<T>(v);
    return {};
  } else {
    // Lists, maps, records and any-JSON values have no query form.
    return fail("invalid type: string " + describe_string(text) +
                ", expected a value of its own form");
  }
}

template <class T>
void write_codec(Writer& w, const T& v) {
  // An empty optional is written as null, not left out, so every field of a record always appears
  // in the output.
  if constexpr (kIsOptional<T>) {
    if (v) {
      write_codec(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.int64(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.uint64(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.float64(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(v);
  } else if constexpr (std::is_same_v<T, RuntimeLifecycle>) {
    // RuntimeLifecycle is written as its api_name text.
    w.string(v.api_name());
  } else if constexpr (std::is_same_v<T, Artifacts>) {
    w.begin_object();
    for (const auto& [kind, list] : v) {
      w.key(kind);
      write_codec(w, list);
    }
    w.end_object();
  } else if constexpr (kIsVector<T>) {
    w.begin_array();
    for (const auto& e : v) write_codec(w, e);
    w.end_array();
  } else if constexpr (RecordType<T>) {
    w.begin_object();
    // Keys come out in declaration order; aliases are never written.
    for (const auto& f : Record<T>::kFields) {
      w.key(f.key);
      f.write(w, v);
    }
    w.end_object();
  } else {
    static_assert(kDependentFalse<T>, "not a JSON field type");
  }
}

template <class T>
Value value_codec(const T& v) {
  if constexpr (kIsOptional<T>) {
    return v ? value_codec(*v) : Value();
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return Value(std::string(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Value(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return Value(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    // A value that is not finite has no JSON number: it becomes null.
    double d = static_cast<double>(v);
    // Only finite values survive d - d == 0. For infinity, inf - inf is NaN; NaN minus NaN is NaN;
    // and NaN never equals 0. Both therefore become null.
    return d - d == 0 ? Value(d) : Value();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, RuntimeLifecycle>) {
    return Value(v.api_name());
  } else if constexpr (std::is_same_v<T, Artifacts>) {
    Object o;
    for (const auto& [kind, list] : v) o.emplace_hint(o.end(), kind, value_codec(list));
    return Value(std::move(o));
  } else if constexpr (kIsVector<T>) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(value_codec(e));
    return Value(std::move(a));
  } else if constexpr (RecordType<T>) {
    Object o;
    // If two rows share a key, the later row's value wins.
    for (const auto& f : Record<T>::kFields) o.insert_or_assign(std::string(f.key), f.value(v));
    return Value(std::move(o));
  } else {
    static_assert(kDependentFalse<T>, "not a JSON field type");
  }
}

// Thin adapters with fixed signatures, one per member, so their addresses fit the function-pointer
// slots of Field<R>.
template <auto M>
bool read_member(Reader& rd, RecordOf<M>& r) {
  return read_codec(rd, r.*M);
}
template <auto M>
Status read_member_text(std::string_view text, RecordOf<M>& r) {
  return read_text_codec(text, r.*M);
}
template <auto M>
void write_member(Writer& w, const RecordOf<M>& r) {
  write_codec(w, r.*M);
}
template <auto M>
Value value_member(const RecordOf<M>& r) {
  return value_codec(r.*M);
}

template <class T>
void write_sorted_codec(Writer& w, const T& v);  // json_sorted_writer.h
template <auto M>
void write_sorted_member(Writer& w, const RecordOf<M>& r) {
  write_sorted_codec(w, r.*M);
}

// constexpr, so a record's whole table can be built at compile time from member pointers.
template <auto M>
constexpr Field<RecordOf<M>> make_field(std::string_view key, std::string_view alias,
                                        FieldClass cls) {
  return Field<RecordOf<M>>{key,
                            alias,
                            cls,
                            &read_member<M>,
                            &read_member_text<M>,
                            &write_member<M>,
                            &value_member<M>,
                            &write_sorted_member<M>};
}

template <class T>
ReadResult<T> finish(Reader& rd, T&& value, bool ok) {
  // The error is moved out of the reader, which leaves the reader's stored error empty.
  if (!ok) return std::unexpected(rd.take_error());
  return std::move(value);
}

}  // namespace detail

// A field read by its member type: std::optional<T> optional, anything else
// required. `alias` is a second key read as the same field (never written).
template <auto M>
constexpr Field<detail::RecordOf<M>> field(std::string_view key, std::string_view alias = {}) {
  // The class follows only the member's type. An optional member becomes optional, and any other
  // member becomes required.
  return detail::make_field<M>(
      key, alias,
      detail::kIsOptional<detail::TypeOf<M>> ? FieldClass::kOptional : FieldClass::kRequired);
}

// A field whose absence (or a missing element at the end of the array form) gives
// the member's default value.
template <auto M>
constexpr Field<detail::RecordOf<M>> defaulted(std::string_view key) {
  return detail::make_field<M>(key, {}, FieldClass::kDefaulted);
}

template <class T>
ReadResult<T> read_body(std::string_view text) {
  // Nothing after the value is checked, and the error keeps its path.
  Reader rd(text);
  T value{};
  bool ok = detail::read_codec(rd, value);
  return detail::finish(rd, std::move(value), ok);
}

template <class T>
ReadResult<T> read_stored(std::string_view text) {
  Reader rd(text);
  T value{};
  bool ok = detail::read_codec(rd, value);
  // peek skips white space, so only a remaining non-space byte triggers the trailing-characters
  // error.
  if (ok && rd.peek() >= 0) ok = rd.peek_error("trailing characters");
  if (!ok) {
    ReadError e = rd.take_error();
    // Stored text reports no path, even though the reader tracked one.
    e.path.clear();
    return std::unexpected(std::move(e));
  }
  return value;
}

template <class T>
Result<T> read_query(std::string_view query) {
  static_assert(detail::RecordType<T>, "query strings read records only");
  static constexpr auto& kFields = Record<T>::kFields;
  constexpr size_t kN = std::size(Record<T>::kFields);
  T out{};
  std::array<bool, kN> seen{};
  // Unknown keys are ignored. A repeated known key is refused on its second occurrence, even if
  // the first value was valid. Any conversion failure ends the read at once.
  for (const auto& [key, value] : parse_form(query)) {
    size_t i = 0;
    while (i < kN && !kFields[i].matches(key)) ++i;
    if (i == kN) continue;
    if (seen[i]) return fail(duplicate_field(kFields[i].key));
    seen[i] = true;
    QUOR_CHECK(kFields[i].read_text(value, out));
  }
  // Checked after all pairs, so a duplicate or a bad value is reported before a missing required
  // field.
  for (size_t i = 0; i < kN; ++i) {
    if (!seen[i] && kFields[i].cls == FieldClass::kRequired) {
      return fail(missing_field(kFields[i].key));
    }
  }
  return out;
}

template <class T>
std::string write_direct(const T& value, bool pretty) {
  Writer w(pretty);
  detail::write_codec(w, value);
  return w.take();
}

template <class T>
Value to_value(const T& value) {
  return detail::value_codec(value);
}

}  // namespace quor::json
