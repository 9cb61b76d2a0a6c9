"""A store replaced while a client writes: a user restores a backup (renamed over the store),
checks out a tracked store (unlinked, then written anew) or removes it with its companions,
while one client posts transitions back to back. Each trial then checks what a user would:
the file with its companions passes integrity_check, the snapshot and the event list answer,
the events run 1..R without a gap, the backup's own events are kept, the client's last
acknowledged revision is the store's and no 500 came after the first 200 that followed the
replacement.

  python3 bench/replaced.py DAEMON [--trials N] [--modes rename,recreate,remove]

Prints one line per trial and a table of sound trials per mode; exit status 1 when one
trial was not sound."""

import argparse
import glob
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import http.client
import urllib.parse

DB = os.path.join(".agent", "state", "runtime.sqlite3")
BACKUP_REVISION = 10
STORE_REVISION = 30
AFTER = 20  # transitions acknowledged after the replacement before the trial stops


class Daemon:
    def __init__(self, binary, work):
        self.binary, self.work = binary, work

    def __enter__(self):
        meta = os.path.join(self.work, "daemon.json")
        self.proc = subprocess.Popen([self.binary, "daemon", "--metadata-file", meta],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                with open(meta) as f:
                    m = json.load(f)
                if m.get("pid") == self.proc.pid:
                    self.port = m["port"]
                    return self
            except (OSError, ValueError):
                pass
            time.sleep(0.02)
        raise RuntimeError("the daemon wrote no metadata file")

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()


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


def replace(mode, root, backup):
    """Replaces the store as a user would; whether the backup is now in its place."""
    db = os.path.join(root, DB)
    if mode == "rename":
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
    else:
        for f in glob.glob(glob.escape(db) + "*"):
            os.unlink(f)
        return False
    return True


def trial(daemon, work, mode, n):
    root = os.path.join(work, f"{mode}-{n}")
    client = Client(daemon.port)
    db = os.path.join(root, DB)
    status, body = client.call("POST", "/open-target", {"targetRoot": root})
    assert status == 200, body
    backup = os.path.join(work, f"backup-{mode}-{n}.sqlite3")
    for i in range(1, STORE_REVISION + 1):
        status, body = client.transition(root, i)
        assert status == 200, body
        if i == BACKUP_REVISION:
            src = sqlite3.connect(db)
            dst = sqlite3.connect(backup)
            src.backup(dst)
            dst.close()
            src.close()
    backup_events = events_of(backup)

    answers = []  # (status, revision or body) in order, with the replacement's place
    stop = threading.Event()
    replaced_at = [None]

    def post():
        k = STORE_REVISION + 1
        after = failed = 0
        while not stop.is_set():
            status, body = client.transition(root, k)
            k += 1
            rev = json.loads(body)["revision"] if status == 200 else body
            answers.append((status, rev))
            if replaced_at[0] is not None:
                after += status == 200
                failed += status != 200
                if after >= AFTER or failed >= 100:
                    return

    t = threading.Thread(target=post)
    t.start()
    while len(answers) < 3:
        time.sleep(0.001)
    replaced_at[0] = len(answers)
    backup_in_place = replace(mode, root, backup)
    t.join(120)
    stop.set()

    faults = []
    seen_200 = False
    for status, rev in answers[replaced_at[0]:]:
        if status == 200:
            seen_200 = True
        elif seen_200:
            faults.append(f"{status} after a 200: {rev}")
            break
    check = sqlite3.connect(db)
    integrity = check.execute("PRAGMA integrity_check").fetchone()[0]
    check.close()
    if integrity != "ok":
        faults.append(f"integrity_check: {integrity[:80]}")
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
        if acked and acked[-1] != store_rev:
            faults.append(f"last acknowledged {acked[-1]}, store at {store_rev}")
    aside = sorted(os.path.basename(p) for p in glob.glob(glob.escape(db) + "-*.replaced-*"))
    codes = {}
    for status, rev in answers[replaced_at[0]:]:
        key = "200" if status == 200 else f"{status} {rev}"
        codes[key] = codes.get(key, 0) + 1
    return faults, codes, aside


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("daemon")
    ap.add_argument("--trials", type=int, default=20)
    ap.add_argument("--modes", default="rename,recreate,remove")
    args = ap.parse_args()
    modes = args.modes.split(",")
    sound = {m: 0 for m in modes}
    work = tempfile.mkdtemp(prefix="quor-replaced-")
    try:
        with Daemon(os.path.abspath(args.daemon), work) as d:
            for mode in modes:
                for n in range(args.trials):
                    faults, codes, aside = trial(d, work, mode, n)
                    sound[mode] += not faults
                    print(f"{mode} {n}: {'sound' if not faults else 'NOT SOUND: ' + '; '.join(faults)}"
                          f" (answers after the replacement: {codes}; set aside: {len(aside)})",
                          flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n| replacement | sound trials |\n|---|---|")
    for m in modes:
        print(f"| {m} | {sound[m]} of {args.trials} |")
    sys.exit(0 if all(sound[m] == args.trials for m in modes) else 1)


if __name__ == "__main__":
    main()
