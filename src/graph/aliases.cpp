/*
 * Builds the alias rows of a graph revision and writes them together with its module, node and
 * edge rows. module_aliases and node_aliases turn ids, paths and symbols into candidates with
 * fixed confidences. normalize_module_alias folds text for loose matching, and dedupe_aliases
 * drops blanks and repeats. read_explicit_aliases adds module aliases from a JSON file in the
 * repository. persist_normalized_repo_graph_rows works inside the caller's transaction: derived
 * aliases first, then explicit ones, then modules, nodes and edges, each kind through one prepared
 * statement rebound per row.
 */
#include "graph/aliases.h"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <utility>

#include "db/json_columns.h"
#include "models/json_record.h"
#include "models/text.h"
#include "store/repo_files.h"
#include "store/target_root.h"

namespace quor::db {
namespace {

// Places explicit aliases below canonical-id (100) and package-id (95) and above basename (90).
// The explicit insert takes this value as ?5, while kind and source are fixed in its SQL.
constexpr int64_t kExplicitConfidence = 92;

// Example: "src/core/io" gives "io", "io" stays "io", and "src/" gives "".
std::string_view after_last_slash(std::string_view text) {
  size_t at = text.rfind('/');
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

// A missing or non-object "modules" yields no aliases rather than an error, and non-string values
// are skipped. Example: {"modules":{"core":"src/core","x":1}} yields one candidate, "core" for
// module "src/core".
Result<std::vector<AliasCandidate>> parse_explicit_aliases(const std::filesystem::path& path) {
  // Read while the persistence holds the target's write lock: the reader never waits.
  QUOR_TRY(std::string text, read_repo_file(path));
  // Checked before parsing, so invalid bytes fail with this fixed message.
  if (!is_utf8(text)) return fail("stream did not contain valid UTF-8");
  auto doc = json::read_stored<json::Value>(text);
  if (!doc) return fail(doc.error().to_string());
  std::vector<AliasCandidate> out;
  const json::Value* modules = doc->find("modules");
  if (modules == nullptr || !modules->is_object()) return out;
  // The object keeps its keys in ascending byte order, a repeated key its last value.
  for (const auto& [key, value] : modules->as_object()) {
    if (!value.is_string()) continue;
    // The key is the alias text; the string value is the module it resolves to.
    AliasCandidate c = alias("explicit", key, kExplicitConfidence, "repo-local-alias-file");
    c.canonical_module_id = value.as_string();
    out.push_back(std::move(c));
  }
  // Every kind here is "explicit", so this drops blank keys and repeats of a key.
  return dedupe_aliases(std::move(out));
}

// Binds and runs one reused insert statement.
Status run_insert(Statement& stmt, std::initializer_list<SqlValue> params) {
  // Reset first so that the statement stepped for the previous row can be bound and run again.
  stmt.reset();
  QUOR_CHECK(stmt.bind_all(params));
  return stmt.run();
}

// module_id is absent for nodes that belong to no module and is then written as such.
Status write_aliases(Statement& stmt, int64_t graph_revision,
                     const std::vector<AliasCandidate>& aliases, const std::string& node_id,
                     const std::optional<std::string>& module_id) {
  for (const auto& a : aliases) {
    QUOR_CHECK(run_insert(stmt, {graph_revision, a.alias_kind, a.alias_value, node_id, module_id,
                                 a.confidence, a.source}));
  }
  return {};
}

}  // namespace

AliasCandidate alias(std::string_view kind, std::string_view value, int64_t confidence,
                     std::string_view source) {
  return AliasCandidate{std::string(kind), std::string(value), confidence, std::string(source),
                        std::nullopt};
}

// Example: "  src/My-Core_Lib " is trimmed, cut to "My-Core_Lib", stripped to "MyCoreLib" and
// lowered to "mycorelib". Dropping '-' and '_' byte by byte keeps UTF-8 intact, since those bytes
// never occur inside a multibyte character. The root locale makes the lowercasing independent of
// the process locale.
std::string normalize_module_alias(std::string_view text) {
  std::string_view base = after_last_slash(trim_unicode_whitespace(text));
  std::string kept;
  kept.reserve(base.size());
  for (char c : base) {
    if (c != '-' && c != '_') kept += c;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(kept);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Each candidate is compared with every kept one. Example: basename "io", normalized "io",
// basename "io" keeps the first two, because their kinds differ.
std::vector<AliasCandidate> dedupe_aliases(std::vector<AliasCandidate> candidates) {
  std::vector<AliasCandidate> kept;
  kept.reserve(candidates.size());
  for (auto& c : candidates) {
    if (is_blank(c.alias_value)) continue;
    bool repeat = false;
    for (const auto& k : kept) {
      if (k.alias_kind == c.alias_kind && k.alias_value == c.alias_value) {
        repeat = true;
        break;
      }
    }
    if (!repeat) kept.push_back(std::move(c));
  }
  return kept;
}

// Example: "src/core" gives canonical and package ids "src/core", basename "core", normalized
// "core", and path segments "src" and "core".
std::vector<AliasCandidate> module_aliases(const RepoGraphModule& module) {
  std::string_view m = module.module_id;
  std::vector<AliasCandidate> out{
      alias("canonical-id", m, 100, "module-id"),
      alias("package-id", m, 95, "package-id"),
      alias("basename", after_last_slash(m), 90, "basename"),
      alias("normalized", normalize_module_alias(m), 80, "normalized"),
  };
  // Scans segments between slashes; empty segments, from a leading, doubled or trailing "/", are
  // skipped. Trace for "a/b": start 0 reads "a", start 2 reads "b", then start 4 exceeds the size
  // 3 and the loop ends. An empty id yields no segment.
  size_t start = 0;
  while (start <= m.size()) {
    size_t end = m.find('/', start);
    if (end == std::string_view::npos) end = m.size();
    if (end > start)
      out.push_back(alias("path-segment", m.substr(start, end - start), 70, "path-segment"));
    start = end + 1;
  }
  return out;
}

// A node with neither path nor symbol has no aliases; one with both has five.
std::vector<AliasCandidate> node_aliases(const RepoGraphNode& node) {
  std::vector<AliasCandidate> out;
  if (node.path) {
    std::string_view base = after_last_slash(*node.path);
    out.push_back(alias("path", *node.path, 100, "path"));
    out.push_back(alias("basename", base, 60, "path-basename"));
    out.push_back(alias("normalized", normalize_module_alias(base), 50, "path-normalized"));
  }
  if (node.symbol) {
    out.push_back(alias("symbol", *node.symbol, 100, "symbol"));
    out.push_back(
        alias("normalized", normalize_module_alias(*node.symbol), 70, "symbol-normalized"));
  }
  return out;
}

Result<std::vector<AliasCandidate>> read_explicit_aliases(const std::filesystem::path& root) {
  // Resolved against the target root.
  std::filesystem::path path = root / ".agent/context/graph-aliases.json";
  struct stat st;
  // Any stat failure, absent file or otherwise, means no explicit aliases rather than an error.
  if (::stat(path.c_str(), &st) != 0) return std::vector<AliasCandidate>{};
  return with_context("failed to read " + lossy_path_text(path), parse_explicit_aliases(path));
}

Status persist_normalized_repo_graph_rows(Transaction& tx, const std::filesystem::path& root,
                                          int64_t graph_revision,
                                          const std::vector<RepoGraphModule>& modules,
                                          const std::vector<RepoGraphNode>& nodes,
                                          const std::vector<RepoGraphEdge>& edges) {
  // Statements are prepared on the transaction's own connection, so every insert joins the open
  // transaction.
  Connection& conn = tx.connection();
  // One prepared statement per kind of row, rebound for every row.
  QUOR_TRY(auto alias_stmt,
           conn.prepare("INSERT OR IGNORE INTO repo_graph_aliases (graph_revision, alias_kind, "
                        "alias_value, canonical_node_id, canonical_module_id, confidence, source) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  // Module aliases point at the node id "module:" + module id, which is where queries later look
  // the node up.
  for (const auto& m : modules) {
    QUOR_CHECK(write_aliases(alias_stmt, graph_revision, dedupe_aliases(module_aliases(m)),
                             "module:" + m.module_id, m.module_id));
  }
  for (const auto& n : nodes) {
    QUOR_CHECK(write_aliases(alias_stmt, graph_revision, dedupe_aliases(node_aliases(n)), n.node_id,
                             n.module_id));
  }

  // Explicit rows follow the derived ones. With OR IGNORE, where the table's constraints reject a
  // repeat, the row written earlier stays.
  QUOR_TRY(auto explicit_aliases, read_explicit_aliases(root));
  if (!explicit_aliases.empty()) {
    QUOR_TRY(auto explicit_stmt,
             conn.prepare("INSERT OR IGNORE INTO repo_graph_aliases (graph_revision, alias_kind, "
                          "alias_value, canonical_node_id, canonical_module_id, confidence, "
                          "source) VALUES (?1, 'explicit', ?2, ?3, ?4, ?5, "
                          "'repo-local-alias-file')"));
    for (const auto& a : explicit_aliases) {
      // parse_explicit_aliases sets canonical_module_id on every candidate, so this dereference
      // holds.
      const std::string& module_id = *a.canonical_module_id;
      QUOR_CHECK(run_insert(explicit_stmt, {graph_revision, a.alias_value, "module:" + module_id,
                                            module_id, a.confidence}));
    }
  }

  // Plain INSERT here, so a repeated id stops the whole write with an error instead of being
  // skipped.
  QUOR_TRY(auto module_stmt,
           conn.prepare("INSERT INTO repo_graph_modules (graph_revision, module_id, "
                        "display_label, summary, attributes_json) VALUES (?1, ?2, ?3, ?4, ?5)"));
  for (const auto& m : modules) {
    // Attributes are stored as JSON text, and a failed serialisation ends the write before the row
    // is inserted.
    QUOR_TRY(std::string attributes, json_string(m.attributes));
    QUOR_CHECK(run_insert(module_stmt,
                          {graph_revision, m.module_id, m.display_label, m.summary, attributes}));
  }

  QUOR_TRY(auto node_stmt,
           conn.prepare("INSERT INTO repo_graph_nodes (graph_revision, node_id, node_kind, path, "
                        "module_id, symbol, display_label, language, attributes_json) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  for (const auto& n : nodes) {
    QUOR_TRY(std::string attributes, json_string(n.attributes));
    QUOR_CHECK(run_insert(node_stmt, {graph_revision, n.node_id, n.node_kind, n.path, n.module_id,
                                      n.symbol, n.display_label, n.language, attributes}));
  }

  QUOR_TRY(auto edge_stmt,
           conn.prepare("INSERT INTO repo_graph_edges (graph_revision, edge_id, from_node_id, "
                        "to_node_id, edge_kind, weight, evidence_json) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  // Edges are written last; their node ids are stored as given.
  for (const auto& e : edges) {
    QUOR_TRY(std::string evidence, json_string(e.evidence));
    QUOR_CHECK(run_insert(edge_stmt, {graph_revision, e.edge_id, e.from_node_id, e.to_node_id,
                                      e.edge_kind, e.weight, evidence}));
  }
  return {};
}

}  // namespace quor::db
