// Request bodies of the writing routes, each carrying a unique tag where the
// store keeps it (actor, operation id, pack id, graph summary and node id), so
// checks can find exactly what one call stored.
#pragma once

#include <string>

#include "support/client_load.h"
#include "support/daemon_harness.h"
#include "support/state_digest.h"

namespace quor::testing {

// Builds one Call per route, filled in order with its kind, tag, root, HTTP method, path and body.
// Bodies are assembled by concatenation, with quoted_json escaping the root and tag wherever they
// enter the JSON. pack_set_call prefixes the pack id, so tag t stores pack id "pack-t".
// snapshot_call is the read: a GET with the root url-encoded in the query string and an empty
// body.
inline Call transition_call(const std::string& root, const std::string& tag,
                            const std::string& extra = "") {
  // `extra` is spliced raw just before the closing brace, so it must begin with a comma, e.g.
  // `,"task":"t"` yields `..."operationId":"x","task":"t"}`.
  return {"transition",
          tag,
          root,
          "POST",
          "/transition-execution-state",
          R"({"targetRoot":)" + quoted_json(root) +
              R"(,"eventType":"race","lifecycle":"running","actor":)" + quoted_json(tag) +
              R"(,"operationId":)" + quoted_json(tag) + extra + "}"};
}

inline Call pack_set_call(const std::string& root, const std::string& tag) {
  return {"pack-set",
          tag,
          root,
          "POST",
          "/repo-pack/set",
          R"({"targetRoot":)" + quoted_json(root) + R"(,"packId":)" + quoted_json("pack-" + tag) +
              R"(,"actor":)" + quoted_json(tag) + "}"};
}

inline Call pack_clear_call(const std::string& root, const std::string& tag) {
  return {"pack-clear",
          tag,
          root,
          "POST",
          "/repo-pack/clear",
          R"({"targetRoot":)" + quoted_json(root) + R"(,"actor":)" + quoted_json(tag) + "}"};
}

// One file node whose id is the tag, with no edges or modules; the summary carries the tag too.
inline Call graph_call(const std::string& root, const std::string& tag) {
  return {"graph",
          tag,
          root,
          "POST",
          "/repo-graph",
          R"({"targetRoot":)" + quoted_json(root) +
              R"(,"sourceKind":"scan","compatibilityArtifacts":{},"summary":)" + quoted_json(tag) +
              R"(,"nodes":[{"nodeId":)" + quoted_json(tag) +
              R"(,"nodeKind":"file","path":"src/a.ts","displayLabel":"a","attributes":null}],)"
              R"("edges":[],"modules":[]})"};
}

inline Call snapshot_call(const std::string& root, const std::string& tag) {
  return {"snapshot", tag, root, "GET", "/runtime-snapshot?targetRoot=" + url_encode(root), ""};
}

}  // namespace quor::testing
