"""One busy target beside others: a big graph persist on target A while clients post
transitions to A back to back, and a poller asks for /health and for the snapshot of
another target B every 100 ms, each on a new connection, as a launcher and an editor's
other pane would. The same polls on the idle daemon first are the reference.

  python3 bench/busy.py DAEMON [--against OTHER] [--clients 16] [--cpus 0,1]
                        [--graph DIR] [--work DIR]

DIR holds graph-body.prefix from bench/gen_graph.py (made there with --nodes 100000
--edges 200000 --modules 2000 when missing). Prints one Markdown table: per daemon the
idle and busy p50, p99 and slowest answer of /health and of B's snapshot, the persist's
status and time, what A's clients were answered and A's integrity_check; exit status 1
when an answer was wrong (not 200, or for A's clients neither 200 nor a busy wait's answer
nor the uniqueness refusal of a lost race), or the store is not sound."""

import argparse
import http.client
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from daemon_process import Daemon

BENCH = os.path.dirname(os.path.abspath(__file__))
DB = os.path.join(".agent", "state", "runtime.sqlite3")
POLL_S = 0.1
IDLE_S = 3.0
LOCKED = "database is locked"
# What a lost race between two writers of one target answers (nothing retries).
UNIQUE_PREFIX = "UNIQUE constraint failed"


def busy_answer(text):
    """What a write that waited out the busy timeout answers: SQLite's message, or the
    transition's step that met it (its begin)."""
    return text == LOCKED or text == "failed to start execution-state transaction"


def call(port, method, path, body=None, conn=None, timeout=120):
    """(status, text, seconds); a new connection unless one is given."""
    own = conn is None
    if own:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    start = time.monotonic()
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    text = r.read().decode("utf-8", "replace")
    took = time.monotonic() - start
    if own:
        conn.close()
    return r.status, text, took


def snapshot_path(root):
    return "/runtime-snapshot?" + urllib.parse.urlencode({"targetRoot": root})


class Poller:
    """Polls /health and B's snapshot every POLL_S until stopped; keeps the times."""

    def __init__(self, port, root_b):
        self.port, self.root_b = port, root_b
        self.times = {"health": [], "snapshot": []}
        self.wrong = []
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(k, p)) for k, p in
                        (("health", "/health"), ("snapshot", snapshot_path(root_b)))]

    def run(self, kind, path):
        while not self.stop.is_set():
            start = time.monotonic()
            try:
                status, text, took = call(self.port, "GET", path)
                if status != 200:
                    self.wrong.append(f"{kind}: {status} {text[:80]}")
            except OSError as e:
                took = time.monotonic() - start
                self.wrong.append(f"{kind}: {e!r}")
            self.times[kind].append(took)
            self.stop.wait(max(0.0, POLL_S - (time.monotonic() - start)))

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(130)


def percentile(values, q):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


def summary(times):
    return percentile(times, 0.5), percentile(times, 0.99), max(times) if times else float("nan")


def transition_body(root, n):
    return json.dumps({"targetRoot": root, "eventType": "bench-step", "lifecycle": "running",
                       "task": f"busy {n}", "actor": "bench"}).encode()


def one_daemon(binary, work, prefix, clients, cpus):
    root_a = os.path.join(work, "a")
    root_b = os.path.join(work, "b")
    out = {}
    with Daemon(binary, work, cpus) as d:
        for root in (root_a, root_b):
            status, text, _ = call(d.port, "POST", "/open-target",
                                   json.dumps({"targetRoot": root}).encode())
            if status != 200:
                raise RuntimeError(f"open-target: {status} {text[:200]}")
        with Poller(d.port, root_b) as idle:
            time.sleep(IDLE_S)
        out["idle"] = idle.times

        body = prefix + json.dumps(root_a)[1:-1].encode() + b'"}'
        persist = {}
        answers = {}
        lock = threading.Lock()
        done = threading.Event()

        def post_graph():
            try:
                status, text, took = call(d.port, "POST", "/repo-graph", body, timeout=300)
                persist.update(status=status, text=text[:200], seconds=took)
            except OSError as e:
                persist.update(status=0, text=repr(e), seconds=float("nan"))
            done.set()

        def writer(k):
            conn = http.client.HTTPConnection("127.0.0.1", d.port, timeout=300)
            n = 0
            while not done.is_set():
                n += 1
                try:
                    status, text, _ = call(d.port, "POST", "/transition-execution-state",
                                           transition_body(root_a, f"{k}-{n}"), conn=conn)
                    key = "200" if status == 200 else f"{status} {text[:60]}"
                except OSError as e:
                    key = f"no answer: {e!r}"[:80]
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", d.port, timeout=300)
                with lock:
                    answers[key] = answers.get(key, 0) + 1
            conn.close()

        with Poller(d.port, root_b) as busy:
            graph = threading.Thread(target=post_graph)
            graph.start()
            time.sleep(0.5)  # the body is on its way and A is taken
            writers = [threading.Thread(target=writer, args=(k,)) for k in range(clients)]
            for t in writers:
                t.start()
            graph.join(600)
            done.set()
            for t in writers:
                t.join(130)
        out["busy"] = busy.times
        out["wrong"] = idle.wrong + busy.wrong
        out["persist"] = persist
        out["answers"] = answers
    c = sqlite3.connect(os.path.join(root_a, DB))
    out["integrity"] = c.execute("PRAGMA integrity_check").fetchone()[0]
    c.close()
    return out


def ms(s):
    return f"{s * 1000:.1f}"


def allowed_answer(key):
    """Whether one of A's clients' answers ("<status> <text>") is one a busy target may give."""
    return key == "200" or busy_answer(key[4:]) or key.startswith("500 " + UNIQUE_PREFIX)


def faults_of(r):
    """What a user would call wrong in one daemon's results."""
    faults = list(r["wrong"])
    if r["persist"].get("status") != 200:
        faults.append(f"persist {r['persist']}")
    for key in r["answers"]:
        if not allowed_answer(key):
            faults.append(f"A's client: {key}")
    if r["integrity"] != "ok":
        faults.append(f"integrity_check: {r['integrity'][:80]}")
    return faults


COLUMNS = ("daemon", "request", "idle p50 / p99 ms", "busy p50 / p99 / slowest ms",
           "busy p99 / idle p99")
SEPARATOR = "|---|---|---:|---:|---:|"
LIMITS = {"health": 0.5, "snapshot": 1.0}  # the slowest answer a user can live with, in s


def title(clients, cpus):
    return (f"One busy target: graph persist on A, {clients} clients posting transitions to A, "
            f"/health and B's snapshot polled every {int(POLL_S * 1000)} ms"
            + (f" (daemon on CPUs {cpus})" if cpus else ""))


def rows_and_notes(results):
    """Table rows, notes and (text, met) targets for the results of run()."""
    rows, notes, targets = [], [], []
    for name, r in results:
        for kind, label in (("health", "GET /health"), ("snapshot", "GET B's snapshot")):
            i50, i99, _ = summary(r["idle"][kind])
            b50, b99, bmax = summary(r["busy"][kind])
            rows.append((name, label, f"{ms(i50)} / {ms(i99)}",
                         f"{ms(b50)} / {ms(b99)} / {ms(bmax)}", f"{b99 / i99:.1f}"))
    for name, r in results:
        p = r["persist"]
        answers = ", ".join(f"{v}x {k}" for k, v in sorted(r["answers"].items(),
                                                            key=lambda kv: -kv[1]))
        notes.append(f"{name}: persist {p.get('status')} in {p.get('seconds', 0):.2f} s; "
                     f"A's clients: {answers}; A's integrity_check: {r['integrity']}; "
                     f"polls while busy: {len(r['busy']['health'])} /health, "
                     f"{len(r['busy']['snapshot'])} snapshots")
    if len(results) == 2:
        (n0, r0), (n1, r1) = results
        for kind in ("health", "snapshot"):
            _, a99, amax = summary(r0["busy"][kind])
            _, b99, bmax = summary(r1["busy"][kind])
            notes.append(f"{kind} while A is busy, {n0} against {n1}: p99 {b99 / a99:.1f}x, "
                         f"slowest {bmax / amax:.1f}x shorter")
    name, r = results[0]
    for kind, label in (("health", "/health"), ("snapshot", "B's snapshot")):
        slowest = max(r["busy"][kind])
        idle_slowest = max(r["idle"][kind])
        targets.append((f"{name}: {label} while A is busy never over {LIMITS[kind]} s "
                        f"(slowest {ms(slowest)} ms: {slowest / LIMITS[kind]:.3f}× the bound, "
                        f"{slowest / idle_slowest:.1f}× the idle daemon's slowest)",
                        slowest <= LIMITS[kind]))
    faults = faults_of(r)
    answered = sum(r["answers"].values())
    allowed = sum(n for key, n in r["answers"].items() if allowed_answer(key))
    targets.append((f"{name}: persist 200, A's clients 200 or a busy or lost-race answer, A's "
                    "store whole ("
                    + (f"{allowed} of {answered} of their answers allowed, {allowed / answered:.2f}×"
                       if answered else "no client answered")
                    + (f"; {'; '.join(faults)}" if faults else "") + ")", not faults))
    return rows, notes, targets


def table(results, clients, cpus):
    rows, notes, targets = rows_and_notes(results)
    lines = [f"### {title(clients, cpus)}", "", "| " + " | ".join(COLUMNS) + " |", SEPARATOR]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    lines.append("")
    lines += [f"- {n}" for n in notes]
    lines += [f"- target: {t}: {'met' if met else 'missed'}" for t, met in targets]
    return "\n".join(lines)


def graph_prefix(graph_dir):
    path = os.path.join(graph_dir, "graph-body.prefix")
    if not os.path.exists(path):
        subprocess.run([sys.executable, os.path.join(BENCH, "gen_graph.py"), graph_dir,
                        "--nodes", "100000", "--edges", "200000", "--modules", "2000"],
                       check=True, stdout=subprocess.DEVNULL)
    with open(path, "rb") as f:
        return f.read()


def run(daemons, clients, cpus, graph_dir, work):
    prefix = graph_prefix(graph_dir)
    results = []
    for name, binary in daemons:
        sub = os.path.join(work, f"{len(results)}")
        os.makedirs(sub, exist_ok=True)
        print(f"busy: {name} ({binary})", file=sys.stderr, flush=True)
        results.append((name, one_daemon(binary, sub, prefix, clients, cpus)))
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("daemon")
    ap.add_argument("--against", help="another build of the daemon, run after this one")
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--cpus", help="taskset CPU list for the daemon, e.g. 0,1")
    ap.add_argument("--graph", help="directory of graph-body.prefix (default: in the work dir)")
    ap.add_argument("--work", help="work directory, kept (default: a temporary one, removed)")
    args = ap.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="quor-busy-")
    try:
        daemons = [("this build", os.path.abspath(args.daemon))]
        if args.against:
            daemons.append(("--against build", os.path.abspath(args.against)))
        results = run(daemons, args.clients, args.cpus, args.graph or os.path.join(work, "graph"),
                      work)
        print(table(results, args.clients, args.cpus))
        faults = [f"{name}: {f}" for name, r in results for f in faults_of(r)]
        for f in faults:
            print(f"fault: {f}", file=sys.stderr)
        # The other build's stalls are what is measured, not a fault of this one.
        return 1 if any(f.startswith("this build") for f in faults) else 0
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
