"""A store moved or replaced while a client uses it, as users and their tools do it:
  rename      a backup renamed over the store (mv backup runtime.sqlite3)
  recreate    the store unlinked, then written anew (a checkout)
  remove      the store removed with its companions (rm -f runtime.sqlite3*)
  away-10     the store moved aside and back 10 ms later (mv db db.x; mv db.x db)
  away-40     the same, 40 ms away
  move-away   the store moved aside for good: the file moved holds, alone, what was acknowledged
  wal-first   the state directory restored with the backup's own log, the log renamed first
  db-first    the same, the database renamed first
  rsync       the same in rsync's order: database, index, log
  restore     sqlite3's own restore into the store (".restore backup")
  poll        a backup renamed over the store while the client polls snapshots
  spellings   a new root posted to under three spellings by three clients, a backup renamed in
  many        200 backups renamed over the store while the client writes: nothing piles up
while one client posts transitions back to back. Each trial then checks what a user would:
the file with its companions passes integrity_check, the snapshot and the event list answer,
the events run 1..R without a gap, the backup's own events (and a commit that only its log
held) are kept, the client's last acknowledged revision is the store's and no 500 came after
the first 200 that followed the replacement.

  python3 bench/replaced.py DAEMON [--trials N] [--modes rename,recreate,...]

Prints one line per trial and a table of sound trials per mode; exit status 1 when one
trial was not sound. A trial where the restore's log came beside a file the daemon was
writing is sound when the daemon then keeps the store closed and the files stay as the
restore left them ("closed until restored again")."""

import argparse
import glob
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import threading
import time
import http.client
import urllib.parse

from daemon_process import Daemon

DB = os.path.join(".agent", "state", "runtime.sqlite3")
BACKUP_REVISION = 10
STORE_REVISION = 30
AFTER = 20  # transitions acknowledged after the replacement before the trial stops


class Client:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        headers = {"Content-Type": "application/json"} if data is not None else {}
        self.conn.request(method, path, body=data, headers=headers)
        r = self.conn.getresponse()
        return r.status, r.read().decode("utf-8", "replace")

    def transition(self, root, n):
        return self.call("POST", "/transition-execution-state",
                         {"targetRoot": root, "eventType": f"step-{n}", "lifecycle": "running",
                          "task": f"task {n}"})

    def get(self, path, root):
        return self.call("GET", path + "?" + urllib.parse.urlencode({"targetRoot": root}))


def events_of(db, upto=None):
    c = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    q = "SELECT revision, event_type, task FROM execution_events ORDER BY revision"
    rows = c.execute(q).fetchall()
    c.close()
    return [r for r in rows if upto is None or r[0] <= upto]


def files_of(db):
    return [db + s for s in ("", "-wal", "-shm") if os.path.exists(db + s)]


def restore_dir(backup, into):
    """A copy of the backup with a commit that only its log holds: copied while the
    connection that made it is still open, as a backup of a live directory is."""
    os.makedirs(into, exist_ok=True)
    c = sqlite3.connect(backup)
    c.execute("PRAGMA journal_mode=WAL")
    c.execute("INSERT INTO repo_pack_selection (target_id, selected_pack_id, selection_source, "
              "updated_at) VALUES (1, 'only-in-the-log', 'bench', '2026-01-01T00:00:00Z')")
    c.commit()
    for f in files_of(backup):
        shutil.copyfile(f, os.path.join(into, "runtime.sqlite3" + f[len(backup):]))
    c.close()


def replace(mode, root, backup, work):
    """Replaces the store as a user would; whether the backup is now in its place."""
    db = os.path.join(root, DB)
    if mode in ("rename", "poll"):
        os.rename(backup, db)
    elif mode == "recreate":
        with open(backup, "rb") as f:
            data = f.read()
        os.unlink(db)
        # As git writes a file it checks out: created anew, never over another (a request
        # that met the name absent may have made a store there first).
        try:
            fd = os.open(db, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            return False
        with os.fdopen(fd, "wb") as f:
            f.write(data)
    elif mode.startswith("away-"):
        os.rename(db, db + ".x")
        time.sleep(int(mode[5:]) / 1000)
        os.rename(db + ".x", db)
        return False
    elif mode == "move-away":
        os.rename(db, os.path.join(work, os.path.basename(root) + ".moved"))
        return False
    elif mode in ("wal-first", "db-first", "rsync"):
        order = {"wal-first": ["-wal", ""], "db-first": ["", "-wal"],
                 "rsync": ["", "-shm", "-wal"]}[mode]
        src = backup + ".dir"
        for suffix in order:
            if os.path.exists(os.path.join(src, "runtime.sqlite3" + suffix)):
                os.rename(os.path.join(src, "runtime.sqlite3" + suffix), db + suffix)
    elif mode == "restore":
        src = sqlite3.connect(backup)
        dst = sqlite3.connect(db, timeout=30)
        src.backup(dst)
        dst.close()
        src.close()
    else:
        for f in glob.glob(glob.escape(db) + "*"):
            os.unlink(f)
        return False
    return True


def store_check(db, faults):
    check = sqlite3.connect(db)
    integrity = check.execute("PRAGMA integrity_check").fetchone()[0]
    check.close()
    if integrity != "ok":
        faults.append(f"integrity_check: {integrity[:80]}")


def strays_of(db):
    """Files beside the store other than its own companions and the derived outputs."""
    d = os.path.dirname(db)
    own = {"runtime.sqlite3", "runtime.sqlite3-wal", "runtime.sqlite3-shm",
           "runtime.sqlite3-journal"}
    return sorted(n for n in os.listdir(d)
                  if n not in own and not n.endswith(".json") and not n.endswith(".ndjson"))


def seed(client, root, backup):
    status, body = client.call("POST", "/open-target", {"targetRoot": root})
    assert status == 200, body
    db = os.path.join(root, DB)
    for i in range(1, STORE_REVISION + 1):
        status, body = client.transition(root, i)
        assert status == 200, body
        if i == BACKUP_REVISION:
            src = sqlite3.connect(db)
            dst = sqlite3.connect(backup)
            src.backup(dst)
            dst.close()
            src.close()


def trial(daemon, work, mode, n):
    if mode == "spellings":
        return spellings_trial(daemon, work, n)
    if mode == "many":
        return many_trial(daemon, work, n)
    root = os.path.join(work, f"{mode}-{n}")
    client = Client(daemon.port)
    db = os.path.join(root, DB)
    backup = os.path.join(work, f"backup-{mode}-{n}.sqlite3")
    seed(client, root, backup)
    backup_events = events_of(backup)
    with_log = mode in ("wal-first", "db-first", "rsync")
    if with_log:
        restore_dir(backup, backup + ".dir")

    answers = []  # (status, revision or body) in order, with the replacement's place
    stop = threading.Event()
    replaced_at = [None]

    def post():
        k = STORE_REVISION + 1
        after = failed = 0
        while not stop.is_set():
            if mode == "poll":
                status, body = client.get("/runtime-snapshot", root)
            else:
                status, body = client.transition(root, k)
                k += 1
            rev = json.loads(body)["revision"] if status == 200 else body
            answers.append((status, rev))
            if replaced_at[0] is not None:
                after += status == 200
                failed += status != 200
                # A store that stays closed fails each request after its wait: stop
                # after a while rather than after a count.
                if after >= AFTER or failed >= 100 or time.time() > give_up[0]:
                    return

    give_up = [float("inf")]
    t = threading.Thread(target=post)
    t.start()
    while len(answers) < 3:
        time.sleep(0.001)
    replaced_at[0] = len(answers)
    give_up[0] = time.time() + 30
    backup_in_place = replace(mode, root, backup, work)
    # The client is this thread's again only once the poster has stopped.
    t.join()
    stop.set()

    faults = []
    after = answers[replaced_at[0]:]
    # A log renamed in while the daemon wrote the file beside it keeps the store closed
    # until restored again: the files stay as the restore left them.
    closed = bool(after) and all(status != 200 for status, _ in after) and \
        "is not its own" in str(after[-1][1])
    seen_200 = False
    for status, rev in after:
        if status == 200:
            seen_200 = True
        elif seen_200:
            faults.append(f"{status} after a 200: {rev}")
            break
    store_check(db, faults)
    status, snap = client.get("/runtime-snapshot", root)
    if status != 200:
        faults.append(f"snapshot {status} {snap[:80]}")
        store_rev = None
    else:
        store_rev = json.loads(snap)["revision"]
    status, ev = client.get("/execution-events", root)
    if status != 200:
        faults.append(f"events {status} {ev[:80]}")
    else:
        revs = [e["revision"] for e in json.loads(ev)["events"]]
        if revs != list(range(1, len(revs) + 1)):
            faults.append(f"events not 1..R: {revs[:5]}...{revs[-5:]}")
    if not faults:
        stored = events_of(db)
        if backup_in_place and stored[:BACKUP_REVISION] != backup_events:
            faults.append("the backup's events changed")
        acked = [rev for status, rev in answers if status == 200]
        if acked and acked[-1] != store_rev and not closed:
            faults.append(f"last acknowledged {acked[-1]}, store at {store_rev}")
        twice = sorted({r for r in acked if acked.count(r) > 1})
        # A backup in place takes the numbers after its own revision again, as a user wants.
        if twice and not backup_in_place and mode != "poll":
            faults.append(f"revisions acknowledged twice: {twice[:5]}")
        if with_log:
            status, pack = client.get("/repo-pack/status", root)
            if status != 200 or json.loads(pack).get("selectedPackId") != "only-in-the-log":
                faults.append(f"the backup log's commit is lost: {status} {pack[:80]}")
    if mode == "move-away":
        moved = os.path.join(work, os.path.basename(root) + ".moved")
        alone = moved + ".alone"
        shutil.copyfile(moved, alone)
        store_check(alone, faults)
        revs = [r[0] for r in events_of(alone)]
        before = [rev for status, rev in answers[:replaced_at[0]] if status == 200]
        if revs != list(range(1, len(revs) + 1)) or (before and revs[-1] < before[-1]):
            faults.append(f"the file moved away lacks acknowledged writes: {revs[-3:]}")
    strays = strays_of(db)
    if strays:
        faults.append(f"beside the store: {' '.join(strays)}")
    codes = {}
    for status, rev in answers[replaced_at[0]:]:
        key = "200" if status == 200 else f"{status} {rev}"
        codes[key] = codes.get(key, 0) + 1
    return faults, codes, closed


def spellings_trial(daemon, work, n):
    """Three clients post to a new root under three spellings; a backup of the root's store
    is renamed in meanwhile."""
    base = os.path.join(work, f"spellings-{n}")
    os.makedirs(os.path.join(base, "y"))
    root = os.path.join(base, "repo")
    backup = os.path.join(work, f"backup-spellings-{n}.sqlite3")
    seed(Client(daemon.port), root, backup)
    shutil.rmtree(root)
    spellings = [root, os.path.join(base, ".", "repo"), os.path.join(base, "y", "..", "repo")]
    answers = []
    lock = threading.Lock()
    started = threading.Barrier(len(spellings) + 1)

    def post(spelt):
        client = Client(daemon.port)
        started.wait()
        for k in range(40):
            status, body = client.transition(spelt, k)
            with lock:
                answers.append((status, body if status != 200 else json.loads(body)["revision"]))

    threads = [threading.Thread(target=post, args=(s,)) for s in spellings]
    for t in threads:
        t.start()
    started.wait()
    db = os.path.join(root, DB)
    while not os.path.exists(db):
        time.sleep(0.001)
    time.sleep(0.005)
    os.rename(backup, db)
    for t in threads:
        t.join(120)
    faults = []
    store_check(db, faults)
    for status, body in answers:
        if status != 200 and "UNIQUE constraint failed" not in body and "was replaced" not in body:
            faults.append(f"{status} {body[:80]}")
            break
    c = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    for target, in c.execute("SELECT id FROM repo_targets").fetchall():
        revs = [r for r, in c.execute("SELECT revision FROM execution_events WHERE target_id = ? "
                                      "ORDER BY revision", (target,))]
        state = c.execute("SELECT revision FROM execution_state WHERE target_id = ?",
                          (target,)).fetchone()
        if revs != list(range(1, len(revs) + 1)) or (state and revs and state[0] != revs[-1]):
            faults.append(f"target {target}: events {revs[:3]}...{revs[-3:]}, state {state}")
    c.close()
    codes = {}
    for status, body in answers:
        key = "200" if status == 200 else f"{status} {str(body)[:60]}"
        codes[key] = codes.get(key, 0) + 1
    return faults, codes, False


def many_trial(daemon, work, n, replacements=200):
    """A tracked store checked out again and again while the client writes."""
    root = os.path.join(work, f"many-{n}")
    client = Client(daemon.port)
    backup = os.path.join(work, f"backup-many-{n}.sqlite3")
    seed(client, root, backup)
    db = os.path.join(root, DB)
    stop = threading.Event()
    answers = []

    def post():
        k = STORE_REVISION + 1
        while not stop.is_set():
            status, body = client.transition(root, k)
            k += 1
            answers.append(status)

    t = threading.Thread(target=post)
    t.start()
    for i in range(replacements):
        copy = f"{backup}.{i}"
        shutil.copyfile(backup, copy)
        os.rename(copy, db)
        time.sleep(0.002)
    stop.set()
    t.join(120)
    faults = []
    store_check(db, faults)
    strays = strays_of(db)
    if len(strays) > 4:
        faults.append(f"{len(strays)} files beside the store: {' '.join(strays[:5])}")
    return faults, {"200": answers.count(200), "other": len(answers) - answers.count(200),
                    "beside the store": len(strays)}, False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("daemon")
    ap.add_argument("--trials", type=int, default=20)
    ap.add_argument("--modes", default="rename,recreate,remove,away-10,away-40,move-away,"
                    "wal-first,db-first,rsync,restore,poll,spellings,many")
    args = ap.parse_args()
    modes = args.modes.split(",")
    sound = {m: 0 for m in modes}
    closed = {m: 0 for m in modes}
    work = tempfile.mkdtemp(prefix="quor-replaced-")
    try:
        with Daemon(os.path.abspath(args.daemon), work) as d:
            for mode in modes:
                for n in range(args.trials):
                    faults, codes, kept_closed = trial(d, work, mode, n)
                    sound[mode] += not faults
                    closed[mode] += not faults and kept_closed
                    verdict = "NOT SOUND: " + "; ".join(faults) if faults else \
                        "sound, closed until restored again" if kept_closed else "sound"
                    print(f"{mode} {n}: {verdict} (answers after the replacement: {codes})",
                          flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n| replacement | sound trials | of them closed until restored again |\n|---|---|---|")
    for m in modes:
        print(f"| {m} | {sound[m]} of {args.trials} | {closed[m]} |")
    sys.exit(0 if all(sound[m] == args.trials for m in modes) else 1)


if __name__ == "__main__":
    main()
