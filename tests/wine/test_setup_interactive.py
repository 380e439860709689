"""The setup program's own windows, driven with keys on a virtual display as
a user would: its message while the connector runs, Cancel and Retry."""

import os
import subprocess
import time
import unittest

from harness import (
    LAUNCHER_NAME,
    WINE_LOADER,
    WORK,
    OnDisplay,
    cpack,
    files_with_times,
    fresh_folder,
    wait_for_report,
    windows_path,
    wine,
)

PACKAGE = f"Quillmesh-Connector-{os.environ['PROJECT_VERSION']}-win64-demo"
# NSIS ends its window's title with a space; its message box's, not. (The
# title is matched as a regular expression.)
SETUP_TITLE = "Quillmesh Connector Setup ?"
ENTRY_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmesh Connector"
screen = OnDisplay()
setUpModule, tearDownModule = screen.start, screen.stop


def start(*command, env=None, name="run"):
    """Starts a Windows program in this module's prefix, on its display."""
    with open(WORK / f"{name}-{time.monotonic_ns()}.out", "wb") as out:
        return subprocess.Popen(
            [WINE_LOADER, *command],
            env=wine.environment(screen.prefix, {**screen.display.environment(), **(env or {})}),
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=out,
        )


def wine_command(*command):
    return start(*command, name="command").wait(timeout=120)


def has_entry():
    return wine_command("reg", "query", ENTRY_KEY) == 0


def new_window(process, known, timeout=60):
    """The first window titled as the setup's that is not in `known`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and process.poll() is None:
        fresh = [w for w in screen.display.windows(SETUP_TITLE) if w not in known]
        if fresh:
            time.sleep(1)  # let it take its keys
            return fresh[0]
        time.sleep(0.2)
    raise AssertionError(f"no new window titled {SETUP_TITLE}")


class Interactive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        packages = fresh_folder("interactive packages")
        cpack(packages, "-G", "NSIS")
        cls.setup = packages / f"{PACKAGE}-setup.exe"

    def running_connector(self, folder):
        report = fresh_folder("interactive running") / "report.txt"
        launcher = start(
            str(folder / LAUNCHER_NAME),
            env={"STANDIN_SLEEP_MS": "600000", "STANDIN_REPORT": windows_path(report)},
        )
        return launcher, wait_for_report(report)["process"]

    def test_message_while_the_connector_runs_then_cancel_or_retry(self):
        self.assertEqual(wine_command(str(self.setup), "/S"), 0)
        folder = wine.user_folder(screen.prefix) / "AppData/Local/Programs/Quillmesh Connector"
        launcher, connector = self.running_connector(folder)
        try:
            for choice in ("Escape", "Return"):  # Cancel, then Retry
                with self.subTest(choice):
                    setup = start(str(self.setup), name="setup")
                    try:
                        page = new_window(setup, [])
                        screen.display.press(page, "Return")  # Install
                        message = new_window(setup, [page])
                        if choice == "Escape":
                            before = files_with_times(folder)
                            screen.display.press(message, "Escape")
                            self.assertEqual(setup.wait(timeout=60), 2)
                            self.assertEqual(files_with_times(folder), before)
                            self.assertTrue(has_entry())
                            continue
                        wine_command("taskkill", "/F", "/PID", connector)
                        launcher.wait(timeout=60)
                        screen.display.press(message, "Return")
                        # Then Finish, once the files are in: until then the
                        # key finds no button to press.
                        deadline = time.monotonic() + 60
                        while setup.poll() is None and time.monotonic() < deadline:
                            time.sleep(2)
                            screen.display.press(page, "Return")
                        self.assertEqual(setup.wait(timeout=10), 0)
                        self.assertTrue(has_entry())
                    finally:
                        setup.kill()
        finally:
            wine_command("taskkill", "/F", "/PID", connector)
            launcher.kill()


if __name__ == "__main__":
    unittest.main()
