"""The command bridge end to end: a host whose whole web client is a driver
page, steered from a loopback test server. The page runs each step through
window.__ZELKCHAT_IPC__ and posts what it saw; the test checks the answers
and looks at the real window with the X tools.

The tests share one desktop and one host process and run in name order."""
import hashlib
import http.server
import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
from desktop import Desktop, wait_for  # noqa: E402

EXE = None
PORT = 47613  # baked into pages/driver.js
SERVER = f"http://127.0.0.1:{PORT}"
MB = 1 << 20

# The operations the page is granted, by area, as the permission table lists them.
GRANTED = {
    "app": ["bundle_type", "identifier", "name", "register_listener", "remove_listener",
            "supports_multiple_windows", "version", "framework_version"],
    "event": ["emit", "emit_to", "listen", "unlisten"],
    "image": ["from_bytes", "from_path", "new", "rgba", "size"],
    "menu": ["append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
             "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
             "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
             "set_text", "text"],
    "path": ["basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"],
    "resources": ["close"],
    "tray": ["get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
             "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
             "set_visible"],
    "webview": ["get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"],
    "window": ["close", "internal_toggle_maximize", "minimize", "request_user_attention", "start_dragging",
               "toggle_maximize",
               "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
               "inner_position", "inner_size", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
               "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
               "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
               "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"],
    "notification": ["batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                     "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                     "register_action_types", "register_listener", "remove_active", "request_permission", "show"],
}
GRANTED_NAMES = [f"plugin:{area}|{op}" for area, ops in GRANTED.items() for op in ops]
# Window actions the title-bar test runs against the real window.
TITLE_BAR = {"plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close",
             "plugin:window|start_dragging"}

REFUSED = {
    "window": ["center", "create", "destroy", "hide", "maximize", "set_always_on_bottom", "set_always_on_top",
               "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
               "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
               "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
               "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable",
               "set_min_size", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
               "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints",
               "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces",
               "show", "start_resize_dragging", "unmaximize", "unminimize"],
    "webview": ["clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
                "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
                "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
                "webview_show"],
    "app": ["app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers", "remove_data_store",
            "set_app_theme", "set_dock_visibility"],
}
REFUSED_NAMES = [f"plugin:{area}|{op}" for area, ops in REFUSED.items() for op in ops]
# Arguments a real caller would pass, so that a wrongly granted operation would act.
REFUSED_ARGS = {
    "plugin:window|set_size": {"value": {"Physical": {"width": 640, "height": 480}}},
    "plugin:window|set_position": {"value": {"Physical": {"x": 5, "y": 5}}},
    "plugin:window|set_focus": {}, "plugin:window|set_title": {"value": "changed"},
    "plugin:window|set_fullscreen": {"value": True}, "plugin:window|set_decorations": {"value": True},
}

DRIVER_PAGE = "zelkchat://localhost/index.desktop.html"
VALID_TOKEN = "zc_AbCdEf0123456789.ZyXwVu9876543210_-"
DOWNLOAD_BODY = hashlib.sha256(b"seed").digest() * (300 * 1024 // 32)  # 300 KiB
# A Windows installer as far as the host can tell: 1 MiB, beginning with "MZ".
INSTALLER_BODY = b"MZ" + b"\0" * (MB - 2)


def bigint(digits):
    return {"$bigint": str(digits)}


# ---- the loopback test server ---------------------------------------------------------------

class Steering:
    """Steps waiting for the page, and the reports the page and remote probes sent."""

    def __init__(self):
        self.steps = queue.Queue()
        self.reports = {}
        self.cond = threading.Condition()
        self.seq = 0
        self.files = {}
        self.requests = []

    def report(self, body):
        with self.cond:
            self.reports[str(body.get("seq"))] = body.get("result")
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

        def do_OPTIONS(self):
            self._send(204)

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            steering.requests.append(path)
            if path == "/next":
                try:
                    step = steering.steps.get(timeout=2.0)
                except queue.Empty:
                    step = {"name": "idle"}
                self._send(200, json.dumps(step).encode())
            elif path in steering.files:
                body, ctype, *headers = steering.files[path]
                self._send(200, body, ctype, headers[0] if headers else None)
            else:
                self._send(404, b"not found", "text/plain")

        def do_POST(self):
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


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---- the tests ------------------------------------------------------------------------------

class Bridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.steering = Steering()
        try:
            cls.server = QuietServer(("127.0.0.1", PORT), make_handler(cls.steering))
        except OSError as e:
            raise unittest.SkipTest(f"the driver page reports to 127.0.0.1:{PORT}, which is taken: {e}")
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        s = cls.steering
        for name in ("frame.html", "remote.html"):
            s.files["/" + name] = (read(os.path.join(HERE, "remote", name)), "text/html; charset=utf-8")
        s.files["/probe.js"] = (read(os.path.join(HERE, "remote", "probe.js")), "text/javascript")
        s.files["/files/report.bin"] = (DOWNLOAD_BODY, "application/octet-stream")
        s.files["/ZelkChat-Setup-2.1.0.exe"] = (INSTALLER_BODY, "application/octet-stream")
        s.files["/attachment.txt"] = (b"saved behind the host's back", "text/plain",
                                      {"Content-Disposition": 'attachment; filename="attachment.txt"'})
        s.files["/blob.bin"] = (b"\0\1\2 not a type to show", "application/x-zelk-unknown")
        s.files["/popup.html"] = (b"<!doctype html><title>popup</title>", "text/html")
        s.files["/metadata.json"] = (json.dumps({
            "version": "2.1.0", "url": f" {SERVER}/ZelkChat-Setup-2.1.0.exe ",
        }).encode(), "application/json")

        cls.desk = Desktop().__enter__()
        try:
            cls.home = cls.desk.env["HOME"]
            os.makedirs(os.path.join(cls.home, "Downloads"), exist_ok=True)
            cls.keyring = cls._start_keyring()
            # The user's browser: a stand-in that notes each address it is given.
            cls.opened = os.path.join(cls.desk.root, "opened.txt")
            bin_dir = os.path.join(cls.desk.root, "bin")
            os.makedirs(bin_dir)
            with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
                f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{cls.opened}"\n')
            os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
            cls.desk.env["PATH"] = bin_dir + os.pathsep + cls.desk.env.get("PATH", "")
            cls.log = os.path.join(cls.desk.root, "host.log")
            cls.proc = cls.desk.launch(EXE, log=cls.log)
            cls.wid = cls.desk.main_window()
            wait_for(lambda: cls.desk.info(cls.wid)["mapped"], what="the window to map")
            cls.loaded = s.wait_report("loaded", 30)
        except BaseException:
            cls._dump_log()
            cls.desk.__exit__(None, None, None)
            cls.server.shutdown()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.proc.poll() is not None:
                print(f"the host ended early with {cls.proc.returncode}", file=sys.stderr)
                cls._dump_log()
        finally:
            cls.desk.__exit__(None, None, None)
            cls.server.shutdown()
            cls.server.server_close()

    @classmethod
    def _dump_log(cls):
        try:
            sys.stderr.write(read(cls.log).decode(errors="replace")[-4000:])
        except (OSError, AttributeError):
            pass

    @classmethod
    def _start_keyring(cls):
        """An unlocked Secret Service on the desktop's session bus, or None."""
        if not shutil.which("gnome-keyring-daemon"):
            return None
        p = cls.desk._start(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                            stdin=subprocess.PIPE)
        p.stdin.write(b"test-password")
        p.stdin.close()

        def owned():
            r = cls.desk.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "string:org.freedesktop.secrets"], check=False)
            return "boolean true" in r.stdout
        try:
            wait_for(owned, 10, 0.1, what="the Secret Service")
        except AssertionError:
            return None
        return p

    # ---- helpers ----
    def step(self, name, args=None, timeout=60):
        s = self.steering
        s.seq += 1
        seq = s.seq
        s.steps.put({"seq": seq, "name": name, "args": args or {}})
        return s.wait_report(seq, timeout)

    def calls(self, calls, timeout=10000, step_timeout=60):
        return self.step("calls", {"calls": calls, "timeout": timeout}, step_timeout)

    def call(self, name, args=None, **kw):
        return self.calls([{"name": name, "args": args if args is not None else {}}], **kw)[0]

    def window_snapshot(self):
        info = self.desk.info(self.wid)
        state = sorted(a for a in self.desk.net_state(self.wid).replace(",", " ").split()
                       if a.startswith("_NET_WM_STATE_"))
        return {**info, "state": state, "title": self.desk.prop(self.wid, "_NET_WM_NAME")}

    def restore_by_second_start(self):
        r = subprocess.run([EXE], env=self.desk.env, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0)
        wait_for(lambda: self.desk.info(self.wid)["mapped"]
                 and "_NET_WM_STATE_HIDDEN" not in self.desk.net_state(self.wid), 15,
                 what="the window to come back")

    def assertRejectedWith(self, outcome, text):
        self.assertEqual(outcome["status"], "rejected", outcome)
        self.assertEqual(outcome["type"], "string", outcome)
        self.assertEqual(outcome["value"], text)

    def assertPassesCheck(self, outcome):
        self.assertNotEqual(outcome["status"], "pending", f"{outcome['name']} never settled")
        if outcome["status"] == "rejected":
            self.assertEqual(outcome["type"], "string", outcome)
            self.assertFalse(outcome["value"].endswith("not allowed"), outcome)

    # ---- 1: what the page's main world holds ----
    def test_01_the_page_holds_the_bridge_but_not_the_native_handler(self):
        facts = self.loaded
        self.assertEqual(facts["ipc"], "object")
        self.assertTrue(facts["frozen"])
        self.assertEqual(facts["handler"], "undefined", "the native handler lives only in the relay's world")
        self.assertEqual(facts["relay"], "undefined")
        self.assertEqual(facts["href"], "zelkchat://localhost/index.desktop.html")

    # ---- 2: names and argument decoding ----
    def test_02_names_match_exactly_and_arguments_decode_strictly(self):
        arg = lambda key, cmd: f"invalid args `{key}` for command `{cmd}`: "
        cases = [
            # (name, args, expected: exact text, ("prefix", text), or "decoded")
            ("FLASH_TRAY_FOR_MESSAGE", {}, "command FLASH_TRAY_FOR_MESSAGE not found"),
            ("flash_tray_for_message ", {}, "command flash_tray_for_message  not found"),
            ("Machine_id", {}, "command Machine_id not found"),
            ("no_such_command", {}, "command no_such_command not found"),
            ("device_token_set", {}, ("prefix", arg("token", "device_token_set"))),
            ("device_token_set", {"token": None}, ("prefix", arg("token", "device_token_set"))),
            ("device_token_set", {"token": 12345}, ("prefix", arg("token", "device_token_set"))),
            ("set_desktop_autostart_enabled", {"enabled": "true"},
             ("prefix", arg("enabled", "set_desktop_autostart_enabled"))),
            ("set_desktop_autostart_enabled", {"enabled": 1},
             ("prefix", arg("enabled", "set_desktop_autostart_enabled"))),
            ("open_external_url", {"url": None}, ("prefix", arg("url", "open_external_url"))),
            ("desktop_update_check", {"metadataUrl": 7}, ("prefix", arg("metadataUrl", "desktop_update_check"))),
            ("desktop_update_download", {"url": "x", "version": "1", "sha256": 5},
             ("prefix", arg("sha256", "desktop_update_download"))),
        ]
        for bad in (-1, 1.5, "1024", bigint(18446744073709551616), bigint(-1), True, [1]):
            cases.append(("desktop_update_download",
                          {"url": "ftp://127.0.0.1/x", "version": "2.1.0", "expectedSize": bad},
                          ("prefix", arg("expectedSize", "desktop_update_download"))))
        # These decode; the command then refuses its address, which is no argument error.
        for good in (0, 1048576, bigint(18446744073709551615), None):
            cases.append(("desktop_update_download",
                          {"url": "ftp://127.0.0.1/x", "version": "2.1.0", "expectedSize": good, "extra": [1, 2]},
                          "decoded"))
        cases.append(("desktop_update_download", {"url": "ftp://127.0.0.1/x", "version": "2.1.0"}, "decoded"))
        results = self.calls([{"name": n, "args": a} for n, a, _ in cases])
        for (name, args, expected), got in zip(cases, results):
            with self.subTest(name=name, args=args):
                self.assertEqual(got["status"], "rejected", got)
                self.assertEqual(got["type"], "string", got)
                if expected == "decoded":
                    # Past decoding, the command itself refuses the address.
                    self.assertEqual(got["value"], "安装包地址无效")
                elif isinstance(expected, tuple):
                    self.assertTrue(got["value"].startswith(expected[1]), got["value"])
                else:
                    self.assertEqual(got["value"], expected)
        # Extra keys are ignored; a call without any argument object works.
        extra = self.calls([
            {"name": "set_desktop_autostart_enabled", "args": {"enabled": False, "enable": True, "x": {"y": 1}}},
            {"name": "get_desktop_autostart_enabled", "omitArgs": True},
        ])
        self.assertEqual([r["status"] for r in extra], ["resolved", "resolved"], extra)
        self.assertEqual([r["value"] for r in extra], [False, False])

    # ---- 3: events, large and awkward payloads ----
    def test_03_events_reach_listeners_until_unlisten_and_payloads_travel_intact(self):
        r = self.step("events", {"size": MB}, timeout=90)
        self.assertNotIn("thrown", r, r)
        self.assertEqual(r["emitted"], {"status": "resolved", "value": None})
        self.assertEqual(r["bigEmitted"], {"status": "resolved", "value": None})
        self.assertEqual(r["smallEvent"], "e2e-echo")
        self.assertEqual(r["smallIds"], [True, True], "each handler sees its own listener id")
        self.assertEqual(r["smallIntact"], [True, True])
        self.assertEqual(r["bigIntact"], [True, True], "a megabyte with U+2028 and </script> arrives intact")
        self.assertGreaterEqual(r["bigLength"], MB)
        self.assertEqual(r["firstPayloads"], [], "nothing after unlisten")
        self.assertEqual(r["secondPayloads"], ["after"], "the other listener keeps listening until its unlisten")

        big = self.step("big_request", {"size": MB}, timeout=60)
        self.assertRejectedWith(big, "only http/https URLs can be opened")

    # ---- 4: every granted operation passes the permission check ----
    def test_04_all_granted_operations_pass_the_check(self):
        self.assertEqual(len(GRANTED_NAMES), 113)
        self.assertEqual(len(set(GRANTED_NAMES)), 113)
        before = self.window_snapshot()
        sweep = [n for n in GRANTED_NAMES if n not in TITLE_BAR]
        # internal_toggle_maximize runs twice, so the window ends as it began.
        sweep.append("plugin:window|internal_toggle_maximize")
        results = self.calls([{"name": n, "args": {}, "brief": True} for n in sweep], timeout=5000,
                             step_timeout=120)
        for got in results:
            with self.subTest(op=got["name"]):
                self.assertPassesCheck(got)
        by_name = {r["name"]: r for r in results}
        self.assertEqual(by_name["plugin:app|name"]["value"], "ZelkChat")
        self.assertEqual(by_name["plugin:app|version"]["value"], "2.0.10")
        self.assertEqual(by_name["plugin:app|identifier"]["value"], "app.zelk.chat")
        self.assertEqual(by_name["plugin:window|get_all_windows"]["value"], ["main"])
        self.assertEqual(by_name["plugin:window|is_visible"]["value"], True)
        wait_for(lambda: self.window_snapshot()["state"] == before["state"], 5, what="the window's state to settle")

    def test_04_wrong_typed_arguments_reject_each_request_and_the_host_answers_on(self):
        before = self.window_snapshot()
        # What this host provides: the rest answers "not provided" before it looks at arguments.
        probe = self.calls([{"name": n, "args": 1} for n in GRANTED_NAMES], timeout=5000, step_timeout=120)
        provided = [r["name"] for r in probe if not r["value"].endswith("is not provided by this host")]
        self.assertIn("plugin:window|close", provided)
        self.assertIn("plugin:notification|notify", provided)
        calls = [{"name": n, "args": a} for n in provided for a in (1, [1, 2], "x", True)]
        calls += [{"name": n, "args": a, "key": k} for n, a, k in [
            ("plugin:window|monitor_from_point", {"x": "a", "y": 1}, "x"),
            ("plugin:window|monitor_from_point", {"x": 1}, "y"),
            ("plugin:window|request_user_attention", {"value": {"a": 1}}, "value"),
            ("plugin:event|emit_to", {"event": "e", "target": 5}, "target"),
            ("plugin:event|emit_to", {"event": "e", "target": {"label": 5}}, "target.label"),
            ("plugin:event|emit", {"event": 5}, "event"),
            ("plugin:event|listen", {"event": ["e"]}, "event"),
            ("plugin:event|unlisten", {"event": "e", "eventId": "1"}, "eventId"),
            ("plugin:notification|notify", {"title": 1}, "title"),
            ("plugin:notification|notify", {"options": {"body": []}}, "options.body"),
        ]]
        # One batch holds them all, with a good request in the middle and at the end.
        good = {"name": "plugin:app|name", "args": {}, "good": True}
        calls.insert(len(calls) // 2, good)
        calls.append(good)
        results = self.step("batch", {"calls": calls, "timeout": 5000}, timeout=120)
        for c, got in zip(calls, results):
            with self.subTest(op=c["name"], args=c["args"]):
                if c.get("good"):
                    self.assertEqual(got, {"name": c["name"], "status": "resolved", "value": "ZelkChat"})
                    continue
                self.assertEqual(got["status"], "rejected", got)
                self.assertEqual(got["type"], "string", got)
                self.assertIn(f"for operation `{c['name']}`", got["value"])
                if "key" in c:
                    self.assertTrue(got["value"].startswith(f"invalid args `{c['key']}` "), got["value"])
        self.assertIsNone(self.proc.poll(), "the host is still running")
        self.assertEqual(self.call("get_desktop_autostart_enabled")["status"], "resolved")
        time.sleep(0.3)
        self.assertEqual(self.window_snapshot(), before)

    # ---- 5: refused operations change nothing ----
    def test_05_refused_operations_are_refused_and_the_window_does_not_change(self):
        self.assertEqual(len(REFUSED_NAMES), 66)
        self.assertFalse(set(REFUSED_NAMES) & set(GRANTED_NAMES))
        before = self.window_snapshot()
        results = self.calls([{"name": n, "args": REFUSED_ARGS.get(n, {})} for n in REFUSED_NAMES])
        for got in results:
            with self.subTest(op=got["name"]):
                self.assertRejectedWith(got, f"{got['name']} not allowed")
        time.sleep(0.5)
        self.assertEqual(self.window_snapshot(), before)
        self.assertIsNone(self.proc.poll())

    # ---- 6: the title bar's operations act on the real window ----
    def test_06_title_bar_operations_act_on_the_window(self):
        desk, wid = self.desk, self.wid
        self.assertEqual(self.call("plugin:window|minimize")["status"], "resolved")
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in desk.net_state(wid), 10, what="the window to minimise")
        self.restore_by_second_start()
        self.assertEqual(self.call("plugin:window|is_minimized")["value"], False)

        maximized = lambda: {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"} <= set(
            self.window_snapshot()["state"])
        self.assertEqual(self.call("plugin:window|toggle_maximize")["status"], "resolved")
        wait_for(maximized, 10, what="the window to maximise")
        self.assertEqual(self.call("plugin:window|is_maximized")["value"], True)
        self.assertEqual(self.call("plugin:window|toggle_maximize")["status"], "resolved")
        wait_for(lambda: not maximized(), 10, what="the window to unmaximise")
        info = desk.info(wid)
        self.assertEqual((info["width"], info["height"]), (1180, 760))

        focused = self.call("plugin:window|is_focused")
        self.assertEqual(focused["status"], "resolved")
        self.assertIs(focused["value"], desk.active_window() == wid)

        # A drag that no button holds: it resolves and leaves the window where it is.
        place = (info["x"], info["y"])
        self.assertEqual(self.call("plugin:window|start_dragging")["status"], "resolved")
        desk.xdotool("key", "Escape")
        time.sleep(0.3)
        self.assertEqual((desk.info(wid)["x"], desk.info(wid)["y"]), place)

        # Close hides to the tray; the process stays.
        self.assertEqual(self.call("plugin:window|close")["status"], "resolved")
        wait_for(lambda: not desk.info(wid)["mapped"], 10, what="the window to hide")
        time.sleep(0.3)
        self.assertIsNone(self.proc.poll(), "close only hides the window")
        self.restore_by_second_start()
        self.assertEqual(self.call("plugin:window|is_visible")["value"], True)

    # ---- 7: the application's commands through the bridge ----
    def test_07_machine_id_is_stable_hex(self):
        a, b = self.calls([{"name": "machine_id"}, {"name": "machine_id", "omitArgs": True}])
        self.assertEqual(a["status"], "resolved", a)
        self.assertRegex(a["value"], r"^[0-9a-f]{64}$")
        self.assertEqual(b, {**a})

    def test_07_device_token_round_trip(self):
        set_bad, set_ok, got = self.calls([
            {"name": "device_token_set", "args": {"token": "xx_notatoken"}},
            {"name": "device_token_set", "args": {"token": VALID_TOKEN}},
            {"name": "device_token_get"},
        ])
        self.assertEqual(set_bad, {"name": "device_token_set", "status": "resolved", "value": False})
        if self.keyring is None:
            print("\nno Secret Service here: device_token_set may only answer false", file=sys.stderr)
            self.assertEqual(set_ok["status"], "resolved")
            self.assertIn(set_ok["value"], (True, False))
            if set_ok["value"] is False:
                self.assertIsNone(got["value"])
            return
        self.assertEqual(set_ok["value"], True, set_ok)
        self.assertEqual(got["value"], VALID_TOKEN)
        stored = read(os.path.join(self.desk.data_dir(), "device.json"))
        self.assertNotIn(VALID_TOKEN.encode(), stored, "the token is not stored in the clear")

    def test_07_autostart_round_trip(self):
        entry_dir = os.path.join(self.desk.env["XDG_CONFIG_HOME"], "autostart")
        results = self.calls([
            {"name": "get_desktop_autostart_enabled"},
            {"name": "set_desktop_autostart_enabled", "args": {"enabled": True}},
            {"name": "get_desktop_autostart_enabled"},
        ])
        self.assertEqual([r["value"] for r in results], [False, True, True], results)
        entries = os.listdir(entry_dir)
        self.assertEqual(len(entries), 1, entries)
        self.assertIn(os.path.basename(EXE), read(os.path.join(entry_dir, entries[0])).decode())
        results = self.calls([
            {"name": "set_desktop_autostart_enabled", "args": {"enabled": False}},
            {"name": "get_desktop_autostart_enabled"},
        ])
        self.assertEqual([r["value"] for r in results], [False, False], results)
        self.assertEqual(os.listdir(entry_dir), [])

    def test_07_file_download_with_progress_events(self):
        name = "季度 报告.bin"
        r = self.step("download", {"id": "dl-1", "url": f"{SERVER}/files/report.bin", "name": name}, timeout=90)
        self.assertEqual(r["result"]["status"], "resolved", r)
        path = r["result"]["value"]
        self.assertEqual(os.path.dirname(path), os.path.join(self.home, "Downloads"))
        self.assertEqual(read(path), DOWNLOAD_BODY)
        self.assertGreaterEqual(r["count"], 1)
        last = r["tail"][-1]
        self.assertEqual(last, {"id": "dl-1", "downloaded": len(DOWNLOAD_BODY), "total": len(DOWNLOAD_BODY)})
        self.assertEqual(list(last), ["id", "downloaded", "total"], "members in the order the web client reads")
        for p in r["head"] + r["tail"]:
            self.assertEqual(p["id"], "dl-1")
        self.assertFalse([f for f in os.listdir(os.path.dirname(path)) if f.endswith(".zcdownload")])

        # A name of its own comes next to an existing file: nothing is replaced.
        again = self.step("download", {"id": "dl-2", "url": f"{SERVER}/files/report.bin", "name": name}, timeout=90)
        self.assertEqual(again["result"]["status"], "resolved", again)
        self.assertNotEqual(again["result"]["value"], path)
        self.assertEqual(read(path), DOWNLOAD_BODY)

    def test_07_update_check_against_the_test_server(self):
        r = self.call("desktop_update_check", {"metadataUrl": f"{SERVER}/metadata.json"}, timeout=30000)
        self.assertEqual(r["status"], "resolved", r)
        value = r["value"]
        self.assertEqual(list(value), ["current_version", "latest_version", "available", "installer_url", "message"])
        self.assertEqual(value, {"current_version": "2.0.10", "latest_version": "2.1.0", "available": True,
                                 "installer_url": f"{SERVER}/ZelkChat-Setup-2.1.0.exe", "message": "发现新版本"})
        self.assertIn("/metadata.json", self.steering.requests)

    def test_07_install_refuses_what_linux_cannot_start(self):
        # Downloaded into the private update folder (plain http needs the digest) ...
        got = self.call("desktop_update_download", {
            "url": f"{SERVER}/ZelkChat-Setup-2.1.0.exe", "version": "2.1.0",
            "sha256": hashlib.sha256(INSTALLER_BODY).hexdigest(), "expectedSize": len(INSTALLER_BODY),
        }, timeout=60000, step_timeout=90)
        self.assertEqual(got["status"], "resolved", got)
        folder = os.path.join(self.desk.env["XDG_CACHE_HOME"], "ZelkChatUpdate")
        self.assertEqual(os.path.dirname(got["value"]), folder)
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        self.assertEqual(read(got["value"]), INSTALLER_BODY)
        # ... and refused by the hand-over: the host says why and keeps running.
        r = self.call("desktop_update_install", {"path": got["value"]})
        self.assertEqual(r["status"], "rejected", r)
        self.assertTrue(r["value"].startswith("启动安装程序失败："), r)
        self.assertGreater(len(r["value"]), len("启动安装程序失败："))
        time.sleep(0.5)
        self.assertIsNone(self.proc.poll(), "the host must not exit")
        self.assertEqual(self.call("machine_id")["status"], "resolved")

    # ---- 8: a remote frame inside the local page ----
    def test_08_a_remote_frame_cannot_reach_the_bridge(self):
        before = self.window_snapshot()
        r = self.step("frame", {"url": f"{SERVER}/frame.html"}, timeout=30)
        self.assertEqual(r, {"childThrew": True}, "the local page cannot look into the remote frame either")
        probe = self.steering.wait_report("frame", 20)
        self.assertEqual(probe["ipc"], "undefined")
        self.assertEqual(probe["handler"], "undefined")
        self.assertEqual(probe["relay"], "undefined")
        self.assertFalse(probe["topLevel"])
        self.assertTrue(probe["parentThrew"], "the parent's bridge is out of a remote frame's reach")
        self.assertEqual(probe["answers"], 0, "forged relay requests get no answer")
        self.assertEqual(probe["native"], [], "no native channel in a remote frame")
        self.assertEqual(self.window_snapshot(), before)
        self.assertEqual(self.call("get_desktop_autostart_enabled")["value"], False)

    def test_08_a_local_frame_gets_no_bridge_and_no_native_channel_is_in_reach(self):
        r = self.step("local_frame", {"url": "frame.html"}, timeout=30)
        self.assertEqual(r, {"href": "zelkchat://localhost/frame.html", "childIpc": "undefined", "childNative": [],
                             "topNative": [], "ipcNative": 0})

    # ---- 9: a strict content-security policy does not break the bridge ----
    def test_09_a_strict_content_security_policy_does_not_break_the_bridge(self):
        self.step("navigate", {"url": "csp.html"}, timeout=20)
        r = self.steering.wait_report("csp", 30)
        self.assertEqual(r, {"ipc": "object", "name": "ZelkChat", "echo": "csp \u2028 </script>",
                             "rejection": "only http/https URLs can be opened"})
        self.steering.wait_report("loaded", 30)  # the driver page is back

    # ---- 10: the main frame stays on the embedded pages ----
    @staticmethod
    def page(report):
        return report["href"].split("#", 1)[0]

    def opened_urls(self):
        try:
            return read(self.opened).decode().splitlines()
        except FileNotFoundError:
            return []

    def home_files(self):
        found = set()
        for root, dirs, files in os.walk(self.home):
            found.update(os.path.join(root, f) for f in files)
        return found

    def test_10_a_remote_main_frame_navigation_is_refused_and_goes_to_the_browser(self):
        before = self.window_snapshot()
        seen = len(self.steering.requests)
        r = self.step("try_navigate", {"url": f"{SERVER}/remote.html", "wait": 2500}, timeout=20)
        self.assertEqual(self.page(r), DRIVER_PAGE, "the page stays where it was")
        wait_for(lambda: f"{SERVER}/remote.html" in self.opened_urls(), 10, what="the browser to be asked")
        self.assertNotIn("/probe.js", self.steering.requests[seen:], "the remote page never ran")
        # A file address (what a file dropped on the window becomes) does not load either.
        r = self.step("try_navigate", {"url": "file:///etc/hostname", "wait": 1500}, timeout=20)
        self.assertEqual(self.page(r), DRIVER_PAGE)
        self.assertNotIn("file:///etc/hostname", self.opened_urls())
        self.assertEqual(self.window_snapshot(), before)
        self.assertEqual(self.call("plugin:app|name")["value"], "ZelkChat")
        self.assertIsNone(self.proc.poll())

    # ---- 11: nothing is downloaded behind the host's back ----
    def test_11_the_web_view_downloads_nothing_by_itself(self):
        before = self.home_files()
        seen = len(self.steering.requests)
        # Each case is checked at once: a later download of the same name
        # could remove an earlier file again.
        for step, url in (("attach_frame", f"{SERVER}/attachment.txt"), ("attach_frame", f"{SERVER}/blob.bin"),
                          ("download_link", f"{SERVER}/attachment.txt")):
            with self.subTest(step=step, url=url):
                self.step(step, {"url": url, "wait": 2500}, timeout=20)
                wait_for(lambda: url[len(SERVER):] in self.steering.requests[seen:], 20,
                         what=f"the engine to ask for {url}")
                time.sleep(1)  # what the engine would save has had time to land
                self.assertEqual(self.home_files() - before, set(), "nothing was written under the home folder")
        self.assertEqual(self.page(self.step("hello")), DRIVER_PAGE)
        self.assertEqual(self.call("plugin:app|name")["value"], "ZelkChat")

    # ---- 12: links clicked by the user ----
    def test_12_links_and_new_windows_open_in_the_browser(self):
        desk, wid = self.desk, self.wid
        windows = len(desk.managed_windows())
        info = desk.info(wid)
        for target, url in (("_blank", f"{SERVER}/popup.html?new"), (None, f"{SERVER}/popup.html?same")):
            with self.subTest(target=target):
                self.assertEqual(self.step("link", {"url": url, "target": target}), {"ready": True})
                desk.xdotool("mousemove", "--window", str(wid), str(info["width"] // 2), str(info["height"] // 2),
                             "click", "1")
                wait_for(lambda: url in self.opened_urls(), 10, what=f"the browser to be asked for {url}")
                # A navigation that starts cancels the page's pending poll; let the
                # server's side of it run out before the next step.
                time.sleep(2.5)
                self.assertEqual(self.page(self.step("unlink")), DRIVER_PAGE)
                self.assertEqual(len(desk.managed_windows()), windows, "no second window")
        self.assertIsNone(self.proc.poll())


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
