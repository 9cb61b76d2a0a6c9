/*
 * Exercises the JSON readers against small records described by Record specializations. Each
 * specialization's kName appears in type errors, and its field order defines the accepted array
 * form. read_body reads a request body up to the end of its first value and prefixes each error
 * with the path of the failing member. read_stored requires only whitespace after the value and
 * reports no path. Value parsing keeps numbers, strings and objects in fixed forms. Each refusal
 * is checked by its exact to_string() text, its ErrorClass, and the line and column it reports.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json_record.h"
#include "models/lifecycle.h"

namespace quor::json {
namespace {

// Small records shaped like the request records.
struct OpenReq {
  // Required: a body without targetRoot is refused, while the three optional strings accept null
  // or absence.
  std::string target_root;
  std::optional<std::string> root_label;
  std::optional<std::string> project_type;
  std::optional<std::string> profile_name;
};

struct OneReq {
  std::string target_root;
};

struct Action {
  std::string action;
  std::optional<std::string> command;
  std::string reason;
  std::string priority;
};

struct TransitionReq {
  std::string target_root;
  std::string event_type;
  RuntimeLifecycle lifecycle;
  // An optional list whose elements must be strings; a null element is refused with its index in
  // the path, as blockedBy[1].
  std::optional<std::vector<std::string>> blocked_by;
  // Read as a map of string lists whose keys come back sorted; a repeated key keeps its last list.
  std::optional<Artifacts> artifacts;
  std::optional<bool> reuse_operation;
  // A nested record, accepted either as an object or as a four-element array in Action's field
  // order.
  std::optional<Action> decision;
  // Accepts only JSON integers within int64_t. Quoted numbers, fractions, exponents and larger
  // integers are refused.
  std::optional<int64_t> source_revision;
  // A JSON integer such as 2 is accepted here as 2.0, but a quoted number is not.
  std::optional<double> weight;
};

struct PersistReq {
  std::string target_root;
  // Accepts any JSON value, null included, but the payload key itself is still required.
  Value payload;
  std::optional<Value> graph;  // defaulted: absent or null gives no value
  std::string kind;
};

struct EventLine {
  int64_t revision = 0;
  std::string type;
};

struct Defaulted {
  std::string a;
  // Stays "dflt" when b is absent because the Record marks it defaulted; d behaves the same way at
  // the tail.
  std::string b = "dflt";
  std::string c;
  std::string d = "tail";
};

}  // namespace
}  // namespace quor::json

template <>
struct quor::json::Record<quor::json::OpenReq> {
  using R = quor::json::OpenReq;
  // Quoted in the error when the body is neither an object nor an array, and in array-length
  // errors.
  static constexpr std::string_view kName = "OpenTargetRequest";
  // This order is the array form's element order, so ["/r",null,"t",null] sets project_type to
  // "t".
  static constexpr std::array kFields{
      json::field<&R::target_root>("targetRoot"), json::field<&R::root_label>("rootLabel"),
      json::field<&R::project_type>("projectType"), json::field<&R::profile_name>("profileName")};
};

template <>
struct quor::json::Record<quor::json::OneReq> {
  using R = quor::json::OneReq;
  static constexpr std::string_view kName = "RefreshDerivedOutputsRequest";
  static constexpr std::array kFields{json::field<&R::target_root>("targetRoot")};
};

template <>
struct quor::json::Record<quor::json::Action> {
  using R = quor::json::Action;
  static constexpr std::string_view kName = "RuntimeDecisionAction";
  static constexpr std::array kFields{
      json::field<&R::action>("action"), json::field<&R::command>("command"),
      json::field<&R::reason>("reason"), json::field<&R::priority>("priority")};
};

template <>
struct quor::json::Record<quor::json::TransitionReq> {
  using R = quor::json::TransitionReq;
  static constexpr std::string_view kName = "TransitionExecutionStateRequest";
  static constexpr std::array kFields{json::field<&R::target_root>("targetRoot"),
                                      json::field<&R::event_type>("eventType"),
                                      json::field<&R::lifecycle>("lifecycle"),
                                      json::field<&R::blocked_by>("blockedBy"),
                                      json::field<&R::artifacts>("artifacts"),
                                      json::field<&R::reuse_operation>("reuseOperation"),
                                      json::field<&R::decision>("decision"),
                                      json::field<&R::source_revision>("sourceRevision"),
                                      json::field<&R::weight>("weight")};
};

template <>
struct quor::json::Record<quor::json::PersistReq> {
  using R = quor::json::PersistReq;
  static constexpr std::string_view kName = "PersistRepoGraphRequest";
  // Marking graph as defaulted lets it be absent from an object or from the end of an array, while
  // kind after it stays required.
  static constexpr std::array kFields{
      json::field<&R::target_root>("targetRoot"), json::field<&R::payload>("payload"),
      json::defaulted<&R::graph>("graph"), json::field<&R::kind>("kind")};
};

template <>
struct quor::json::Record<quor::json::EventLine> {
  using R = quor::json::EventLine;
  static constexpr std::string_view kName = "LegacyExecutionStateEvent";
  // The second name is an alias: either key fills type. Giving both is refused as a duplicate
  // under the first name, and giving neither is reported as a missing field under the first name.
  static constexpr std::array kFields{json::field<&R::revision>("revision"),
                                      json::field<&R::type>("type", "eventType")};
};

template <>
struct quor::json::Record<quor::json::Defaulted> {
  using R = quor::json::Defaulted;
  static constexpr std::string_view kName = "Defaulted";
  // Required and defaulted fields alternate, so the array-length rule can be checked when a
  // defaulted slot sits between required ones.
  static constexpr std::array kFields{json::field<&R::a>("a"), json::defaulted<&R::b>("b"),
                                      json::field<&R::c>("c"), json::defaulted<&R::d>("d")};
};

namespace quor::json {
namespace {

// expected is the full to_string() text: an optional path prefix, the message, and the line and
// column where reading stopped.
struct Refusal {
  const char* name;
  std::string text;
  std::string expected;  // ReadError::to_string()
  ErrorClass cls;
};

template <class T>
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    auto r = read_body<T>(c.text);
    // An accepted body is reported and skipped, because r.error() is only meaningful on failure.
    if (r) {
      ADD_FAILURE() << c.name << ": accepted";
      continue;
    }
    // Both the text and the class are compared, so a message that keeps its wording but changes
    // class still fails.
    EXPECT_EQ(r.error().to_string(), c.expected) << c.name;
    EXPECT_EQ(r.error().cls, c.cls) << c.name;
  }
}

// In the cases below, kData marks a well-formed value of the wrong shape, kSyntax marks malformed
// text, and kEof marks text that ends too early.
constexpr ErrorClass kData = ErrorClass::kData;
constexpr ErrorClass kSyntax = ErrorClass::kSyntax;
constexpr ErrorClass kEof = ErrorClass::kEof;

TEST(JsonBodyReader, OpenTargetRefusals) {
  // Columns are 1-based on the last character read: the 5 in {"targetRoot":5} is at column 15 and
  // null ends at 18. A sequence or map is reported at column 14, before its bracket. A duplicate
  // key is refused at its closing quote, column 31, before its value is read, so a broken second
  // value is never reached. An empty body reports column 0.
  expect_refusals<OpenReq>({
      {"empty object", "{}", "missing field `targetRoot` at line 1 column 2", kData},
      {"integer", R"({"targetRoot":5})",
       "targetRoot: invalid type: integer `5`, expected a string at line 1 column 15", kData},
      {"null", R"({"targetRoot":null})",
       "targetRoot: invalid type: null, expected a string at line 1 column 18", kData},
      {"array before bracket", R"({"targetRoot":[1]})",
       "targetRoot: invalid type: sequence, expected a string at line 1 column 14", kData},
      {"object before brace", R"({"targetRoot":{}})",
       "targetRoot: invalid type: map, expected a string at line 1 column 14", kData},
      {"duplicate", R"({"targetRoot":"/r","targetRoot":"/s"})",
       "duplicate field `targetRoot` at line 1 column 31", kData},
      {"duplicate before bad second value", R"({"targetRoot":"/r","targetRoot":})",
       "duplicate field `targetRoot` at line 1 column 31", kData},
      {"not a record", "5",
       "invalid type: integer `5`, expected struct OpenTargetRequest at line 1 column 1", kData},
      {"string not a record", R"( "x")",
       "invalid type: string \"x\", expected struct OpenTargetRequest at line 1 column 4", kData},
      {"empty body", "", "EOF while parsing a value at line 1 column 0", kEof},
      {"blank body", "  \n ", "EOF while parsing a value at line 2 column 1", kEof},
      {"garbage", "x", "expected value at line 1 column 1", kSyntax},
      {"short array", R"(["/r",null,null])",
       "invalid length 3, expected struct OpenTargetRequest with 4 elements at line 1 column 16",
       kData},
      {"array element type", "[5]",
       "[0]: invalid type: integer `5`, expected a string at line 1 column 2", kData},
      {"array optional wrong type", R"(["/r",1,null,null])",
       "[1]: invalid type: integer `1`, expected a string at line 1 column 7", kData},
      {"long array", R"(["/r",null,null,null,1])", "trailing characters at line 1 column 22",
       kSyntax},
      {"eof in object", R"({"targetRoot":"/r")", "EOF while parsing an object at line 1 column 18",
       kEof},
      {"eof after comma", R"({"targetRoot":"/r",)", "EOF while parsing a value at line 1 column 19",
       kEof},
      {"trailing comma in object", R"({"targetRoot":"/r",})", "trailing comma at line 1 column 20",
       kSyntax},
      {"missing comma", R"({"targetRoot":"/r" "x":1})", "expected `,` or `}` at line 1 column 20",
       kSyntax},
      {"key not a string", R"({"targetRoot":"/r",5:1})", "key must be a string at line 1 column 20",
       kSyntax},
      {"missing colon", R"({"targetRoot" "/r"})", "targetRoot: expected `:` at line 1 column 15",
       kSyntax},
      {"eof in string", R"({"targetRoot":"/r)",
       "targetRoot: EOF while parsing a string at line 1 column 17", kEof},
      {"bad literal", R"({"targetRoot":nul})", "targetRoot: expected ident at line 1 column 18",
       kSyntax},
      {"syntax in unknown value", R"({"x":[1,],"targetRoot":"/r"})",
       "x: trailing comma at line 1 column 9", kSyntax},
      {"escaped key in path", R"({"targetRoot":"/r","a\nb":{"c":})",
       "a\nb: expected value at line 1 column 32", kSyntax},
      {"position on a later line", "{\n  \"targetRoot\": 5\n}",
       "targetRoot: invalid type: integer `5`, expected a string at line 2 column 17", kData},
  });
}

TEST(JsonBodyReader, OneFieldArrayForm) {
  // The length message says "1 element" for a one-field record. An extra element is a syntax error
  // at that element's first character, column 7, not a length error.
  expect_refusals<OneReq>({
      {"empty", "[]",
       "invalid length 0, expected struct RefreshDerivedOutputsRequest with 1 element at line 1 "
       "column 2",
       kData},
      {"extra element", R"(["/r","x"])", "trailing characters at line 1 column 7", kSyntax},
      {"trailing comma", R"(["/r",])", "trailing comma at line 1 column 7", kSyntax},
      {"eof", R"(["/r")", "EOF while parsing a list at line 1 column 5", kEof},
  });
  auto r = read_body<OneReq>(R"(["/r"])");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->target_root, "/r");
}

TEST(JsonBodyReader, AcceptedForms) {
  // Array form follows the Record's field order, with null filling the optional slots.
  auto open = read_body<OpenReq>(R"(["/r",null,"t",null])");
  ASSERT_TRUE(open) << open.error().to_string();
  EXPECT_EQ(open->target_root, "/r");
  EXPECT_EQ(open->root_label, std::nullopt);
  EXPECT_EQ(open->project_type, "t");

  // Unknown keys are skipped with their values; keys are case-sensitive.
  auto skipped = read_body<OpenReq>(
      R"({"TargetRoot":1,"x":{"a":[1,{"b":[true,null,"\u00e9"]}],"c":-1.5e3},"targetRoot":"/r"})");
  ASSERT_TRUE(skipped) << skipped.error().to_string();
  EXPECT_EQ(skipped->target_root, "/r");

  // A body is read up to the end of its value.
  auto followed = read_body<OpenReq>(R"({"targetRoot":"/r"} {"targetRoot":"/s"} junk)");
  ASSERT_TRUE(followed) << followed.error().to_string();
  EXPECT_EQ(followed->target_root, "/r");

  auto escaped = read_body<OneReq>(R"({"target\u0052oot":"a\"b\\c\/\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(escaped) << escaped.error().to_string();
  EXPECT_EQ(escaped->target_root, "a\"b\\c/\xC3\xA9\xF0\x9F\x98\x80");
}

// For sourceRevision, 1e2 counts as floating point 100.0 and 18446744073709551616 as a float,
// while 9223372036854775808 is an integer outside i64; all three are data errors. Unparsable
// numbers such as 1e999 or the leading-zero 01 are syntax errors, and 01 is reported at its second
// digit, column 73.
TEST(JsonBodyReader, TransitionRefusals) {
  // head is 35 characters and ends with a comma, so each case can append members. The first case
  // strips the comma to close the object early, giving column 35.
  const std::string head = R"({"targetRoot":"/r","eventType":"e",)";
  // lifecycle takes a variant name, either as a case-sensitive string or as a one-member object
  // whose value is null. A number or null there is a syntax error at the value's first character,
  // column 48. An empty object or a second member is also a syntax error. A non-string key is a
  // data error that asks for a variant identifier. Nested failures extend the path, and decision.?
  // marks a member whose key could not be read.
  expect_refusals<TransitionReq>({
      {"nothing", "{}", "missing field `targetRoot` at line 1 column 2", kData},
      {"missing lifecycle", head.substr(0, head.size() - 1) + "}",
       "missing field `lifecycle` at line 1 column 35", kData},
      {"unknown lifecycle", head + R"("lifecycle":"Idle"})",
       "lifecycle: unknown variant `Idle`, expected one of `idle`, `packet_created`, `queued`, "
       "`running`, `blocked`, `failed`, `completed` at line 1 column 53",
       kData},
      {"legacy spelling", head + R"("lifecycle":"packet-created"})",
       "lifecycle: unknown variant `packet-created`, expected one of `idle`, `packet_created`, "
       "`queued`, `running`, `blocked`, `failed`, `completed` at line 1 column 63",
       kData},
      {"lifecycle number", head + R"("lifecycle":5})",
       "lifecycle: expected value at line 1 column 48", kSyntax},
      {"lifecycle null", head + R"("lifecycle":null})",
       "lifecycle: expected value at line 1 column 48", kSyntax},
      {"lifecycle eof", head + R"("lifecycle":)",
       "lifecycle: EOF while parsing a value at line 1 column 47", kEof},
      {"lifecycle unit not null", head + R"("lifecycle":{"idle":5}})",
       "lifecycle.idle: invalid type: integer `5`, expected unit at line 1 column 56", kData},
      {"lifecycle second member", head + R"("lifecycle":{"idle":null,"x":1}})",
       "lifecycle: expected value at line 1 column 60", kSyntax},
      {"lifecycle empty object", head + R"("lifecycle":{}})",
       "lifecycle: expected value at line 1 column 49", kSyntax},
      {"lifecycle key not string", head + R"("lifecycle":{5:null}})",
       "lifecycle: invalid type: integer `5`, expected variant identifier at line 1 column 49",
       kData},
      {"lifecycle object eof", head + R"("lifecycle":{"idle":null)",
       "lifecycle: EOF while parsing an object at line 1 column 59", kEof},
      {"list element", head + R"("lifecycle":"idle","blockedBy":[5]})",
       "blockedBy[0]: invalid type: integer `5`, expected a string at line 1 column 68", kData},
      {"list null element", head + R"("lifecycle":"idle","blockedBy":["a",null]})",
       "blockedBy[1]: invalid type: null, expected a string at line 1 column 75", kData},
      {"list separator", head + R"("lifecycle":"idle","blockedBy":["a" "b"]})",
       "blockedBy: expected `,` or `]` at line 1 column 72", kSyntax},
      {"artifacts member", head + R"("lifecycle":"idle","artifacts":{"logs":"x"}})",
       "artifacts.logs: invalid type: string \"x\", expected a sequence at line 1 column 77",
       kData},
      {"artifacts element", head + R"("lifecycle":"idle","artifacts":{"logs":["a",1]}})",
       "artifacts.logs[1]: invalid type: integer `1`, expected a string at line 1 column 80",
       kData},
      {"artifacts not a map", head + R"("lifecycle":"idle","artifacts":[]})",
       "artifacts: invalid type: sequence, expected a map at line 1 column 66", kData},
      {"boolean", head + R"("lifecycle":"idle","reuseOperation":"yes"})",
       "reuseOperation: invalid type: string \"yes\", expected a boolean at line 1 column 76",
       kData},
      {"nested missing", head + R"("lifecycle":"idle","decision":{}})",
       "decision: missing field `action` at line 1 column 67", kData},
      {"nested duplicate", head + R"("lifecycle":"idle","decision":{"reason":"a","reason":"b"}})",
       "decision: duplicate field `reason` at line 1 column 87", kData},
      {"nested value", head + R"("lifecycle":"idle","decision":{"action":7}})",
       "decision.action: invalid type: integer `7`, expected a string at line 1 column 76", kData},
      {"nested key unreadable", head + R"("lifecycle":"idle","decision":{"action":"a",}})",
       "decision.?: trailing comma at line 1 column 80", kSyntax},
      {"nested not a record", head + R"("lifecycle":"idle","decision":"x"})",
       "decision: invalid type: string \"x\", expected struct RuntimeDecisionAction at line 1 "
       "column 68",
       kData},
      {"nested short array", head + R"("lifecycle":"idle","decision":["a",null,"r"]})",
       "decision: invalid length 3, expected struct RuntimeDecisionAction with 4 elements at line "
       "1 column 79",
       kData},
      {"i64 from string", head + R"("lifecycle":"idle","sourceRevision":"3"})",
       "sourceRevision: invalid type: string \"3\", expected i64 at line 1 column 74", kData},
      {"i64 from float", head + R"("lifecycle":"idle","sourceRevision":1.5})",
       "sourceRevision: invalid type: floating point `1.5`, expected i64 at line 1 column 74",
       kData},
      {"i64 from exponent", head + R"("lifecycle":"idle","sourceRevision":1e2})",
       "sourceRevision: invalid type: floating point `100.0`, expected i64 at line 1 column 74",
       kData},
      {"i64 above range", head + R"("lifecycle":"idle","sourceRevision":9223372036854775808})",
       "sourceRevision: invalid value: integer `9223372036854775808`, expected i64 at line 1 "
       "column 90",
       kData},
      {"i64 beyond u64", head + R"("lifecycle":"idle","sourceRevision":18446744073709551616})",
       "sourceRevision: invalid type: floating point `1.8446744073709552e+19`, expected i64 at "
       "line 1 column 91",
       kData},
      {"number out of range", head + R"("lifecycle":"idle","sourceRevision":1e999})",
       "sourceRevision: number out of range at line 1 column 76", kSyntax},
      {"invalid number", head + R"("lifecycle":"idle","sourceRevision":01})",
       "sourceRevision: invalid number at line 1 column 73", kSyntax},
      {"f64 from string", head + R"("lifecycle":"idle","weight":"1"})",
       "weight: invalid type: string \"1\", expected f64 at line 1 column 66", kData},
  });
}

TEST(JsonBodyReader, TransitionValues) {
  // One body covers the accepted forms: lifecycle as a one-member object, decision as a
  // four-element array with null for command, and reuseOperation null read as nullopt.
  auto r = read_body<TransitionReq>(
      R"({"targetRoot":"/r","eventType":"e","lifecycle":{"queued":null},"blockedBy":["a"],)"
      R"("artifacts":{"b":["2"],"a":["1"],"b":["3"]},"reuseOperation":null,)"
      R"("decision":["go",null,"why","high"],"sourceRevision":-9223372036854775808,"weight":2})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->lifecycle, RuntimeLifecycle::kQueued);
  EXPECT_EQ(r->blocked_by, std::vector<std::string>{"a"});
  // A repeated artifact kind keeps its last list.
  EXPECT_EQ(r->artifacts, (Artifacts{{"a", {"1"}}, {"b", {"3"}}}));
  EXPECT_EQ(r->reuse_operation, std::nullopt);
  ASSERT_TRUE(r->decision);
  EXPECT_EQ(r->decision->action, "go");
  EXPECT_EQ(r->decision->command, std::nullopt);
  EXPECT_EQ(r->decision->priority, "high");
  EXPECT_EQ(r->source_revision, INT64_MIN);
  EXPECT_EQ(r->weight, 2.0);

  auto packet = read_body<TransitionReq>(
      R"({"targetRoot":"/r","eventType":"e","lifecycle":"packet_created","sourceRevision":-0})");
  ASSERT_TRUE(packet) << packet.error().to_string();
  EXPECT_EQ(packet->lifecycle, RuntimeLifecycle::kPacketCreated);
  EXPECT_EQ(packet->source_revision, 0);
}

TEST(JsonBodyReader, AnyValueAndDefaultedField) {
  // payload accepts null because Value holds any JSON, and an absent graph gives nullopt.
  auto null_payload = read_body<PersistReq>(R"({"targetRoot":"/r","payload":null,"kind":"k"})");
  ASSERT_TRUE(null_payload) << null_payload.error().to_string();
  EXPECT_TRUE(null_payload->payload.is_null());
  EXPECT_EQ(null_payload->graph, std::nullopt);

  auto with_graph =
      read_body<PersistReq>(R"({"targetRoot":"/r","payload":1,"graph":{"a":[1]},"kind":"k"})");
  ASSERT_TRUE(with_graph) << with_graph.error().to_string();
  ASSERT_TRUE(with_graph->graph);
  // write renders the stored Value back as compact JSON text.
  EXPECT_EQ(write(*with_graph->graph), R"({"a":[1]})");

  // The defaulted position may lie past the end; the next required one may not.
  auto short_array = read_body<PersistReq>(R"(["/r",1])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().to_string(),
            "invalid length 3, expected struct PersistRepoGraphRequest with 4 elements at line 1 "
            "column 8");

  // Paths continue into an any-type value with member names and indexes, as payload.a[1].b.
  expect_refusals<PersistReq>({
      {"missing payload", R"({"targetRoot":"/r","kind":"k"})",
       "missing field `payload` at line 1 column 30", kData},
      {"path inside any value", R"({"targetRoot":"/r","payload":{"a":[1,{"b":}]}})",
       "payload.a[1].b: expected value at line 1 column 43", kSyntax},
  });

  // Absent defaulted fields keep their initial values while the required a and c are read.
  auto d = read_body<Defaulted>(R"({"a":"x","c":"y"})");
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->b, "dflt");
  EXPECT_EQ(d->d, "tail");
  // A three-element array supplies b explicitly and leaves d, the last slot, at its default.
  auto d3 = read_body<Defaulted>(R"(["x","q","y"])");
  ASSERT_TRUE(d3) << d3.error().to_string();
  EXPECT_EQ(d3->b, "q");
  EXPECT_EQ(d3->d, "tail");
  // ["x"] reads a, counts b's defaulted slot, and fails for c with length 2. A defaulted string
  // still refuses null. A missing c is reported even though b before it is also absent.
  expect_refusals<Defaulted>({
      {"passed over default", R"(["x"])",
       "invalid length 2, expected struct Defaulted with 4 elements at line 1 column 5", kData},
      {"defaulted null refused", R"({"a":"x","b":null,"c":"y"})",
       "b: invalid type: null, expected a string at line 1 column 17", kData},
      {"missing after defaulted", R"({"a":"x"})", "missing field `c` at line 1 column 9", kData},
  });
}

TEST(JsonBodyReader, SecondKeyIsTheSameField) {
  auto by_alias = read_body<EventLine>(R"({"revision":1,"eventType":"e"})");
  ASSERT_TRUE(by_alias) << by_alias.error().to_string();
  EXPECT_EQ(by_alias->type, "e");
  // The duplicate is reported at the closing quote of the eventType key, column 36, under the
  // primary name type.
  expect_refusals<EventLine>({
      {"both keys", R"({"revision":1,"type":"a","eventType":"b"})",
       "duplicate field `type` at line 1 column 36", kData},
      {"neither key", R"({"revision":1})", "missing field `type` at line 1 column 14", kData},
  });
}

// `levels` nested arrays inside "payload", plus the record's own object.
std::string nested_payload(int levels) {
  // The text before the arrays is 40 characters long, so the n-th opening bracket sits at column
  // 40 + n.
  return R"({"targetRoot":"/r","kind":"k","payload":)" + std::string(levels, '[') +
         std::string(levels, ']') + "}";
}

TEST(JsonBodyReader, NestingLimit) {
  // 126 arrays plus the record's own object make 127 levels and pass. 127 arrays make 128 levels
  // and fail at the 127th bracket, column 40 + 127.
  auto at_limit = read_body<PersistReq>(nested_payload(126));
  EXPECT_TRUE(at_limit) << at_limit.error().to_string();
  auto over = read_body<PersistReq>(nested_payload(127));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "recursion limit exceeded");
  EXPECT_EQ(over.error().cls, kSyntax);
  EXPECT_EQ(over.error().column, 40u + 127u);

  // Skipped values count as well.
  std::string skipped = R"({"targetRoot":"/r","x":)" + std::string(127, '[') + "}";
  // The limit also applies while skipping an unknown key's value, and the error path names that
  // key.
  auto deep_unknown = read_body<OneReq>(skipped);
  ASSERT_FALSE(deep_unknown);
  EXPECT_EQ(deep_unknown.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep_unknown.error().path, "x");

  // A stream of openings far past the limit stops at the limit.
  auto deep = read_stored<Value>(std::string(100000, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonStoredReader, TrailingTextAndNoPath) {
  // read_stored accepts whitespace on both sides of the value, including \r, \n and \t.
  auto ok = read_stored<OneReq>(" {\"targetRoot\":\"/r\"} \r\n\t ");
  ASSERT_TRUE(ok) << ok.error().to_string();

  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Unlike read_body, read_stored refuses any non-whitespace after the value, and its errors carry
  // an empty path, even in the array form.
  const std::vector<Case> cases = {
      {"trailing value", R"({"targetRoot":"/r"} {})", "trailing characters at line 1 column 21"},
      {"trailing after newline", "{\"targetRoot\":\"/r\"}\n x",
       "trailing characters at line 2 column 2"},
      {"no path", R"({"targetRoot":5})",
       "invalid type: integer `5`, expected a string at line 1 column 15"},
      {"no path in array form", "[5]",
       "invalid type: integer `5`, expected a string at line 1 column 2"},
  };
  for (const Case& c : cases) {
    auto r = read_stored<OneReq>(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.expected) << c.name;
    EXPECT_EQ(r.error().path, "") << c.name;
  }

  // Column texts: "null" is no value, a list, a map.
  auto none = read_stored<std::optional<Action>>("  null ");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  // Stored objects may list fields in any order and may carry unknown keys, which are skipped.
  auto extra = read_stored<std::optional<Action>>(
      R"({"priority":"p","x":[1],"reason":"r","command":null,"action":"a"})");
  ASSERT_TRUE(extra) << extra.error().to_string();
  EXPECT_EQ((*extra)->action, "a");
  auto list = read_stored<std::vector<std::string>>(R"(["a","b"])");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b"}));
  // Artifacts keys come back in bytewise order, so "A" precedes "z".
  auto map = read_stored<Artifacts>(R"({"z":[],"A":["x"]})");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->begin()->first, "A");
}

TEST(JsonValueReader, Numbers) {
  struct Case {
    const char* text;
    Value::Kind kind;
    std::string written;
  };
  // Integers that fit int64_t are kInt, and larger ones up to the uint64_t maximum are kUInt.
  // Anything beyond either range, any fraction or exponent, and -0 are kFloat. Floats are written
  // with a .0 or in exponent form. An underflow such as 1e-400 becomes a signed zero rather than
  // an error.
  const std::vector<Case> cases = {
      {"0", Value::Kind::kInt, "0"},
      {"18446744073709551615", Value::Kind::kUInt, "18446744073709551615"},
      {"18446744073709551616", Value::Kind::kFloat, "1.8446744073709552e+19"},
      {"-9223372036854775808", Value::Kind::kInt, "-9223372036854775808"},
      {"-9223372036854775809", Value::Kind::kFloat, "-9.223372036854776e+18"},
      {"-0", Value::Kind::kFloat, "-0.0"},
      {"2.0", Value::Kind::kFloat, "2.0"},
      {"1E2", Value::Kind::kFloat, "100.0"},
      {"1e-400", Value::Kind::kFloat, "0.0"},
      {"-1e-400", Value::Kind::kFloat, "-0.0"},
  };
  for (const Case& c : cases) {
    auto v = read_stored<Value>(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(write(*v), c.written) << c.text;
  }
  EXPECT_EQ(*read_stored<Value>("5"), Value(5));

  struct Bad {
    const char* text;
    std::string expected;
  };
  // Overflow such as 1e400 is refused as out of range at the number's last character. A number cut
  // off by the end of text is an EOF error, and a bad character inside a number is an invalid
  // number at that character. A leading + or . does not start a value at all.
  const std::vector<Bad> bad = {
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e999", "number out of range at line 1 column 8"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"[1e+x]", "invalid number at line 1 column 5"},
      {"[00]", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
  };
  for (const Bad& c : bad) {
    auto v = read_stored<Value>(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().to_string(), c.expected) << c.text;
  }
}

TEST(JsonValueReader, ObjectsSortAndKeepLastValue) {
  // Keys are sorted bytewise, so "B" precedes "a", and the repeated "b" keeps its last value, the
  // array.
  auto v = read_stored<Value>(R"({"b":1,"a":{"d":2,"c":3},"b":[true,false,null],"B":"x"})");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(write(*v), R"({"B":"x","a":{"c":3,"d":2},"b":[true,false,null]})");
  // find returns nullptr for an absent key, and chained finds reach members of nested objects.
  ASSERT_NE(v->find("a"), nullptr);
  EXPECT_EQ(v->find("a")->find("c")->as_int(), 3);
  EXPECT_EQ(v->find("zz"), nullptr);
}

TEST(JsonValueReader, Strings) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // decoded bytes, or the refusal
    bool ok;
  };
  const std::vector<Case> cases = {
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", true},
      {"nul escape", R"("a\u0000b")", std::string("a\0b", 3), true},
      {"raw utf-8", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"leading surrogate then text", R"("\ud800x")",
       "lone leading surrogate in hex escape at line 1 column 8", false},
      {"leading surrogate then other escape", R"("\ud800\n")",
       "lone leading surrogate in hex escape at line 1 column 9", false},
      {"two leading surrogates", R"("\ud800\ud800")",
       "lone leading surrogate in hex escape at line 1 column 13", false},
      {"lone trailing surrogate", R"("\udc00")", "invalid unicode code point at line 1 column 7",
       false},
      {"bad hex digit", R"("\u12x4")", "invalid escape at line 1 column 6", false},
      {"bad escape", R"("\x")", "invalid escape at line 1 column 3", false},
      {"eof in escape", R"("\u12)", "EOF while parsing a string at line 1 column 5", false},
      {"control character", "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3",
       false},
      {"raw newline", "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0",
       false},
      {"invalid lead byte", "\"a\xFF\"", "invalid unicode code point at line 1 column 3", false},
      {"broken sequence", "\"\xE2\x82x\"", "invalid unicode code point at line 1 column 4", false},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3",
       false},
      {"overlong", "\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2", false},
      {"truncated at end", "\"\xE2\x82", "EOF while parsing a string at line 1 column 3", false},
  };
  for (const Case& c : cases) {
    auto v = read_stored<Value>(c.text);
    if (c.ok) {
      ASSERT_TRUE(v) << c.name << ": " << v.error().to_string();
      EXPECT_EQ(v->as_string(), c.expected) << c.name;
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().to_string(), c.expected) << c.name;
      // String failures are always syntax or EOF errors, never data errors.
      EXPECT_NE(v.error().cls, kData) << c.name;
    }
  }
}

TEST(JsonBodyReader, FoundStringDescription) {
  // reuseOperation expects a boolean, so the string is refused, and the error shows how found text
  // is escaped in descriptions.
  auto r = read_body<TransitionReq>(
      R"({"targetRoot":"/r","eventType":"e","lifecycle":"idle","reuseOperation":)"
      R"("q\"b\\s\tt\rr\nn\u0000z\u0001\u007f\u00a0\u200b\u00e9/"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message,
      "invalid type: string \"q\\\"b\\\\s\\tt\\rr\\nn\\0z\\u{1}\\u{7f}\\u{a0}\\u{200b}\xC3\xA9/\", "
      "expected a boolean");
}

}  // namespace
}  // namespace quor::json
