// Sorted-key text of a record straight from its field table: the same bytes as
// write(to_value(v), pretty), without building the dynamic value first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "models/json_record.h"
#include "models/json_writer.h"

namespace quor::json {

template <class T>
std::string write_sorted(const T& value, bool pretty = false);

namespace detail {

// A record's field indices in ascending byte order of their keys; a key given
// twice keeps only its later field, as to_value's insert_or_assign does.
template <class R>
struct SortedFields {
  std::array<uint16_t, std::size(Record<R>::kFields)> index{};
  size_t size = 0;
};

template <class R>
constexpr SortedFields<R> sort_fields() {
  const auto& fields = Record<R>::kFields;
  SortedFields<R> out;
  for (size_t i = 0; i < fields.size(); ++i) {
    bool repeated_later = false;
    for (size_t j = i + 1; j < fields.size(); ++j) {
      if (fields[j].key == fields[i].key) repeated_later = true;
    }
    if (repeated_later) continue;
    // string_view compares as unsigned bytes, as the std::map behind Object does.
    size_t at = out.size++;
    while (at > 0 && fields[i].key < fields[out.index[at - 1]].key) {
      out.index[at] = out.index[at - 1];
      --at;
    }
    out.index[at] = static_cast<uint16_t>(i);
  }
  return out;
}

template <class R>
inline constexpr SortedFields<R> kSortedFields = sort_fields<R>();

template <class T>
void write_sorted_codec(Writer& w, const T& v);

template <class T>
void write_sorted_codec(Writer& w, const T& v) {
  if constexpr (kIsOptional<T>) {
    if (v) {
      write_sorted_codec(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (kIsVector<T>) {
    w.begin_array();
    for (const auto& e : v) write_sorted_codec(w, e);
    w.end_array();
  } else if constexpr (RecordType<T>) {
    static constexpr const SortedFields<T>& kOrder = kSortedFields<T>;
    w.begin_object();
    for (size_t k = 0; k < kOrder.size; ++k) {
      const auto& f = Record<T>::kFields[kOrder.index[k]];
      w.key(f.key);
      f.write_sorted(w, v);
    }
    w.end_object();
  } else {
    // Scalars, Value (sorted already), lifecycles and Artifacts (a sorted map).
    write_codec(w, v);
  }
}

}  // namespace detail

template <class T>
std::string write_sorted(const T& value, bool pretty) {
  Writer w(pretty);
  detail::write_sorted_codec(w, value);
  return w.take();
}

// The same text, written where `w` stands (one value of a larger text).
template <class T>
void write_sorted(Writer& w, const T& value) {
  detail::write_sorted_codec(w, value);
}

}  // namespace quor::json
