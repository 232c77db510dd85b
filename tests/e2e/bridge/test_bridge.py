"""The command bridge end to end: a host whose whole web client is a driver
page, steered from a loopback test server. The page runs each step through
window.__ZELKCHAT_IPC__ and posts what it saw; the test checks the answers
and looks at the real window with the X tools.

The tests of a class share one desktop and one host process and run in the
order this file defines them: a later test may rely on the window an earlier
one left behind."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
from desktop import Desktop, wait_for  # noqa: E402
from scripted_server import Steering, make_handler, start_server, stop_server  # noqa: E402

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


# ---- the tests ------------------------------------------------------------------------------

def read(path):
    with open(path, "rb") as f:
        return f.read()


def serve_fixtures(s):
    """The test server's files: remote pages, downloads and redirects."""
    for name in ("frame.html", "remote.html", "blank-top.html", "frames-store.html"):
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
    for name, target in (("to-file", "file:///etc/hostname"), ("to-data", "data:text/html,<p>replaced</p>"),
                         ("to-ftp", "ftp://127.0.0.1/x")):
        s.files["/redirect/" + name] = (b"", "text/plain", {"Location": target}, 302)


class HostCase(unittest.TestCase):
    """One desktop, the test server and the host with the driver page, for the tests of a class."""

    # Makes the test server's request handler class for a Steering.
    server_handler = staticmethod(make_handler)

    @classmethod
    def setUpClass(cls):
        cls.steering = Steering()
        try:
            cls.server = start_server(cls.steering, PORT, cls.server_handler)
        except OSError as e:
            raise AssertionError(f"the driver page reports to 127.0.0.1:{PORT}, which is taken: {e}") from e
        s = cls.steering
        serve_fixtures(s)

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
            cls._launch()
        except BaseException:
            cls._dump_log()
            cls.desk.__exit__(None, None, None)
            stop_server(cls.server)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.proc.poll() is not None:
                print(f"the host ended early with {cls.proc.returncode}", file=sys.stderr)
                cls._dump_log()
        finally:
            cls.desk.__exit__(None, None, None)
            stop_server(cls.server)

    @classmethod
    def _launch(cls):
        cls.proc = cls.desk.launch(EXE, log=cls.log)
        cls.wid = cls.desk.main_window()
        wait_for(lambda: cls.desk.info(cls.wid)["mapped"], what="the window to map")
        cls.loaded = cls.steering.wait_report("loaded", 30)

    def restart_host(self):
        """Ends the host as the system would (SIGTERM) and starts it again."""
        cls = type(self)
        cls.proc.terminate()
        cls.proc.wait(30)
        old = cls.wid

        def window_gone():
            try:
                return all(row[0] != old for row in self.desk.managed_windows())
            except AssertionError:
                return False  # a window went while the tool looked
        wait_for(window_gone, 15, what="the old window to go")
        cls._launch()

    def web_processes(self):
        """The engine's web processes of the host."""
        out = subprocess.run(["ps", "-e", "-o", "pid=,ppid=,comm="], capture_output=True, text=True).stdout
        rows = [line.split(None, 2) for line in out.splitlines() if len(line.split(None, 2)) == 3]
        children = {}
        for pid, ppid, comm in rows:
            children.setdefault(int(ppid), []).append((int(pid), comm))
        found, todo = [], [self.proc.pid]
        while todo:
            for pid, comm in children.get(todo.pop(), []):
                todo.append(pid)
                if comm.startswith("WebKitWebProces"):
                    found.append(pid)
        return sorted(found)

    def host_log(self):
        try:
            return read(self.log).decode(errors="replace")
        except OSError:
            return ""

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
    def send_step(self, name, args=None):
        """Queues a step without waiting for its report; gives its number."""
        s = self.steering
        s.seq += 1
        s.put({"seq": s.seq, "name": name, "args": args or {}})
        return s.seq

    def step(self, name, args=None, timeout=60):
        return self.steering.wait_report(self.send_step(name, args), timeout)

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


class Bridge(HostCase):
    # ---- what the page's main world holds ----
    def test_the_page_holds_the_bridge_but_not_the_native_handler(self):
        facts = self.loaded
        self.assertEqual(facts["ipc"], "object")
        self.assertTrue(facts["frozen"])
        self.assertEqual(facts["handler"], "undefined", "the native handler lives only in the relay's world")
        self.assertEqual(facts["relay"], "undefined")
        self.assertEqual(facts["href"], "zelkchat://localhost/index.desktop.html")

    # ---- names and argument decoding ----
    def test_names_match_exactly_and_arguments_decode_strictly(self):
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

    # ---- events, large and awkward payloads ----
    def test_events_reach_listeners_until_unlisten_and_payloads_travel_intact(self):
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

    # ---- every granted operation passes the permission check ----
    def test_all_granted_operations_pass_the_check(self):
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

    def test_wrong_typed_arguments_reject_each_request_and_the_host_answers_on(self):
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

    # ---- refused operations change nothing ----
    def test_refused_operations_are_refused_and_the_window_does_not_change(self):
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

    # ---- the title bar's operations act on the real window ----
    def test_title_bar_operations_act_on_the_window(self):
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

    # ---- the application's commands through the bridge ----
    def test_machine_id_is_stable_hex(self):
        a, b = self.calls([{"name": "machine_id"}, {"name": "machine_id", "omitArgs": True}])
        self.assertEqual(a["status"], "resolved", a)
        self.assertRegex(a["value"], r"^[0-9a-f]{64}$")
        self.assertEqual(b, {**a})

    def test_device_token_round_trip(self):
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

    def test_autostart_round_trip(self):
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

    def test_file_download_with_progress_events(self):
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

    def test_update_check_against_the_test_server(self):
        r = self.call("desktop_update_check", {"metadataUrl": f"{SERVER}/metadata.json"}, timeout=30000)
        self.assertEqual(r["status"], "resolved", r)
        value = r["value"]
        self.assertEqual(list(value), ["current_version", "latest_version", "available", "installer_url", "message"])
        self.assertEqual(value, {"current_version": "2.0.10", "latest_version": "2.1.0", "available": True,
                                 "installer_url": f"{SERVER}/ZelkChat-Setup-2.1.0.exe", "message": "发现新版本"})
        self.assertIn("/metadata.json", self.steering.requests)

    def test_install_refuses_what_linux_cannot_start(self):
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

    # ---- a remote frame inside the local page ----
    def test_a_remote_frame_cannot_reach_the_bridge(self):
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

    def test_a_local_frame_gets_no_bridge_and_no_native_channel_is_in_reach(self):
        r = self.step("local_frame", {"url": "frame.html"}, timeout=30)
        self.assertEqual(r, {"href": "zelkchat://localhost/frame.html", "childIpc": "undefined", "childNative": [],
                             "topNative": [], "ipcNative": 0})

    # ---- a strict content-security policy does not break the bridge ----
    def test_a_strict_content_security_policy_does_not_break_the_bridge(self):
        self.step("navigate", {"url": "csp.html"}, timeout=20)
        r = self.steering.wait_report("csp", 30)
        self.assertEqual(r, {"ipc": "object", "name": "ZelkChat", "echo": "csp \u2028 </script>",
                             "rejection": "only http/https URLs can be opened"})
        self.steering.wait_report("loaded", 30)  # the driver page is back

    # ---- the main frame stays on the embedded pages ----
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

    def test_a_remote_main_frame_navigation_is_refused_and_goes_to_the_browser(self):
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

    # ---- nothing is downloaded behind the host's back ----
    def test_the_web_view_downloads_nothing_by_itself(self):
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

    # ---- links clicked by the user ----
    def test_links_and_new_windows_open_in_the_browser(self):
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


    # ---- window.open from a click ----
    def test_window_open_from_a_click_goes_to_the_browser_and_only_for_web_addresses(self):
        desk, wid = self.desk, self.wid
        doc = self.step("hello")["doc"]
        windows = len(desk.managed_windows())
        info = desk.info(wid)
        cases = [(f"{SERVER}/popup.html?open", True), ("ftp://127.0.0.1/popup", False),
                 ("file:///etc/hostname", False), ("zelkchat://localhost/frame.html", False)]
        for url, opens in cases:
            with self.subTest(url=url):
                self.assertEqual(self.step("open_window", {"url": url}), {"ready": True})
                desk.xdotool("mousemove", "--window", str(wid), str(info["width"] // 2), str(info["height"] // 2),
                             "click", "1")
                if opens:
                    wait_for(lambda: url in self.opened_urls(), 10, what=f"the browser to be asked for {url}")
                else:
                    time.sleep(1.5)
                    self.assertNotIn(url, self.opened_urls())
                r = self.step("unlink")
                self.assertEqual(r["opened"], "null", "the page gets no window object")
                self.assertEqual((self.page(r), r["doc"]), (DRIVER_PAGE, doc))
                self.assertEqual(len(desk.managed_windows()), windows, "no second window")

    # ---- the page stays when a load fails, a redirect leaves the web, or a frame aims at the top ----
    def test_the_page_stays_when_a_main_frame_load_fails_or_goes_elsewhere(self):
        # "same": the document stays as it is. "again": the engine lost it on
        # its own (its web process ends on a redirect to a file; it commits a
        # failed redirect to data as it stands), and the window shows the
        # store's page again.
        cases = [(f"{SERVER}/redirect/to-ftp", "same"), ("http://127.0.0.1:9/nothing-listens-here", "same"),
                 ("about:blank", "same"), ("data:text/html,<p>replaced</p>", "same"),
                 (f"{SERVER}/redirect/to-data", "again"), (f"{SERVER}/redirect/to-file", "again")]
        for url, outcome in cases:
            with self.subTest(url=url):
                doc = self.step("hello")["doc"]
                if outcome == "same":
                    r = self.step("try_navigate", {"url": url, "wait": 2500}, timeout=20)
                    self.assertEqual((self.page(r), r["doc"]), (DRIVER_PAGE, doc))
                else:
                    self.steering.drop_reports("loaded")
                    self.send_step("try_navigate", {"url": url, "wait": 2500})
                    self.assertEqual(self.page(self.steering.wait_report("loaded", 30)), DRIVER_PAGE)
                self.assertEqual(self.call("plugin:app|name")["value"], "ZelkChat")
        # Frames follow no redirect out of the web either, and need no click for it.
        workers = self.web_processes()
        self.assertTrue(workers, "the engine runs a web process")
        doc = self.step("hello")["doc"]
        self.step("attach_frame", {"url": f"{SERVER}/redirect/to-ftp", "wait": 2500}, timeout=20)
        self.assertEqual(self.step("hello")["doc"], doc)
        self.assertEqual(self.web_processes(), workers, "the web process lives on")
        self.assertIsNone(self.proc.poll())

    def test_a_click_in_a_remote_frame_cannot_blank_the_window(self):
        doc = self.step("hello")["doc"]
        info = self.desk.info(self.wid)
        self.assertEqual(self.step("cover_frame", {"url": f"{SERVER}/blank-top.html"}, timeout=20), {"ready": True})
        self.desk.xdotool("mousemove", "--window", str(self.wid), str(info["width"] // 2), str(info["height"] // 2),
                          "click", "1")
        time.sleep(2)
        r = self.step("uncover", timeout=20)
        self.assertEqual((self.page(r), r["doc"]), (DRIVER_PAGE, doc))
        self.assertEqual(self.call("plugin:app|name")["value"], "ZelkChat")

    def test_only_store_documents_may_frame_a_store_document(self):
        # A store frame in the store's page loads, and reaches the top window's bridge ...
        self.step("attach_frame", {"url": "store-probe.html#local", "wait": 1500}, timeout=20)
        self.assertEqual(self.steering.wait_report("store-probe:local", 10), {"framed": True, "topIpc": "object"})
        # ... but inside a remote frame it never loads.
        self.step("attach_frame", {"url": f"{SERVER}/frames-store.html", "wait": 3000}, timeout=20)
        wait_for(lambda: "/frames-store.html" in self.steering.requests, 10, what="the remote frame")
        self.assertTrue(self.steering.no_report("store-probe:remote", 5), "a remote frame framed a store document")

    def test_scheme_and_host_in_capitals_are_still_the_store(self):
        r = self.step("replace_state", {"url": "zelkchat://LOCALHOST/index.desktop.html"}, timeout=20)
        self.assertNotIn("thrown", r, r)
        self.assertEqual(r["name"], {"status": "resolved", "value": "ZelkChat"}, r["during"])
        self.assertEqual(r["href"], DRIVER_PAGE)

    def test_engine_data_lives_under_the_identifier_and_requests_carry_the_store_origin(self):
        r = self.step("storage", timeout=30)
        self.assertEqual(r, {"local": "kept", "indexed": "kept", "origin": "zelkchat://localhost"})
        env = self.desk.env
        data = os.path.join(env["XDG_DATA_HOME"], "app.zelk.chat", "webview")
        wait_for(lambda: any(files for _, _, files in os.walk(data)), 20, what="the engine's data on disk")
        self.assertTrue(os.path.isdir(os.path.join(env["XDG_CACHE_HOME"], "app.zelk.chat", "webview")))
        for base in ("XDG_DATA_HOME", "XDG_CACHE_HOME"):
            self.assertFalse(os.path.exists(os.path.join(env[base], "zelkchat")), base)
        # What a server's origin check sees from the page.
        origins = {origin for path, origin in self.steering.origins if path == "/report"}
        self.assertIn("zelkchat://localhost", origins)
        self.assertLessEqual(origins, {"zelkchat://localhost", SERVER}, "the driver page's, or a remote frame's")

    # ---- going back ----
    def test_listeners_get_events_after_going_back(self):
        self.step("navigate", {"url": "back.html"}, timeout=20)
        back = self.steering.wait_report("loaded", 30)
        self.assertEqual(back["href"], DRIVER_PAGE)
        r = self.step("events", {"size": 1024}, timeout=60)
        self.assertNotIn("thrown", r, r)
        self.assertEqual(r["smallIntact"], [True, True])
        self.assertEqual(r["secondPayloads"], ["after"])


class HostLifecycle(HostCase):
    """What outlasts a restart, and what happens when the engine's web process ends."""

    def test_store_cookies_follow_the_web_platform_and_outlast_a_restart(self):
        r = self.step("cookies", {"set": [
            "keep=1; max-age=3600", "session=2", "gone=3; max-age=3600", "deep=4; path=/index.desktop.html; max-age=3600",
            "elsewhere=5; path=/docs", "old=6; expires=Thu, 01 Jan 1970 00:00:00 GMT",
            "root=7; path=/; expires=Fri, 01 Jan 2100 00:00:00 GMT",
            "http=8; HttpOnly", "foreign=9; domain=example.org",
        ], "frame": "frame.html"}, timeout=30)
        self.assertEqual(r, {"read": "deep=4; keep=1; session=2; gone=3; root=7", "enabled": True,
                             "frame": "keep=1; session=2; gone=3; root=7"})
        # Deleted by expiry, at once or when its time comes.
        r = self.step("cookies", {"set": ["gone=; max-age=0", "soon=10; max-age=2", "keep=11; max-age=3600"]})
        self.assertEqual(r["read"], "deep=4; keep=11; session=2; root=7; soon=10")
        time.sleep(2.5)
        self.assertEqual(self.step("cookies")["read"], "deep=4; keep=11; session=2; root=7")
        # No other origin sees them.
        self.step("frame", {"url": f"{SERVER}/frame.html"}, timeout=30)
        self.assertEqual(self.steering.wait_report("frame", 20)["cookie"], "")
        # Kept between runs in a file of the user's own; the session's cookies end with the run.
        kept = os.path.join(self.desk.data_dir(), "webview", "store-cookies.json")
        self.assertEqual(os.stat(kept).st_mode & 0o777, 0o600)
        self.restart_host()
        self.assertEqual(self.step("cookies")["read"], "deep=4; keep=11; root=7")

    def test_the_page_starts_again_when_its_web_process_ends_three_times_a_minute(self):
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                workers = self.web_processes()
                self.assertTrue(workers)
                for pid in workers:
                    os.kill(pid, signal.SIGKILL)
                facts = self.steering.wait_report("loaded", 30)
                self.assertEqual(facts["href"], DRIVER_PAGE)
                self.assertEqual(self.call("plugin:app|name")["value"], "ZelkChat")
        # A fourth time within the minute: a plain error text instead of a fourth start.
        for pid in self.web_processes():
            os.kill(pid, signal.SIGKILL)
        self.assertTrue(self.steering.no_report("loaded", 8), "the page started a fourth time")
        wait_for(lambda: "showing an error text" in self.host_log(), 10, what="the error text")
        self.assertIsNone(self.proc.poll(), "the host keeps running")
        self.assertTrue(self.desk.info(self.wid)["mapped"])


def load_tests(loader, tests, pattern):
    """Each class's tests in the order the file defines them (-k still picks)."""
    suite = unittest.TestSuite()
    for cls in (Bridge, HostLifecycle):
        names = sorted(loader.getTestCaseNames(cls), key=lambda n: getattr(cls, n).__code__.co_firstlineno)
        suite.addTests(cls(name) for name in names)
    return suite


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
