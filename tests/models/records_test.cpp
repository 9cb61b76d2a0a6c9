/*
 * Checks how request records are read from JSON bodies and query strings, and how answer records
 * are written. read_body accepts an object keyed by camelCase names or an array giving the fields
 * by position; a refusal carries a path to the bad member (dots for members, [i] for elements) and
 * a message, which refusal() joins so each case can state the exact text. query_refusal does the
 * same for read_query, whose error gives its text through message(). The answer tests pin that
 * write(to_value(...)) sorts keys at every depth, prints absent optionals as null and empty lists
 * as [], while write_direct keeps declaration order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/answers.h"
#include "models/decision.h"
#include "models/json_record.h"
#include "models/json_writer.h"
#include "models/requests.h"

namespace quor {
namespace {

// "accepted", or the refusal as "path: message" (positions belong to the reader's own tests).
template <class T>
std::string refusal(std::string_view body) {
  auto r = json::read_body<T>(body);
  if (r) return "accepted";
  const auto& e = r.error();
  // An empty path means the whole body was refused, such as a missing top-level field or a wrong
  // array length, so only the message is returned.
  return e.path.empty() ? e.message : e.path + ": " + e.message;
}

template <class T>
std::string query_refusal(std::string_view query) {
  auto r = json::read_query<T>(query);
  return r ? "accepted" : r.error().message();
}

struct Case {
  const char* name;
  // A plain function pointer, to which each refusal<T> and query_refusal<T> instance converts, so
  // one table can mix request types.
  std::string (*read)(std::string_view);
  std::string body;
  std::string expected;
};

using Transition = TransitionExecutionStateRequest;
// Holds only the three required members and no closing brace, so transition_with can append one
// more member and then close the object.
constexpr const char* kMinimalTransition =
    R"({"targetRoot":"/r","eventType":"e","lifecycle":"running")";

std::string transition_with(const std::string& member) {
  return std::string(kMinimalTransition) + "," + member + "}";
}

// Optional members such as reuseOperation and decision accept null and stay absent, while
// non-optional ones refuse null: decision.updatedAt and outputs both report an invalid null.
// payload, which holds any Value, accepts null but not absence. Nested records report their own
// missing fields under their path, as decision.nextAction does for priority, and an empty object
// names targetRoot.
TEST(RequestRecordsTest, RefusalsNameTheFieldAndPath) {
  // Array bodies must match the field count exactly (17 for the transition, 4 for
  // OpenTargetRequest, 1 for refresh), except that RuntimeDecision also takes 10 of its 11; nested
  // arrays report their index, as decision[8] for recovery. sourceRevision must be an integer
  // within i64, so "3", 1.5 and 9223372036854775808, one past the i64 maximum, are refused. An
  // empty packId is accepted.
  const std::vector<Case> cases{
      {"transition minimal", refusal<Transition>, std::string(kMinimalTransition) + "}",
       "accepted"},
      {"transition without eventType", refusal<Transition>,
       R"({"targetRoot":"/r","lifecycle":"idle"})", "missing field `eventType`"},
      {"transition empty", refusal<Transition>, "{}", "missing field `targetRoot`"},
      {"transition without lifecycle", refusal<Transition>,
       R"({"targetRoot":"/r","eventType":"e"})", "missing field `lifecycle`"},
      {"transition array of 16", refusal<Transition>,
       R"(["/r",null,null,"e","idle",null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 16, expected struct TransitionExecutionStateRequest with 17 elements"},
      {"transition array of 17", refusal<Transition>,
       R"(["/r",null,null,"e","idle",null,null,null,null,null,null,null,null,null,null,null,null])",
       "accepted"},
      {"reuseOperation text", refusal<Transition>, transition_with(R"("reuseOperation":"yes")"),
       R"(reuseOperation: invalid type: string "yes", expected a boolean)"},
      {"reuseOperation null", refusal<Transition>, transition_with(R"("reuseOperation":null)"),
       "accepted"},
      {"clearTask number", refusal<Transition>, transition_with(R"("clearTask":1)"),
       "clearTask: invalid type: integer `1`, expected a boolean"},
      {"decision null", refusal<Transition>, transition_with(R"("decision":null)"), "accepted"},
      {"decision empty", refusal<Transition>, transition_with(R"("decision":{})"),
       "decision: missing field `currentStepId`"},
      {"blockedBy element", refusal<Transition>, transition_with(R"("blockedBy":[5])"),
       "blockedBy[0]: invalid type: integer `5`, expected a string"},
      {"artifacts member", refusal<Transition>, transition_with(R"("artifacts":{"k":"x"})"),
       R"(artifacts.k: invalid type: string "x", expected a sequence)"},
      {"invalidateOutputs text", refusal<Transition>, transition_with(R"("invalidateOutputs":"a")"),
       R"(invalidateOutputs: invalid type: string "a", expected a sequence)"},
      {"materializeOutputs element", refusal<Transition>,
       transition_with(R"("materializeOutputs":["a",1])"),
       "materializeOutputs[1]: invalid type: integer `1`, expected a string"},
      {"operationId number", refusal<Transition>, transition_with(R"("operationId":2)"),
       "operationId: invalid type: integer `2`, expected a string"},
      {"decision updatedAt null", refusal<Transition>,
       transition_with(R"("decision":{"currentStepId":"a","currentStepLabel":"b",)"
                       R"("currentStepStatus":"c","readinessLabel":"d","readinessTone":"e",)"
                       R"("readinessDetail":"f","decisionSource":"g","updatedAt":null})"),
       "decision.updatedAt: invalid type: null, expected a string"},
      {"decision action without priority", refusal<Transition>,
       transition_with(R"("decision":{"currentStepId":"a","currentStepLabel":"b",)"
                       R"("currentStepStatus":"c","readinessLabel":"d","readinessTone":"e",)"
                       R"("readinessDetail":"f","decisionSource":"g",)"
                       R"("nextAction":{"action":"x","reason":"y"}})"),
       "decision.nextAction: missing field `priority`"},
      {"decision array of 9", refusal<Transition>,
       transition_with(R"("decision":["a","b","c",null,"d","e","f",null,null])"),
       "decision: invalid length 9, expected struct RuntimeDecision with 11 elements"},
      {"recovery array of 3", refusal<Transition>,
       transition_with(R"("decision":["a","b","c",null,"d","e","f",null,["k","r",null],"g"])"),
       "decision[8]: invalid length 3, expected struct RuntimeDecisionRecovery with 4 "
       "elements"},
      {"open array of 3", refusal<OpenTargetRequest>, R"(["/r",null,null])",
       "invalid length 3, expected struct OpenTargetRequest with 4 elements"},
      {"open array of 4", refusal<OpenTargetRequest>, R"(["/r",null,null,null])", "accepted"},
      {"open number", refusal<OpenTargetRequest>, "5",
       "invalid type: integer `5`, expected struct OpenTargetRequest"},
      {"open rootLabel number", refusal<OpenTargetRequest>, R"({"targetRoot":"/r","rootLabel":1})",
       "rootLabel: invalid type: integer `1`, expected a string"},
      {"refresh empty array", refusal<RefreshDerivedOutputsRequest>, "[]",
       "invalid length 0, expected struct RefreshDerivedOutputsRequest with 1 element"},
      {"persist null payload", refusal<PersistDerivedOutputRequest>,
       R"({"targetRoot":"/r","outputName":"x","payload":null})", "accepted"},
      {"persist without payload", refusal<PersistDerivedOutputRequest>,
       R"({"targetRoot":"/r","outputName":"x"})", "missing field `payload`"},
      {"persist without outputName", refusal<PersistDerivedOutputRequest>,
       R"({"targetRoot":"/r","payload":1})", "missing field `outputName`"},
      {"persist revision text", refusal<PersistDerivedOutputRequest>,
       R"({"targetRoot":"/r","outputName":"x","payload":1,"sourceRevision":"3"})",
       R"(sourceRevision: invalid type: string "3", expected i64)"},
      {"persist revision float", refusal<PersistDerivedOutputRequest>,
       R"({"targetRoot":"/r","outputName":"x","payload":1,"sourceRevision":1.5})",
       "sourceRevision: invalid type: floating point `1.5`, expected i64"},
      {"persist revision too large", refusal<PersistDerivedOutputRequest>,
       R"({"targetRoot":"/r","outputName":"x","payload":1,"sourceRevision":9223372036854775808})",
       "sourceRevision: invalid value: integer `9223372036854775808`, expected i64"},
      {"persist array of 3", refusal<PersistDerivedOutputRequest>, R"(["/r","x",1])",
       "invalid length 3, expected struct PersistDerivedOutputRequest with 4 elements"},
      {"materialise empty outputs", refusal<MaterializeDerivedOutputsRequest>,
       R"({"targetRoot":"/r","outputs":[]})", "accepted"},
      {"materialise null outputs", refusal<MaterializeDerivedOutputsRequest>,
       R"({"targetRoot":"/r","outputs":null})", "outputs: invalid type: null, expected a sequence"},
      {"materialise without outputs", refusal<MaterializeDerivedOutputsRequest>,
       R"({"targetRoot":"/r"})", "missing field `outputs`"},
      {"materialise array of 1", refusal<MaterializeDerivedOutputsRequest>, R"(["/r"])",
       "invalid length 1, expected struct MaterializeDerivedOutputsRequest with 2 elements"},
      {"pack set without packId", refusal<SetRepoPackSelectionRequest>, R"({"targetRoot":"/r"})",
       "missing field `packId`"},
      {"pack set empty packId", refusal<SetRepoPackSelectionRequest>,
       R"({"targetRoot":"/r","packId":""})", "accepted"},
      {"pack set array of 4", refusal<SetRepoPackSelectionRequest>, R"(["/r","p",null,null])",
       "invalid length 4, expected struct SetRepoPackSelectionRequest with 5 elements"},
      {"pack clear array of 2", refusal<ClearRepoPackSelectionRequest>, R"(["/r",null])",
       "invalid length 2, expected struct ClearRepoPackSelectionRequest with 3 elements"},
      {"pack clear actor number", refusal<ClearRepoPackSelectionRequest>,
       R"({"targetRoot":"/r","actor":7})", "actor: invalid type: integer `7`, expected a string"},
      {"query empty afterRevision", query_refusal<ListExecutionEventsQuery>,
       "targetRoot=%2Fr&afterRevision=", "cannot parse integer from empty string"},
      {"query without targetRoot", query_refusal<ListExecutionEventsQuery>, "afterRevision=2",
       "missing field `targetRoot`"},
      {"query unknown key", query_refusal<ListExecutionEventsQuery>, "targetRoot=%2Fr&limit=3",
       "accepted"},
      {"query repeated afterRevision", query_refusal<ListExecutionEventsQuery>,
       "targetRoot=%2Fr&afterRevision=1&afterRevision=2", "duplicate field `afterRevision`"},
  };
  // Each reader gets the case body and its text result is compared; query cases show unknown keys
  // such as limit are ignored, while a repeated key or an empty integer value is refused.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.name;
}

// Every optional transition member, including the two boolean flags, stays empty when only the
// three required members are sent.
TEST(RequestRecordsTest, MinimalTransitionLeavesOptionalsAbsent) {
  auto r = json::read_body<Transition>(std::string(kMinimalTransition) + "}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->target_root, "/r");
  EXPECT_EQ(r->event_type, "e");
  EXPECT_EQ(r->lifecycle, RuntimeLifecycle::kRunning);
  EXPECT_FALSE(r->actor || r->trigger_command || r->task || r->source_command || r->reason ||
               r->next_command || r->blocked_by || r->artifacts || r->operation_id ||
               r->reuse_operation || r->clear_task || r->decision || r->invalidate_outputs ||
               r->materialize_outputs);
}

TEST(RequestRecordsTest, FullTransitionReadsEveryField) {
  // Members arrive in reverse of declaration order and nextAction's are shuffled, so the reader
  // must match members by name, not position.
  const std::string body =
      R"({"materializeOutputs":["m"],"invalidateOutputs":[],"clearTask":true,)"
      R"("reuseOperation":false,"operationId":"op","artifacts":{"b":["2"],"a":["1"]},)"
      R"("blockedBy":["x"],"nextCommand":"n","reason":"r","sourceCommand":"s","task":"t",)"
      R"("lifecycle":"packet_created","eventType":"e","triggerCommand":"tc","actor":"me",)"
      R"("targetRoot":"/r","decision":{"currentStepId":"a","currentStepLabel":"b",)"
      R"("currentStepStatus":"c","readinessLabel":"d","readinessTone":"e",)"
      R"("readinessDetail":"f","decisionSource":"g",)"
      R"("nextAction":{"priority":"p","reason":"y","command":"c","action":"x"}}})";
  auto r = json::read_body<Transition>(body);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->actor, "me");
  EXPECT_EQ(r->trigger_command, "tc");
  EXPECT_EQ(r->lifecycle, RuntimeLifecycle::kPacketCreated);
  EXPECT_EQ(r->task, "t");
  EXPECT_EQ(r->source_command, "s");
  EXPECT_EQ(r->reason, "r");
  EXPECT_EQ(r->next_command, "n");
  EXPECT_EQ(r->blocked_by, std::vector<std::string>{"x"});
  // The body sent "b" before "a", yet the result equals artifacts listed a then b.
  EXPECT_EQ(r->artifacts, (Artifacts{{"a", {"1"}}, {"b", {"2"}}}));
  EXPECT_EQ(r->operation_id, "op");
  EXPECT_EQ(r->reuse_operation, false);
  EXPECT_EQ(r->clear_task, true);
  EXPECT_EQ(r->invalidate_outputs, std::vector<std::string>{});
  EXPECT_EQ(r->materialize_outputs, std::vector<std::string>{"m"});
  ASSERT_TRUE(r->decision);
  EXPECT_EQ(r->decision->updated_at, "") << "absent updatedAt defaults to the empty text";
  EXPECT_EQ(r->decision->recovery, std::nullopt);
  EXPECT_EQ(r->decision->next_action, (RuntimeDecisionAction{"x", "c", "y", "p"}));
  // Column form: declaration order whatever the client's order; answer form: sorted.
  EXPECT_EQ(json::write_direct(r->decision->next_action),
            R"({"action":"x","command":"c","reason":"y","priority":"p"})");
  // The to_value path sorts, putting priority before reason, unlike the direct form above.
  EXPECT_EQ(json::write(json::to_value(r->decision->next_action)),
            R"({"action":"x","command":"c","priority":"p","reason":"y"})");
}

TEST(RequestRecordsTest, DecisionArrayOfTenDefaultsUpdateTime) {
  // Ten positional elements: the tenth lands in decision_source and the absent eleventh,
  // updatedAt, takes its empty default, whereas nine are refused in the table above.
  auto r = json::read_body<RuntimeDecision>(R"(["a","b","c",null,"d","e","f",null,null,"g"])");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->decision_source, "g");
  EXPECT_EQ(r->updated_at, "");
}

TEST(RequestRecordsTest, QueryValues) {
  // %2F is decoded to '/', and afterRevision may be negative.
  auto q = json::read_query<ListExecutionEventsQuery>("targetRoot=%2Fr&afterRevision=-5");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->target_root, "/r");
  EXPECT_EQ(q->after_revision, -5);
  // limit is not a field and is ignored, and afterRevision stays absent rather than becoming zero.
  auto bare = json::read_query<ListExecutionEventsQuery>("targetRoot=%2Fr&limit=3");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->after_revision, std::nullopt);
}

TEST(RequestRecordsTest, PersistPayloadKeepsAnyValue) {
  auto r = json::read_body<PersistDerivedOutputRequest>(
      R"({"targetRoot":"/r","outputName":"x","payload":{"b":[1,2.5],"a":null},"sourceRevision":-2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::write(r->payload), R"({"a":null,"b":[1,2.5]})");
  EXPECT_EQ(r->source_revision, -2);
  auto null_payload = json::read_body<PersistDerivedOutputRequest>(
      R"({"targetRoot":"/r","outputName":"x","payload":null})");
  ASSERT_TRUE(null_payload);
  EXPECT_TRUE(null_payload->payload.is_null());
}

RuntimeEvent sample_event() {
  RuntimeEvent e;
  e.event_id = 7;
  e.revision = 2;
  e.event_type = "t";
  e.lifecycle = RuntimeLifecycle::kPacketCreated;
  // Upper-case "A" sorts before "b" in byte order, which the snapshot's expected text relies on.
  e.artifacts = {{"b", {"1"}}, {"A", {"2"}}};
  e.actor = "me";
  e.recorded_at = "2026-03-01T09:05:07Z";
  return e;
}

TEST(AnswerRecordsTest, SnapshotIsWrittenWithSortedKeysAtEveryDepth) {
  RuntimeSnapshot s;
  s.target_root = "/r";
  s.revision = 2;
  s.lifecycle = RuntimeLifecycle::kPacketCreated;
  s.artifacts = {{"b", {"1"}}, {"A", {"2"}}};
  s.last_event = sample_event();
  // readiness leaves nextCommand empty, so it is written as null inside the sorted readiness
  // object.
  s.readiness = {"Packet created", "ready", "d", std::nullopt};
  s.decision.current_step_id = "generate_packets";
  s.decision.recovery = RuntimeDecisionRecovery{"k", "r", std::nullopt, "retry"};
  s.derived_freshness = {
      {"execution-state", "/p", "stale", std::nullopt, std::nullopt, "t", std::nullopt}};
  // Nested records such as decision, recovery, lastEvent, readiness and the freshness entries are
  // sorted too; unset plain strings print "" and unset optionals print null.
  EXPECT_EQ(
      json::write(json::to_value(s)),
      R"({"artifacts":{"A":["2"],"b":["1"]},"blockedBy":[],)"
      R"("decision":{"currentStepId":"generate_packets","currentStepLabel":"",)"
      R"("currentStepStatus":"","decisionSource":"","nextAction":null,"nextCommand":null,)"
      R"("readinessDetail":"","readinessLabel":"","readinessTone":"",)"
      R"("recovery":{"fixCommand":null,"kind":"k","reason":"r","retryCommand":"retry"},)"
      R"("updatedAt":""},)"
      R"("derivedFreshness":[{"freshness":"stale","generatedAt":null,"invalidatedAt":"t",)"
      R"("lastError":null,"outputName":"execution-state","path":"/p","sourceRevision":null}],)"
      R"("lastEvent":{"actor":"me","artifacts":{"A":["2"],"b":["1"]},"blockedBy":[],"eventId":7,)"
      R"("eventType":"t","lifecycle":"packet_created","nextCommand":null,"operationId":null,)"
      R"("reason":null,"recordedAt":"2026-03-01T09:05:07Z","revision":2,"sourceCommand":null,)"
      R"("task":null},)"
      R"("lastUpdatedAt":null,"lifecycle":"packet_created","nextCommand":null,"operationId":null,)"
      R"("readiness":{"detail":"d","label":"Packet created","nextCommand":null,"tone":"ready"},)"
      R"("reason":null,"revision":2,"sourceCommand":null,"targetRoot":"/r","task":null})");
}

TEST(AnswerRecordsTest, EventListAndEmptyLists) {
  ExecutionEventList list{"/r", 3, {}};
  EXPECT_EQ(json::write(json::to_value(list)),
            R"({"events":[],"latestRevision":3,"targetRoot":"/r"})");
  RuntimeSnapshot s;
  s.target_root = "/r";
  const std::string text = json::write(json::to_value(s));
  // Searched for rather than matched whole, since only these two members matter: an empty
  // derivedFreshness prints [] and an absent lastEvent prints null.
  EXPECT_NE(text.find(R"("derivedFreshness":[])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("lastEvent":null)"), std::string::npos) << text;
}

TEST(AnswerRecordsTest, PackStatusIsWrittenInDeclarationOrder) {
  EXPECT_EQ(
      json::write_direct(RepoPackSelectionStatus{"/r", {}, {}, {}}),
      R"({"targetRoot":"/r","selectedPackId":null,"selectedPackSource":null,"updatedAt":null})");
  EXPECT_EQ(json::write_direct(RepoPackSelectionStatus{"/r", "p", "explicit", "t"}),
            R"({"targetRoot":"/r","selectedPackId":"p","selectedPackSource":"explicit",)"
            R"("updatedAt":"t"})");
}

}  // namespace
}  // namespace quor
