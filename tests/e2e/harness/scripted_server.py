"""A loopback HTTP server that steers a driver page: the page asks for its
next step (GET /next?doc=<its document id>), runs it and posts what it saw
(POST /report; a "loaded" report names the current document); the
test queues steps and waits for their reports. It also serves fixed files,
each with its content type and, if given, its own headers and status, and
notes the path and Origin header of every request.

    steering = Steering()
    server = start_server(steering, port)
    steering.files["/page.html"] = (body, "text/html")
    steering.files["/moved"] = (b"", "text/plain", {"Location": "file:///etc/hostname"}, 302)
"""
import http.server
import json
import sys
import threading
import time
import urllib.parse


class Steering:
    """Steps waiting for the page, and the reports the page and remote probes sent."""

    def __init__(self):
        self.steps = []
        self.reports = {}
        self.cond = threading.Condition()
        self.doc = None  # the driver document that reported "loaded" last
        self.seq = 0
        self.files = {}
        self.requests = []
        self.origins = []  # (path, Origin header or None) of every request

    def put(self, step):
        with self.cond:
            self.steps.append(step)
            self.cond.notify_all()

    def take(self, doc, timeout):
        """The next step for the driver document `doc`, or None after `timeout`.
        A document that is no longer the current one (its page started again,
        or went) takes nothing, so no step is lost with it."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not (self.steps and (doc is None or self.doc is None or doc == self.doc)):
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)
            return self.steps.pop(0)

    def report(self, body):
        with self.cond:
            result = body.get("result")
            if body.get("seq") == "loaded" and isinstance(result, dict) and "doc" in result:
                self.doc = result["doc"]
            self.reports[str(body.get("seq"))] = result
            self.cond.notify_all()

    def wait_report(self, seq, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while str(seq) not in self.reports:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no report `{seq}` from the page within {timeout} s")
                self.cond.wait(left)
            return self.reports.pop(str(seq))

    def no_report(self, seq, wait):
        """True when no report `seq` arrives within `wait` seconds."""
        try:
            self.wait_report(seq, wait)
        except AssertionError:
            return True
        return False

    def drop_reports(self, seq):
        with self.cond:
            self.reports.pop(str(seq), None)


def make_handler(steering):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _send(self, status, body=b"", ctype="application/json", headers=None):
            self.send_response(status)
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
            self.send_header("Access-Control-Allow-Headers", "*")
            self.send_header("Cache-Control", "no-store")
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the page went away (a navigation)

        def _note(self):
            path = self.path.split("?", 1)[0]
            steering.requests.append(path)
            steering.origins.append((path, self.headers.get("Origin")))
            return path

        def do_OPTIONS(self):
            self._note()
            self._send(204)

        def do_GET(self):
            path = self._note()
            if path == "/next":
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                step = steering.take(query.get("doc", [None])[0], 2.0) or {"name": "idle"}
                self._send(200, json.dumps(step).encode())
            elif path in steering.files:
                body, ctype, *rest = steering.files[path]
                headers = rest[0] if rest else None
                status = rest[1] if len(rest) > 1 else 200
                self._send(status, body, ctype, headers)
            else:
                self._send(404, b"not found", "text/plain")

        def do_POST(self):
            self._note()
            length = int(self.headers.get("Content-Length") or 0)
            data = self.rfile.read(length)
            if self.path == "/report":
                try:
                    steering.report(json.loads(data))
                except ValueError:
                    self._send(400, b"bad report", "text/plain")
                    return
            self._send(204)

    return Handler


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def start_server(steering, port, handler=make_handler):
    """Serves `steering` on 127.0.0.1:`port` from a thread, with the request
    handler class that `handler` makes for it; raises OSError when the port
    is taken."""
    server = QuietServer(("127.0.0.1", port), handler(steering))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def stop_server(server):
    server.shutdown()
    server.server_close()
