"""Shared pieces of the desktop benchmark runners: the loopback server the
bench pages report to, launching and stopping a program with all its web
processes, and reading their memory from /proc."""
import json
import os
import queue
import signal
import statistics
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "harness"))
from desktop import Desktop  # noqa: E402,F401


def bench_port(build):
    with open(os.path.join(build, "bench", "startup", "port")) as f:
        return int(f.read().strip())


class Beacon:
    """A loopback HTTP server; every request a page makes is queued as
    (arrival ms since the epoch, path, query dict, body text)."""

    def __init__(self, port):
        self.messages = queue.Queue()
        beacon = self

        class Handler(BaseHTTPRequestHandler):
            def _answer(self):
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Headers", "*")
                self.end_headers()

            def do_OPTIONS(self):
                self._answer()

            def do_GET(self):
                self._record("")

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                self._record(self.rfile.read(length).decode("utf-8", "replace"))

            def _record(self, body):
                at = time.time() * 1000.0
                url = urlsplit(self.path)
                query = {k: v[-1] for k, v in parse_qs(url.query).items()}
                self._answer()
                beacon.messages.put((at, url.path, query, body))

            def log_message(self, *args):
                pass

        try:
            self.server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        except OSError as e:
            raise SystemExit(f"cannot listen on 127.0.0.1:{port} ({e}); reconfigure with "
                             f"-DZELKCHAT_BENCH_PORT=<free port> and rebuild the bench programs")
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def drain(self):
        while not self.messages.empty():
            self.messages.get_nowait()

    def wait(self, path, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no report on {path} within {timeout} s")
            try:
                message = self.messages.get(timeout=left)
            except queue.Empty:
                continue
            if message[1] == path:
                return message


# ---- processes ---------------------------------------------------------------

def _parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    # The name may hold spaces and brackets: the fields start after the last ")".
    return int(text[text.rindex(")") + 2:].split()[1])


def _name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def descendants(pid):
    """[(pid, name)] of every process below pid."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            parent = _parent_of(int(entry))
            if parent is not None:
                children.setdefault(parent, []).append(int(entry))
    found, todo = [], list(children.get(pid, []))
    while todo:
        child = todo.pop()
        found.append((child, _name_of(child)))
        todo.extend(children.get(child, []))
    return found


def memory_of(pid):
    """(Rss, Pss) in KiB from /proc/<pid>/smaps_rollup."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0] in ("Rss:", "Pss:"):
                values[parts[0][:-1]] = int(parts[1])
    return values["Rss"], values["Pss"]


def memory_report(pid):
    """The program's own memory and the sum over its web processes, KiB."""
    rss, pss = memory_of(pid)
    web_rss = web_pss = 0
    names = []
    for child, name in descendants(pid):
        try:
            r, p = memory_of(child)
        except (OSError, KeyError):
            continue
        web_rss += r
        web_pss += p
        names.append(name)
    return {"rss": rss, "pss": pss, "web_rss": web_rss, "web_pss": web_pss, "web_names": sorted(names)}


def stop(proc, timeout=10.0):
    """Ends the program's process group (the web processes are in it) and
    waits until none of it is left, so the next run starts on a quiet desktop."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=timeout)
    except Exception:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    deadline = time.monotonic() + timeout
    while _group_alive(proc.pid):
        if time.monotonic() > deadline:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


# ---- figures -----------------------------------------------------------------

def median(values):
    return statistics.median(values) if values else float("nan")


def mib(kib):
    return kib / 1024.0


def ratio(a, b):
    return a / b if b else float("nan")


def dump(path, data):
    with open(path, "w") as f:
        json.dump(data, f, indent=1)
