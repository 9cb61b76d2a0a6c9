// The two read operations of a target's execution state. Both normalise the root, open
// their own connection and register the target first, so a read may bootstrap it.
#pragma once

#include <string_view>

#include "models/answers.h"
#include "models/error.h"
#include "models/requests.h"

namespace quor::db {

// Current state, last event, readiness, the decision of the current revision (derived
// and not stored when the row is missing) and every freshness row by output name.
Result<RuntimeSnapshot> get_runtime_snapshot(std::string_view target_root);

// The target's events with a revision above afterRevision (default 0), ascending.
// A row that does not decode fails the whole list.
Result<ExecutionEventList> list_execution_events(const ListExecutionEventsQuery& query);

}  // namespace quor::db
