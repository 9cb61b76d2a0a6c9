// Opening a target and recording execution-state transitions.
#pragma once

#include "models/answers.h"
#include "models/error.h"
#include "models/requests.h"

namespace quor::db {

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
