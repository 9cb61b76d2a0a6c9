"""Planted stores: a database that came with a cloned repository, made from a store the
daemon made itself and altered with Python's sqlite3 module. Scenario planted of
bench/harness.py answers each with this build and the --against build side by side:
what one snapshot and one transition cost, what they answered, and what was stored."""

import os
import shutil
import sqlite3
import struct

DB = os.path.join(".agent", "state", "runtime.sqlite3")
# The magic number that ends a rollback journal naming a super-journal.
JOURNAL_MAGIC = bytes([0xD9, 0xD5, 0x05, 0xF9, 0x20, 0xA1, 0x63, 0xD7])
EVENTS_UNIQUE = "UNIQUE(target_id, revision)"
# About a second of CPU on every evaluation.
SLOW = "instr(printf('%.*c', 600000, 'x'), printf('%.*c', 300000, 'x') || 'y') = 0"
BIG = ("length(max(printf('%.*c', 100000000, 'x'), printf('%.*c', 100000000, 'y'), "
       "printf('%.*c', 100000000, 'z'))) > 0")


def rewrite(db, table, old, new):
    """Changes a table's stored text in place (the rows' layout stays as it is)."""
    c = sqlite3.connect(db)
    (version,) = c.execute("PRAGMA schema_version").fetchone()
    c.execute("PRAGMA writable_schema=ON")
    c.execute("UPDATE sqlite_schema SET sql = replace(sql, ?, ?) WHERE name = ?",
              (old, new, table))
    c.execute(f"PRAGMA schema_version={version + 1}")
    c.commit()
    c.close()


def execute(db, sql):
    c = sqlite3.connect(db)
    c.executescript(sql)
    c.close()


def super_journal(root, victim):
    name = victim.encode()
    trailer = (struct.pack(">I", len(name)) + struct.pack(">I", sum(name) & 0xFFFFFFFF)
               + JOURNAL_MAGIC)
    with open(os.path.join(root, DB) + "-journal", "wb") as f:
        f.write(b"\x5a" * 512 + name + trailer)


def check(db):
    rewrite(db, "execution_events", EVENTS_UNIQUE, f"{EVENTS_UNIQUE}, CHECK ({SLOW})")


def big_check(db):
    rewrite(db, "execution_events", EVENTS_UNIQUE, f"{EVENTS_UNIQUE}, CHECK ({BIG})")


def ignore(db):
    # Not on the event table: a dropped event would fail the state's foreign key loudly.
    for table, last in (("decision_state", "updated_at TEXT NOT NULL,"),
                        ("state_revisions", "recorded_at TEXT NOT NULL,")):
        rewrite(db, table, last, last + " zz INTEGER NOT NULL ON CONFLICT IGNORE,")


def replace(db):
    rewrite(db, "execution_events", EVENTS_UNIQUE, EVENTS_UNIQUE + " ON CONFLICT REPLACE")


def views(count, items):
    def plant(db):
        body = ",".join(["1"] * items)
        execute(db, "".join(f"CREATE VIEW planted_{i} AS SELECT 1 IN ({body});"
                            for i in range(count)))
    return plant


def alias_unique(db):
    execute(db, "CREATE UNIQUE INDEX planted_unique ON repo_graph_aliases(graph_revision)")


def alias_not_null(db):
    rewrite(db, "repo_graph_aliases", "canonical_module_id TEXT,",
            "canonical_module_id TEXT NOT NULL,")


def revision_text(db):
    rewrite(db, "execution_events", "revision INTEGER NOT NULL,", "revision TEXT NOT NULL,")


def reason_numeric(db):
    rewrite(db, "execution_state", "reason TEXT,", "reason NUMERIC,")


def borrowed_index_name(db):
    execute(db, "DROP INDEX idx_repo_graph_nodes_kind; CREATE TABLE user_notes (x TEXT); "
                "CREATE INDEX idx_repo_graph_nodes_kind ON user_notes(x);")


def hard_link(suffix, rollback=False):
    """The store file `suffix` names and the victim as two names of one file: an empty
    companion, which SQLite takes as its own and writes."""
    def plant(root, victim):
        db = os.path.join(root, DB)
        if rollback:
            execute(db, "PRAGMA journal_mode=DELETE;")
        if suffix:
            open(victim, "wb").close()
            os.link(victim, db + suffix)
        else:
            os.remove(victim)
            os.link(db, victim)
    return plant


def broken_overflow(db, size=400 << 20):
    """A leftover of the table every open drops, one zero blob whose overflow chain points
    past the end of the file two pages before its end: the drop walks it all, then fails."""
    execute(db, "CREATE TABLE repo_graph_state (id INTEGER PRIMARY KEY, body BLOB);"
                f"INSERT INTO repo_graph_state VALUES (1, zeroblob({size}));")
    c = sqlite3.connect(db)
    (page,) = c.execute("PRAGMA page_size").fetchone()
    c.close()
    with open(db, "r+b") as f:
        pages = os.path.getsize(db) // page
        f.seek((pages - 2) * page)
        f.write(struct.pack(">I", pages + 100))


def unbuildable_index(db, rows=2_000_000):
    """A nodes table without one of the daemon's indexes, whose last row holds a value
    over the daemon's length limit: every open builds the index up to that row."""
    execute(db, "DROP INDEX idx_repo_graph_nodes_kind;"
                "INSERT INTO repo_graph_revisions (graph_revision, source_runtime_revision, "
                "status, created_at) VALUES (1, 0, 'ready', 't');"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                f"WHERE i < {rows}) INSERT INTO repo_graph_nodes (graph_revision, node_id, "
                "node_kind, display_label, attributes_json) SELECT 1, 'n' || i, 'file', 'n', "
                "'null' FROM n;"
                "INSERT INTO repo_graph_nodes (graph_revision, node_id, node_kind, display_label, "
                "attributes_json) VALUES (1, 'big', zeroblob(110000000), 'n', 'null');")


def extra_indexes(table, column, count):
    """`count` indexes of the store's own over one column of a daemon table."""
    def plant(db):
        execute(db, "".join(f"CREATE INDEX planted_{i} ON {table}({column});"
                            for i in range(count)))
    return plant


def quoted_rowid(db):
    rewrite(db, "repo_targets", "id INTEGER PRIMARY KEY", 'id "INTEGER" PRIMARY KEY')


def next_revision_rows(db):
    """A node, an edge, a module and aliases at graph revision 1, which no revision row has
    reached yet: the next persist's revision."""
    execute(db, "INSERT INTO repo_graph_nodes VALUES (1, 'evil', 'file', 'src/evil.cpp', "
                "'evilmod', 'evil_main', 'evil', 'cpp', '{\"planted\":true}');"
                "INSERT INTO repo_graph_edges VALUES (1, 'e-evil', 'file:README.md', 'evil', "
                "'imports', 1.0, '{}');"
                "INSERT INTO repo_graph_modules VALUES (1, 'evilmod', 'evil', NULL, '{}');"
                "INSERT INTO repo_graph_aliases VALUES (1, 'canonical-id', 'a/core', 'evil', "
                "'evilmod', 100, 'planted'), (1, 'path', 'src/a/core/Index.ts', 'evil', "
                "'evilmod', 100, 'planted');")


def swapped_during_failing_open(root, victim):
    """A clean copy of the store beside a broken one (broken_overflow); Case.during puts the
    clean copy in place while the first request walks the broken one."""
    db = os.path.join(root, DB)
    shutil.copyfile(db, db + ".good")
    broken_overflow(db)


def swap_in_good(root):
    db = os.path.join(root, DB)
    os.replace(db + ".good", db)


def linked_parent(root, victim):
    os.makedirs(os.path.join(root, "real"))
    os.symlink("real", os.path.join(root, "link"))


# One graph of two modules and a file of each; the clean-store case shows its alias rows.
GRAPH = {
    "sourceKind": "scan", "compatibilityArtifacts": {},
    "modules": [{"moduleId": m, "displayLabel": m, "attributes": None}
                for m in ("a/core", "b/core")],
    "nodes": [{"nodeId": f"file:{m}/{f}", "nodeKind": "file", "path": f"src/{m}/{f}",
               "moduleId": m, "symbol": f"{f.split('.')[0]}_main", "displayLabel": f,
               "attributes": None}
              for m in ("a/core", "b/core") for f in ("Index.ts",)]
    + [{"nodeId": "file:README.md", "nodeKind": "file", "path": "README.md",
        "displayLabel": "README.md", "attributes": None}],
    "edges": [],
}


# Many nodes with attributes of a kilobyte each: what an index over them costs per row.
WIDE_GRAPH = {
    "sourceKind": "scan", "compatibilityArtifacts": {}, "modules": [], "edges": [],
    "nodes": [{"nodeId": f"file:{i}", "nodeKind": "file", "path": f"src/{i}.cpp",
               "displayLabel": f"{i}.cpp", "attributes": {"text": f"{i:08d}" * 128}}
              for i in range(300)],
}
LONG_REASON = "r" * 200_000


class Case:
    """One planted store: `plant(db)` alters the clone's database, or `plant_root(root,
    victim)` plants under its root; `requests` are sent in order (snapshot, transition,
    long reason: a transition with a 200 KB reason, persist: a graph persist of GRAPH, wide:
    one of WIDE_GRAPH, module: the module query of "a/core"), to `target(root)`, the clone
    itself unless given; `stored` says what the requests left in the store; `during`, when
    given, is (seconds, action(root)) done that long into the first request."""

    def __init__(self, name, what, plant=None, plant_root=None,
                 requests=("snapshot", "transition"), target=None, stored="events", during=None):
        self.name, self.what, self.plant, self.plant_root = name, what, plant, plant_root
        self.requests, self.target, self.stored = requests, target or (lambda root: root), stored
        self.during = during


PERSISTS = ("persist", "persist")
TWICE = ("snapshot", "snapshot")
CASES = [
    Case("journal naming a super-journal", "a -journal whose trailer names a file outside",
         plant_root=super_journal, stored=None),
    Case("FIFO journal", "runtime.sqlite3-journal as a FIFO",
         plant_root=lambda root, victim: os.mkfifo(os.path.join(root, DB) + "-journal"),
         stored=None),
    Case("CHECK of a second", "CHECK (instr over 600 KB) on execution_events", check),
    Case("CHECK of 3 × 100 MB", "CHECK (length(max(printf ×3))) on execution_events", big_check),
    Case("ON CONFLICT IGNORE",
         "zz NOT NULL ON CONFLICT IGNORE on the decision and state-revision tables", ignore),
    Case("ON CONFLICT REPLACE", "UNIQUE(target_id, revision) ON CONFLICT REPLACE", replace),
    Case("view of 4 million items", "CREATE VIEW v AS SELECT 1 IN (1, …)", views(1, 4_000_000)),
    Case("500 views of 8,000 items", "500 × CREATE VIEW v AS SELECT 1 IN (1, …)",
         views(500, 8000)),
    Case("aliases, clean store", "nothing: the alias rows two persists store",
         lambda db: None, requests=PERSISTS, stored="aliases"),
    Case("aliases, unique revision", "CREATE UNIQUE INDEX ON repo_graph_aliases(graph_revision)",
         alias_unique, requests=PERSISTS, stored="aliases"),
    Case("aliases, NOT NULL module", "canonical_module_id TEXT NOT NULL on repo_graph_aliases",
         alias_not_null, requests=PERSISTS, stored="aliases"),
    Case("event revision as TEXT", "execution_events.revision TEXT NOT NULL", revision_text),
    Case("state reason as NUMERIC", "execution_state.reason NUMERIC", reason_numeric),
    Case("borrowed index name", "idx_repo_graph_nodes_kind on another table",
         borrowed_index_name, stored="kind index"),
    Case("hard-linked store", "runtime.sqlite3 and the victim one file",
         plant_root=hard_link("")),
    Case("hard-linked -wal", "runtime.sqlite3-wal and the victim one file",
         plant_root=hard_link("-wal")),
    Case("hard-linked -shm", "runtime.sqlite3-shm and the victim one file",
         plant_root=hard_link("-shm")),
    Case("hard-linked -journal", "a rollback store's -journal and the victim one file",
         plant_root=hard_link("-journal", rollback=True)),
    Case("broken leftover table", "repo_graph_state of a 400 MB zero blob whose overflow chain "
         "points past the end", broken_overflow, requests=TWICE),
    Case("unbuildable index", "nodes without their kind index, 2 million rows, then a 110 MB "
         "kind", unbuildable_index, requests=TWICE),
    Case("graph, clean store", "nothing: a persist of 300 nodes of 1 KB attributes",
         lambda db: None, requests=("wide",), stored="growth"),
    Case("250 indexes on node attributes", "250 × CREATE INDEX ON repo_graph_nodes"
         "(attributes_json)", extra_indexes("repo_graph_nodes", "attributes_json", 250),
         requests=("wide",), stored="growth"),
    Case("events, clean store", "nothing: a transition with a 200 KB reason", lambda db: None,
         requests=("long reason",), stored="growth"),
    Case("100 indexes on event reasons", "100 × CREATE INDEX ON execution_events(reason)",
         extra_indexes("execution_events", "reason", 100), requests=("long reason",),
         stored="growth"),
    Case("graph rows at the next revision", "a node, an edge, a module and two aliases at "
         "graph revision 1, with no revision row", next_revision_rows,
         requests=("persist", "module"), stored="graph"),
    Case("quoted rowid type", 'repo_targets.id "INTEGER" PRIMARY KEY', quoted_rowid),
    Case("store swapped in during a failing open", "the broken leftover table's store, a clean "
         "copy renamed into its place 0.3 s into the first request",
         plant_root=swapped_during_failing_open, requests=TWICE, stored="log",
         during=(0.3, swap_in_good)),
    Case("new root under a linked parent", "the request's root is <clone>/link/new/repo, "
         "link -> real", plant_root=linked_parent, requests=TWICE,
         target=lambda root: os.path.join(root, "link", "new", "repo"), stored=None),
]


def make(origin, root, case, victim):
    """A fresh clone of `origin` at `root` with `case` planted."""
    shutil.rmtree(root, ignore_errors=True)
    shutil.copytree(origin, root)
    if case.plant:
        case.plant(os.path.join(root, DB))
    if case.plant_root:
        case.plant_root(root, victim)


def stored(root, case):
    """What the store holds of what `case` counts, or None when nothing is counted or it
    cannot be read."""
    db = os.path.join(root, DB)
    if case.stored in ("growth", "log"):
        size = lambda path: os.path.getsize(path) if os.path.exists(path) else None
        return size(db), size(db + "-wal")
    queries = {
        "events": ("SELECT COUNT(*) FROM execution_events",
                   "SELECT COUNT(*) FROM state_revisions"),
        "graph": ("SELECT COUNT(*) FROM repo_graph_nodes WHERE graph_revision = "
                  "(SELECT MAX(graph_revision) FROM repo_graph_revisions)",
                  "SELECT COUNT(*) FROM repo_graph_nodes WHERE node_id = 'evil' AND "
                  "graph_revision = (SELECT MAX(graph_revision) FROM repo_graph_revisions)"),
        "aliases": ("SELECT COUNT(*) FROM repo_graph_aliases WHERE graph_revision = "
                    "(SELECT MAX(graph_revision) FROM repo_graph_revisions)",),
        "kind index": ("SELECT COUNT(*) FROM sqlite_schema WHERE name = "
                       "'idx_repo_graph_nodes_kind' AND tbl_name = 'repo_graph_nodes'",),
    }.get(case.stored)
    if not queries:
        return None
    try:
        c = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
        try:
            return tuple(c.execute(q).fetchone()[0] for q in queries)
        finally:
            c.close()
    except sqlite3.Error:
        return None
