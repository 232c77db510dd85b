"""Forged input from the page end to end: the bridge host's driver page sends
what a hostile or broken caller could, and the host refuses each piece with
a clear rejection, answers every other request and keeps running. Also the
order of a download's progress events against its answer.

It steers the same driver page as test_bridge.py, through the same loopback
server; the tests share one desktop and one host process."""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, HERE)
import test_bridge  # noqa: E402
from scripted_server import make_handler  # noqa: E402
from test_bridge import SERVER, HostCase  # noqa: E402

BATCH_BOUND = 8 << 20
TOO_LARGE = "request too large: a batch holds at most 8388608 bytes"
TOO_DEEP = "malformed request: nested more than 128 levels deep"
OLD_MARK = "\u0000zelkchat-bigint:"  # how a BigInt used to travel inside the page's batch
SLOW_CHUNKS = 40
SLOW_CHUNK = b"z" * (64 * 1024)


def bigint(digits):
    return {"$bigint": str(digits)}


def slow_handler(steering):
    """The driver's server, with one body that arrives in pieces over about
    two seconds, so that a download of it sends several progress events."""
    base = make_handler(steering)

    class Handler(base):
        def do_GET(self):
            if self.path != "/slow.bin":
                return super().do_GET()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(SLOW_CHUNKS * len(SLOW_CHUNK)))
            self.end_headers()
            try:
                for _ in range(SLOW_CHUNKS):
                    self.wfile.write(SLOW_CHUNK)
                    self.wfile.flush()
                    time.sleep(0.05)
            except (BrokenPipeError, ConnectionResetError):
                pass

    return Handler


class BridgeInput(HostCase):
    server_handler = staticmethod(slow_handler)

    def batch(self, calls, timeout=60):
        return self.step("batch", {"calls": calls, "timeout": 20000}, timeout)

    def assertHostAnswers(self):
        [r] = self.batch([{"name": "plugin:app|name", "args": {}}])
        self.assertEqual(r["status"], "resolved", r)
        self.assertIsNone(self.proc.poll(), "the host is still running")

    def test_names_that_are_not_well_formed_are_refused_and_every_call_of_the_batch_settles(self):
        names = ["plugin:app|name\udc00x", "plugin:app|version", "plugin:app|name\ud800", "echo\udbff\udbffx",
                 "plugin:app|name"]
        got = self.batch([{"name": n, "args": {}} for n in names])
        self.assertEqual([r["status"] for r in got], ["rejected", "resolved", "rejected", "rejected", "resolved"],
                         got)
        for r, name in zip(got, names):
            if r["status"] == "rejected":
                self.assertRejectedWith(r, f"command {name} not found")
        # A well-formed pair is an ordinary name, which the host does not know.
        [pair] = self.batch([{"name": "echo\ud83d\ude00", "args": {}}])
        self.assertRejectedWith(pair, "command echo\U0001F600 not found")

    def test_deeply_nested_arguments_are_refused_and_the_host_answers_on(self):
        for depth, text in ((100, None), (200, TOO_DEEP), (10000, TOO_DEEP)):
            with self.subTest(depth=depth):
                r = self.step("deep", {"depth": depth})
                if text is None:
                    self.assertEqual(r["status"], "resolved", r)
                else:
                    self.assertRejectedWith(r, text)
        self.assertHostAnswers()

    def test_a_string_like_a_bigint_stays_a_string(self):
        payload = {
            "big": bigint(5),
            "list": [bigint(-2), OLD_MARK + "3", bigint(7)],
            "mark": OLD_MARK + "5",
            OLD_MARK + "9": "a key like it",
            "inside": 'x"' + OLD_MARK + "4",
        }
        r = self.step("echo", {"payload": payload})
        self.assertEqual(r["sent"]["status"], "resolved", r)
        self.assertEqual(r["got"], [{
            "big": 5,
            "list": [-2, OLD_MARK + "3", 7],
            "mark": OLD_MARK + "5",
            OLD_MARK + "9": "a key like it",
            "inside": 'x"' + OLD_MARK + "4",
        }])

    def test_a_batch_over_the_bound_is_refused_whole_and_the_next_one_is_answered(self):
        big = "a" * BATCH_BOUND
        got = self.batch([{"name": "plugin:app|name", "args": {"x": big}}, {"name": "plugin:app|version", "args": {}}],
                         timeout=120)
        for r in got:
            self.assertRejectedWith(r, TOO_LARGE)
        # Just under the bound the batch is read as usual.
        [under] = self.batch([{"name": "plugin:app|name", "args": {"x": "a" * (BATCH_BOUND - 4096)}}], timeout=120)
        self.assertEqual(under["status"], "resolved", under)
        self.assertHostAnswers()

    def test_every_progress_event_of_a_download_arrives_before_its_answer(self):
        r = self.step("download_order", {"id": "order-1", "url": f"{SERVER}/slow.bin", "name": "order.bin"},
                      timeout=90)
        self.assertEqual(r["result"]["status"], "resolved", r)
        size = SLOW_CHUNKS * len(SLOW_CHUNK)
        self.assertEqual(os.path.getsize(r["result"]["value"]), size)
        self.assertGreater(r["count"], 1, "a slow body sends progress on the way")
        self.assertEqual(r["atAnswer"], r["count"], "no event came after the answer")
        self.assertEqual(r["last"], {"id": "order-1", "downloaded": size, "total": size})


if __name__ == "__main__":
    test_bridge.EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
