"""The real daemon as the benchmarks start it: a context manager that waits for its
metadata file and stops it on the way out."""

import http.client
import json
import os
import subprocess
import time


class BenchError(Exception):
    pass


class Daemon:
    """The real daemon with a temporary metadata file; a context manager."""

    def __init__(self, binary, work, cpus=None):
        self.binary = binary
        self.cpus = cpus  # a taskset CPU list, or None
        os.makedirs(work, exist_ok=True)
        self.meta = os.path.join(work, f"daemon-{time.monotonic_ns()}.json")
        self.log_path = self.meta + ".log"
        self.proc = None
        self.port = None

    def __enter__(self):
        logf = open(self.log_path, "wb")
        cmd = [self.binary, "daemon", "--metadata-file", self.meta]
        if self.cpus:
            cmd = ["taskset", "-c", self.cpus] + cmd
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=logf, stderr=logf)
        logf.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise BenchError(f"daemon exited with {self.proc.returncode}: {self.log_tail()}")
            try:
                with open(self.meta, encoding="utf-8") as f:
                    self.port = int(json.load(f)["port"])
                return self
            except (OSError, ValueError, KeyError):
                time.sleep(0.005)
        self.stop()
        raise BenchError("daemon wrote no metadata file within 10 s")

    def __exit__(self, *exc):
        self.stop()

    def log_tail(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()[-400:].strip()
        except OSError:
            return ""

    def status_kib(self, key):
        with open(f"/proc/{self.proc.pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        for path in (self.meta,):
            if os.path.exists(path):
                os.remove(path)

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def request(self, method, path, body=None, timeout=120):
        """One plain request (a check, not a load); gives (status, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            headers = {"Content-Type": "application/json"} if body is not None else {}
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()
