"""The host on the desktops people use: resizing the frameless window from
its edges, the tray as a StatusNotifierItem (with and without a tray host
behind the watcher), the attention request, no tray host at all, a session
without a bus, the single-instance socket, and a start without a display.

Some tests run a second host whose page makes the bridge calls a loopback
server here asks for (its steps.js)."""
import ast
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from desktop import HostCase, read_text, wait_for  # noqa: E402
from scripted_server import Steering, start_server, stop_server  # noqa: E402

EXE = None
PAGE_EXE = None  # the host whose page takes steps from PageServer
PAGE_PORT = 47614  # baked into pages/steps.js
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"

# Large menu requests, made with PyGObject (a command line cannot carry them).
MENU_FLOOD = r"""
import json, sys
from gi.repository import Gio, GLib
name, path, kind, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
ids = [int(i) for i in sys.argv[5].split(",")]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
if kind == "group":
    args = GLib.Variant("(aias)", ([ids[i % len(ids)] for i in range(count)], []))
    reply = bus.call_sync(name, path, "com.canonical.dbusmenu", "GetGroupProperties", args, None, 0, 60000, None)
    print(json.dumps([entry[0] for entry in reply.unpack()[0]]))
else:
    zero = GLib.Variant("i", 0)
    args = GLib.Variant("(a(isvu))", ([(ids[i % len(ids)], "clicked", zero, 0) for i in range(count)],))
    reply = bus.call_sync(name, path, "com.canonical.dbusmenu", "EventGroup", args, None, 0, 60000, None)
    print(json.dumps(reply.unpack()[0]))
"""


class PageServer:
    """The loopback server the test page asks for steps and reports to: the
    harness's scripted server."""

    def __init__(self):
        self.steering = Steering()
        self.http = start_server(self.steering, PAGE_PORT)

    def close(self):
        stop_server(self.http)

    def wait_report(self, seq, timeout):
        return self.steering.wait_report(seq, timeout)

    def calls(self, calls, timeout_ms=10000):
        """Has the page make `calls` ([(name, args)]) one after another; each
        settles within `timeout_ms` or is reported as pending."""
        s = self.steering
        s.seq += 1
        s.put({"seq": s.seq, "name": "calls", "args": {
            "calls": [{"name": n, "args": a} for n, a in calls], "timeout": timeout_ms}})
        return s.wait_report(s.seq, timeout_ms / 1000 * len(calls) + 30)


class DesktopCase(HostCase):
    def size(self, wid):
        info = self.desk.info(wid)
        return info["width"], info["height"]

    def assert_clean_log(self):
        text = read_text(self.log) or ""
        self.assertNotIn("CRITICAL", text)
        self.assertNotRegex(text, r"(Gtk|Gdk|GLib|GLib-GIO)-WARNING")


class Resize(DesktopCase):
    def drag(self, start, delta):
        x, y = start
        self.desk.xdotool("mousemove", x, y)
        time.sleep(0.2)
        self.desk.xdotool("mousedown", "1")
        for step in range(1, 6):
            self.desk.xdotool("mousemove", x + delta[0] * step // 5, y + delta[1] * step // 5)
            time.sleep(0.05)
        self.desk.xdotool("mouseup", "1")

    def test_edge_and_corner_drags_resize_down_to_the_minimum_not_when_maximised(self):
        proc, wid = self.start_host()
        time.sleep(1.0)  # the page has loaded: its own handling must not swallow the drag
        size_file = os.path.join(self.desk.data_dir(), "window-size.txt")
        info = self.desk.info(wid)
        x, y, w, h = info["x"], info["y"], info["width"], info["height"]
        self.assertEqual((w, h), (1180, 760))

        # The right edge, 2 pixels inside the window.
        self.drag((x + w - 2, y + h // 2), (120, 0))
        wait_for(lambda: self.size(wid) == (1300, 760), what="the right-edge drag to widen the window")
        wait_for(lambda: read_text(size_file) == "1300,760", what="the new size to be remembered")

        # The top-left corner moves that corner: the window grows up and left.
        info = self.desk.info(wid)
        self.drag((info["x"] + 1, info["y"] + 1), (-50, -40))
        wait_for(lambda: self.size(wid) == (1350, 800), what="the corner drag to grow the window")

        # Far past the minimum: the window stops at 900 x 620.
        info = self.desk.info(wid)
        self.drag((info["x"] + info["width"] - 2, info["y"] + info["height"] - 2), (-900, -700))
        wait_for(lambda: self.size(wid) == (900, 620), what="the window to stop at its minimum")
        wait_for(lambda: read_text(size_file) == "900,620", what="the minimum size to be remembered")

        # Maximised, the edges are gone: a press there starts no resize.
        self.desk.run(["wmctrl", "-i", "-r", hex(wid), "-b", "add,maximized_vert,maximized_horz"])
        wait_for(lambda: "MAXIMIZED_HORZ" in self.desk.net_state(wid), what="the window to maximise")
        time.sleep(0.5)
        before = self.desk.info(wid)
        self.drag((before["x"] + before["width"] - 2, before["y"] + before["height"] // 2), (-200, 0))
        time.sleep(0.8)
        self.assertEqual(self.size(wid), (before["width"], before["height"]))
        self.assertIsNone(proc.poll())
        self.assert_clean_log()


class StatusNotifier(DesktopCase):
    # A desktop whose only tray is a StatusNotifierWatcher.
    desktop_options = {"xembed_tray": False}

    def gdbus(self, *args):
        return self.desk.run(["gdbus", "call", "--session", *args]).stdout

    def prop(self, name, iface, prop, path="/StatusNotifierItem"):
        return self.gdbus("-d", name, "-o", path, "-m", "org.freedesktop.DBus.Properties.Get", iface, prop)

    def test_item_registers_activates_the_window_and_its_menu_quits(self):
        watcher = self.desk.start_sni_watcher()
        proc, wid = self.start_host()
        line = wait_for(lambda: next((l for l in watcher() if l.startswith("registered ")), None),
                        what="the item to register with the watcher")
        name, path = line.split()[1:3]
        self.assertEqual(path, "/StatusNotifierItem")

        self.assertIn("'ZelkChat'", self.prop(name, ITEM, "ToolTip"))
        self.assertIn("false", self.prop(name, ITEM, "ItemIsMenu"))  # a left click activates
        pixmap = self.prop(name, ITEM, "IconPixmap")
        self.assertRegex(pixmap, r"\(32, 32, ")
        menu_path = re.search(r"objectpath '([^']+)'", self.prop(name, ITEM, "Menu")).group(1)
        layout = self.gdbus("-d", name, "-o", menu_path, "-m", f"{MENU}.GetLayout", "--", "0", "-1", "[]")
        labels = [ast.literal_eval(f"'{m}'") for m in re.findall(r"'label': <'([^']*)'>", layout)]
        self.assertEqual(labels, ["显示主窗口", "隐藏到托盘", "退出"])
        ids = [int(i) for i in re.findall(r"\((\d+), \{'label'", layout)]

        # The close button hides the window: the item brings it back.
        self.desk.run(["wmctrl", "-i", "-c", hex(wid)])
        wait_for(lambda: not self.desk.info(wid)["mapped"], what="the window to hide")
        self.assertIsNone(proc.poll())
        self.gdbus("-d", name, "-o", path, "-m", f"{ITEM}.Activate", "10", "10")
        wait_for(lambda: self.desk.info(wid)["mapped"], what="activation to bring the window back")
        wait_for(lambda: self.desk.active_window() == wid, what="the window to take the focus")

        # The menu's hide and quit.
        self.gdbus("-d", name, "-o", menu_path, "-m", f"{MENU}.Event", str(ids[1]), "clicked", "<0>", "0")
        wait_for(lambda: not self.desk.info(wid)["mapped"], what="the menu's hide")
        self.desk.run(["gdbus", "call", "--session", "-d", name, "-o", menu_path, "-m", f"{MENU}.Event",
                       str(ids[2]), "clicked", "<0>", "0"], check=False)
        self.assertEqual(proc.wait(timeout=15), 0)
        # No XEmbed icon beside the item.
        self.assertNotIn('("app.zelk.chat" "app.zelk.chat")', self.desk.run(["xwininfo", "-root", "-tree"]).stdout)
        self.assert_clean_log()

    def test_a_flood_of_menu_requests_is_answered_once_an_item(self):
        watcher = self.desk.start_sni_watcher()
        proc, wid = self.start_host()
        line = wait_for(lambda: next((l for l in watcher() if l.startswith("registered ")), None),
                        what="the item to register with the watcher")
        name = line.split()[1]
        menu_path = re.search(r"objectpath '([^']+)'", self.prop(name, ITEM, "Menu")).group(1)
        layout = self.gdbus("-d", name, "-o", menu_path, "-m", f"{MENU}.GetLayout", "--", "0", "-1", "[]")
        show, hide, _quit = [int(i) for i in re.findall(r"\((\d+), \{'label'", layout)]

        def flood(kind, count, ids):
            r = subprocess.run([self.desk.gi_python(), "-c", MENU_FLOOD, name, menu_path, kind, str(count),
                                ",".join(map(str, ids))], env=self.desk.env, capture_output=True, text=True,
                               timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            return json.loads(r.stdout)

        # 900,000 ids, most of them repeats or unknown: each of the four
        # known ones is answered once, and the host lives on.
        self.assertEqual(flood("group", 900_000, [hide, 0, 99, show, -1, hide, _quit, 0]), [hide, 0, show, _quit])
        self.assertIsNone(proc.poll())
        # 100,000 clicks, alternately hide and show (and an unknown id): each
        # distinct click happens once, in order, so the window ends shown.
        self.assertEqual(flood("events", 100_000, [hide, show, 77]), [77])
        wait_for(lambda: self.desk.info(wid)["mapped"], what="the window to be shown after the clicks")
        self.assertIn("'label'", self.gdbus("-d", name, "-o", menu_path, "-m", f"{MENU}.GetLayout", "--", "0", "-1",
                                            "[]"))
        self.assertIsNone(proc.poll())
        self.assert_clean_log()


    def test_a_hidden_window_comes_back_minimised_when_the_tray_goes(self):
        watcher = self.desk.start_sni_watcher()
        proc, wid = self.start_host()
        wait_for(lambda: any(l.startswith("registered ") for l in watcher()), what="the item to register")
        self.desk.run(["wmctrl", "-i", "-c", hex(wid)])
        wait_for(lambda: not self.desk.info(wid)["mapped"], what="the window to hide")
        os.killpg(watcher.proc.pid, 9)
        wait_for(lambda: wid in [row[0] for row in self.desk.managed_windows()]
                 and "_NET_WM_STATE_HIDDEN" in self.desk.net_state(wid), what="the window back in the task list")
        # With no tray left, a close minimises.
        self.desk.xdotool("windowactivate", wid)
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" not in self.desk.net_state(wid), what="the window to restore")
        self.desk.run(["wmctrl", "-i", "-c", hex(wid)])
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in self.desk.net_state(wid), what="the close to minimise")
        self.assertIsNone(proc.poll())


class WatcherWithoutHost(DesktopCase):
    # A watcher runs, but no tray host has registered with it: nothing shows
    # the item, however readily the watcher takes it.
    desktop_options = {"xembed_tray": False}

    def test_close_minimises_until_a_host_registers_and_the_window_comes_back_when_it_goes(self):
        watcher = self.desk.start_sni_watcher(host=False)
        proc, wid = self.start_host()
        wait_for(lambda: any(l.startswith("registered ") for l in watcher()), what="the item to register")
        time.sleep(0.5)  # the host's question about tray hosts is answered
        self.desk.run(["wmctrl", "-i", "-c", hex(wid)])
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in self.desk.net_state(wid), what="the close to minimise")
        self.assertIn(wid, [row[0] for row in self.desk.managed_windows()], "still in the task list")

        # A tray host registers: now close hides to the tray.
        self.desk.xdotool("windowactivate", wid)
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" not in self.desk.net_state(wid), what="the window to restore")
        watcher.set_host(True)
        time.sleep(0.5)
        self.desk.run(["wmctrl", "-i", "-c", hex(wid)])
        wait_for(lambda: not self.desk.info(wid)["mapped"], what="the close to hide the window")

        # The host goes while the window is hidden: it comes back, minimised.
        watcher.set_host(False)
        wait_for(lambda: wid in [row[0] for row in self.desk.managed_windows()]
                 and "_NET_WM_STATE_HIDDEN" in self.desk.net_state(wid), what="the window back in the task list")
        self.assertIsNone(proc.poll())
        self.assert_clean_log()


class PageCase(DesktopCase):
    """The host whose page takes steps from a PageServer."""

    def setUp(self):
        try:
            self.page = PageServer()
        except OSError as e:
            self.skipTest(f"the test page reports to 127.0.0.1:{PAGE_PORT}, which is taken: {e}")
        self.addCleanup(self.page.close)
        super().setUp()

    def start_page_host(self):
        proc = self.desk.launch(PAGE_EXE, log=self.log)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        wid = self.desk.main_window()
        wait_for(lambda: self.desk.info(wid)["mapped"], what="the window to map")
        self.assertEqual(self.page.wait_report("loaded", 60), "object")
        return proc, wid

    def urgent(self, wid):
        # The urgency flag is bit 8 of WM_HINTS' first word (its flags).
        out = self.desk.run(["xprop", "-id", str(wid), "-f", "WM_HINTS", "32x", " $0\n", "WM_HINTS"],
                            check=False).stdout
        m = re.search(r"0x[0-9a-f]+", out)
        return bool(m and int(m.group(0), 16) & 0x100)


class Attention(PageCase):
    def test_either_kind_of_request_ends_when_the_window_gets_the_focus(self):
        proc, wid = self.start_page_host()
        for kind in (1, 2):
            with self.subTest(kind=kind):
                self.desk.xdotool("windowminimize", wid)
                wait_for(lambda: self.desk.active_window() != wid, what="the window to lose the focus")
                [r] = self.page.calls([("plugin:window|request_user_attention", {"value": kind})])
                self.assertEqual(r["status"], "resolved", r)
                wait_for(lambda: self.urgent(wid), what="the urgency hint")
                self.desk.xdotool("windowactivate", wid)
                wait_for(lambda: self.desk.active_window() == wid, what="the window to take the focus")
                wait_for(lambda: not self.urgent(wid), what="the urgency hint to clear on focus")
        # A request while the window is at the front ends at once.
        [r] = self.page.calls([("plugin:window|request_user_attention", {"value": 2})])
        self.assertEqual(r["status"], "resolved", r)
        time.sleep(0.3)
        self.assertFalse(self.urgent(wid))
        self.assertIsNone(proc.poll())


class SilentSocketPeers(PageCase):
    def test_silent_peers_on_the_instance_socket_hold_up_no_bridge_call(self):
        proc, wid = self.start_page_host()
        path = os.path.join(self.desk.env["XDG_RUNTIME_DIR"], "app.zelk.chat.sock")
        wait_for(lambda: os.path.exists(path), what="the instance socket")
        # Processes of this user that connect and then send nothing. Read on
        # the main thread, each would hold the event loop for its time limit.
        peers = []
        for _ in range(20):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            peers.append(s)
        self.addCleanup(lambda: [p.close() for p in peers])
        # Every call settles within a time limit far below what the peers
        # could hold the loop for.
        results = self.page.calls([("plugin:app|name", {}), ("plugin:window|is_focused", {}),
                                   ("plugin:app|version", {})], timeout_ms=8000)
        self.assertEqual([r["status"] for r in results], ["resolved"] * 3, results)
        # A second start still hands over while they wait.
        r = subprocess.run([PAGE_EXE], env=self.desk.env, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNone(proc.poll())


class WatcherAfterStart(DesktopCase):
    # An XEmbed tray first; a watcher starts later, as a panel may at log-in.
    def test_the_icon_moves_to_the_watcher_and_shows_once(self):
        proc, wid = self.start_host()
        self.desk.tray_icon()
        watcher = self.desk.start_sni_watcher()
        wait_for(lambda: any(l.startswith("registered ") for l in watcher()), what="the item to register")
        wait_for(lambda: '("app.zelk.chat" "app.zelk.chat")' not in self.desk.run(["xwininfo", "-root", "-tree"]).stdout,
                 what="the XEmbed icon to go")
        # The watcher goes again: the XEmbed tray gets the icon back.
        os.killpg(watcher.proc.pid, 9)
        self.desk.tray_icon()
        self.desk.run(["wmctrl", "-i", "-c", hex(wid)])
        wait_for(lambda: not self.desk.info(wid)["mapped"], what="the window to hide to the XEmbed tray")
        self.assertIsNone(proc.poll())
        self.assert_clean_log()


class NoTrayHost(DesktopCase):
    desktop_options = {"xembed_tray": False}

    def test_close_minimises_and_a_second_start_restores(self):
        proc, wid = self.start_host()
        time.sleep(1.0)
        self.desk.run(["wmctrl", "-i", "-c", hex(wid)])
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in self.desk.net_state(wid), what="the window to minimise")
        self.assertIsNone(proc.poll())
        self.assertIn(wid, [row[0] for row in self.desk.managed_windows()], "still in the task list")
        r = subprocess.run([EXE], env=self.desk.env, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0)
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" not in self.desk.net_state(wid), what="the window to restore")
        self.assert_clean_log()


class NoSessionBus(DesktopCase):
    desktop_options = {"session_bus": False}

    def test_second_start_hands_over_through_the_socket(self):
        proc, wid = self.start_host()
        self.desk.xdotool("windowminimize", wid)
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in self.desk.net_state(wid), what="the window to minimise")
        r = subprocess.run([EXE, "--some-argument"], env=self.desk.env, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" not in self.desk.net_state(wid), what="the window to restore")
        time.sleep(0.5)
        titles = [row[5] for row in self.desk.managed_windows()]
        self.assertEqual(titles.count("ZelkChat"), 1, titles)
        self.assertIsNone(proc.poll())
        sock = os.path.join(self.desk.env["XDG_RUNTIME_DIR"], "app.zelk.chat.sock")
        self.assertEqual(os.stat(sock).st_mode & 0o777, 0o600)
        self.assert_clean_log()


class MissingWebExtension(DesktopCase):
    def test_start_up_fails_with_101_without_the_bridge_extension(self):
        # The executable alone, without the extension's folder beside it.
        lone = os.path.join(self.desk.root, "bin", os.path.basename(EXE))
        os.makedirs(os.path.dirname(lone))
        shutil.copy2(EXE, lone)
        r = subprocess.run([lone], env=self.desk.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 101, r.stderr)
        self.assertRegex(r.stderr, r"^error while running ZelkChat desktop app: .*zelkchat-web-extension\.so is missing "
                                   r"\(looked in .*\)\n$")


class NoDisplay(unittest.TestCase):
    def test_start_up_fails_with_101_and_the_reason(self):
        for display in (None, ":97"):
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            if display:
                env["DISPLAY"] = display
            env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
            r = subprocess.run([EXE], env=env, capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 101, r.stderr)
            self.assertRegex(r.stderr, r"^error while running ZelkChat desktop app: \S.*\n$")
            self.assertNotIn("Gtk-WARNING", r.stderr)


if __name__ == "__main__":
    EXE = HostCase.exe = os.path.abspath(sys.argv.pop(1))
    PAGE_EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
