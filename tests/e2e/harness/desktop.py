"""A throwaway desktop for end-to-end tests: Xvfb with openbox (window
manager), xcompmgr (compositor, for RGBA visuals) and trayer (XEmbed tray
host), a private session bus, and private home and data folders. The host
runs in it as a real process; the tests look at it with the X tools.
Desktop(xembed_tray=False) leaves the XEmbed tray out, Desktop(session_bus=False)
the session bus; start_sni_watcher() adds a StatusNotifierWatcher.

Bring-up waits for what each piece needs (the X server's display, the window
manager's check window, the compositor's and the tray's selections) for as
long as that piece's process runs, bounded only by a generous limit
(ZELK_E2E_BRINGUP_LIMIT seconds per piece, default 240), so a loaded machine
only makes it slower. A bring-up that fails anyway is torn down and tried once
more, and the output says so."""
import ctypes
import ctypes.util
import os
import sys
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest


def _free_display():
    for n in range(90, 200):
        if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return n
    raise RuntimeError("no free X display number")


def wait_for(predicate, timeout=10.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


BRINGUP_LIMIT = float(os.environ.get("ZELK_E2E_BRINGUP_LIMIT", "240"))


def wait_while_running(proc, predicate, what, interval=0.05):
    """Waits until `predicate` holds. Fails at once when `proc` has ended, and
    only after BRINGUP_LIMIT seconds while it still runs."""
    started = time.monotonic()
    while True:
        try:
            value = predicate()
        except subprocess.TimeoutExpired:
            value = None  # a tool that is slow to answer on a loaded machine
        if value:
            waited = time.monotonic() - started
            if waited > 10:
                print(f"desktop: {what} took {waited:.1f} s to come up", file=sys.stderr)
            return value
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"{what} ended (exit {proc.returncode}) before it came up")
        if time.monotonic() - started > BRINGUP_LIMIT:
            raise AssertionError(f"{what} did not come up within {BRINGUP_LIMIT:.0f} s")
        time.sleep(interval)


class _Xlib:
    """Just enough of libX11 to ask who owns a selection."""

    def __init__(self):
        name = ctypes.util.find_library("X11") or "libX11.so.6"
        self.lib = ctypes.CDLL(name)
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XGetSelectionOwner.restype = ctypes.c_ulong
        self.lib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    def selection_owned(self, display, selection):
        d = self.lib.XOpenDisplay(display.encode())
        if not d:
            return False
        try:
            return self.lib.XGetSelectionOwner(d, self.lib.XInternAtom(d, selection.encode(), 0)) != 0
        finally:
            self.lib.XCloseDisplay(d)


try:
    _XLIB = _Xlib()
except OSError:
    _XLIB = None


class Desktop:
    def __init__(self, width=1920, height=1080, xembed_tray=True, session_bus=True):
        self.width, self.height = width, height
        self.xembed_tray, self.session_bus = xembed_tray, session_bus
        self.procs = []
        self.root = tempfile.mkdtemp(prefix="zelk-e2e-")
        self.env = dict(os.environ)

    # ---- life cycle -------------------------------------------------------
    def __enter__(self):
        for attempt in (1, 2):
            try:
                started = time.monotonic()
                self._bring_up()
                print(f"desktop: up in {time.monotonic() - started:.1f} s"
                      + (" (second attempt)" if attempt == 2 else ""), file=sys.stderr)
                return self
            except Exception as e:
                # Whatever had started goes again, so a failed start leaks nothing.
                self._tear_down()
                if attempt == 2:
                    raise
                print(f"desktop: bring-up failed ({e}); retrying once", file=sys.stderr)
                self.procs = []
                self.root = tempfile.mkdtemp(prefix="zelk-e2e-")
                self.env = dict(os.environ)
            except BaseException:
                self._tear_down()
                raise

    def _bring_up(self):
        self.display = self._start_x_server()
        home = os.path.join(self.root, "home")
        for sub in ("home", "data", "config", "cache", "tmp", "runtime"):
            os.makedirs(os.path.join(self.root, sub), mode=0o700, exist_ok=True)
        self.env.update({
            "DISPLAY": self.display, "HOME": home,
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "TMPDIR": os.path.join(self.root, "tmp"),
            "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "LIBGL_ALWAYS_SOFTWARE": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        })
        self.env.pop("WAYLAND_DISPLAY", None)
        wait_while_running(self.x_server, lambda: self.run(["xdpyinfo"], check=False).returncode == 0,
                           "the X server")
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        if self.session_bus:
            out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                                 env=self.env, capture_output=True, text=True, check=True,
                                 timeout=BRINGUP_LIMIT).stdout.split()
            self.env["DBUS_SESSION_BUS_ADDRESS"] = out[0]
            self.dbus_pid = int(out[1])
        else:
            # Nothing may find a bus by other means either.
            self.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
        wm = self._start(["openbox"])
        wait_while_running(wm, lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.run(["xprop", "-root"]).stdout,
                           "the window manager")
        # Without the compositor's selection a window gets no RGBA visual.
        compositor = self._start(["xcompmgr"])
        if _XLIB:
            wait_while_running(compositor, lambda: self._selection_owned("_NET_WM_CM_S0"), "the compositor")
        if not self.xembed_tray:
            # The window manager's client list, which the tests read, comes a
            # moment after its check window.
            wait_while_running(wm, lambda: self.run(["wmctrl", "-l"], check=False).returncode == 0,
                               "the client list")
            return self
        tray = self._start(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "160",
                            "--height", "32", "--SetDockType", "true", "--transparent", "false"])
        wait_while_running(tray, lambda: self._selection_owned("_NET_SYSTEM_TRAY_S0") if _XLIB
                           else self._tray_owner(), "the tray host")
        return self

    def _selection_owned(self, selection):
        return _XLIB.selection_owned(self.display, selection)

    def _start_x_server(self):
        """Xvfb on a display it claims itself (-displayfd), so parallel
        desktops never race for a number."""
        read_end, write_end = os.pipe()
        try:
            self.x_server = self._start(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                         f"{self.width}x{self.height}x24", "-nolisten", "tcp",
                                         # No reset when the last client leaves: the probe that
                                         # waits for the server would otherwise leave it
                                         # resetting just as the window manager connects.
                                         "-noreset"],
                                        pass_fds=(write_end,))
            os.close(write_end)
            write_end = -1
            text = b""
            started = time.monotonic()
            while not text.endswith(b"\n"):
                if time.monotonic() - started > BRINGUP_LIMIT:
                    raise AssertionError("timed out waiting for the X server's display number")
                ready, _, _ = select.select([read_end], [], [], 0.5)
                if ready:
                    chunk = os.read(read_end, 64)
                    if not chunk:
                        raise AssertionError("the X server ended before it named its display")
                    text += chunk
            return ":" + text.decode().strip()
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)

    def gi_python(self):
        """A Python that has PyGObject (python3-gi)."""
        python = next((p for p in (os.environ.get("ZELK_GI_PYTHON"), "python3", "/usr/bin/python3")
                       if p and subprocess.run([p, "-c", "import gi"], capture_output=True).returncode == 0), None)
        if python is None:
            raise AssertionError("no Python with PyGObject (python3-gi) for the session-bus helpers")
        return python

    def start_sni_watcher(self, host=True):
        """A StatusNotifierWatcher on the session bus, with a tray host
        registered or not; returns a function that reads the lines it has
        printed so far (its process is `.proc`; `.set_host(bool)` registers
        a host or takes it away)."""
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sni_watcher.py")
        proc = self._start([self.gi_python(), script] + ([] if host else ["--no-host"]), stdout=subprocess.PIPE,
                           stdin=subprocess.PIPE)
        lines, rest = [], [b""]

        def read():
            fd = proc.stdout.fileno()
            while select.select([fd], [], [], 0)[0]:
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                rest[0] += chunk
            *done, rest[0] = rest[0].split(b"\n")
            lines.extend(line.decode().strip() for line in done)
            return list(lines)
        wait_for(lambda: "watching" in read(), what="the StatusNotifierWatcher")
        read.proc = proc

        def set_host(on):
            answer = "host on" if on else "host off"
            before = read().count(answer)
            proc.stdin.write(b"host\n" if on else b"no-host\n")
            proc.stdin.flush()
            wait_for(lambda: read().count(answer) > before, what=f"the watcher's {answer}")
        read.set_host = set_host
        return read

    def _tray_owner(self):
        return "trayer" in self.run(["xwininfo", "-root", "-tree"]).stdout

    def __exit__(self, *exc):
        self._tear_down()

    def _tear_down(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            p.wait()
            for stream in (p.stdin, p.stdout):
                if stream:
                    stream.close()
        try:
            os.kill(self.dbus_pid, signal.SIGKILL)
        except (ProcessLookupError, AttributeError):
            pass
        self.__dict__.pop("dbus_pid", None)
        shutil.rmtree(self.root, ignore_errors=True)

    def _start(self, argv, **kw):
        p = subprocess.Popen(argv, env=kw.pop("env", self.env), stdout=kw.pop("stdout", subprocess.DEVNULL),
                             stderr=kw.pop("stderr", subprocess.DEVNULL), start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def run(self, argv, check=True, timeout=20):
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError(f"{argv} failed: {r.stderr}")
        return r

    # ---- the host ---------------------------------------------------------
    def launch(self, exe, extra_env=None, log=None):
        env = dict(self.env)
        env.update(extra_env or {})
        out = open(log, "ab") if log else subprocess.DEVNULL
        try:
            return self._start([exe], env=env, stdout=out, stderr=subprocess.STDOUT)
        finally:
            if log:
                out.close()

    def data_dir(self, identifier="app.zelk.chat"):
        return os.path.join(self.env["XDG_DATA_HOME"], identifier)

    # ---- windows ----------------------------------------------------------
    def managed_windows(self):
        """[(id, x, y, w, h, title)] of the windows the window manager lists."""
        rows = []
        for line in self.run(["wmctrl", "-lG"]).stdout.splitlines():
            parts = line.split(None, 7)
            if len(parts) >= 7:
                rows.append((int(parts[0], 16), *map(int, parts[2:6]), parts[7] if len(parts) > 7 else ""))
        return rows

    def main_window(self, timeout=20):
        def find():
            for row in self.managed_windows():
                if row[5] == "ZelkChat":
                    return row[0]
            return None
        return wait_for(find, timeout, what="the main window")

    def info(self, wid):
        out = self.run(["xwininfo", "-id", str(wid)]).stdout
        get = lambda key: re.search(rf"{key}:\s+(-?\d+)", out)
        return {
            "x": int(get("Absolute upper-left X").group(1)), "y": int(get("Absolute upper-left Y").group(1)),
            "width": int(get("Width").group(1)), "height": int(get("Height").group(1)),
            "mapped": "IsViewable" in out,
        }

    def prop(self, wid, name):
        return self.run(["xprop", "-id", str(wid), name], check=False).stdout

    def net_state(self, wid):
        return self.prop(wid, "_NET_WM_STATE")

    def active_window(self):
        out = self.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"]).stdout
        m = re.search(r"window id # (0x[0-9a-f]+)", out)
        return int(m.group(1), 16) if m else 0

    # ---- the tray icon ----------------------------------------------------
    def tray_icon(self, timeout=20):
        """Centre of the host's icon inside the tray host, in root coordinates."""
        def find():
            tree = self.run(["xwininfo", "-root", "-tree"]).stdout
            for line in tree.splitlines():
                if '("app.zelk.chat" "app.zelk.chat")' in line:
                    m = re.search(r"(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
                    if m:
                        w, h, x, y = map(int, m.groups())
                        if x >= 0 and y >= 0:
                            return (x + w // 2, y + h // 2)
            return None
        return wait_for(find, timeout, what="the tray icon")

    def tray_tooltip_window(self):
        return self.run(["xwininfo", "-root", "-tree"]).stdout

    # ---- input --------------------------------------------------------------
    def xdotool(self, *args):
        return self.run(["xdotool", *map(str, args)])


def read_text(path):
    """The file's text, or None when it cannot be read."""
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


class HostCase(unittest.TestCase):
    """A fresh Desktop per test (made with desktop_options) and the host
    program `exe` started in it, its output in host.log; a host still running
    at the end of the test is killed."""
    desktop_options = {}
    exe = None

    def setUp(self):
        self.desk = Desktop(**self.desktop_options).__enter__()
        self.addCleanup(self.desk.__exit__, None, None, None)
        self.log = os.path.join(self.desk.root, "host.log")

    def start_host(self):
        proc = self.desk.launch(self.exe, log=self.log)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        wid = self.desk.main_window()
        wait_for(lambda: self.desk.info(wid)["mapped"], what="the window to map")
        return proc, wid
