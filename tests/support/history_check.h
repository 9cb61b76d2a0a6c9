// Checks what a target's database and output files hold after a load, read
// straight from the files. Each function returns the broken rules as readable
// lines (empty: all hold), so a failing test shows every fault at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/json_record.h"
#include "models/json_value.h"
#include "support/client_load.h"
#include "support/sql_file.h"
#include "support/temp_dir.h"

namespace quor::testing {

inline constexpr const char* kRevisionClash =
    "UNIQUE constraint failed: execution_events.target_id, execution_events.revision";
inline constexpr const char* kGraphRevisionClash =
    "UNIQUE constraint failed: repo_graph_revisions.graph_revision";
// SQLite's own words for a store still locked when the busy timeout ran out.
inline constexpr std::string_view kLocked = "database is locked";

// Rows through a read-write connection: after a kill the file may hold a hot
// journal that only a writer can roll back, as the daemon's next open would.
inline std::vector<std::vector<std::string>> db_rows(const std::filesystem::path& db,
                                                     const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  for (auto& row : SqlFile(db).rows(sql)) {
    std::vector<std::string> r;
    for (auto& v : row) r.push_back(v.value_or("NULL"));
    out.push_back(std::move(r));
  }
  return out;
}

inline std::string db_value(const std::filesystem::path& db, const std::string& sql) {
  return SqlFile(db).value(sql).value_or("NULL");
}

inline std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

inline std::optional<json::Value> parse_json(std::string_view text) {
  auto v = json::read_stored<json::Value>(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

inline std::optional<int64_t> int_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr || !m->is_integer()) return std::nullopt;
  return m->as_int();
}

inline std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// The revisions of `column` in `table`, ascending, duplicates kept.
inline std::vector<int64_t> revisions_of(const std::filesystem::path& db, const std::string& table,
                                         const std::string& column = "revision") {
  std::vector<int64_t> out;
  for (const auto& row : db_rows(db, "SELECT " + column + " FROM " + table + " ORDER BY 1"))
    out.push_back(std::stoll(row[0]));
  return out;
}

inline std::string describe(const std::vector<int64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size() && i < 12; ++i) {
    if (i > 0) s += ',';
    s += std::to_string(v[i]);
  }
  if (v.size() > 12) s += ",... (" + std::to_string(v.size()) + ")";
  return s + "]";
}

// `values` must be exactly first, first+1, ..., last.
inline void expect_sequence(std::vector<std::string>& faults, const std::string& what,
                            const std::vector<int64_t>& values, int64_t first, int64_t last) {
  bool ok = static_cast<int64_t>(values.size()) == last - first + 1;
  for (size_t i = 0; ok && i < values.size(); ++i)
    ok = values[i] == first + static_cast<int64_t>(i);
  if (!ok) {
    faults.push_back(what + ": expected " + std::to_string(first) + ".." + std::to_string(last) +
                     ", found " + describe(values));
  }
}

inline bool has_table(const std::filesystem::path& db, const std::string& table) {
  return std::filesystem::exists(db) &&
         db_value(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '" +
                          table + "'") == "1";
}

// Integrity, one target, and a history without gap or duplicate: events at
// 1..N, state revisions and decisions at 0..N, the state at N naming event N.
inline std::vector<std::string> history_faults(const std::filesystem::path& root) {
  std::vector<std::string> faults;
  const auto db = runtime_db_of(root);
  if (!std::filesystem::exists(db)) return {"no database at " + db.string()};
  const std::string integrity = db_value(db, "PRAGMA integrity_check");
  if (integrity != "ok") faults.push_back("integrity_check: " + integrity);
  // A kill during the very first open may leave the schema unfinished.
  if (!has_table(db, "repo_pack_selection")) return faults;
  if (!db_rows(db, "PRAGMA foreign_key_check").empty()) faults.push_back("foreign_key_check");
  const auto state = db_rows(db, "SELECT revision, last_event_id FROM execution_state");
  if (state.empty()) {
    // Not bootstrapped yet (a kill before the first registration finished): the
    // bootstrap is one transaction, so nothing of it may be there.
    for (const char* table : {"execution_events", "state_revisions", "decision_state"}) {
      if (db_value(db, std::string("SELECT COUNT(*) FROM ") + table) != "0")
        faults.push_back(std::string(table) + " holds rows without a state");
    }
    return faults;
  }
  if (db_value(db, "SELECT COUNT(*) FROM repo_targets") != "1")
    faults.push_back("repo_targets does not hold exactly one target");
  if (state.size() != 1)
    faults.push_back("execution_state holds " + std::to_string(state.size()) + " rows");
  const int64_t n = std::stoll(state[0][0]);
  expect_sequence(faults, "execution_events", revisions_of(db, "execution_events"), 1, n);
  expect_sequence(faults, "state_revisions", revisions_of(db, "state_revisions"), 0, n);
  expect_sequence(faults, "decision_state", revisions_of(db, "decision_state"), 0, n);
  if (n > 0) {
    const std::string last =
        db_value(db, "SELECT COALESCE(MAX(event_id), 0) FROM execution_events WHERE revision = " +
                         std::to_string(n));
    if (state[0][1] != last) faults.push_back("state's last_event_id is not event " + last);
  }
  // Revisions commit in order, so event ids rise with them.
  const auto order = db_rows(db,
                             "SELECT COUNT(*) FROM execution_events a JOIN execution_events b "
                             "ON a.revision < b.revision AND a.event_id > b.event_id");
  if (order[0][0] != "0") faults.push_back("event ids do not rise with revisions");
  return faults;
}

// Graph revisions 1..G, one graph event each, stored counts matching the rows.
inline std::vector<std::string> graph_history_faults(const std::filesystem::path& root) {
  std::vector<std::string> faults;
  const auto db = runtime_db_of(root);
  const auto revs = revisions_of(db, "repo_graph_revisions", "graph_revision");
  expect_sequence(faults, "repo_graph_revisions", revs, 1, static_cast<int64_t>(revs.size()));
  expect_sequence(faults, "repo_graph_events",
                  revisions_of(db, "repo_graph_events", "graph_revision"), 1,
                  static_cast<int64_t>(revs.size()));
  const auto bad = db_rows(
      db,
      "SELECT graph_revision FROM repo_graph_revisions r WHERE node_count != "
      "(SELECT COUNT(*) FROM repo_graph_nodes n WHERE n.graph_revision = r.graph_revision)");
  for (const auto& row : bad) faults.push_back("graph revision " + row[0] + " lost node rows");
  return faults;
}

// execution-state.json parses and every line of execution-events.ndjson parses
// with revisions 1..k; a "fresh" row names a file of its source revision.
// After a crash (`after_crash`), a file cut short while its row was not fresh is
// allowed: files are written in place, and only a fresh row vouches for its file.
inline std::vector<std::string> output_faults(const std::filesystem::path& root,
                                              bool after_crash = false) {
  std::vector<std::string> faults;
  std::vector<std::string> state_torn;
  std::vector<std::string> events_torn;
  const auto dir = root / ".agent" / "state";
  const auto state_file = dir / "execution-state.json";
  const auto events_file = dir / "execution-events.ndjson";
  std::optional<int64_t> file_revision;
  if (std::filesystem::exists(state_file)) {
    const std::string text = read_file(state_file);
    auto v = parse_json(text);
    if (!v) {
      state_torn.push_back("execution-state.json does not parse (" + std::to_string(text.size()) +
                           " bytes)");
    } else {
      file_revision = int_member(*v, "revision");
    }
  }
  std::optional<int64_t> last_line_revision;
  if (std::filesystem::exists(events_file)) {
    const std::string text = read_file(events_file);
    if (!text.empty() && !text.ends_with('\n'))
      events_torn.push_back("event log ends inside a line");
    int64_t expected = 1;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      auto v = parse_json(std::string_view(text).substr(pos, end - pos));
      auto rev = v ? int_member(*v, "revision") : std::nullopt;
      if (!rev) {
        events_torn.push_back("event line " + std::to_string(expected) + " does not parse");
        break;
      }
      if (*rev != expected) {
        faults.push_back("event line " + std::to_string(expected) + " has revision " +
                         std::to_string(*rev));
        break;
      }
      last_line_revision = *rev;
      ++expected;
      pos = end + 1;
    }
    if (text.empty()) last_line_revision = 0;
  }
  const auto db = runtime_db_of(root);
  bool state_fresh = false;
  bool events_fresh = false;
  if (has_table(db, "repo_pack_selection")) {
    for (const auto& row : db_rows(db,
                                   "SELECT output_name FROM derived_outputs WHERE freshness "
                                   "= 'fresh'")) {
      state_fresh = state_fresh || row[0] == "execution-state";
      events_fresh = events_fresh || row[0] == "execution-events";
    }
  }
  if (!after_crash || state_fresh)
    faults.insert(faults.end(), state_torn.begin(), state_torn.end());
  if (!after_crash || events_fresh)
    faults.insert(faults.end(), events_torn.begin(), events_torn.end());
  if (!has_table(db, "repo_pack_selection")) return faults;
  for (const auto& row : db_rows(db,
                                 "SELECT output_name, source_revision FROM derived_outputs "
                                 "WHERE freshness = 'fresh' ORDER BY output_name")) {
    const std::string& name = row[0];
    const int64_t source = std::stoll(row[1]);
    if (name == "execution-state") {
      if (file_revision != source) {
        faults.push_back("execution-state is fresh at " + row[1] + " but its file holds " +
                         (file_revision ? std::to_string(*file_revision) : "no revision"));
      }
    } else if (name == "execution-events") {
      // The log is read after the state, so it may run ahead of the source revision.
      if (!last_line_revision || *last_line_revision < source) {
        faults.push_back("execution-events is fresh at " + row[1] + " but its file ends at " +
                         (last_line_revision ? std::to_string(*last_line_revision) : "nothing"));
      }
    }
  }
  return faults;
}

// Which 500 bodies a refused write may carry: a lost revision race, or the
// database staying locked past the busy timeout (bare or under a context).
inline bool is_expected_refusal(const std::string& body) {
  static const std::set<std::string> kBodies = {
      kRevisionClash,
      kGraphRevisionClash,
      std::string(kLocked),
      "failed to start execution-state transaction",
      "failed to start repo-pack selection transaction",
      "failed to start repo-pack clear transaction",
      "failed to start repo graph transaction",
  };
  return kBodies.contains(body);
}

// Each answered call against what is stored, matched by its tag: a success is
// stored exactly once (a clear at most once), a refusal is an expected 500 and
// left nothing behind (a bare "database is locked" at most one commit).
// `allow_no_answer`: calls cut off by a kill are skipped.
inline std::vector<std::string> outcome_faults(const std::vector<Outcome>& outcomes,
                                               bool allow_no_answer = false) {
  std::vector<std::string> faults;
  std::map<std::string, std::map<std::string, int>> events_by_root;  // root -> actor -> count
  std::map<std::string, std::set<std::pair<int64_t, std::string>>> pairs_by_root;
  std::map<std::string, std::map<std::string, int>> graphs_by_root;  // root -> summary -> count
  auto load = [&](const std::string& root) {
    if (events_by_root.contains(root)) return;
    const auto db = runtime_db_of(root);
    auto& events = events_by_root[root];
    auto& pairs = pairs_by_root[root];
    auto& graphs = graphs_by_root[root];
    if (!has_table(db, "repo_graph_revisions")) return;
    for (const auto& row :
         db_rows(db, "SELECT actor, revision, COALESCE(operation_id, '') FROM execution_events")) {
      ++events[row[0]];
      pairs.emplace(std::stoll(row[1]), row[2]);
    }
    for (const auto& row : db_rows(db, "SELECT COALESCE(summary, '') FROM repo_graph_revisions"))
      ++graphs[row[0]];
  };
  for (const Outcome& o : outcomes) {
    load(o.call.root);
    const std::string name = o.call.kind + " " + o.call.tag;
    if (o.call.kind == "snapshot") {
      // A snapshot may wait past the busy timeout too, for a store another call holds.
      if (o.status != 200 && !(o.status == 0 && allow_no_answer) &&
          !(o.status == 500 && o.body == kLocked))
        faults.push_back(name + ": " + std::to_string(o.status) + " " + o.body);
      continue;
    }
    const bool graph = o.call.kind == "graph";
    const int stored =
        graph ? graphs_by_root[o.call.root][o.call.tag] : events_by_root[o.call.root][o.call.tag];
    if (o.status == 0) {
      if (!allow_no_answer) faults.push_back(name + ": no answer: " + o.body);
      if (stored > 1) faults.push_back(name + ": stored " + std::to_string(stored) + " times");
      continue;
    }
    if (o.status == 200) {
      const int low = o.call.kind == "pack-clear" ? 0 : 1;
      if (stored < low || stored > 1)
        faults.push_back(name + ": answered 200, stored " + std::to_string(stored) + " times");
      if (!graph) {
        auto v = parse_json(o.body);
        auto rev = v ? int_member(*v, "revision") : std::nullopt;
        auto op = v ? text_member(*v, "operationId") : std::nullopt;
        if (!rev) {
          faults.push_back(name + ": 200 without a revision: " + o.body.substr(0, 200));
          continue;
        }
        const int64_t revision = *rev;
        if (revision > 0 && !pairs_by_root[o.call.root].contains({revision, op.value_or("")})) {
          faults.push_back(name + ": answered revision " + std::to_string(revision) +
                           " with an operation id that no stored event has");
        }
      }
      continue;
    }
    if (o.status != 500 || !is_expected_refusal(o.body))
      faults.push_back(name + ": unexpected " + std::to_string(o.status) + " " + o.body);
    // Bare, the lock may have been met after the commit, by a write of the outputs: the
    // commit stands.
    if (o.body == kLocked) {
      if (stored > 1) faults.push_back(name + ": stored " + std::to_string(stored) + " times");
    } else if (stored != 0)
      faults.push_back(name + ": refused (" + o.body + ") yet stored " + std::to_string(stored) +
                       " times");
  }
  return faults;
}

}  // namespace quor::testing
