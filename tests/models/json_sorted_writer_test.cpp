/*
 * Checks that json::write_sorted produces, byte for byte, the same compact and pretty text as
 * converting a record with to_value and writing the resulting json::Value with json::write.
 * Builders below fill runtime snapshots, event lists and repo-graph answers with hard inputs:
 * empty, NUL and high-byte keys, strings that need escapes, every float form including NaN and the
 * infinities, extreme integers, and absent optionals. Two local records, Awkward and
 * AwkwardHolder, register their fields through json::Record specializations in an order that
 * differs from byte order, and one key appears twice. Each filled record is wrapped in a Case
 * holding both writers, and each case is compared in both output modes.
 */
#include "models/json_sorted_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "models/answers.h"
#include "models/graph_records.h"
#include "models/json_record.h"
#include "models/json_writer.h"

namespace quor {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Keys whose byte order differs from a naive or signed comparison.
struct Awkward {
  // Written under a two-byte key whose first byte is above 0x7F, so it sorts after every ASCII key
  // only if bytes compare as unsigned.
  std::string e_acute;
  int64_t z = 0;
  // Written as "Z"; every upper-case ASCII letter sorts before every lower-case one, so "Z"
  // precedes "a" in the output.
  int64_t upper_z = 0;
  std::optional<std::string> a;
  std::vector<std::string> aa;
  // Key "a_" sorts between "a" and "aa" because '_' is 0x5F, below 'a' at 0x61.
  bool a_underscore = false;
  // Set to the largest uint64_t in awkward(), a value no int64_t can hold, so the writers must
  // print it as unsigned.
  uint64_t upper_a = 0;
  // twice_first and twice_second share the key "twice"; KeysComeOutInByteOrder expects a single
  // "twice" member carrying the later field's 2.5.
  double twice_first = 0;
  double twice_second = 0;
};

// Holds Awkward as a plain member, in a vector and in an optional, beside an untyped Value, so
// nested keys are sorted at every depth.
struct AwkwardHolder {
  Awkward inner;
  std::vector<Awkward> list;
  std::optional<Awkward> maybe;
  Value any;
};

}  // namespace
}  // namespace quor

template <>
struct quor::json::Record<quor::Awkward> {
  using R = quor::Awkward;
  static constexpr std::string_view kName = "Awkward";
  // Declaration order is far from byte order, so a writer that kept it would fail
  // KeysComeOutInByteOrder.
  static constexpr std::array kFields{
      json::field<&R::e_acute>("\xC3\xA9"),
      json::field<&R::z>("z"),
      json::field<&R::twice_first>("twice"),
      json::field<&R::upper_z>("Z"),
      json::field<&R::a>("a"),
      json::field<&R::aa>("aa"),
      json::field<&R::a_underscore>("a_"),
      json::field<&R::upper_a>("A"),
      json::field<&R::twice_second>("twice"),
  };
};

template <>
struct quor::json::Record<quor::AwkwardHolder> {
  using R = quor::AwkwardHolder;
  static constexpr std::string_view kName = "AwkwardHolder";
  // Listed in exact reverse of sorted order (any, inner, list, maybe), so the holder's own keys
  // need reordering too.
  static constexpr std::array kFields{
      json::field<&R::maybe>("maybe"),
      json::field<&R::list>("list"),
      json::field<&R::inner>("inner"),
      json::field<&R::any>("any"),
  };
};

namespace quor {
namespace {

// Non-finite edge weights; the FloatForm cases in json_writer_test expect null for NaN and both
// infinities.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Artifact kinds and list entries that need escapes or sort by high bytes.
Artifacts awkward_artifacts() {
  // Covers an empty kind, quote and backslash escapes, a kind and an entry holding NUL bytes
  // (built with explicit lengths so the NUL survives), control characters, DEL, which is passed
  // through raw, and multi-byte entries; {"b", "a"} checks that list order is kept, not sorted.
  return {{"", {}},
          {"Z", {"z"}},
          {"a", {"b", "a"}},
          {"a\"b", {"\\"}},
          {std::string("nul\0byte", 8), {std::string("\0", 1)}},
          {"\x1f", {"\n\t\r\b\f"}},
          {"\x7f", {}},
          {"\xC3\xA9", {"\xF0\x9F\x98\x80"}}};
}

RuntimeEvent full_event(int64_t revision) {
  RuntimeEvent e;
  // Derived from revision so each event in a list differs; full_event(3) gives event_id 30 and
  // operation_id "op-3".
  e.event_id = revision * 10;
  e.revision = revision;
  e.operation_id = "op-" + std::to_string(revision);
  e.event_type = "transition";
  e.lifecycle = RuntimeLifecycle::kPacketCreated;
  e.task = "task \"quoted\"";
  e.source_command = "quor run";
  e.reason = "because\n";
  e.next_command = "quor next";
  e.blocked_by = {"ci", "", "\xC3\xA9"};
  e.artifacts = awkward_artifacts();
  e.actor = "actor";
  e.recorded_at = "2026-01-01T00:00:00Z";
  return e;
}

// Only revision is set, to -1; every optional stays empty and every list stays empty, so nulls and
// [] are compared.
RuntimeEvent bare_event() {
  RuntimeEvent e;
  e.revision = -1;
  return e;
}

RuntimeDecision full_decision() {
  RuntimeDecision d;
  d.current_step_id = "step";
  d.current_step_label = "Step";
  d.current_step_status = "active";
  d.next_command = "quor go";
  d.readiness_label = "ready";
  d.readiness_tone = "good";
  d.readiness_detail = "detail";
  d.next_action = RuntimeDecisionAction{"run", std::nullopt, "why", "high"};
  d.recovery = RuntimeDecisionRecovery{"retry", "flaky", "quor fix", std::nullopt};
  d.decision_source = "runtime";
  d.updated_at = "2026-01-02T00:00:00Z";
  return d;
}

RuntimeSnapshot full_snapshot() {
  RuntimeSnapshot s;
  s.target_root = "/tmp/r\xC3\xA9po";
  s.revision = 42;
  s.operation_id = "op";
  s.task = "task";
  s.source_command = "cmd";
  s.lifecycle = RuntimeLifecycle::kBlocked;
  s.reason = "reason";
  s.next_command = "next";
  s.blocked_by = {"x", "y"};
  s.artifacts = awkward_artifacts();
  s.last_updated_at = "2026-01-03T00:00:00Z";
  s.last_event = full_event(42);
  s.readiness = RuntimeReadiness{"Blocked", "warn", "waiting", "quor unblock"};
  s.decision = full_decision();
  // The first entry fills sourceRevision and generatedAt and the second fills invalidatedAt and
  // lastError, so each optional is written once present and once as null.
  s.derived_freshness = {
      DerivedOutputStatus{"a.json", "/p/a.json", "fresh", 41, "t1", std::nullopt, std::nullopt},
      DerivedOutputStatus{"b.json", "/p/b.json", "error", std::nullopt, std::nullopt, "t2", "bad"}};
  return s;
}

// Every number form the writer has, and objects whose keys need escapes.
Value awkward_value() {
  // Keys are unsorted and include a one-byte NUL key; the values span fixed and exponent floats,
  // -0.0, the smallest subnormal, the uint64_t maximum and the int64_t minimum.
  Object inner{{"\xC3\xA9", Value(0.1)},
               {"Z", Value(2.0)},
               {"a", Value(1e16)},
               {std::string("\0", 1), Value(1.5e-7)},
               {"neg", Value(-0.0)},
               {"big", Value(1e300)},
               {"u", Value(std::numeric_limits<uint64_t>::max())},
               {"i", Value(std::numeric_limits<int64_t>::min())},
               {"tiny", Value(5e-324)}};
  // The empty key must come first among the outer keys, and the array holds one of each scalar
  // kind plus an empty array and an empty object.
  return Value(Object{{"nested", Value(std::move(inner))},
                      {"list", Value(Array{Value(nullptr), Value(true), Value("s"), Value(Array{}),
                                           Value(Object{})})},
                      {"", Value("empty key")}});
}

// All fields but id and attributes are fixed, so one graph can carry several attribute values.
RepoGraphNode node(std::string id, Value attributes) {
  return RepoGraphNode{std::move(id), "file", "src/a.cc", "mod",
                       std::nullopt,  "A",    "c++",      std::move(attributes)};
}

RepoGraphEdge edge(std::string id, std::optional<double> weight, Value evidence) {
  return RepoGraphEdge{std::move(id), "n1", "n2", "imports", weight, std::move(evidence)};
}

RepoGraphStatus full_status() {
  RepoGraphStatus s;
  s.target_root = "/r";
  s.ready = true;
  s.status = "ready";
  s.freshness = "fresh";
  s.graph_revision = 3;
  s.source_revision = 2;
  s.source_runtime_revision = 9;
  s.runtime_revision_drift = -7;
  s.stale = false;
  s.generated_at = "t";
  s.source_kind = "scan";
  s.source_digest = "abc";
  s.graph_authority_path = "/r/.agent/graph";
  s.graph_authority_kind = "sqlite";
  s.node_count = 2;
  s.edge_count = 1;
  s.module_count = 1;
  s.symbol_count = 0;
  s.alias_authority_kind = "explicit";
  s.alias_count = 5;
  s.alias_ambiguity_count = 1;
  s.explicit_alias_source_path = "/r/aliases.json";
  s.explicit_alias_source_available = true;
  s.artifact_path = "/r/graph.json";
  s.compatibility_hash = "h";
  s.compatibility_export_ready = true;
  s.compatibility_in_sync = true;
  s.compatibility_artifacts =
      RepoGraphCompatibilityArtifacts{"m", std::nullopt, "d", "i", std::nullopt, "h", "r"};
  return s;
}

RepoGraphSnapshot full_graph() {
  RepoGraphSnapshot g;
  g.status = full_status();
  // n3 leaves three optional strings empty and its attribute array puts -0.0 beside an integer.
  g.nodes = {node("n1", awkward_value()), node("n2", Value(nullptr)),
             RepoGraphNode{"n3", "symbol", std::nullopt, std::nullopt, "f", "f", std::nullopt,
                           Value(Array{Value(1), Value(-0.0)})}};
  // Weights cover present, absent, NaN, both infinities and 1e21; 1e21 is above 1e16, so it takes
  // the exponent form, while the 123456789012345.0 evidence is below 1e15 and stays fixed with a
  // trailing .0.
  g.edges = {edge("e1", 0.5, awkward_value()),  edge("e2", std::nullopt, Value(nullptr)),
             edge("e3", kNan, Value(Object{})), edge("e4", kInf, Value(0)),
             edge("e5", -kInf, Value(1e-6)),    edge("e6", 1e21, Value(123456789012345.0))};
  g.modules = {RepoGraphModule{"mod", "Mod", "summary", awkward_value()},
               RepoGraphModule{"m2", "M2", std::nullopt, Value(nullptr)}};
  return g;
}

RepoGraphNodeResult full_node_result() {
  RepoGraphNodeResult r;
  r.status = full_status();
  r.query_resolution = RepoGraphQueryResolution{
      "src/a.cc", "n1", std::nullopt, "exact", 100, {"n1", "n2"}, {"path match", ""}};
  r.node = node("n1", awkward_value());
  r.matches = {node("n1", Value(nullptr)), node("n2", awkward_value())};
  r.incoming = {edge("e1", 0.25, Value(nullptr))};
  r.outgoing = {edge("e2", kNan, awkward_value()), edge("e3", 3.0, Value(Array{}))};
  return r;
}

Awkward awkward() {
  Awkward a;
  a.e_acute = "\xC3\xA9";
  a.z = 1;
  a.upper_z = 2;
  a.a = "a";
  a.aa = {"x"};
  a.a_underscore = true;
  a.upper_a = std::numeric_limits<uint64_t>::max();
  a.twice_first = 1.5;
  a.twice_second = 2.5;
  return a;
}

struct Case {
  const char* name;
  std::function<std::string(bool pretty)> sorted;
  std::function<std::string(bool pretty)> through_value;
};

// Both lambdas capture value by copy, so each Case owns its record after the builder's temporary
// is gone and can write it four times.
template <class T>
Case make_case(const char* name, T value) {
  return Case{name, [value](bool pretty) { return json::write_sorted(value, pretty); },
              [value](bool pretty) { return json::write(json::to_value(value), pretty); }};
}

TEST(JsonSortedWriter, SameTextAsThroughTheDynamicValue) {
  // Every optional is reset and every list cleared, so nested objects are replaced by null and []
  // in both outputs.
  RuntimeSnapshot no_event = full_snapshot();
  no_event.last_event.reset();
  no_event.decision.next_action.reset();
  no_event.decision.recovery.reset();
  no_event.derived_freshness.clear();
  no_event.artifacts.clear();

  ExecutionEventList list;
  list.target_root = "/r";
  list.latest_revision = 3;
  list.events = {full_event(1), bare_event(), full_event(3)};

  RepoGraphStatus seeded_status;  // defaults: nothing persisted yet
  RepoGraphNodeResult no_match;
  no_match.status = full_status();
  // compatibility_artifacts is reset so that nested object is written as null as well.
  no_match.status.compatibility_artifacts.reset();

  // The list mixes a filled Awkward with a default one, so one vector holds both full and empty
  // elements.
  AwkwardHolder holder{awkward(), {awkward(), Awkward{}}, awkward(), awkward_value()};
  AwkwardHolder empty_holder{};

  const std::vector<Case> cases{
      make_case("snapshot full", full_snapshot()),
      make_case("snapshot without event, action, recovery, outputs", no_event),
      make_case("snapshot default", RuntimeSnapshot{}),
      make_case("event list", list),
      make_case("event list empty", ExecutionEventList{"/r", 0, {}}),
      make_case("graph snapshot", full_graph()),
      make_case("graph snapshot empty", RepoGraphSnapshot{}),
      make_case("graph status", full_status()),
      make_case("graph status default", seeded_status),
      make_case("graph node result", full_node_result()),
      make_case("graph node result without resolution or node", no_match),
      make_case("awkward keys, repeated key, unsigned", holder),
      make_case("awkward keys default", empty_holder),
  };
  // Each case is checked compact and pretty; the case name tags any failure so the diverging input
  // is known.
  for (const Case& c : cases) {
    EXPECT_EQ(c.sorted(false), c.through_value(false)) << c.name;
    EXPECT_EQ(c.sorted(true), c.through_value(true)) << c.name << " (pretty)";
  }
}

// The two paths agreeing is only worth something if the common text is sorted.
TEST(JsonSortedWriter, KeysComeOutInByteOrder) {
  // Expected order is "A" < "Z" < "a" < "a_" < "aa" < "twice" < "z" < the 0xC3 key; the high-byte
  // key landing last proves bytes compare as unsigned.
  EXPECT_EQ(json::write_sorted(awkward()),
            R"({"A":18446744073709551615,"Z":2,"a":"a","a_":true,"aa":["x"],"twice":2.5,"z":1,)"
            "\"\xC3\xA9\":\"\xC3\xA9\"}");
}

}  // namespace
}  // namespace quor
