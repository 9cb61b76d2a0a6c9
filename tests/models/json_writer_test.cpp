/*
 * Exercises the JSON writer at each level: append_float and append_string for single scalars,
 * write for dynamic Values in compact and pretty form, and write_direct against
 * write(to_value(...)) for registered records. Inner and Outer are local records whose fields
 * cover strings, signed and unsigned integers, floats, booleans, a lifecycle enum, artifacts, an
 * optional nested record, a vector of records and a raw Value. The record tests pin that
 * write_direct keeps field declaration order while the to_value path sorts every key, and that
 * read_stored reads back what write_direct writes.
 */
#include "models/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "models/json_record.h"
#include "models/lifecycle.h"

namespace quor::json {
namespace {

struct Inner {
  std::optional<std::string> note;
  std::vector<std::string> tags;
};

struct Outer {
  std::string zeta;
  int64_t alpha = 0;
  uint32_t pid = 0;
  double weight = 0;
  bool ok = false;
  RuntimeLifecycle lifecycle;
  Artifacts artifacts;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  Value any;
};

}  // namespace
}  // namespace quor::json

template <>
struct quor::json::Record<quor::json::Inner> {
  using R = quor::json::Inner;
  static constexpr std::string_view kName = "Inner";
  static constexpr std::array kFields{json::field<&R::note>("note"), json::field<&R::tags>("tags")};
};

template <>
struct quor::json::Record<quor::json::Outer> {
  using R = quor::json::Outer;
  static constexpr std::string_view kName = "Outer";
  // zeta comes first and any last, so the direct and sorted outputs differ visibly.
  static constexpr std::array kFields{json::field<&R::zeta>("zeta"),
                                      json::field<&R::alpha>("alpha"),
                                      json::field<&R::pid>("pid"),
                                      json::field<&R::weight>("weight"),
                                      json::field<&R::ok>("ok"),
                                      json::field<&R::lifecycle>("lifecycle"),
                                      json::field<&R::artifacts>("artifacts"),
                                      json::field<&R::inner>("inner"),
                                      json::field<&R::list>("list"),
                                      json::field<&R::any>("any")};
};

namespace quor::json {
namespace {

TEST(JsonWriter, FloatForm) {
  struct Case {
    double value;
    const char* text;
  };
  // Integral values keep a trailing .0; fixed notation holds up to 1.5e15 and down to 0.00001,
  // while 1e16 and up and 0.000001 and below switch to exponent form with a '+' on positive
  // exponents; NaN and both infinities become null.
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {2.0, "2.0"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {1e16, "1e+16"},
      {1.2345678901234568e20, "1.2345678901234568e+20"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_float(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
  }
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  // The explicit length of 17 keeps the embedded NUL and the two bytes after it in the input.
  append_string(out, std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\0\xC3\xA9", 17));
  EXPECT_EQ(out, std::string("\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000\xC3\xA9\""));
}

TEST(JsonWriter, SortedDynamicValues) {
  auto v = read_stored<Value>(R"({"b":1,"a":{"d":2,"c":3}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v), R"({"a":{"c":3,"d":2},"b":1})");

  // 2 stays an integer and 2.0 a float, -0 comes back as -0.0, and 18446744073709551615 keeps
  // every digit, so the reader keeps integers, unsigned values and floats apart.
  auto numbers = read_stored<Value>("[1e16,0.1,2,2.0,-0,18446744073709551615,-3]");
  ASSERT_TRUE(numbers);
  EXPECT_EQ(write(*numbers), "[1e+16,0.1,2,2.0,-0.0,18446744073709551615,-3]");
}

TEST(JsonWriter, PrettyForm) {
  auto v = read_stored<Value>(R"({"b":[],"a":[1,{},{"k":null}],"c":{}})");
  ASSERT_TRUE(v);
  // Each level indents two spaces and keys are followed by ": "; empty arrays and objects stay on
  // one line as [] and {}, and top-level scalars are unchanged by pretty mode.
  EXPECT_EQ(write(*v, true),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {},\n"
            "    {\n"
            "      \"k\": null\n"
            "    }\n"
            "  ],\n"
            "  \"b\": [],\n"
            "  \"c\": {}\n"
            "}");
  EXPECT_EQ(write(Value(Array{}), true), "[]");
  EXPECT_EQ(write(Value("x"), true), "\"x\"");
}

Outer sample() {
  Outer o;
  o.zeta = "z";
  o.alpha = -7;
  // 4000000000 is above the int32_t range but fits uint32_t, so the field must print as unsigned.
  o.pid = 4000000000u;
  o.weight = 1;
  o.ok = true;
  o.lifecycle = RuntimeLifecycle::kPacketCreated;
  o.artifacts = {{"logs", {"b", "a"}}, {"Docs", {}}};
  o.list = {Inner{"n", {"t"}}};
  o.any = Value(Object{{"y", Value(1)}, {"x", Value(nullptr)}});
  return o;
}

TEST(JsonWriter, RecordDirectKeepsDeclarationOrder) {
  // Fields follow declaration order, but artifacts and the any object come out sorted ("Docs"
  // before "logs", "x" before "y"), list contents keep their order, an empty inner is null and
  // weight 1 prints as 1.0.
  EXPECT_EQ(write_direct(sample()),
            R"({"zeta":"z","alpha":-7,"pid":4000000000,"weight":1.0,"ok":true,)"
            R"("lifecycle":"packet_created","artifacts":{"Docs":[],"logs":["b","a"]},)"
            R"("inner":null,"list":[{"note":"n","tags":["t"]}],"any":{"x":null,"y":1}})");
  EXPECT_EQ(write_direct(Inner{}, true),
            "{\n"
            "  \"note\": null,\n"
            "  \"tags\": []\n"
            "}");
}

TEST(JsonWriter, RecordThroughValueSortsKeys) {
  Outer o = sample();
  o.inner = Inner{std::nullopt, {}};
  // NaN has no JSON number form, so weight must be written as null.
  o.weight = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(write(to_value(o)),
            R"({"alpha":-7,"any":{"x":null,"y":1},"artifacts":{"Docs":[],"logs":["b","a"]},)"
            R"("inner":{"note":null,"tags":[]},"lifecycle":"packet_created",)"
            R"("list":[{"note":"n","tags":["t"]}],"ok":true,"pid":4000000000,"weight":null,)"
            R"("zeta":"z"})");
}

TEST(JsonWriter, RecordRoundTrip) {
  Outer o = sample();
  // 0.1 has no exact binary form, so this checks the float text reads back to the same value;
  // Outer declares no ==, so the records are compared by their written text.
  o.weight = 0.1;
  auto back = read_stored<Outer>(write_direct(o, true));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(write_direct(*back), write_direct(o));
}

}  // namespace
}  // namespace quor::json
