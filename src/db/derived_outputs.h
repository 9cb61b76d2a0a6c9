// Client-driven derived outputs: materialise a list, refresh, persist a payload.
// Each answers the target's runtime snapshot after its writes.
#pragma once

#include "models/answers.h"
#include "models/error.h"
#include "models/requests.h"

namespace quor::db {

// The request's outputs in order (repeats and unknown names kept).
Result<RuntimeSnapshot> materialize_derived_outputs(
    const MaterializeDerivedOutputsRequest& request);

// Every refreshable output: all but "repo-control-snapshot".
Result<RuntimeSnapshot> refresh_derived_outputs(const RefreshDerivedOutputsRequest& request);

// Writes the payload as the named output's file and marks it fresh at the given
// revision, else the state's. Names that are not plain are refused before any
// file or row is touched.
Result<RuntimeSnapshot> persist_derived_output(const PersistDerivedOutputRequest& request);

}  // namespace quor::db
