// Opening a target and recording execution-state transitions.
#pragma once

#include <string>
#include <string_view>

#include "db/state_rows.h"
#include "models/answers.h"
#include "models/error.h"
#include "models/requests.h"

namespace quor::db {

// The state that `request` leads to from `previous`, at `now` (no id of the last
// event yet): the revision after previous's (an error past the 64-bit range), the
// operation id (none when going idle; the request's, else previous's when reused,
// else a new v4 id), artifacts merged into previous's only within one reused
// operation, task and source command carried when reused.
Result<StoredExecutionState> next_execution_state(const StoredExecutionState& previous,
                                                  const TransitionExecutionStateRequest& request,
                                                  std::string_view now);

// The event that records `state`: its revision and fields, of `event_type` by `actor`.
RuntimeEvent state_event(const StoredExecutionState& state, std::string event_type,
                         std::string actor, std::string_view now);

// Registers the target with its label, project type and profile name, has the
// default outputs materialised and answers the snapshot. Registration stays done
// when a later step fails.
Result<RuntimeSnapshot> open_target(const OpenTargetRequest& request);

// Records one transition in one immediate transaction (event, state, decision,
// stale marks, state revision), then materialises the requested outputs and
// answers the snapshot. A failure after the commit leaves the transition stored.
// Two writers that read the same revision: the later fails on the unique
// (target_id, revision) of execution_events; nothing retries.
Result<RuntimeSnapshot> transition_execution_state(const TransitionExecutionStateRequest& request);

}  // namespace quor::db
