#!/usr/bin/env python3
"""Runs the benchmark scenarios and prints one Markdown table per scenario.

Started by bench/run after the Release build. Loads come from wrk only; this script
prepares data, starts and stops the daemon and the references, and reads the numbers.
The daemon is restarted for every row, so each row's peak RSS (VmHWM) is its own.
Every wait is bounded, and all traffic goes to 127.0.0.1.
"""

import argparse
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import busy
from daemon_process import BenchError, Daemon
import planted

BENCH = os.path.dirname(os.path.abspath(__file__))
WRK = os.path.join(BENCH, "wrk")
SCENARIOS = ("disk", "store", "health", "snapshot", "transitions", "packs", "materialize",
             "events", "graph", "startup", "memory", "against", "planted", "busy")
# Writers on the busy target of scenario busy.
BUSY_CLIENTS = 16
EVENT_COUNT = 10_000
MiB = 1024 * 1024
MAX_DURATION = 64
STORE_GROUPS = ("snapshot", "transition", "events", "packs", "materialize", "graph_persist",
                "graph_query")
# Groups whose reference is also measured with SQLite's memory statistics left on.
MEMSTATUS_GROUPS = ("snapshot", "transition")
# Revisions of each materialise target before its load; quor_store_bench seeds its own
# targets to the same.
MATERIALIZE_REVISION = 20
# What each materialise request names; bench_util.h's materialize_body names the same.
MATERIALIZE_OUTPUTS = ["execution-state", "execution-events", "workflow"]
# The transition quor_store_bench records (bench_util.h's transition_body).
BENCH_TRANSITION = {"eventType": "bench-step", "lifecycle": "running", "task": "benchmark task",
                    "sourceCommand": "quor bench", "reason": "load test",
                    "nextCommand": "quor status", "actor": "bench"}


def log(msg):
    print(f"bench: {msg}", file=sys.stderr, flush=True)


def enc(text):
    return urllib.parse.quote(text, safe="")


def json_inside(text):
    return json.dumps(text)[1:-1]


# ---------------------------------------------------------------- processes

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx-light answering /health with fixed bytes from a return-200 location."""

    def __init__(self, work, body):
        self.dir = os.path.join(work, "nginx")
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.body = body
        self.proc = None

    def __enter__(self):
        d = self.dir
        body = self.body.replace("\\", "\\\\").replace("'", "\\'")
        conf = f"""worker_processes 8;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  keepalive_requests 100000000;
  server {{
    listen 127.0.0.1:{self.port};
    location = /health {{
      default_type application/json;
      return 200 '{body}';
    }}
  }}
}}
"""
        path = os.path.join(d, "nginx.conf")
        with open(path, "w", encoding="utf-8") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-p", d, "-c", path], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise BenchError(f"nginx exited with {self.proc.returncode}, see {d}/error.log")
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                conn.request("GET", "/health")
                if conn.getresponse().status == 200:
                    conn.close()
                    return self
            except OSError:
                time.sleep(0.01)
        self.__exit__()
        raise BenchError("nginx did not answer within 10 s")

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"


def run_wrk(url, script, script_args, conns, threads, duration, until_done=False, headers=()):
    """One wrk run; gives the BENCH_RESULT numbers plus requests per second.

    headers: extra request fields, e.g. "Connection: close" for a connection per request.

    until_done: the script prints BENCH_DONE on stderr after its last answer; wrk is then
    interrupted instead of sleeping out its duration. A number: wait for that many lines
    (one per thread).
    """
    cmd = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{duration}s", "--timeout", "120s",
           "-s", os.path.join(WRK, script), url]
    for h in headers:
        cmd[1:1] = ["-H", h]
    if script_args:
        cmd += ["--"] + list(script_args)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    stderr = b""
    if until_done:
        deadline = time.monotonic() + duration + 5
        while time.monotonic() < deadline and stderr.count(b"BENCH_DONE") < int(until_done):
            ready, _, _ = select.select([proc.stderr], [], [], 0.05)
            if ready:
                chunk = os.read(proc.stderr.fileno(), 4096)
                if not chunk:
                    break
                stderr += chunk
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
    try:
        out, err = proc.communicate(timeout=duration + 120)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise BenchError("wrk did not finish in time")
    stderr += err
    match = re.search(rb"^BENCH_RESULT (\{.*\})$", out, re.M)
    if proc.returncode != 0 or not match:
        raise BenchError(f"wrk failed ({proc.returncode}): {(stderr or out).decode()[-400:]}")
    result = json.loads(match.group(1))
    result["errorSamples"] = [m.decode(errors="replace").strip()
                              for m in re.findall(rb"^BENCH_ERROR (.*)$", out, re.M)]
    seconds = max(result["durationUs"], 1) / 1e6
    result["rps"] = result["requests"] / seconds
    result["socketErrors"] = (result["connectErrors"] + result["readErrors"] +
                              result["writeErrors"] + result["timeouts"])
    return result


def run_gbench(binary, args, out_json, min_time):
    """A Google Benchmark executable; gives {(name, threads): entry} and its stderr."""
    cmd = [binary] + args + [f"--benchmark_min_time={min_time}",
                             f"--benchmark_out={out_json}", "--benchmark_out_format=json",
                             "--benchmark_format=console"]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=3600)
    entries = {}
    note = proc.stderr.decode(errors="replace").strip()
    try:
        with open(out_json, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        data = {}
        note += f"\n{os.path.basename(binary)}: exit status {proc.returncode}, no result file"
    for b in data.get("benchmarks", []):
        name = b["name"].split("/")[0]
        m = re.search(r"threads:(\d+)", b["name"])
        entries[(name, int(m.group(1)) if m else 1)] = b
    if proc.returncode != 0 and data:
        note += f"\n{os.path.basename(binary)}: exit status {proc.returncode}"
    return entries, note


# ---------------------------------------------------------------- formatting

def fmt_rps(v):
    if v is None:
        return "—"
    return f"{v:,.0f}" if v >= 100 else f"{v:,.2f}"


def fmt_us(us):
    if us is None:
        return "—"
    if us >= 1e6:
        return f"{us / 1e6:.2f} s"
    return f"{us / 1e3:.3f} ms" if us < 10e3 else f"{us / 1e3:.1f} ms"


def fmt_kib(kib):
    return "—" if kib is None else f"{kib / 1024:.1f} MiB"


def fmt_ratio(num, den):
    if not num or not den:
        return "—"
    return f"{num / den:.2f}×"


class Table:
    COLUMNS = ("scenario", "connections", "requests/s", "p50", "p99", "peak RSS", "reference",
               "ratio")
    SEPARATOR = "|---|---:|---:|---:|---:|---:|---:|---:|"

    def __init__(self, title):
        self.title = title
        self.rows = []
        self.notes = []

    def row(self, scenario, conns, rps=None, p50=None, p99=None, rss=None, ref_name=None,
            ref_rps=None):
        ref = f"{ref_name} {fmt_rps(ref_rps)}" if ref_name and ref_rps else (ref_name or "—")
        self.rows.append((scenario, str(conns), fmt_rps(rps), fmt_us(p50), fmt_us(p99),
                          fmt_kib(rss), ref, fmt_ratio(rps, ref_rps)))

    def note(self, text):
        self.notes.append(text)

    def target(self, text, met):
        mark = "n/a" if met is None else ("met" if met else "missed")
        self.notes.append(f"target: {text}: {mark}")

    def render(self):
        lines = [f"### {self.title}", ""]
        if self.rows:
            lines.append("| " + " | ".join(self.COLUMNS) + " |")
            lines.append(self.SEPARATOR)
            lines += ["| " + " | ".join(r) + " |" for r in self.rows]
            lines.append("")
        lines += [f"- {n}" for n in self.notes]
        return "\n".join(lines).rstrip() + "\n"


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def victim_state(path, before):
    if not os.path.lexists(path):
        return "DELETED"
    return "kept" if read_bytes(path) == before else "CHANGED"


def planted_request(kind, root):
    """(method, path, body) of one request of a planted case."""
    if kind == "snapshot":
        return "GET", "/runtime-snapshot?targetRoot=" + enc(root), None
    if kind in ("transition", "long reason"):
        step = {"targetRoot": root, "eventType": "bench-step", "lifecycle": "running"}
        if kind == "long reason":
            step["reason"] = planted.LONG_REASON
        return "POST", "/transition-execution-state", json.dumps(step)
    if kind == "module":
        return "GET", f"/repo-graph/module?targetRoot={enc(root)}&moduleId=a%2Fcore", None
    graph = planted.WIDE_GRAPH if kind == "wide" else planted.GRAPH
    return "POST", "/repo-graph", json.dumps({"targetRoot": root, **graph})


def stored_text(case, before, after, ok):
    if before is None or after is None:
        return "—"
    if case.stored == "events":
        return f"{after[0] - before[0]} / {after[1] - before[1]} of {ok}"
    if case.stored == "aliases":
        return f"{after[0]} aliases"
    if case.stored == "growth":
        grown = (after[0] or 0) + (after[1] or 0) - (before[0] or 0) - (before[1] or 0)
        return f"store +{grown / MiB:.1f} MiB"
    if case.stored == "log":
        return "no -wal" if after[1] is None else f"-wal of {after[1] / MiB:.1f} MiB"
    if case.stored == "graph":
        return f"{after[0]} nodes, {after[1]} planted"
    return "index there" if after[0] else "index missing"


class PlantedTable(Table):
    """The planted scenario's table: one row per store and build."""
    COLUMNS = ("planted store", "build", "first request", "second request", "stored",
               "victim file", "peak RSS")
    SEPARATOR = "|---|---|---|---|---:|---|---:|"


class BusyTable(Table):
    COLUMNS = busy.COLUMNS
    SEPARATOR = busy.SEPARATOR


class MemoryTable(Table):
    """The memory scenario's table: one row per step of one daemon's run."""
    COLUMNS = ("step", "allocator", "answers", "p50", "RSS", "peak RSS", "limit", "ratio")

    def step(self, step, alloc, rss, peak=None, result=None, limit="—", ratio="—"):
        self.rows.append((step, alloc, f"{result['ok']:.0f}" if result else "—",
                          fmt_us(result["p50Us"]) if result else "—", fmt_kib(rss),
                          fmt_kib(peak), limit, ratio))


# ---------------------------------------------------------------- the run

class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.daemon_bin = os.path.join(self.build, "quor-control-runtime")
        self.duration = 1 if args.quick else args.duration
        self.persist_count = 1 if args.quick else 3
        self.only = set(args.only.split(",")) if args.only else set(SCENARIOS)
        self.work = args.work or tempfile.mkdtemp(prefix="quor-bench-")
        os.makedirs(self.work, exist_ok=True)
        self.data = os.path.join(self.work, "data")
        os.makedirs(os.path.join(self.data, "http"), exist_ok=True)
        self.http_data = os.path.realpath(os.path.join(self.data, "http"))
        self.tables = []
        self.store = {}
        self.store_groups = set()
        self.store_note = ""
        self.disk = {}
        self.events_root = None
        self.graph_dir = os.path.join(self.data, "graph")
        self.graph_meta = None

    # -------- helpers

    def daemon(self):
        return Daemon(self.daemon_bin, os.path.join(self.work, "run"))

    def http_root(self, name):
        path = os.path.join(self.http_data, name)
        os.makedirs(path, exist_ok=True)
        return os.path.realpath(path)

    def ref(self, name, threads):
        entry = self.store.get((name, threads))
        if not entry or entry.get("error_occurred"):
            return None
        return entry

    def ref_rps(self, name, threads):
        entry = self.ref(name, threads)
        return entry.get("items_per_second") if entry else None

    def add_ref_row(self, table, label, name, threads):
        entry = self.ref(name, threads)
        if entry:
            table.row(f"{label} (in-process, {threads} thr)", threads,
                      entry.get("items_per_second"), entry.get("p50_us"), entry.get("p99_us"))
        else:
            why = self.store.get((name, threads), {}).get("error_message", "not measured")
            table.note(f"in-process reference {name} at {threads} threads: {why}")

    def load(self, table, label, url, script, args, conns, threads, repeat=True, headers=()):
        """One wrk run of the scenario's duration; a run too short to complete two requests
        per connection is repeated with a longer duration, up to MAX_DURATION seconds."""
        duration = self.duration
        while True:
            r = run_wrk(url, script, args, conns, threads, duration, headers=headers)
            if not repeat or r["requests"] >= 2 * conns or duration >= MAX_DURATION:
                break
            duration = min(duration * 4, MAX_DURATION)
        if duration != self.duration:
            table.note(f"{label} at {conns} connections ran {duration} s to complete "
                       f"{r['requests']:.0f} requests")
        return r

    def measured(self, table, label, conns, daemon, result, ref_name=None, ref_rps=None):
        rss = daemon.status_kib("VmHWM")
        table.row(label, conns, result["rps"], result["p50Us"], result["p99Us"], rss, ref_name,
                  ref_rps)
        bad = result["statusErrors"]
        if bad or result["socketErrors"]:
            table.note(f"{label} at {conns} connections: {bad} of {result['requests']} answers "
                       f"not 2xx, {result['socketErrors']} socket errors or time-outs")
        for sample in result["errorSamples"][:3]:
            table.note(f"{label} at {conns} connections, a failed answer: {sample}")
        return rss

    def available(self, table, daemon, method, path, body=None, route=None):
        """False (with a note) when the route is not registered yet."""
        try:
            status, text = daemon.request(method, path, body)
        except OSError as e:
            table.note(f"{route or path}: request failed: {e}")
            return False
        if status in (404, 405):
            table.note(f"not yet available: {route or path} answers {status}")
            return False
        if status != 200:
            table.note(f"{route or path} answers {status}: {text[:200].decode(errors='replace')}")
        return True

    # -------- data

    def prepare_data(self):
        if self.only & {"store", "graph", "memory", "against"}:
            log("generating the graph body")
            subprocess.run([sys.executable, os.path.join(BENCH, "gen_graph.py"), self.graph_dir],
                           check=True, timeout=600)
            with open(os.path.join(self.graph_dir, "graph-meta.json"), encoding="utf-8") as f:
                self.graph_meta = json.load(f)
        if self.only & {"store", "events", "memory"}:
            root = os.path.join(self.data, "events")
            os.makedirs(root, exist_ok=True)
            root = os.path.realpath(root)
            if self.seeded_revision(root) >= EVENT_COUNT:
                self.events_root = root
                return
            log(f"seeding {EVENT_COUNT} events")
            # Seeding is set-up, not a measurement: without fsync it takes seconds, not minutes.
            fast = ["eatmydata"] if shutil.which("eatmydata") else []
            seed = subprocess.run(fast + [os.path.join(self.build, "bench", "quor_bench_seed"),
                                          "events", root, str(EVENT_COUNT)],
                                  stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=1800)
            note = seed.stderr.decode(errors="replace").strip()
            if seed.returncode == 0:
                self.events_root = root
                log(note)
            else:
                self.events_note = note or f"seeding failed ({seed.returncode})"
                log(self.events_note)

    @staticmethod
    def seeded_revision(root):
        """The target's revision when a kept work directory already holds it, else 0."""
        path = os.path.join(root, ".agent", "state", "runtime.sqlite3")
        if not os.path.exists(path):
            return 0
        conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
        try:
            row = conn.execute("SELECT MAX(revision) FROM execution_state").fetchone()
            return row[0] or 0
        except sqlite3.Error:
            return 0
        finally:
            conn.close()

    # -------- references

    def run_disk(self):
        table = Table("Disk reference: autocommit inserts, WAL, synchronous=FULL (fsyncs/s)")
        entries, note = run_gbench(os.path.join(self.build, "bench", "quor_disk_bench"),
                                   [f"--dir={os.path.join(self.work, 'disk')}"],
                                   os.path.join(self.work, "disk.json"), self.duration)
        self.disk = entries
        for name, label in (("disk_one_file", "one file"),
                            ("disk_file_per_thread", "one file per thread")):
            one = entries.get((name, 1), {}).get("items_per_second")
            for threads in (1, 8):
                e = entries.get((name, threads))
                if not e:
                    continue
                table.row(f"{label}, {threads} thr", threads, e.get("items_per_second"),
                          e.get("p50_us"), e.get("p99_us"), None,
                          "1 thread" if threads > 1 else None, one if threads > 1 else None)
                if e.get("errors"):
                    table.note(f"{label}, {threads} threads: {e['errors']:.0f} failed inserts")
        if not entries:
            table.note(f"disk benchmark gave no result: {note}")
        table.note("ratio: rate at 8 threads over the rate at 1 thread of the same layout")
        self.tables.append(table)

    def run_store(self):
        self.store_refs(*STORE_GROUPS)

    def store_refs(self, *groups):
        """The in-process references of these groups, measured once per run: each scenario
        asks for the groups its own targets need."""
        args = [f"--data={os.path.join(self.data, 'store')}",
                f"--persist-count={self.persist_count}"]
        if self.events_root:
            args.append(f"--events={self.events_root}")
        if self.graph_meta:
            args.append(f"--graph={self.graph_dir}")
        # One process per group: a store operation that crashes costs only its own group.
        notes = [self.store_note] if self.store_note else []
        for group in groups:
            if group in self.store_groups:
                continue
            self.store_groups.add(group)
            log(f"in-process store benchmark: {group}")
            entries, note = run_gbench(
                os.path.join(self.build, "bench", "quor_store_bench"),
                args + [f"--groups={group}"], os.path.join(self.work, f"store-{group}.json"),
                self.duration)
            self.store.update(entries)
            if note:
                notes.append(note)
            if group not in MEMSTATUS_GROUPS:
                continue
            # The same operations with SQLite's memory statistics left on (SQLite's default):
            # the reference that the switch is judged against, kept under "<name>@memstatus".
            log(f"in-process store benchmark: {group}, memory statistics on")
            entries, note = run_gbench(
                os.path.join(self.build, "bench", "quor_store_bench"),
                args + [f"--groups={group}", "--memstatus=on",
                        "--benchmark_filter=_distinct|_warm"],
                os.path.join(self.work, f"store-{group}-memstatus.json"), self.duration)
            self.store.update({(f"{name}@memstatus", t): e for (name, t), e in entries.items()})
            if note:
                notes.append(note)
        self.store_note = "\n".join(notes)

    # -------- HTTP scenarios

    def run_health(self):
        table = Table("GET /health")
        with self.daemon() as d:
            if not self.available(table, d, "GET", "/health"):
                self.tables.append(table)
                return
            _, body = d.request("GET", "/health")
        with Nginx(self.work, body.decode()) as ngx:
            refs = {}
            for conns in (1, 8, 64):
                r = run_wrk(ngx.url("/health"), "get.lua", [], conns, min(conns, 8),
                            self.duration)
                refs[conns] = r
                table.row("nginx return 200 (reference)", conns, r["rps"], r["p50Us"],
                          r["p99Us"])
        results = {}
        for conns in (1, 8, 64):
            with self.daemon() as d:
                r = self.load(table, "daemon", d.url("/health"), "get.lua", [], conns,
                              min(conns, 8))
                results[conns] = r
                self.measured(table, "daemon", conns, d, r, "nginx", refs[conns]["rps"])
        table.target(f"≥ 0.9× nginx at 8 connections ({fmt_ratio(results[8]['rps'], refs[8]['rps'])})",
                     results[8]["rps"] >= 0.9 * refs[8]["rps"])
        table.target(f"≥ 0.8× nginx at 64 connections ({fmt_ratio(results[64]['rps'], refs[64]['rps'])})",
                     results[64]["rps"] >= 0.8 * refs[64]["rps"])
        p99 = results[8]["p99Us"]
        table.target(f"p99 < 1 ms at 8 connections ({fmt_us(p99)}, {fmt_ratio(p99, 1000)} the "
                     f"bound; nginx {fmt_us(refs[8]['p99Us'])}, "
                     f"{fmt_ratio(p99, refs[8]['p99Us'])} of it)", p99 < 1000)
        table.note("nginx: 8 workers, access log off, same wrk threads, connections and duration")
        self.tables.append(table)

    def run_snapshot(self):
        table = Table("GET /runtime-snapshot")
        self.store_refs("snapshot")
        warm = self.http_root("snapshot-warm")
        path = "/runtime-snapshot?targetRoot=" + enc(warm)
        distinct = [self.http_root(f"snapshot-t{i:02d}") for i in range(64)]
        with self.daemon() as d:
            if not self.available(table, d, "GET", path, route="GET /runtime-snapshot"):
                self.tables.append(table)
                return
            for root in distinct:
                d.request("GET", "/runtime-snapshot?targetRoot=" + enc(root))
        ratios, rates = [], {}
        for conns in (1, 8):
            with self.daemon() as d:
                r = self.load(table, "warm target", d.url(path), "get.lua", [], conns, conns)
                ref = self.ref_rps("snapshot_warm", conns)
                self.measured(table, "warm target", conns, d, r, "in-process", ref)
                ratios.append(r["rps"] / ref if ref else None)
                rates[conns] = r["rps"]
        with self.daemon() as d:
            r = self.load(table, "64 distinct targets", d.url(), "get_rotate.lua",
                          ["/runtime-snapshot?targetRoot="] + [enc(x) for x in distinct], 64, 8)
            ref = self.ref_rps("snapshot_distinct", 8)
            self.measured(table, "64 distinct targets", 64, d, r, "in-process 8 thr", ref)
            ratios.append(r["rps"] / ref if ref else None)
        self.add_ref_row(table, "warm target", "snapshot_warm", 1)
        self.add_ref_row(table, "warm target", "snapshot_warm", 8)
        self.add_ref_row(table, "64 distinct targets", "snapshot_distinct", 8)
        self.add_ref_row(table, "warm target, statistics on", "snapshot_warm@memstatus", 8)
        self.store_target(table, ratios)
        self.switch_target(table, "warm target", rates[8], "snapshot_warm", 4.0)
        self.tables.append(table)

    def store_target(self, table, ratios):
        # A row without its reference still shows, so the line never loses a ratio silently.
        known = [x for x in ratios if x is not None]
        shown = ", ".join("—" if x is None else f"{x:.2f}×" for x in ratios)
        if len(known) < len(ratios):
            shown += "; — where the in-process reference was not measured"
        met = None
        if known and min(known) < 0.9:
            met = False
        elif known and len(known) == len(ratios):
            met = True
        table.target(f"≥ 0.9× in-process ({shown})", met)

    def switch_target(self, table, label, rps, name, factor):
        """The route at 8 connections against the in-process reference at 8 threads with
        SQLite's memory statistics on, and that reference's own gain from the switch."""
        off, on = self.ref_rps(name, 8), self.ref_rps(f"{name}@memstatus", 8)
        if on and off:
            table.note(f"in-process {name} at 8 threads: statistics off {fmt_rps(off)}, on "
                       f"{fmt_rps(on)}: {off / on:.2f}×")
        table.target(f"{label} at 8 connections ≥ {factor:g}× in-process with statistics on "
                     f"({fmt_ratio(rps, on)})", rps >= factor * on if on and rps else None)

    def run_transitions(self):
        table = Table("POST /transition-execution-state")
        self.store_refs("transition")
        roots = {1: [self.http_root("transition-1-00")],
                 8: [self.http_root(f"transition-8-{i:02d}") for i in range(8)]}
        one = self.http_root("transition-one")
        body = lambda root: json.dumps({"targetRoot": root, "eventType": "bench-step",
                                        "lifecycle": "running"})
        with self.daemon() as d:
            if not self.available(table, d, "POST", "/transition-execution-state",
                                  body(roots[1][0]), route="POST /transition-execution-state"):
                self.tables.append(table)
                return
            for root in roots[8] + [one]:
                d.request("POST", "/transition-execution-state", body(root))
        ratios, rates = [], {}
        for conns in (1, 8):
            with self.daemon() as d:
                r = self.load(table, "distinct targets", d.url(), "transition.lua",
                              [json_inside(x) for x in roots[conns]], conns, conns)
                ref = self.ref_rps("transition_distinct", conns)
                self.measured(table, "distinct targets", conns, d, r, "in-process", ref)
                rates[conns] = r["rps"]
                ratios.append(r["rps"] / ref if ref else None)
        before = self.revisions(one)
        with self.daemon() as d:
            # Not repeated: the answers counted must be all the answers of the run.
            r = self.load(table, "one target", d.url(), "transition.lua", [json_inside(one)], 8,
                          8, repeat=False)
            ref = self.ref_rps("transition_one_target", 8)
            self.measured(table, "one target", 8, d, r, "in-process", ref)
            ratios.append(r["rps"] / ref if ref else None)
        after = self.revisions(one)
        table.note(f"one target, 8 connections: {r['ok']:.0f} answers 200, {r['s5xx']:.0f} "
                   f"answers 5xx, {r['s4xx'] + r['sother']:.0f} other")
        table.note("one target: " + self.gap_report(before, after, r, 8))
        self.add_ref_row(table, "distinct targets", "transition_distinct", 1)
        self.add_ref_row(table, "distinct targets", "transition_distinct", 8)
        self.add_ref_row(table, "one target", "transition_one_target", 8)
        self.add_ref_row(table, "distinct targets, statistics on", "transition_distinct@memstatus",
                         8)
        ref_one = self.ref("transition_one_target", 8)
        if ref_one:
            table.note(f"in-process one target: {ref_one.get('errors', 0):.0f} of "
                       f"{ref_one.get('iterations', 0):.0f} calls failed")
        self.store_target(table, ratios)
        self.switch_target(table, "distinct targets", rates[8], "transition_distinct", 2.5)
        disk = {t: self.disk.get(("disk_file_per_thread", t), {}).get("items_per_second")
                for t in (1, 8)}
        scale = rates[8] / rates[1] if rates.get(1) else None
        disk_scale = disk[8] / disk[1] if disk[1] and disk[8] else None
        table.note("writes scale: 8 distinct targets give " +
                   (f"{scale:.2f}×" if scale else "—") + " the rate of one (disk, one file per "
                   "thread: " + (f"{disk_scale:.2f}×" if disk_scale else
                                 "not measured, scenario disk") + ")")
        self.tables.append(table)

    def run_packs(self):
        table = Table("POST /repo-pack/set, alternating between two packs")
        self.store_refs("packs")
        roots = [self.http_root(f"pack-{i:02d}") for i in range(8)]
        body = lambda root: json.dumps({"targetRoot": root, "packId": "bench-pack-a",
                                        "triggerCommand": "quor pack use", "actor": "bench"})
        with self.daemon() as d:
            if not self.available(table, d, "POST", "/repo-pack/set", body(roots[0]),
                                  route="POST /repo-pack/set"):
                self.tables.append(table)
                return
        ratios = []
        for conns in (1, 8):
            mine = roots[:conns]
            with self.daemon() as d:
                # Pack a selected everywhere: the script starts with b, so every request
                # is a change.
                for root in mine:
                    d.request("POST", "/repo-pack/set", body(root))
                before = sum(self.seeded_revision(root) for root in mine)
                # Not repeated: the changes counted must be this run's alone.
                r = self.load(table, "own target per connection", d.url(), "pack_set.lua",
                              [json_inside(x) for x in mine], conns, conns, repeat=False)
                ref = self.ref_rps("pack_set_distinct", conns)
                self.measured(table, "own target per connection", conns, d, r, "in-process",
                              ref)
                ratios.append(r["rps"] / ref if ref else None)
            added = sum(self.seeded_revision(root) for root in mine) - before
            ok = int(r["ok"])
            verdict = "" if ok <= added <= ok + conns else ": PROBLEM, some recorded nothing"
            table.note(f"{conns} connection{'s' if conns > 1 else ''}: {added} changes recorded for {ok} answers 200 "
                       f"(requests in flight at the stop add changes too){verdict}")
        self.add_ref_row(table, "own target per thread", "pack_set_distinct", 1)
        self.add_ref_row(table, "own target per thread", "pack_set_distinct", 8)
        self.store_target(table, ratios)
        self.tables.append(table)

    def run_materialize(self):
        table = Table(f"POST /materialize-derived-outputs ({', '.join(MATERIALIZE_OUTPUTS)}; "
                      f"{MATERIALIZE_REVISION} events each)")
        self.store_refs("materialize")
        roots = [self.http_root(f"materialize-{i:02d}") for i in range(8)]
        outputs = json.dumps(MATERIALIZE_OUTPUTS, separators=(",", ":"))
        with self.daemon() as d:
            for root in roots:
                transition = json.dumps({"targetRoot": root, **BENCH_TRANSITION})
                for _ in range(MATERIALIZE_REVISION - self.seeded_revision(root)):
                    status, text = d.request("POST", "/transition-execution-state", transition)
                    if status != 200:
                        raise BenchError(f"seeding {root}: transition answers {status}: "
                                         f"{text[:200].decode(errors='replace')}")
            if not self.available(table, d, "POST", "/materialize-derived-outputs",
                                  f'{{"targetRoot":{json.dumps(roots[0])},"outputs":{outputs}}}',
                                  route="POST /materialize-derived-outputs"):
                self.tables.append(table)
                return
        ratios = []
        for conns in (1, 8):
            with self.daemon() as d:
                r = self.load(table, "own target per connection", d.url(), "materialize.lua",
                              [outputs] + [json_inside(x) for x in roots[:conns]], conns, conns)
                ref = self.ref_rps("materialize_distinct", conns)
                self.measured(table, "own target per connection", conns, d, r, "in-process",
                              ref)
                ratios.append(r["rps"] / ref if ref else None)
        self.add_ref_row(table, "own target per thread", "materialize_distinct", 1)
        self.add_ref_row(table, "own target per thread", "materialize_distinct", 8)
        self.store_target(table, ratios)
        self.tables.append(table)

    def revisions(self, root):
        """Revisions of the events, state and state history of the target's database."""
        path = os.path.join(root, ".agent", "state", "runtime.sqlite3")
        conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
        try:
            events = [r[0] for r in conn.execute(
                "SELECT revision FROM execution_events ORDER BY revision")]
            state = [r[0] for r in conn.execute("SELECT revision FROM execution_state")]
            history = [r[0] for r in conn.execute(
                "SELECT revision FROM state_revisions ORDER BY revision")]
            return {"events": events, "state": state, "history": history}
        finally:
            conn.close()

    @staticmethod
    def gap_report(before, after, r, conns):
        events, history, state = after["events"], after["history"], after["state"]
        problems = []
        top = state[0] if len(state) == 1 else None
        if top is None:
            problems.append(f"{len(state)} execution_state rows")
        elif events != list(range(1, top + 1)):
            problems.append("event revisions are not 1.." + str(top) + " without gaps")
        if history and history != list(range(history[0], history[-1] + 1)):
            problems.append("state_revisions has a gap")
        if top is not None and history and history[-1] != top:
            problems.append(f"state_revisions ends at {history[-1]}, the state at {top}")
        added = len(events) - len(before["events"])
        # Requests in flight when wrk stops still commit, and a 5xx after the commit
        # (materialiser or snapshot) still added its event.
        ok, failed = int(r["ok"]), int(r["s5xx"])
        if not ok <= added <= ok + failed + conns:
            problems.append(f"{added} events added does not fit {ok} answers 200, {failed} 5xx "
                            f"and at most {conns} requests in flight")
        verdict = "no gap, no duplicate" if not problems else "PROBLEM: " + "; ".join(problems)
        return (f"revisions {verdict}; {added} events added for {ok} answers 200 (requests in "
                f"flight at the stop and 5xx after the commit add events too)")

    def run_events(self):
        table = Table(f"GET /execution-events ({EVENT_COUNT:,} events)")
        if not self.events_root:
            table.note("not yet available: " + getattr(self, "events_note", "no seeded target"))
            self.tables.append(table)
            return
        self.store_refs("events")
        path = "/execution-events?targetRoot=" + enc(self.events_root)
        with self.daemon() as d:
            if not self.available(table, d, "GET", path, route="GET /execution-events"):
                self.tables.append(table)
                return
            _, body = d.request("GET", path)
        table.note(f"answer size {len(body) / MiB:.1f} MiB")
        ratios = []
        for conns in (1, 8):
            with self.daemon() as d:
                r = self.load(table, "10,000 events", d.url(path), "get.lua", [], conns, conns)
                ref = self.ref_rps("execution_events_answer", conns)
                self.measured(table, "10,000 events", conns, d, r, "in-process with text", ref)
                ratios.append(r["rps"] / ref if ref else None)
        self.add_ref_row(table, "10,000 events", "execution_events", 1)
        self.add_ref_row(table, "10,000 events", "execution_events", 8)
        self.add_ref_row(table, "10,000 events with answer text", "execution_events_answer", 1)
        self.add_ref_row(table, "10,000 events with answer text", "execution_events_answer", 8)
        known = [x for x in ratios if x is not None]
        table.target("≥ 0.8× in-process store work plus answer text (" +
                     ", ".join("—" if x is None else f"{x:.2f}×" for x in ratios) +
                     ("" if known else "; the reference was not measured") + ")",
                     min(known) >= 0.8 if known else None)
        self.tables.append(table)

    def run_graph(self):
        meta = self.graph_meta
        table = Table(f"POST /repo-graph ({meta['nodes']:,} nodes, {meta['edges']:,} edges, "
                      f"{meta['modules']:,} modules)")
        self.store_refs("graph_persist", "graph_query")
        self.tables.append(table)
        base = os.path.join(self.http_data, "graph-persist")
        probe = self.http_root("graph-probe")
        empty = json.dumps({"targetRoot": probe, "sourceKind": "bench",
                            "compatibilityArtifacts": {}, "nodes": [], "edges": [],
                            "modules": []})
        with self.daemon() as d:
            if not self.available(table, d, "POST", "/repo-graph", empty,
                                  route="POST /repo-graph"):
                return self.query_skipped("needs POST /repo-graph")
            idle = d.status_kib("VmRSS")
            cap = max(600, self.duration)
            r = run_wrk(d.url(), "graph_persist.lua",
                        [os.path.join(self.graph_dir, "graph-body.prefix"), json_inside(base),
                         str(self.persist_count)], 1, 1, cap, until_done=True)
            ref = self.ref("graph_persist", 1)
            ref_rps = ref.get("items_per_second") if ref else None
            rss = self.measured(table, f"persist ×{self.persist_count}", 1, d, r, "in-process",
                                ref_rps)
        body = meta["prefixBytes"] + len(base) + 4
        table.note(f"body {body / MiB:.1f} MiB; time per persist is p50/p99; daemon RSS before "
                   f"the load {fmt_kib(idle)}, peak {fmt_kib(rss)} = {rss * 1024 / body:.2f}× "
                   "the body")
        table.target(f"peak RSS ≤ 6× body ({rss * 1024 / body:.2f}×)", rss * 1024 <= 6 * body)
        if ref:
            table.row("persist (in-process, 1 thr)", 1, ref_rps, ref.get("p50_us"),
                      ref.get("p99_us"))
        else:
            table.note("in-process reference graph_persist: not measured")
        raw = self.ref("graph_persist_raw_insert", 1)
        if raw:
            table.row("raw insert of the same rows (1 thr)", 1, raw.get("items_per_second"),
                      raw.get("p50_us"), raw.get("p99_us"))
        per_persist = r["p50Us"] if r["ok"] >= 1 else None
        raw_us = raw.get("p50_us") if raw else None
        table.target("persist ≤ 1.3× the raw prepared-statement insert of the same rows in one "
                     "transaction (" + (f"{per_persist / raw_us:.2f}×" if per_persist and raw_us
                                        else "—") + ")",
                     per_persist <= 1.3 * raw_us if per_persist and raw_us else None)
        if r["ok"] < 1:
            return self.query_skipped("no graph was persisted")
        self.run_graph_queries(base + "-1")

    def query_skipped(self, why):
        table = Table("GET /repo-graph/<query> on the big graph")
        table.note(f"skipped: {why}")
        self.tables.append(table)

    def run_graph_queries(self, root):
        table = Table("GET /repo-graph/<query> on the big graph")
        samples = {}
        with open(os.path.join(self.graph_dir, "graph-queries.tsv"), encoding="utf-8") as f:
            for line in f:
                kind, query = line.rstrip("\n").split("\t", 1)
                samples.setdefault(kind, query)
        ratios, p99, p50s = [], [], {}
        for kind in ("node", "file", "module", "symbol", "neighbors", "impact"):
            prefix = f"/repo-graph/{kind}?targetRoot={enc(root)}&"
            with self.daemon() as d:
                if not self.available(table, d, "GET", prefix + samples[kind],
                                      route=f"GET /repo-graph/{kind}"):
                    continue
            for conns in (1, 8):
                with self.daemon() as d:
                    r = self.load(table, kind, d.url(), "graph_query.lua",
                                  [os.path.join(self.graph_dir, "graph-queries.tsv"), kind,
                                   enc(root)], conns, conns)
                    ref = self.ref_rps(f"graph_query_{kind}", conns)
                    self.measured(table, kind, conns, d, r, "in-process", ref)
                    ratios.append(r["rps"] / ref if ref else None)
                    if conns == 1:
                        p99.append(r["p99Us"])
                        p50s[kind] = r["p50Us"]
        status_path = "/repo-graph-status?targetRoot=" + enc(root)
        with self.daemon() as d:
            status = None
            if self.available(table, d, "GET", status_path, route="GET /repo-graph-status"):
                status = self.load(table, "status", d.url(status_path), "get.lua", [], 1, 1)
                self.measured(table, "status", 1, d, status, "in-process",
                              self.ref_rps("graph_status", 1))
        for kind in ("node", "file", "module", "symbol", "neighbors", "impact"):
            for threads in (1, 8):
                if self.ref(f"graph_query_{kind}", threads):
                    self.add_ref_row(table, kind, f"graph_query_{kind}", threads)
        self.add_ref_row(table, "status", "graph_status", 1)
        self.add_ref_row(table, "bare alias COUNT(*), fresh connection", "graph_alias_count_floor",
                         1)
        table.note("1,000 samples per kind, round robin; every query also writes its log row")
        self.store_target(table, ratios)
        floor = self.ref("graph_alias_count_floor", 1)
        if floor and floor.get("p50_us"):
            over = {kind: p50s[kind] / floor["p50_us"] for kind in p50s}
            if status:
                over["status"] = status["p50Us"] / floor["p50_us"]
            table.target("status and each query at 1 connection ≤ 2× the bare COUNT(*) of the "
                         "revision's alias rows on a fresh connection (p50: " +
                         ", ".join(f"{k} {v:.2f}×" for k, v in over.items()) + ")",
                         max(over.values()) <= 2 if over else None)
        else:
            table.target("status and queries ≤ 2× the bare alias COUNT(*) (—: the count "
                         "graph_alias_count_floor was not measured)", None)
        table.target("p99 ≤ 5 ms at 1 connection (" +
                     (f"highest {fmt_us(max(p99))}, {fmt_ratio(max(p99), 5000)} the bound"
                      if p99 else "—: no query answered") + ")",
                     max(p99) <= 5000 if p99 else None)
        self.tables.append(table)

    def run_startup(self):
        table = Table("Start-up: exec to the first /health answer (hyperfine)")
        self.tables.append(table)
        with self.daemon() as d:
            if not self.available(table, d, "GET", "/health"):
                return
            time.sleep(0.2)
            idle = d.status_kib("VmRSS")
        runs = 10 if self.args.quick else 50
        out = os.path.join(self.work, "startup.json")
        probe = os.path.join(BENCH, "startup_probe.sh")
        workdir = os.path.join(self.work, "startup")
        os.makedirs(workdir, exist_ok=True)
        subprocess.run(["hyperfine", "-N", "--warmup", "3", "--runs", str(runs), "--style",
                        "none", "--export-json", out,
                        f"bash {probe} {self.daemon_bin} {workdir}",
                        f"bash {probe} --baseline"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, check=True, timeout=600)
        with open(out, encoding="utf-8") as f:
            results = json.load(f)["results"]
        stats = []
        for res in results:
            times = sorted(res["times"])
            p50 = times[len(times) // 2] * 1e6
            p99 = times[min(len(times) - 1, int(0.99 * len(times)))] * 1e6
            stats.append((p50, p99))
        table.row("daemon start-up (probe)", 1, None, stats[0][0], stats[0][1], idle)
        table.row("probe without daemon", 1, None, stats[1][0], stats[1][1])
        net = stats[0][0] - stats[1][0]
        table.note(f"{runs} runs; net start-up (median, probe overhead removed) {fmt_us(net)}; "
                   f"peak RSS column: the daemon's idle RSS after start-up")
        table.target(f"start-up median ≤ 15 ms ({fmt_us(net)}, {fmt_ratio(net, 15_000)} the bound; "
                     f"the probe alone {fmt_us(stats[1][0])})", net <= 15_000)
        table.target(f"idle RSS ≤ 16 MiB ({fmt_kib(idle)}, {fmt_ratio(idle, 16 * 1024)} the bound)",
                     idle <= 16 * 1024)

    # -------- memory and allocators

    MEMORY_PERSISTS = 8
    MEMORY_EVENT_LISTS = 160
    MEMORY_IDLE_S = 10
    MEMORY_IDLE_LIMIT_KIB = 32 * 1024

    def glibc_daemon_bin(self):
        """The same daemon linked without jemalloc (bench/CMakeLists.txt)."""
        return os.path.join(self.build, "bench", "quor-control-runtime-glibc")

    @staticmethod
    def allocator_of(daemon):
        """The allocator the running daemon really uses, read from its memory map."""
        with open(f"/proc/{daemon.proc.pid}/maps", encoding="ascii", errors="replace") as f:
            return "jemalloc" if "libjemalloc" in f.read() else "glibc malloc"

    def run_memory(self):
        table = MemoryTable("Memory after load: the daemon against the same daemon on glibc "
                            "malloc")
        self.tables.append(table)
        binaries = [self.daemon_bin]
        if os.access(self.glibc_daemon_bin(), os.X_OK):
            binaries.append(self.glibc_daemon_bin())
        else:
            table.note(f"no {self.glibc_daemon_bin()} (built when QUOR_JEMALLOC is on): the "
                       "shipped daemon alone")
        if not self.graph_meta:
            table.note("skipped: no graph body")
            return
        found = [self.memory_run(table, binary, k) for k, binary in enumerate(binaries)]
        body = found[0]["body"]
        table.note(f"body {body / MiB:.1f} MiB; {self.MEMORY_PERSISTS} POST /repo-graph one "
                   f"after another, each on its own new root, then {self.MEMORY_EVENT_LISTS} GET "
                   "/execution-events of the 10,000-event target on 8 connections; each idle "
                   f"RSS is read {self.MEMORY_IDLE_S} s after the last answer; peak RSS is "
                   "VmHWM, reset before the event lists")
        mine, other = found[0], found[1] if len(found) > 1 else None
        if mine["alloc"] != "jemalloc":
            table.note(f"the shipped daemon runs on {mine['alloc']}, not jemalloc")

        def beside(key, fmt):
            if not other or other.get(key) is None:
                return ""
            return f"; {other['alloc']}: {fmt(other[key])}"

        peak = mine.get("graph_peak")
        table.target(f"peak RSS over the graph persists ≤ 6× body ("
                     + (f"{peak * 1024 / body:.2f}×" if peak else "—")
                     + beside("graph_peak", lambda v: f"{v * 1024 / body:.2f}×") + ")",
                     peak * 1024 <= 6 * body if peak else None)
        limit = self.MEMORY_IDLE_LIMIT_KIB
        for key, what in (("graph_idle", "the graph persists"),
                          ("events_idle", "the event lists")):
            v = mine.get(key)
            table.target(f"RSS {self.MEMORY_IDLE_S} s after {what} ≤ {limit // 1024} MiB ("
                         + (f"{fmt_kib(v)} = {v / limit:.2f}× the limit" if v else "—")
                         + beside(key, fmt_kib) + ")", v <= limit if v else None)
        self.run_allocator_speed(binaries)

    def memory_run(self, table, binary, k):
        """One daemon through the persists and the event lists; gives its figures."""
        base = os.path.join(self.http_data, f"memory-{k}")
        for i in range(1, self.MEMORY_PERSISTS + 1):
            shutil.rmtree(f"{base}-{i}", ignore_errors=True)
        out = {"body": self.graph_meta["prefixBytes"] + len(base) + 4}
        with Daemon(binary, os.path.join(self.work, "run")) as d:
            alloc = out["alloc"] = self.allocator_of(d)
            time.sleep(0.5)
            table.step("started, 0.5 s idle", alloc, d.status_kib("VmRSS"), d.status_kib("VmHWM"))
            r = run_wrk(d.url(), "graph_persist.lua",
                        [os.path.join(self.graph_dir, "graph-body.prefix"), json_inside(base),
                         str(self.MEMORY_PERSISTS)], 1, 1, 1800, until_done=True)
            peak = d.status_kib("VmHWM")
            table.step(f"{self.MEMORY_PERSISTS} × POST /repo-graph", alloc, d.status_kib("VmRSS"),
                       peak, r, "peak ≤ 6× body", f"{peak * 1024 / out['body']:.2f}× body")
            if r["ok"] < self.MEMORY_PERSISTS:
                table.note(f"{alloc}: {r['ok']:.0f} of {self.MEMORY_PERSISTS} persists answered "
                           "200")
            else:
                out["graph_peak"] = peak
            out["graph_idle"] = self.idle_step(table, d, alloc, "graph persists")
            if not self.events_root:
                table.note("event lists skipped: " + getattr(self, "events_note", "no seeded "
                                                             "target"))
                return out
            reset = self.reset_peak(d)
            conns = 8
            r = run_wrk(d.url(), "get_count.lua",
                        ["/execution-events?targetRoot=" + enc(self.events_root),
                         str(self.MEMORY_EVENT_LISTS // conns)], conns, conns, 1800,
                        until_done=conns)
            table.step(f"{self.MEMORY_EVENT_LISTS} × GET /execution-events, {conns} connections",
                       alloc, d.status_kib("VmRSS"), d.status_kib("VmHWM") if reset else None, r)
            if r["ok"] < self.MEMORY_EVENT_LISTS:
                table.note(f"{alloc}: {r['ok']:.0f} of {self.MEMORY_EVENT_LISTS} event lists "
                           "answered 200")
            out["events_idle"] = self.idle_step(table, d, alloc, "event lists")
        return out

    def idle_step(self, table, d, alloc, what):
        time.sleep(self.MEMORY_IDLE_S)
        rss = d.status_kib("VmRSS")
        table.step(f"{self.MEMORY_IDLE_S} s idle after the {what}", alloc, rss, None, None,
                   f"≤ {self.MEMORY_IDLE_LIMIT_KIB // 1024} MiB",
                   f"{rss / self.MEMORY_IDLE_LIMIT_KIB:.2f}× limit")
        return rss

    @staticmethod
    def reset_peak(d):
        """Resets the daemon's VmHWM to its current RSS (Linux clear_refs 5)."""
        try:
            with open(f"/proc/{d.proc.pid}/clear_refs", "w", encoding="ascii") as f:
                f.write("5")
            return True
        except OSError:
            return False

    def run_allocator_speed(self, binaries):
        """The speed rows that must not lose by the allocator."""
        table = Table("Allocators side by side: the daemon against the same daemon on glibc "
                      "malloc")
        self.tables.append(table)
        if len(binaries) < 2:
            table.note("skipped: no daemon on glibc malloc")
            return
        mine, other = binaries
        names = {}
        for binary in binaries:
            with Daemon(binary, os.path.join(self.work, "run")) as d:
                names[binary] = self.allocator_of(d)
        self.speed_side_by_side(table, "alloc", mine, other, names)

    def run_against(self):
        """The store routes of this build against another build of the daemon (--against),
        e.g. one of an earlier commit, in the same run."""
        table = Table("Side by side: this build against the --against build")
        self.tables.append(table)
        other = self.args.against and os.path.abspath(self.args.against)
        if not other or not os.access(other, os.X_OK):
            table.note("skipped: no --against daemon" + (f" at {other}" if other else ""))
            return
        names = {self.daemon_bin: "this build", other: "--against build"}
        table.note(f"this build: {self.daemon_bin}; --against build: {other}")
        self.speed_side_by_side(table, "against", self.daemon_bin, other, names, packs=True)

    def run_busy(self):
        """bench/busy.py on this build and, given --against, the other: /health and another
        target's snapshot while one target is busy, on every CPU and on two."""
        builds = [("this build", self.daemon_bin)]
        other = self.args.against and os.path.abspath(self.args.against)
        if other and os.access(other, os.X_OK):
            builds.append(("--against build", other))
        graph_dir = os.path.join(self.data, "busy-graph")
        log("generating the busy scenario's graph body")
        for cpus in [None] + (["0,1"] if (os.cpu_count() or 1) > 2 else []):
            table = BusyTable(busy.title(BUSY_CLIENTS, cpus))
            self.tables.append(table)
            work = os.path.join(self.work, "busy", cpus or "all")
            os.makedirs(work, exist_ok=True)
            results = busy.run(builds, BUSY_CLIENTS, cpus, graph_dir, work)
            rows, notes, targets = busy.rows_and_notes(results)
            table.rows += rows
            for n in notes:
                table.note(n)
            for text, met in targets:
                table.target(text, met)
            table.note("idle: the same polls on the same daemon before A is busy, the reference; "
                       "each poll on a new connection")

    PLANTED_TIMEOUT_S = 10

    def run_planted(self):
        """Each planted store of bench/planted.py on each build, the daemon started anew for
        every store: the case's requests in order; their answers and times, what was stored,
        the victim file outside the repository, and the daemon's peak RSS."""
        builds = [(self.daemon_bin, "this build")]
        other = self.args.against and os.path.abspath(self.args.against)
        if other and os.access(other, os.X_OK):
            builds.append((other, "--against build"))
            table = PlantedTable("Planted stores: this build against the --against build")
        else:
            table = PlantedTable("Planted stores: this build")
            table.note("no --against daemon: this build alone")
        self.tables.append(table)
        base = os.path.join(self.data, "planted")
        origin = os.path.join(base, "origin")
        with Daemon(self.daemon_bin, os.path.join(self.work, "run")) as d:
            d.request("POST", "/open-target", json.dumps({"targetRoot": origin}))
        for k, case in enumerate(planted.CASES):
            for binary, name in builds:
                root = os.path.join(base, f"case-{k}-{'this' if binary == self.daemon_bin else 'other'}")
                victim = os.path.join(base, f"victim-{k}")
                with open(victim, "w", encoding="ascii") as f:
                    f.write("outside the repository")
                planted.make(origin, root, case, victim)
                target = case.target(root)
                # Read before the victim's bytes are taken and after its state is: a reader
                # of a WAL store writes its -shm.
                before = planted.stored(root, case)
                victim_bytes = read_bytes(victim)
                answers, ok = [], 0
                with Daemon(binary, os.path.join(self.work, "run")) as d:
                    for i, kind in enumerate(case.requests):
                        method, path, body = planted_request(kind, target)
                        if case.during and i == 0:
                            delay, action = case.during
                            timer = threading.Timer(delay, action, (root,))
                            timer.start()
                        start = time.monotonic()
                        try:
                            status, _ = d.request(method, path, body,
                                                  timeout=self.PLANTED_TIMEOUT_S)
                            answers.append(f"{kind}: {status} in "
                                           f"{fmt_us((time.monotonic() - start) * 1e6)}")
                            ok += int(kind != "snapshot" and status == 200)
                        except OSError:
                            answers.append(f"{kind}: no answer in {self.PLANTED_TIMEOUT_S} s")
                            break
                        finally:
                            if case.during and i == 0:
                                timer.join()
                    peak = d.status_kib("VmHWM")
                victim_after = victim_state(victim, victim_bytes)
                after = planted.stored(root, case)
                table.rows.append((case.name, name, *answers, *([""] * (2 - len(answers))),
                                   stored_text(case, before, after, ok), victim_after,
                                   fmt_kib(peak)))
                shutil.rmtree(root, ignore_errors=True)
        table.note("each case planted in a fresh copy of a store the daemon made itself; "
                   "stored: rows added to execution_events and state_revisions (events / "
                   "revisions) of the writes answered 200, the alias rows of the latest graph "
                   "revision, whether the daemon's index on node kinds is there, what the "
                   "database and its -wal grew by, the -wal left beside the store, or the nodes "
                   "of the latest graph revision and the planted ones among them; the victim "
                   "is a file outside the repository: one that a planted journal names as its "
                   "super-journal, or the other name of a hard-linked store file; changed "
                   f"when its bytes differ after the requests; a request gets "
                   f"{self.PLANTED_TIMEOUT_S} s, after which the daemon is stopped")
        table.note("planted: " + "; ".join(f"{c.name}: {c.what}" for c in planted.CASES))

    def speed_side_by_side(self, table, prefix, mine, other, names, packs=False):
        """Snapshots, transitions (and pack changes), graph persists, graph reads and start-up,
        each run on both daemons in the order mine, other, other, mine, so drift during the run
        weighs on both."""
        order = (mine, other, other, mine)
        warm = self.http_root(f"{prefix}-snapshot")
        snapshot = "/runtime-snapshot?targetRoot=" + enc(warm)
        roots = {c: [self.http_root(f"{prefix}-transition-{c}-{i:02d}") for i in range(c)]
                 for c in (1, 8)}
        pack_roots = {c: [self.http_root(f"{prefix}-pack-{c}-{i:02d}") for i in range(c)]
                      for c in (1, 8)}
        body = lambda root: json.dumps({"targetRoot": root, "eventType": "bench-step",
                                        "lifecycle": "running"})
        pack = lambda root: json.dumps({"targetRoot": root, "packId": "bench-pack-a",
                                        "triggerCommand": "quor pack use", "actor": "bench"})
        distinct = [self.http_root(f"{prefix}-snapshot-t{i:02d}") for i in range(64)]
        with Daemon(mine, os.path.join(self.work, "run")) as d:
            for root in [warm] + distinct:
                d.request("GET", "/runtime-snapshot?targetRoot=" + enc(root))
            for root in roots[8] + roots[1]:
                d.request("POST", "/transition-execution-state", body(root))
            for root in pack_roots[8] + pack_roots[1] if packs else []:
                d.request("POST", "/repo-pack/set", pack(root))
        loads = [("GET /runtime-snapshot, warm target", c, "get.lua", [], snapshot) for c in (1, 8)]
        loads += [("GET /runtime-snapshot, 64 distinct targets", 64, "get_rotate.lua",
                   ["/runtime-snapshot?targetRoot="] + [enc(x) for x in distinct], "")]
        loads += [("POST /transition-execution-state, distinct targets", c, "transition.lua",
                   [json_inside(x) for x in roots[c]], "") for c in (1, 8)]
        if packs:
            loads += [("POST /repo-pack/set, own target per connection", c, "pack_set.lua",
                       [json_inside(x) for x in pack_roots[c]], "") for c in (1, 8)]
        for label, conns, script, args, path in loads:
            self.load_side_by_side(table, label, conns, names, mine, other, script, args, path)
        if self.graph_meta:
            runs = {mine: [], other: []}
            for k, binary in enumerate(order):
                base = os.path.join(self.http_data, f"{prefix}-persist-{k}")
                for i in range(1, self.persist_count + 1):
                    shutil.rmtree(f"{base}-{i}", ignore_errors=True)
                with Daemon(binary, os.path.join(self.work, "run")) as d:
                    r = run_wrk(d.url(), "graph_persist.lua",
                                [os.path.join(self.graph_dir, "graph-body.prefix"),
                                 json_inside(base), str(self.persist_count)], 1, 1, 1800,
                                until_done=True)
                    runs[binary].append((1e6 / r["p50Us"] if r["ok"] else None, r,
                                         d.status_kib("VmHWM")))
            self.side_by_side(table, f"POST /repo-graph ×{self.persist_count}, per persist", 1,
                              names, mine, other, runs)
            self.graph_reads_side_by_side(table, os.path.join(self.http_data, f"{prefix}-persist-0-1"),
                                          names, mine, other)
        self.startup_side_by_side(table, names, mine, other)
        table.note(f"ratio: {names[mine]}'s speed over {names[other]}'s (for start-up, "
                   f"{names[other]}'s time over {names[mine]}'s); each side's best of two runs, "
                   f"run in the order {names[mine]}, {names[other]}, {names[other]}, "
                   f"{names[mine]}; a target is met unless {names[mine]} is slower by more than "
                   "the two runs of one side differ")

    def load_side_by_side(self, table, label, conns, names, mine, other, script, args, path,
                          headers=()):
        """One load on both daemons in the order mine, other, other, mine, and its rows."""
        runs = {mine: [], other: []}
        for binary in (mine, other, other, mine):
            with Daemon(binary, os.path.join(self.work, "run")) as d:
                r = self.load(table, f"{label} ({names[binary]})", d.url(path), script, args,
                              conns, min(conns, 8), headers=headers)
                runs[binary].append((r["rps"], r, d.status_kib("VmHWM")))
        self.side_by_side(table, label, conns, names, mine, other, runs)

    def graph_reads_side_by_side(self, table, root, names, mine, other):
        """Graph status and node queries on the persisted graph, at 1 connection: kept alive,
        and a new connection for every request."""
        queries = os.path.join(self.graph_dir, "graph-queries.tsv")
        status = "/repo-graph-status?targetRoot=" + enc(root)
        for how, headers in (("keep-alive", ()), ("a connection per request",
                                                  ("Connection: close",))):
            for label, script, args, path in (
                    ("GET /repo-graph-status", "get.lua", [], status),
                    ("GET /repo-graph/node", "graph_query.lua", [queries, "node", enc(root)], "")):
                self.load_side_by_side(table, f"{label}, {how}", 1, names, mine, other, script,
                                       args, path, headers)

    def side_by_side(self, table, label, conns, names, mine, other, runs):
        """Rows for both daemons (best run of each) and the no-slower target."""
        best, spread = {}, 0.0
        for binary in (mine, other):
            speeds = [x for x in runs[binary] if x[0]]
            if not speeds:
                table.note(f"{label} on {names[binary]}: no answer")
                return
            best[binary] = max(speeds, key=lambda x: x[0])
            lo = min(x[0] for x in speeds)
            spread = max(spread, 1 - lo / best[binary][0])
        for binary in (mine, other):
            speed, r, rss = best[binary]
            ratio = f"{speed / best[other][0]:.2f}×" if binary == mine else "—"
            ref = f"{names[other]} {fmt_rps(best[other][1]['rps'])}" if binary == mine else "—"
            table.rows.append((f"{label} ({names[binary]})", str(conns), fmt_rps(r["rps"]),
                               fmt_us(r["p50Us"]), fmt_us(r["p99Us"]), fmt_kib(rss), ref, ratio))
        ratio = best[mine][0] / best[other][0]
        table.target(f"{label} at {conns} connection{'s' if conns > 1 else ''}: {names[mine]} no "
                     f"slower than {names[other]} ({ratio:.2f}×; runs of one side differ by up "
                     f"to {spread:.0%})", ratio >= 1 - spread)

    def startup_side_by_side(self, table, names, mine, other):
        runs = 10 if self.args.quick else 50
        probe = os.path.join(BENCH, "startup_probe.sh")
        workdir = os.path.join(self.work, "startup")
        os.makedirs(workdir, exist_ok=True)
        nets = {mine: [], other: []}
        for k, pair in enumerate(((mine, other), (other, mine))):
            out = os.path.join(self.work, f"startup-alloc-{k}.json")
            subprocess.run(["hyperfine", "-N", "--warmup", "3", "--runs", str(runs), "--style",
                            "none", "--export-json", out]
                           + [f"bash {probe} {b} {workdir}" for b in pair]
                           + [f"bash {probe} --baseline"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, check=True, timeout=600)
            with open(out, encoding="utf-8") as f:
                results = json.load(f)["results"]
            med = [sorted(x["times"])[len(x["times"]) // 2] * 1e6 for x in results]
            p99 = [sorted(x["times"])[min(len(x["times"]) - 1, int(0.99 * len(x["times"])))]
                   * 1e6 for x in results]
            for i, binary in enumerate(pair):
                nets[binary].append((med[i] - med[2], med[i], p99[i]))
        best = {b: min(nets[b]) for b in nets}
        spread = max(1 - min(x[0] for x in nets[b]) / max(x[0] for x in nets[b]) for b in nets)
        ratio = best[other][0] / best[mine][0]
        for binary in (mine, other):
            net, p50, p99 = best[binary]
            table.rows.append((f"start-up, net of the probe ({names[binary]})", "1", "—",
                               fmt_us(net), fmt_us(p99 - (p50 - net)), "—",
                               f"{names[other]} {fmt_us(best[other][0])}" if binary == mine
                               else "—", f"{ratio:.2f}×" if binary == mine else "—"))
        table.target(f"start-up: {names[mine]} no slower than {names[other]} ({ratio:.2f}×; runs "
                     f"of one side differ by up to {spread:.0%})", ratio >= 1 - spread)

    # -------- driver

    def scenario(self, name, fn):
        if name not in self.only:
            return
        log(f"scenario {name}")
        try:
            fn()
        except Exception as e:  # one broken scenario must not lose the others' tables
            log(f"scenario {name} failed: {e!r}")
            table = Table(f"{name}: failed")
            table.note(repr(e) if not isinstance(e, BenchError) else str(e))
            self.tables.append(table)

    def run(self):
        if not os.access(self.daemon_bin, os.X_OK):
            raise BenchError(f"no daemon at {self.daemon_bin}")
        self.load_before = os.getloadavg()
        self.prepare_data()
        self.scenario("disk", self.run_disk)
        self.scenario("store", self.run_store)
        self.scenario("health", self.run_health)
        self.scenario("snapshot", self.run_snapshot)
        self.scenario("transitions", self.run_transitions)
        self.scenario("packs", self.run_packs)
        self.scenario("materialize", self.run_materialize)
        self.scenario("events", self.run_events)
        if self.graph_meta:
            self.scenario("graph", self.run_graph)
        self.scenario("startup", self.run_startup)
        self.scenario("memory", self.run_memory)
        self.scenario("against", self.run_against)
        self.scenario("planted", self.run_planted)
        self.scenario("busy", self.run_busy)

        mode = "quick, 1 s per scenario" if self.args.quick else f"{self.duration} s per scenario"
        keep = self.args.keep or self.args.work
        # The work directory goes unless asked for, so the report is kept beside the build.
        saved = os.path.join(self.build, "bench-report.md")
        head = [f"## quor-control-runtime benchmarks ({mode})", "",
                f"- machine: {os.cpu_count()} CPUs; daemon restarted for every row, peak RSS "
                "is that row's VmHWM",
                f"- report saved as {saved}" + (" and as report.md in the work directory"
                                                 if keep else ""),
                f"- work directory: {self.work}" + ("" if keep else
                                                    " (removed after the run; --keep keeps it)")]
        head.append("- load average before the run: " +
                    ", ".join(f"{x:.1f}" for x in self.load_before))
        head += [f"- {line}" for line in self.store_note.splitlines()
                 if "store_bench:" in line or "exit status" in line]
        report = "\n".join(head) + "\n\n" + "\n".join(t.render() for t in self.tables)
        for path in [saved] + ([os.path.join(self.work, "report.md")] if keep else []):
            with open(path, "w", encoding="utf-8") as f:
                f.write(report)
        print(report)
        if not keep:
            shutil.rmtree(self.work, ignore_errors=True)
        log(f"report saved as {saved}")


def main():
    parser = argparse.ArgumentParser(description="Runs the quor-control-runtime benchmarks.")
    parser.add_argument("--build", required=True, help="Release build directory")
    parser.add_argument("--quick", action="store_true", help="one second per scenario")
    parser.add_argument("--duration", type=int, default=10, help="seconds per scenario")
    parser.add_argument("--only", help="comma-separated: " + " ".join(SCENARIOS))
    parser.add_argument("--work", help="work directory (kept); default a temporary one, "
                        "removed after the run")
    parser.add_argument("--against", help="another daemon executable (e.g. a Release build of "
                        "an earlier commit) for scenario against")
    parser.add_argument("--keep", action="store_true", help="keep the temporary work directory "
                        "(data, daemon logs, benchmark JSON, report.md)")
    args = parser.parse_args()
    if args.only:
        unknown = set(args.only.split(",")) - set(SCENARIOS)
        if unknown:
            parser.error("unknown scenario: " + ", ".join(sorted(unknown)))
    try:
        Bench(args).run()
    except BenchError as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
