"""The real host in a real window: placement, frameless window, hide to tray,
tray clicks and menu, second instances and the remembered size."""
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from desktop import HostCase, read_text, wait_for  # noqa: E402

EXE = None


class Spine(HostCase):

    def second_start(self):
        r = subprocess.run([EXE], env=self.desk.env, capture_output=True, timeout=30)
        return r.returncode

    def quit_from_tray_menu(self, proc):
        x, y = self.desk.tray_icon()
        self.desk.xdotool("mousemove", x, y, "click", "3")
        menu = wait_for(lambda: self._menu_geometry(), what="the tray menu")
        mx, my, mw, mh = menu
        # Three items: show, hide, quit. Pick the middle of the last third.
        self.desk.xdotool("mousemove", mx + mw // 2, my + mh - mh // 6, "click", "1")
        return proc.wait(timeout=15)

    def _menu_geometry(self):
        tree = self.desk.run(["xwininfo", "-root", "-tree"]).stdout
        for line in tree.splitlines():
            if '("zelkchat" "Zelkchat")' in line:
                m = re.search(r"(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)", line)
                if m:
                    w, h, _, _, x, y = map(int, m.groups())
                    if 60 < w < 600 and 40 < h < 400 and y >= 0 and (w, h) != (1180, 760):
                        return (x, y, w, h)
        return None

    def test_window_placement_frame_and_minimum(self):
        proc, wid = self.start_host()
        info = self.desk.info(wid)
        self.assertEqual((info["width"], info["height"]), (1180, 760))
        self.assertEqual(info["x"], (self.desk.width - 1180) // 2)
        self.assertEqual(info["y"], (self.desk.height - 760) // 2)
        # No frame from the window manager, and no decorations asked for.
        extents = self.desk.prop(wid, "_NET_FRAME_EXTENTS")
        self.assertRegex(extents, r"= 0, 0, 0, 0")
        hints = self.desk.prop(wid, "WM_NORMAL_HINTS")
        self.assertIn("minimum size: 900 by 620", hints)
        self.assertNotIn("maximum size", hints)
        # A 32-bit visual: the window can be transparent.
        self.assertIn("Depth: 32", self.desk.run(["xwininfo", "-id", str(wid)]).stdout)
        self.assertIsNone(proc.poll())
        self.assertEqual(self.quit_from_tray_menu(proc), 0)

    def test_close_hides_and_tray_click_restores(self):
        proc, wid = self.start_host()
        tray = self.desk.tray_icon()
        self.desk.run(["wmctrl", "-i", "-c", hex(wid)])  # a close request from the window manager
        wait_for(lambda: not self.desk.info(wid)["mapped"], what="the window to hide")
        time.sleep(0.3)
        self.assertIsNone(proc.poll(), "the host must keep running")
        self.assertTrue(self.desk.tray_icon())
        # A press alone does nothing; the release brings the window back.
        self.desk.xdotool("mousemove", *tray, "mousedown", "1")
        time.sleep(0.6)
        self.assertFalse(self.desk.info(wid)["mapped"])
        self.desk.xdotool("mouseup", "1")
        wait_for(lambda: self.desk.info(wid)["mapped"], what="the window to come back")
        wait_for(lambda: self.desk.active_window() == wid, what="the window to take the focus")
        self.assertEqual(self.quit_from_tray_menu(proc), 0)

    def test_second_start_exits_zero_and_restores_the_minimised_window(self):
        proc, wid = self.start_host()
        self.desk.xdotool("windowminimize", wid)
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in self.desk.net_state(wid), what="the window to minimise")
        windows_before = len(self.desk.managed_windows())
        self.assertEqual(self.second_start(), 0)
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" not in self.desk.net_state(wid), what="the window to restore")
        wait_for(lambda: self.desk.active_window() == wid, what="the window to take the focus")
        self.assertEqual(len(self.desk.managed_windows()), windows_before, "no second window")
        self.assertIsNone(proc.poll())
        self.assertEqual(self.quit_from_tray_menu(proc), 0)

    def test_resize_is_remembered_and_a_malformed_file_is_ignored(self):
        proc, wid = self.start_host()
        size_file = os.path.join(self.desk.data_dir(), "window-size.txt")
        self.desk.xdotool("windowsize", wid, 1300, 850)
        wait_for(lambda: read_text(size_file) == "1300,850",
                 what="window-size.txt to hold 1300,850")
        self.assertEqual(self.quit_from_tray_menu(proc), 0)

        proc, wid = self.start_host()
        wait_for(lambda: (self.desk.info(wid)["width"], self.desk.info(wid)["height"]) == (1300, 850),
                 what="the remembered size")
        self.assertEqual(self.quit_from_tray_menu(proc), 0)

        with open(size_file, "w") as f:
            f.write("1300, 850")
        proc, wid = self.start_host()
        time.sleep(1.0)
        info = self.desk.info(wid)
        self.assertEqual((info["width"], info["height"]), (1180, 760))
        self.assertEqual(self.quit_from_tray_menu(proc), 0)


if __name__ == "__main__":
    EXE = HostCase.exe = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
