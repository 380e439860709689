"""A double-click, as the desktop shell does it: `start /wait /unix` opens a
real console window for the launcher on a virtual display. The window is
found by its title, a key is pressed in it, and `start /wait` hands back the
launcher's exit status."""

import time
import unittest

from packages import install_folder
from product import TITLE
from wine_run import TIMEOUT, WORK, OnDisplay, fresh_folder

screen = OnDisplay()
setUpModule, tearDownModule = screen.start, screen.stop


def double_click(launcher, env=None):
    """Starts the launcher as the shell would; returns the running `start`."""
    output = WORK / f"double-click-{time.monotonic_ns()}.out"
    return screen.display.double_click(screen.prefix, launcher, output, env)


def window_of(start):
    """The console window titled as the launcher sets it, once it shows."""
    return screen.display.window_of(start, TITLE, TIMEOUT)


class DoubleClick(unittest.TestCase):
    def test_window_stays_after_a_failure_until_a_key(self):
        launcher = install_folder(fresh_folder("double-click no python"), python=False)
        start = double_click(launcher)
        try:
            window = window_of(start)
            self.assertIsNotNone(window, "no window titled " + TITLE)
            time.sleep(3)
            self.assertIsNone(start.poll(), "the window closed without a key")
            self.assertEqual(screen.display.windows(TITLE), [window])
            screen.display.press(window, "x")
            self.assertEqual(start.wait(timeout=30), 1)
        finally:
            start.kill()

    def test_connector_failure_stays_until_a_real_key(self):
        # The modifier keys go to a real window here; a terminal cannot send
        # them alone.
        launcher = install_folder(fresh_folder("double-click connector fails"))
        start = double_click(launcher, {"STANDIN_EXIT": "3"})
        try:
            window = window_of(start)
            self.assertIsNotNone(window, "no window titled " + TITLE)
            time.sleep(3)
            self.assertIsNone(start.poll(), "the window closed without a key")
            for modifier in ("shift", "ctrl", "alt"):
                screen.display.press(window, modifier)
            time.sleep(2)
            self.assertIsNone(start.poll(), "a modifier key alone closed the window")
            screen.display.press(window, "x")
            self.assertEqual(start.wait(timeout=30), 0)
        finally:
            start.kill()

    def test_normal_run_ends_without_a_key(self):
        # The interpreter stays long enough for its window to be seen.
        launcher = install_folder(fresh_folder("double-click complete"))
        start = double_click(launcher, {"STANDIN_SLEEP_MS": "3000"})
        try:
            self.assertIsNotNone(window_of(start), "no window titled " + TITLE)
            self.assertEqual(start.wait(timeout=30), 0)
        finally:
            start.kill()


if __name__ == "__main__":
    unittest.main()
