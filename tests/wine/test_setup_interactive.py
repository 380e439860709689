"""The setup program's own windows, driven with keys on a virtual display as
a user would: its message while the connector runs, Cancel and Retry; its
pages and messages in the user's language; the message where the MSI is
installed for all users; the licence page; the question before Cancel."""

import os
import pathlib
import subprocess
import time
import unittest

from harness import (
    LAUNCHER_NAME,
    TEST_TOOL,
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
LICENCE = "These are the terms of the Quillmesh Connector licence, for the tests."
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


def new_window(process, known, timeout=60, title=SETUP_TITLE):
    """The first window titled as the setup's that is not in `known`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and process.poll() is None:
        fresh = [w for w in screen.display.windows(title) if w not in known]
        if fresh:
            time.sleep(1)  # let it take its keys
            return fresh[0]
        time.sleep(0.2)
    raise AssertionError(f"no new window titled {title}")


def texts(title, env=None):
    """What the visible windows whose title starts with `title` say: their
    titles and the texts of their controls."""
    with open(WORK / f"texts-{time.monotonic_ns()}.out", "wb") as out:
        subprocess.run(
            [WINE_LOADER, str(TEST_TOOL), "texts", title],
            env=wine.environment(screen.prefix, {**screen.display.environment(), **(env or {})}),
            stdin=subprocess.DEVNULL,
            stdout=out,
            check=True,
            timeout=60,
        )
    return pathlib.Path(out.name).read_text(encoding="utf-8")


def german():
    """A German Windows: Wine takes the user's language from the locale,
    made here for this module (the machine may have none but C)."""
    locales = WORK / "locales"
    if not (locales / "de_DE.UTF-8").exists():
        locales.mkdir(exist_ok=True)
        subprocess.run(
            ["localedef", "-i", "de_DE", "-f", "UTF-8", str(locales / "de_DE.UTF-8")],
            check=True,
            capture_output=True,
        )
    return {"LOCPATH": str(locales), "LC_ALL": "de_DE.UTF-8", "LANG": "de_DE.UTF-8"}


class Interactive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        packages = fresh_folder("interactive packages")
        cpack(packages, "-G", "NSIS;External")
        cls.setup = packages / f"{PACKAGE}-setup.exe"
        cls.msi = packages / f"{PACKAGE}.msi"
        licence = fresh_folder("interactive licence") / "licence.txt"
        licence.write_text(LICENCE + "\r\n")
        cpack(
            licence.parent,
            *["-G", "NSIS", "-D", "CPACK_PACKAGE_FILE_NAME=licensed"],
            *["-D", f"CPACK_QUILLMESH_LICENSE_FILE={licence}"],
        )
        cls.licensed = licence.parent / "licensed-setup.exe"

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
                        # key finds no button to press. The last page says
                        # for whom it is installed.
                        deadline, finished = time.monotonic() + 60, ""
                        while setup.poll() is None and time.monotonic() < deadline:
                            time.sleep(2)
                            finished += texts("Quillmesh Connector Setup")
                            screen.display.press(page, "Return")
                        self.assertEqual(setup.wait(timeout=10), 0)
                        self.assertIn("installed for this Windows account", finished)
                        self.assertTrue(has_entry())
                    finally:
                        setup.kill()
        finally:
            wine_command("taskkill", "/F", "/PID", connector)
            launcher.kill()

    def test_pages_and_messages_follow_the_windows_language(self):
        # An install to upgrade, whose connector runs.
        self.assertEqual(wine_command(str(self.setup), "/S"), 0)
        folder = wine.user_folder(screen.prefix) / "AppData/Local/Programs/Quillmesh Connector"
        launcher, connector = self.running_connector(folder)
        try:
            for env, title, upgrade, in_use in (
                (
                    german(),
                    "Installation von Quillmesh Connector",
                    "Setup ersetzt es im selben Ordner durch Version",
                    "wird gerade aus",
                ),
                (
                    {},
                    "Quillmesh Connector Setup",
                    "Setup will replace it with version",
                    "is running from",
                ),
            ):
                with self.subTest(title):
                    setup = start(str(self.setup), env=env, name="setup")
                    try:
                        page = new_window(setup, [], title=title + " ?$")
                        self.assertIn(upgrade, texts(title, env))
                        screen.display.press(page, "Return")  # Next: no folder to choose
                        message = new_window(setup, [page], title=title + " ?$")
                        self.assertIn(in_use, texts(title, env))
                        screen.display.press(message, "Escape")
                        self.assertEqual(setup.wait(timeout=60), 2)
                    finally:
                        setup.kill()
        finally:
            wine_command("taskkill", "/F", "/PID", connector)
            launcher.kill()

    def test_where_the_msi_is_installed_for_all_users_it_says_so_and_installs_nothing(self):
        self.assertEqual(wine_command("msiexec", "/i", windows_path(self.msi), "/qn"), 0)
        try:
            folder = wine.user_folder(screen.prefix) / "AppData/Local/Programs"
            before = files_with_times(folder), has_entry()
            setup = start(str(self.setup), name="setup")
            try:
                message = new_window(setup, [])
                self.assertIn(
                    "already installed for all users of this computer",
                    texts("Quillmesh Connector Setup"),
                )
                screen.display.press(message, "Return")
                self.assertEqual(setup.wait(timeout=60), 2)
            finally:
                setup.kill()
            self.assertEqual((files_with_times(folder), has_entry()), before)
        finally:
            wine_command("msiexec", "/x", windows_path(self.msi), "/qn")

    def test_the_licence_comes_first_and_cancel_asks_before_quitting(self):
        setup = start(str(self.licensed), name="setup")
        try:
            page = new_window(setup, [])
            shown = texts("Quillmesh Connector Setup")
            # (The licence's own text is in a rich edit control, whose text
            # Wine does not give out; test_setup reads the installed copy.)
            self.assertIn("License Agreement", shown)
            self.assertIn("Please review the license terms before installing", shown)
            screen.display.press(page, "Escape")
            question = new_window(setup, [page])
            self.assertIn("Are you sure you want to quit", texts("Quillmesh Connector Setup"))
            screen.display.press(question, "Return")  # Yes
            setup.wait(timeout=60)
        finally:
            setup.kill()


if __name__ == "__main__":
    unittest.main()
