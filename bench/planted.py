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


# (name, what is planted, plant(db) or None, planted under the root instead (root, victim))
CASES = [
    ("journal naming a super-journal", "a -journal whose trailer names a file outside", None,
     super_journal),
    ("FIFO journal", "runtime.sqlite3-journal as a FIFO", None,
     lambda root, victim: os.mkfifo(os.path.join(root, DB) + "-journal")),
    ("CHECK of a second", "CHECK (instr over 600 KB) on execution_events", check, None),
    ("CHECK of 3 × 100 MB", "CHECK (length(max(printf ×3))) on execution_events", big_check,
     None),
    ("ON CONFLICT IGNORE", "zz NOT NULL ON CONFLICT IGNORE on the decision and state-revision tables", ignore, None),
    ("ON CONFLICT REPLACE", "UNIQUE(target_id, revision) ON CONFLICT REPLACE", replace, None),
    ("view of 4 million items", "CREATE VIEW v AS SELECT 1 IN (1, …)", views(1, 4_000_000),
     None),
    ("500 views of 8,000 items", "500 × CREATE VIEW v AS SELECT 1 IN (1, …)", views(500, 8000),
     None),
]


def make(origin, root, case, victim):
    """A fresh clone of `origin` at `root` with `case` planted."""
    shutil.rmtree(root, ignore_errors=True)
    shutil.copytree(origin, root)
    _, _, plant, plant_root = case
    if plant:
        plant(os.path.join(root, DB))
    if plant_root:
        plant_root(root, victim)


def row_counts(root):
    """(events, state revisions) in the store, or None when it cannot be read."""
    try:
        c = sqlite3.connect(f"file:{os.path.join(root, DB)}?mode=ro", uri=True)
        try:
            return tuple(c.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0]
                         for t in ("execution_events", "state_revisions"))
        finally:
            c.close()
    except sqlite3.Error:
        return None
