#include "db/derived_outputs.h"

#include <filesystem>
#include <optional>
#include <string>

#include "db/materializer.h"
#include "db/outputs.h"
#include "db/registration.h"
#include "db/snapshot.h"
#include "db/state_rows.h"
#include "store/schema.h"
#include "store/target_root.h"

namespace quor::db {

Result<RuntimeSnapshot> materialize_derived_outputs(
    const MaterializeDerivedOutputsRequest& request) {
  QUOR_CHECK(materialize_outputs_for_target(request.target_root, request.outputs));
  return get_runtime_snapshot(request.target_root);
}

Result<RuntimeSnapshot> refresh_derived_outputs(const RefreshDerivedOutputsRequest& request) {
  QUOR_TRY(const std::filesystem::path root, normalize_target_root(request.target_root));
  const std::string root_text = lossy_path_text(root);
  QUOR_CHECK(materialize_outputs_for_target(root_text, refresh_output_names()));
  return get_runtime_snapshot(root_text);
}

Result<RuntimeSnapshot> persist_derived_output(const PersistDerivedOutputRequest& request) {
  QUOR_TRY(auto opened, open_root(request.target_root));
  auto& [root, conn] = opened;
  QUOR_TRY(const int64_t target_id,
           ensure_initialized(conn, root, std::nullopt, std::nullopt, std::nullopt));
  QUOR_TRY(const StoredExecutionState state, load_state_row(conn, target_id));
  // The name becomes a file name under the state directory: nothing that could
  // leave it (or name the directory itself) is accepted, and no file or row is touched.
  if (!is_plain_output_name(request.output_name)) {
    return fail("invalid output name \"" + request.output_name +
                "\": an output name must not be empty, \".\" or \"..\", nor contain \"/\"");
  }
  // Through the materialiser's writer, so a write that fails part-way leaves the row
  // stale rather than fresh over a torn file; fresh at the time after the write.
  QUOR_CHECK(write_output_file(conn, target_id, root, request.output_name,
                               output_path(root, request.output_name),
                               document_text(request.payload),
                               request.source_revision.value_or(state.revision), std::nullopt));
  return get_runtime_snapshot(lossy_path_text(root));
}

}  // namespace quor::db
