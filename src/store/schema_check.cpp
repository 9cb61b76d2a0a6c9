#include "store/schema_check.h"

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/schema_sql.h"

namespace quor::db {
namespace {

// ---- Tokens, as SQLite's tokenizer cuts them ----
// Every text checked here has already been parsed by SQLite while the schema loaded,
// so it is valid SQL: only the extent and kind of each token matter.

enum class Tok { kWord, kQuoted, kString, kNumber, kBlob, kPunct };

struct Token {
  Tok kind;
  std::string_view text;
};

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_id_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool is_id_char(unsigned char c) { return is_id_start(c) || is_digit(c) || c == '$'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// SQLite compares names case-insensitively in ASCII only.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

size_t end_of_quoted(std::string_view sql, size_t i) {
  const char close = sql[i] == '[' ? ']' : sql[i];
  for (++i; i < sql.size(); ++i) {
    if (sql[i] != close) continue;
    // A doubled quote stands for itself; brackets have no escape.
    if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return sql.size();
}

std::vector<Token> tokenize(std::string_view sql) {
  std::vector<Token> out;
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(sql[i]);
    const auto next = i + 1 < n ? static_cast<unsigned char>(sql[i + 1]) : 0;
    if (is_space(c)) {
      ++i;
      continue;
    }
    if (c == '-' && next == '-') {
      i = sql.find('\n', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (c == '/' && next == '*') {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
      continue;
    }
    const size_t start = i;
    Tok kind;
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      i = end_of_quoted(sql, i);
      kind = c == '\'' ? Tok::kString : Tok::kQuoted;
    } else if ((c == 'x' || c == 'X') && next == '\'') {
      i = end_of_quoted(sql, i + 1);
      kind = Tok::kBlob;
    } else if (is_digit(c) || (c == '.' && is_digit(next))) {
      for (++i; i < n; ++i) {
        const auto d = static_cast<unsigned char>(sql[i]);
        const bool exponent_sign = (d == '+' || d == '-') && lower(sql[i - 1]) == 'e';
        if (!is_id_char(d) && d != '.' && !exponent_sign) break;
      }
      kind = Tok::kNumber;
    } else if (is_id_start(c)) {
      for (++i; i < n && is_id_char(static_cast<unsigned char>(sql[i])); ++i) {
      }
      kind = Tok::kWord;
    } else {
      ++i;
      kind = Tok::kPunct;
    }
    out.push_back({kind, sql.substr(start, i - start)});
  }
  return out;
}

// ---- A cursor over one statement's tokens ----

class Cursor {
 public:
  explicit Cursor(std::span<const Token> tokens) : tokens_(tokens) {}

  bool done() const { return pos_ >= tokens_.size(); }
  const Token* peek(size_t ahead = 0) const {
    return pos_ + ahead < tokens_.size() ? &tokens_[pos_ + ahead] : nullptr;
  }
  bool at_word(std::string_view word, size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return t != nullptr && t->kind == Tok::kWord && iequals(t->text, word);
  }
  bool at_punct(char p) const {
    const Token* t = peek();
    return t != nullptr && t->kind == Tok::kPunct && t->text[0] == p;
  }
  bool take_word(std::string_view word) {
    if (!at_word(word)) return false;
    ++pos_;
    return true;
  }
  const Token* take() { return done() ? nullptr : &tokens_[pos_++]; }

  // The tokens inside the parenthesis the cursor stands on, which it then passes.
  std::span<const Token> take_group() {
    if (!at_punct('(')) return {};
    const size_t open = ++pos_;
    for (int depth = 1; pos_ < tokens_.size(); ++pos_) {
      if (tokens_[pos_].kind != Tok::kPunct) continue;
      if (tokens_[pos_].text[0] == '(') ++depth;
      if (tokens_[pos_].text[0] == ')' && --depth == 0) break;
    }
    const size_t close = std::min(pos_, tokens_.size());
    if (pos_ < tokens_.size()) ++pos_;
    return tokens_.subspan(open, close - open);
  }

 private:
  std::span<const Token> tokens_;
  size_t pos_ = 0;
};

// The items of a parenthesised list, split at its top-level commas.
std::vector<std::span<const Token>> split_items(std::span<const Token> list) {
  std::vector<std::span<const Token>> items;
  size_t start = 0;
  int depth = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i].kind == Tok::kPunct) {
      const char p = list[i].text[0];
      depth += p == '(' ? 1 : p == ')' ? -1 : 0;
      if (!(p == ',' && depth == 0)) continue;
    } else if (i < list.size()) {
      continue;
    }
    items.push_back(list.subspan(start, i - start));
    start = i + 1;
  }
  return items;
}

bool is_name(const Token& t) { return t.kind == Tok::kWord || t.kind == Tok::kQuoted; }

// A name as SQLite reads it: quotes removed, doubled quotes single.
std::string name_of(const Token& t) {
  if (t.kind != Tok::kQuoted && t.kind != Tok::kString) return std::string(t.text);
  const char close = t.text[0] == '[' ? ']' : t.text[0];
  std::string out;
  for (size_t i = 1; i + 1 < t.text.size(); ++i) {
    out += t.text[i];
    if (t.text[i] == close && close != ']') ++i;
  }
  return out;
}

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`' || c == '['; }

// A name in quotes as SQLite's dequoting leaves it: the text inside its first quotes,
// doubled quotes single; text that does not begin with a quote as it is.
std::string dequoted(std::string_view span) {
  if (span.empty() || !is_quote(span[0])) return std::string(span);
  Token t{Tok::kQuoted, span.substr(0, end_of_quoted(span, 0))};
  return name_of(t);
}

// One pair of outer quotes removed when nothing between them is a quote.
std::string_view unquoted_span(std::string_view span) {
  if (span.size() < 2 || !is_quote(span[0]) ||
      std::any_of(span.begin() + 1, span.end() - 1, is_quote)) {
    return span;
  }
  return span.substr(1, span.size() - 2);
}

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), lower);
  return s;
}

// "[IF NOT EXISTS] [schema .] name": the name.
std::string take_object_name(Cursor& c) {
  if (c.take_word("if")) {
    c.take_word("not");
    c.take_word("exists");
  }
  const Token* t = c.take();
  if (t == nullptr) return {};
  std::string name = name_of(*t);
  if (c.at_punct('.')) {
    c.take();
    if (const Token* after = c.take()) name = name_of(*after);
  }
  return name;
}

using Key = std::vector<std::string>;  // lower-case column names, sorted

Key key_of(std::vector<std::string> names) {
  for (auto& n : names) n = lowered(std::move(n));
  std::sort(names.begin(), names.end());
  return names;
}

// The first name of each item of a column list: "(a, b DESC)" gives {a, b}.
std::vector<std::string> list_names(std::span<const Token> list) {
  std::vector<std::string> names;
  for (auto item : split_items(list)) {
    if (!item.empty()) names.push_back(name_of(item[0]));
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// A PRIMARY KEY or UNIQUE constraint: its key, and its columns as written for messages.
struct KeyDef {
  Key key;
  std::string shown;
};

KeyDef key_def(std::vector<std::string> names) {
  std::string shown = joined(names);
  return {key_of(std::move(names)), std::move(shown)};
}

// SQLite's column affinities, from the declared type by its five rules in order.
const char* affinity_of(std::string_view type) {
  const std::string lower = lowered(std::string(type));
  auto has = [&lower](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (has("int")) return "INTEGER";
  if (has("char") || has("clob") || has("text")) return "TEXT";
  if (has("blob") || lower.empty()) return "BLOB";
  if (has("real") || has("floa") || has("doub")) return "REAL";
  return "NUMERIC";
}

// ---- CREATE TABLE and CREATE INDEX, as far as the check needs them ----

struct ColumnDef {
  std::string key;            // lower case
  std::string name;           // as written
  std::string type;           // the declared type as SQLite keeps it, whose affinity it takes
  bool integer_type = false;  // declared exactly INTEGER: a rowid alias as primary key
  bool not_null = false;
  bool has_default = false;  // a literal DEFAULT other than NULL
};

struct TableDef {
  std::string name;
  bool is_virtual = false;
  bool from_query = false;
  bool without_rowid = false;
  std::vector<ColumnDef> columns;
  KeyDef primary_key;
  bool primary_key_desc = false;  // "INTEGER PRIMARY KEY DESC" is no rowid alias
  std::vector<KeyDef> uniques;
  std::vector<std::string> references;
  const char* clause = nullptr;  // the first clause that computes or bends writes
  bool generated = false;        // a generated column among them

  const ColumnDef* column(const std::string& key) const {
    auto it = std::find_if(columns.begin(), columns.end(),
                           [&key](const ColumnDef& c) { return c.key == key; });
    return it == columns.end() ? nullptr : &*it;
  }
  bool has_column(const std::string& key) const { return column(key) != nullptr; }
  bool rowid_alias() const {
    if (primary_key.key.size() != 1 || primary_key_desc || without_rowid) return false;
    const ColumnDef* c = column(primary_key.key[0]);
    return c != nullptr && c->integer_type;
  }
  bool is_rowid_alias(const std::string& key) const {
    return rowid_alias() && primary_key.key[0] == key;
  }
  // Its PRIMARY KEY and UNIQUE constraints.
  bool has_key(const Key& key) const {
    return (!primary_key.key.empty() && primary_key.key == key) ||
           std::any_of(uniques.begin(), uniques.end(),
                       [&](const KeyDef& u) { return u.key == key; });
  }
};

struct IndexDef {
  std::string name;
  std::string table;
  bool unique = false;
  KeyDef columns;
  std::vector<std::string> ordered;  // lower case, in the index's order
  const char* clause = nullptr;
};

constexpr std::string_view kGeneratedColumn = "a generated column";

enum class Default { kExpression, kNull, kLiteral };

// Takes a DEFAULT's value: a literal, also in parentheses as SQLite's own dump writes
// it, or anything else.
Default take_default(Cursor& c) {
  if (c.at_punct('(')) {
    Cursor inner(c.take_group());
    const Default value = take_default(inner);
    return inner.done() ? value : Default::kExpression;
  }
  const Token* t = c.take();
  if (t == nullptr) return Default::kExpression;
  switch (t->kind) {
    case Tok::kString:
    case Tok::kNumber:
    case Tok::kBlob:
    case Tok::kQuoted:
      return Default::kLiteral;
    case Tok::kWord:  // NULL, TRUE, FALSE, or a bare name taken as its text
      if (iequals(t->text, "null")) return Default::kNull;
      return iequals(t->text, "current_time") || iequals(t->text, "current_date") ||
                     iequals(t->text, "current_timestamp")
                 ? Default::kExpression
                 : Default::kLiteral;
    case Tok::kPunct: {
      if ((t->text != "+" && t->text != "-") || c.peek() == nullptr ||
          c.peek()->kind != Tok::kNumber) {
        return Default::kExpression;
      }
      c.take();
      return Default::kLiteral;
    }
  }
  return Default::kExpression;
}

// Whether the token `ahead` is the name `value`, quoted or not: "COLLATE BINARY" and
// "ON CONFLICT ABORT" spell out what SQLite does anyway.
bool names(const Cursor& c, size_t ahead, std::string_view value) {
  const Token* t = c.peek(ahead);
  return t != nullptr && is_name(*t) && iequals(name_of(*t), value);
}

// Scans a table body for what runs or decides on the daemon's writes, and collects
// the tables its foreign keys name.
void scan_clauses(std::span<const Token> body, TableDef& table) {
  for (size_t i = 0; i < body.size(); ++i) {
    Cursor c(body.subspan(i));
    const char* found = nullptr;
    if (c.at_word("check")) {
      found = "a CHECK constraint";
    } else if (c.at_word("collate")) {
      if (!names(c, 1, "binary")) found = "a COLLATE clause";
    } else if (c.at_word("as")) {
      found = kGeneratedColumn.data();
      table.generated = true;
    } else if (c.at_word("on") && c.at_word("conflict", 1)) {
      if (!names(c, 2, "abort")) found = "an ON CONFLICT clause";
    } else if (c.at_word("on") && (c.at_word("delete", 1) || c.at_word("update", 1))) {
      if (!c.at_word("no", 2)) found = "a foreign-key action";
    } else if (c.at_word("default") && !(i > 0 && Cursor(body.subspan(i - 1)).at_word("set"))) {
      c.take();
      if (take_default(c) == Default::kExpression) found = "a DEFAULT that is not a literal";
    } else if (c.at_word("references")) {
      c.take();
      if (!c.done()) table.references.push_back(lowered(take_object_name(c)));
    }
    if (found != nullptr && table.clause == nullptr) table.clause = found;
  }
}

void read_table_item(std::span<const Token> item, TableDef& table) {
  Cursor c(item);
  if (c.take_word("constraint")) c.take();
  if (c.at_word("check") || c.at_word("foreign")) return;
  if (c.take_word("primary")) {
    c.take_word("key");
    table.primary_key = key_def(list_names(c.take_group()));
    return;
  }
  if (c.take_word("unique")) {
    table.uniques.push_back(key_def(list_names(c.take_group())));
    return;
  }
  const Token* name = c.take();
  if (name == nullptr) return;
  ColumnDef column;
  column.name = name_of(*name);
  column.key = lowered(column.name);
  // The declared type is every token before the first constraint.
  static constexpr std::string_view kConstraintWords[] = {
      "constraint", "primary", "not",        "null",      "unique", "check",
      "default",    "collate", "references", "generated", "as"};
  auto at_constraint = [&c] {
    return std::any_of(std::begin(kConstraintWords), std::end(kConstraintWords),
                       [&](std::string_view w) { return c.at_word(w); });
  };
  const Token* first = c.peek();
  const Token* last = nullptr;
  while (!c.done() && !at_constraint()) last = c.take();
  if (last != nullptr) {
    const std::string_view span(
        first->text.data(),
        static_cast<size_t>(last->text.data() + last->text.size() - first->text.data()));
    // As SQLite reads it: a token's quotes around the whole type matched against its
    // standard names, then any quotes left around the first word removed.
    const std::string_view matched = span.size() >= 3 ? unquoted_span(span) : span;
    column.integer_type = iequals(matched, "integer");
    column.type = dequoted(matched);
  }
  while (!c.done()) {
    if (c.take_word("primary")) {
      c.take_word("key");
      table.primary_key = key_def({column.name});
      table.primary_key_desc = c.at_word("desc");
    } else if (c.take_word("unique")) {
      table.uniques.push_back(key_def({column.name}));
    } else if (c.at_word("not") && c.at_word("null", 1)) {
      c.take();
      c.take();
      column.not_null = true;
    } else if (c.take_word("default")) {
      column.has_default = take_default(c) == Default::kLiteral;
    } else if (c.at_punct('(')) {
      c.take_group();
    } else {
      c.take();
    }
  }
  table.columns.push_back(std::move(column));
}

TableDef read_table(Cursor& c, bool is_virtual) {
  TableDef table;
  table.is_virtual = is_virtual;
  table.name = take_object_name(c);
  if (is_virtual) return table;
  if (c.at_word("as")) {
    table.from_query = true;
    return table;
  }
  const std::span<const Token> body = c.take_group();
  scan_clauses(body, table);
  for (auto item : split_items(body)) read_table_item(item, table);
  while (!c.done()) {
    if (c.take_word("without") && c.at_word("rowid")) table.without_rowid = true;
    c.take();
  }
  return table;
}

IndexDef read_index(Cursor& c, bool unique) {
  IndexDef index;
  index.unique = unique;
  index.name = take_object_name(c);
  c.take_word("on");
  if (const Token* t = c.take()) index.table = name_of(*t);
  std::vector<std::string> columns;
  for (auto item : split_items(c.take_group())) {
    Cursor term(item);
    const bool plain_name = !item.empty() && is_name(item[0]);
    size_t rest = 1;
    if (plain_name && term.at_word("collate", 1) && names(term, 2, "binary")) {
      rest = 3;
    }
    const bool collated = std::any_of(
        item.begin() + std::min(rest, item.size()), item.end(),
        [](const Token& t) { return t.kind == Tok::kWord && iequals(t.text, "collate"); });
    const bool plain =
        plain_name &&
        (item.size() == rest ||
         (item.size() == rest + 1 && (term.at_word("asc", rest) || term.at_word("desc", rest))));
    if (collated) {
      if (index.clause == nullptr) index.clause = "a COLLATE clause";
    } else if (!plain) {
      if (index.clause == nullptr) index.clause = "an expression";
    } else {
      columns.push_back(name_of(item[0]));
      index.ordered.push_back(lowered(columns.back()));
    }
  }
  if (c.at_word("where") && index.clause == nullptr) index.clause = "a WHERE clause";
  index.columns = key_def(std::move(columns));
  return index;
}

struct SchemaEntry {
  enum Kind { kTable, kIndex, kOther } kind = kOther;
  TableDef table;
  IndexDef index;
};

SchemaEntry read_statement(std::string_view sql) {
  const std::vector<Token> tokens = tokenize(sql);
  Cursor c(tokens);
  SchemaEntry out;
  if (!c.take_word("create")) return out;
  if (!c.take_word("temp")) c.take_word("temporary");
  const bool is_virtual = c.take_word("virtual");
  const bool unique = c.take_word("unique");
  if (c.take_word("table")) {
    out.kind = SchemaEntry::kTable;
    out.table = read_table(c, is_virtual);
  } else if (c.take_word("index")) {
    out.kind = SchemaEntry::kIndex;
    out.index = read_index(c, unique);
  }
  return out;
}

// ---- The daemon's own schema as the reference ----

std::vector<std::string_view> statements_of(std::string_view batch) {
  std::vector<std::string_view> out;
  while (!batch.empty()) {
    const size_t semi = batch.find(';');
    std::string_view one = batch.substr(0, semi);
    while (!one.empty() && is_space(static_cast<unsigned char>(one.front()))) one.remove_prefix(1);
    if (!one.empty()) out.push_back(one);
    if (semi == std::string_view::npos) break;
    batch.remove_prefix(semi + 1);
  }
  return out;
}

struct Reference {
  // The texts SQLite stores for the daemon's statements: the name and what follows it
  // behind "CREATE TABLE " or "CREATE INDEX ".
  std::vector<std::string> own_texts_storage;
  std::unordered_set<std::string_view> own_texts;
  // The daemon's tables and indexes by lower-case name.
  std::map<std::string, TableDef, std::less<>> tables;
  std::map<std::string, IndexDef, std::less<>> indexes;

  Reference() {
    constexpr std::string_view kIfNotExists = "IF NOT EXISTS ";
    for (const char* batch : {kTables, kIndexes}) {
      for (std::string_view sql : statements_of(batch)) {
        std::string stored(sql);
        if (const size_t at = stored.find(kIfNotExists); at != std::string::npos) {
          stored.erase(at, kIfNotExists.size());
        }
        own_texts_storage.push_back(std::move(stored));
        SchemaEntry s = read_statement(sql);
        if (s.kind == SchemaEntry::kTable) {
          tables.emplace(lowered(s.table.name), std::move(s.table));
        } else if (s.kind == SchemaEntry::kIndex) {
          indexes.emplace(lowered(s.index.name), std::move(s.index));
        }
      }
    }
    own_texts_storage.push_back(kSequenceText);
    for (const auto& text : own_texts_storage) own_texts.insert(text);
  }

  static constexpr const char* kSequenceText = "CREATE TABLE sqlite_sequence(name,seq)";
};

const Reference& reference() {
  static const Reference r;
  return r;
}

constexpr std::string_view kObsoleteTable = "repo_graph_state";

// The daemon's key constraints on `own`'s columns that `stored` lacks. A key whose
// columns are not all there is left to SQLite: the statements naming them fail.
std::optional<std::string> missing_key(const TableDef& own, const TableDef& stored,
                                       const std::vector<Key>& unique_indexes) {
  auto present = [&](const Key& key) {
    return std::all_of(key.begin(), key.end(), [&](const auto& c) { return stored.has_column(c); });
  };
  const std::string table = "table " + own.name;
  if (present(own.primary_key.key) && (stored.primary_key.key != own.primary_key.key ||
                                       (own.rowid_alias() && !stored.rowid_alias()))) {
    return table + " without PRIMARY KEY(" + own.primary_key.shown + ")";
  }
  for (const KeyDef& unique : own.uniques) {
    if (!present(unique.key)) continue;
    const bool kept =
        stored.has_key(unique.key) ||
        std::find(unique_indexes.begin(), unique_indexes.end(), unique.key) != unique_indexes.end();
    if (!kept) return table + " without UNIQUE(" + unique.shown + ")";
  }
  return std::nullopt;
}

// What `stored` holds beyond the daemon's `own` table that makes a daemon write fail
// quietly or store another value: INSERT OR IGNORE drops a row that breaks a key or a
// NOT NULL the daemon does not expect, and another affinity converts what is stored.
std::optional<std::string> extra_constraint(const TableDef& own, const TableDef& stored) {
  const std::string table = "table " + stored.name + " with ";
  if (!stored.primary_key.key.empty() && !own.has_key(stored.primary_key.key)) {
    return table + "PRIMARY KEY(" + stored.primary_key.shown + ")";
  }
  for (const KeyDef& unique : stored.uniques) {
    if (!own.has_key(unique.key)) return table + "UNIQUE(" + unique.shown + ")";
  }
  for (const ColumnDef& column : stored.columns) {
    const ColumnDef* declared = own.column(column.key);
    if (declared == nullptr) {
      // The daemon never names this column: without a value of its own, every row fails.
      if (column.not_null && !column.has_default) {
        return table + "NOT NULL on column " + column.name + " without a DEFAULT";
      }
      continue;
    }
    // A rowid is never NULL, whatever its column says.
    if (column.not_null && !declared->not_null &&
        !(own.is_rowid_alias(column.key) && stored.is_rowid_alias(column.key))) {
      return table + "NOT NULL on column " + column.name;
    }
    const char* affinity = affinity_of(column.type);
    const char* expected = affinity_of(declared->type);
    if (std::string_view(affinity) != expected) {
      return table + "column " + column.name + " of " + affinity + " affinity, not " + expected;
    }
  }
  return std::nullopt;
}

// An index on a daemon table, or one that bears a daemon index's name.
std::optional<std::string> index_hazard(const IndexDef& index, bool on_watched_table) {
  const Reference& ref = reference();
  const std::string shown = "index " + index.name + " on table " + index.table;
  if (on_watched_table && index.clause != nullptr) return shown + " with " + index.clause;
  // CREATE INDEX IF NOT EXISTS would leave the daemon's own index unmade.
  if (auto own = ref.indexes.find(lowered(index.name)); own != ref.indexes.end()) {
    if (!iequals(own->second.table, index.table) || own->second.ordered != index.ordered ||
        index.unique || index.clause != nullptr) {
      return shown + " in place of the daemon's";
    }
  }
  if (!index.unique || index.clause != nullptr) return std::nullopt;
  auto own = ref.tables.find(lowered(index.table));
  if (own != ref.tables.end() && !own->second.has_key(index.columns.key)) {
    return shown + " with UNIQUE(" + index.columns.shown + ")";
  }
  return std::nullopt;
}

// The state a read of sqlite_schema shares with its progress handler.
struct LoadBudget {
  int steps_left = kSchemaLoadSteps;
  bool exceeded = false;
};

int count_step(void* budget) {
  auto* b = static_cast<LoadBudget*>(budget);
  if (--b->steps_left >= 0) return 0;
  b->exceeded = true;
  return 1;
}

// The sql texts of sqlite_schema that are not the daemon's own statements. Each load of
// the schema gets the whole budget: when another connection changes the schema (the
// first connections to a new file create it together), the read starts again on the
// new schema, as SQLite itself would, but under a fresh budget. The legacy prepare
// leaves that retry to the caller.
struct SchemaEntries {
  std::vector<std::string> unfamiliar;
  size_t own = 0;  // entries that are the daemon's own statements
};

Result<SchemaEntries> read_unfamiliar_entries(sqlite3* db, LoadBudget& budget) {
  constexpr int kRetries = 25;
  const auto& own = reference().own_texts;
  for (int attempt = 0;; ++attempt) {
    budget = LoadBudget{};
    sqlite3_stmt* raw = nullptr;
    // The prepare is where the schema loads; the legacy prepare never loads it in a step.
    sqlite3_progress_handler(db, 1, count_step, &budget);
    const int prepared = sqlite3_prepare(db, "SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL",
                                         -1, &raw, nullptr);
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    if (prepared != SQLITE_OK) return std::unexpected(sqlite_error(db));
    const std::unique_ptr<sqlite3_stmt, StmtDeleter> stmt(raw);
    SchemaEntries out;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
      const std::string_view sql(text, static_cast<size_t>(sqlite3_column_bytes(raw, 0)));
      if (own.contains(sql)) {
        ++out.own;
      } else {
        out.unfamiliar.emplace_back(sql);
      }
    }
    if (rc == SQLITE_DONE) return out;
    if (sqlite3_reset(raw) == SQLITE_SCHEMA && attempt < kRetries) continue;
    return std::unexpected(sqlite_error(db));
  }
}

}  // namespace

std::optional<std::string> schema_hazard(std::span<const std::string> entries) {
  const Reference& ref = reference();
  auto watched = [&ref](std::string_view name) {
    const std::string key = lowered(std::string(name));
    return ref.tables.contains(key) || key == kObsoleteTable || key == "sqlite_sequence";
  };
  std::vector<TableDef> tables;  // watched tables whose text is not the daemon's own
  std::map<std::string, std::vector<Key>> unique_indexes;  // by lower-case table name
  std::vector<IndexDef> other_indexes;  // on daemon tables, under no daemon index's name
  for (const std::string& sql : entries) {
    if (ref.own_texts.contains(sql)) continue;
    SchemaEntry s = read_statement(sql);
    if (s.kind == SchemaEntry::kIndex) {
      if (auto hazard = index_hazard(s.index, watched(s.index.table))) return hazard;
      if (s.index.unique) unique_indexes[lowered(s.index.table)].push_back(s.index.columns.key);
      if (ref.tables.contains(lowered(s.index.table)) &&
          !ref.indexes.contains(lowered(s.index.name))) {
        other_indexes.push_back(std::move(s.index));
      }
    } else if (s.kind == SchemaEntry::kTable) {
      TableDef& t = s.table;
      if (watched(t.name)) {
        if (t.is_virtual) return "virtual table " + t.name;
        tables.push_back(std::move(t));
        continue;
      }
      // A foreign key is checked, and its action run, when its parent changes.
      for (const auto& parent : t.references) {
        if (ref.tables.contains(parent) || parent == kObsoleteTable) {
          return "table " + t.name + " with a foreign key to " + parent;
        }
      }
    }
  }
  for (const TableDef& t : tables) {
    const std::string key = lowered(t.name);
    if (key == "sqlite_sequence") return "table " + t.name + " not as SQLite makes it";
    if (key == kObsoleteTable) {
      // Only dropped: what a drop computes is a generated column's value.
      if (t.generated) return "table " + t.name + " with " + std::string(kGeneratedColumn);
      continue;
    }
    if (t.from_query) return "table " + t.name + " made from a query";
    if (t.clause != nullptr) return "table " + t.name + " with " + t.clause;
    for (const auto& parent : t.references) {
      if (parent == kObsoleteTable) return "table " + t.name + " with a foreign key to " + parent;
    }
    const TableDef& own = ref.tables.find(key)->second;
    if (auto missing = missing_key(own, t, unique_indexes[key])) return missing;
    if (auto extra = extra_constraint(own, t)) return extra;
  }
  // Every row the daemon writes is written again into each index of its table, so an
  // index of the store's own multiplies what each write costs. The one exception is a
  // unique index that carries a key of the daemon's in place of the table's constraint.
  std::map<std::string, std::vector<Key>> stand_ins;  // by lower-case table name
  for (const IndexDef& index : other_indexes) {
    const std::string key = lowered(index.table);
    const TableDef& own = ref.tables.find(key)->second;
    auto stored = std::find_if(tables.begin(), tables.end(),
                               [&key](const TableDef& t) { return lowered(t.name) == key; });
    std::vector<Key>& taken = stand_ins[key];
    const bool stands_in = index.unique && own.has_key(index.columns.key) &&
                           stored != tables.end() && !stored->has_key(index.columns.key) &&
                           std::find(taken.begin(), taken.end(), index.columns.key) == taken.end();
    if (!stands_in) return "index " + index.name + " on daemon table " + index.table;
    taken.push_back(index.columns.key);
  }
  return std::nullopt;
}

namespace {

std::string holds_prefix(const std::string& db_text) {
  return "runtime database at " + db_text + " holds ";
}

}  // namespace

bool is_schema_refusal(const Error& error, const std::string& db_text) {
  return error.causes().empty() && error.message().starts_with(holds_prefix(db_text));
}

Status check_store_schema(Connection& conn, const std::string& db_text, bool* whole) {
  sqlite3* db = conn.handle();
  if (whole != nullptr) *whole = false;
  // The first statement makes SQLite parse the whole schema: bound what that may cost
  // before anything in it can be looked at.
  LoadBudget budget;
  const int value_limit = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kSchemaEntryLimit);
  Result<SchemaEntries> entries = read_unfamiliar_entries(db, budget);
  const int code = sqlite3_extended_errcode(db) & 0xff;
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, value_limit);
  const std::string holds = holds_prefix(db_text);
  if (!entries) {
    if (budget.exceeded || code == SQLITE_TOOBIG) return fail(holds + "a schema too large to load");
    return std::unexpected(std::move(entries).error());
  }
  if (entries->unfamiliar.empty()) {
    // Each of the daemon's statements is in the schema, and nothing else is.
    if (whole != nullptr) *whole = entries->own == reference().own_texts.size();
    return {};
  }
  if (auto hazard = schema_hazard(entries->unfamiliar)) return fail(holds + *hazard);
  return {};
}

}  // namespace quor::db
