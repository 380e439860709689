"""End-to-end behaviour of the launcher exe under Wine, seen from the child."""

import os
import re
import time
import unittest
import unittest.mock

from consoles import Terminal, run_in_terminal
from packages import deep_install_folder, install_folder
from product import (
    BANNER,
    CONNECTOR_CRASHED,
    CONNECTOR_FAILED_3,
    FOLDER_FAILURE,
    LAUNCHER_NAME,
    PROMPT,
    TITLE,
    screen_lines,
    start_failure,
)
from standin_report import REPORT_ORDER, STANDIN_IDENTITY, assert_started_in, parse_report
from wine_run import (
    NO_CRASH_DEBUGGER,
    PREFIX,
    TIMEOUT,
    WORK,
    fresh_folder,
    run,
    run_commands,
    start_reporting,
    windows_path,
)

ERROR_FILE_NOT_FOUND = 2


class NormalRun(unittest.TestCase):
    def test_child_gets_exactly_the_two_quoted_paths_and_the_install_folder(self):
        folder = fresh_folder("  My Connector  Folder")
        launcher = install_folder(folder)
        elsewhere = fresh_folder("started from here")
        result = run(
            launcher,
            args=["--verbose", "two words", "C:\\other.py"],
            cwd=elsewhere,
            env={"STANDIN_MARK": "reached the child"},
        )
        self.assertEqual(result.status, 0)
        self.assertEqual(result.stderr, b"")
        self.assertTrue(result.stdout.startswith(BANNER), result.stdout)
        report = result.report()
        assert_started_in(self, report, folder)
        self.assertEqual(report["mark"], "reached the child")
        # Exactly the stand-in's report, line by line, nothing of Wine's between.
        child_lines = result.stdout[len(BANNER) :].decode("utf-8").splitlines()
        self.assertEqual(child_lines[0], STANDIN_IDENTITY)
        self.assertEqual([line.split(": ", 1)[0] for line in child_lines[1:]], list(REPORT_ORDER))

    def test_exit_status_reports_the_start_not_the_childs_status(self):
        launcher = install_folder(fresh_folder("child status"))
        for child_status in (0, 1, 3, 255):
            with self.subTest(child_status=child_status):
                result = run(launcher, env={"STANDIN_EXIT": str(child_status)})
                self.assertEqual(result.status, 0)
                self.assertEqual(result.stderr, b"")

    def test_banner_comes_before_child_output_when_redirected(self):
        launcher = install_folder(fresh_folder("redirected"))
        result = run(launcher, env={"STANDIN_FLOOD": "200"})
        self.assertEqual(result.status, 0)
        self.assertTrue(result.stdout.startswith(BANNER + b"stand-in python:"), result.stdout[:80])
        self.assertEqual(result.stdout.count(b"\r\nout "), 200)
        self.assertEqual(result.stderr.count(b"err "), 200)


class Failures(unittest.TestCase):
    def test_missing_interpreter_shows_banner_then_start_failure(self):
        launcher = install_folder(fresh_folder("no python"), python=False)
        result = run(launcher)
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stdout, BANNER)
        self.assertEqual(result.stderr, start_failure(ERROR_FILE_NOT_FOUND))

    def test_module_path_length_limit(self):
        # The module path fills a 260-byte buffer, terminator included, so 259
        # bytes is the longest accepted; a longer one comes back cut short.
        # Wine then starts an interpreter whose path is past 260 bytes, where
        # Windows without long-path support would refuse it with a start
        # failure instead.
        cases = [
            # module path length, status, stderr
            (259, 0, b""),
            (260, 1, FOLDER_FAILURE),
            (261, 1, FOLDER_FAILURE),
            (300, 1, FOLDER_FAILURE),
        ]
        for length, status, stderr in cases:
            with self.subTest(module_path_length=length):
                launcher = deep_install_folder(f"length {length}", length)
                result = run(launcher)
                self.assertEqual((result.status, result.stderr), (status, stderr))
                if status == 0:
                    assert_started_in(self, result.report(), launcher.parent)
                else:
                    self.assertEqual(result.stdout, b"", "no banner before the folder is known")


class DriveRoot(unittest.TestCase):
    """A launcher in a drive's root: the folder is the bare "C:"."""

    @classmethod
    def setUpClass(cls):
        cls.launcher = install_folder(PREFIX / "drive_c")

    def check_root_run(self, result):
        self.assertEqual(result.status, 0, result.stderr)
        report = result.report()
        self.assertEqual(report["commandline"], '"C:\\py\\python.exe" "C:\\quillmesh-connector.py"')
        # The root itself, never the drive's current directory.
        self.assertEqual(report["directory"], "C:\\")

    def test_started_from_another_drive(self):
        self.check_root_run(run(f"C:\\{LAUNCHER_NAME}"))

    def test_started_from_a_folder_on_the_same_drive(self):
        # There "C:" alone would mean C:\windows, the current directory.
        self.check_root_run(
            run_commands("cd /d C:\\windows", f'"C:\\{LAUNCHER_NAME}"', "exit /b %errorlevel%")
        )


BANNER_LINE = screen_lines(BANNER)[0]
START_FAILURE_LINES = screen_lines(start_failure(ERROR_FILE_NOT_FOUND))
FOLDER_FAILURE_LINE = screen_lines(FOLDER_FAILURE)[0]
# Well inside the minute that a failure may wait for a key: a run that ends
# within this without a key press did not wait for one.
ENDS_WITHOUT_A_KEY = 30


def after_report(lines):
    """The screen's lines after the stand-in's report, less Wine's own note
    on a crash."""
    last = max(i for i, line in enumerate(lines) if re.match(r"(process|grandchild): \d+$", line))
    return [line for line in lines[last + 1 :] if not line.startswith("wine: Unhandled")]


class Console(unittest.TestCase):
    """In a real console: the title the user sees, and a failure message that
    stays on screen when the console would close with the launcher."""

    def test_title_set_before_the_child_starts(self):
        folder = fresh_folder("console title")
        launcher = install_folder(folder)
        report_file = folder / "report.txt"
        status, title, screen = run_in_terminal(
            launcher, env={"STANDIN_REPORT": windows_path(report_file)}
        )
        self.assertEqual(status, 0, screen)
        self.assertEqual(title, TITLE)
        self.assertEqual(parse_report(report_file.read_bytes())["title"], TITLE)
        self.assertIn(BANNER_LINE, screen)

    def test_failure_waits_for_a_key_only_in_a_console_of_its_own(self):
        stdin_file = WORK / "empty-stdin"
        stdin_file.write_bytes(b"")
        no_python = install_folder(fresh_folder("console no python"), python=False)
        too_long = deep_install_folder("console too long", 260)
        complete = install_folder(fresh_folder("console complete"))
        ends_3 = {"STANDIN_EXIT": "3"}
        crashes = {"STANDIN_CRASH": "1", **NO_CRASH_DEBUGGER}
        # The connector ends with 3 and leaves a program running in the
        # console: that program may be reading the console, so no key of its
        # may be taken.
        # It stays a second after the start, so that program is surely attached.
        leaves_one = {
            **ends_3,
            "STANDIN_SPAWN": "10000",
            "STANDIN_SPAWN_IN_CONSOLE": "1",
            "STANDIN_SLEEP_MS": "1000",
        }
        start_failure_screen = [BANNER_LINE, *START_FAILURE_LINES]
        held_3 = [*CONNECTOR_FAILED_3, PROMPT]
        cases = [
            # start, launcher, interpreter's settings, screen (after the
            # stand-in's report when it ran), title set, waits for a key, status
            ("own console", no_python, {}, [*start_failure_screen, PROMPT], True, True, 1),
            ("own console", too_long, {}, [FOLDER_FAILURE_LINE, PROMPT], False, True, 1),
            ("cmd's console", no_python, {}, start_failure_screen, True, False, 1),
            ("stdin redirected", no_python, {}, start_failure_screen, True, False, 1),
            ("stderr redirected", no_python, {}, [BANNER_LINE], True, False, 1),
            ("own console", complete, {}, [], True, False, 0),
            ("own console", complete, ends_3, held_3, True, True, 0),
            (
                "own console",
                complete,
                crashes,
                [*CONNECTOR_CRASHED, PROMPT],
                True,
                True,
                0,
            ),
            ("own console", complete, leaves_one, [], True, False, 0),
            ("cmd's console", complete, ends_3, [], True, False, 0),
            ("stdin redirected", complete, ends_3, [], True, False, 0),
            ("stderr redirected", complete, ends_3, [], True, False, 0),
        ]
        for number, (start, launcher, env, screen, title_set, waits, status) in enumerate(cases):
            with self.subTest(start=start, folder=launcher.parent.name[:20], env=env):
                stderr_file = WORK / f"console-stderr-{number}"
                with Terminal(
                    launcher,
                    env=env,
                    through_cmd=start == "cmd's console",
                    stdin_file=stdin_file if start == "stdin redirected" else None,
                    stderr_file=stderr_file if start == "stderr redirected" else None,
                ) as terminal:
                    if waits:
                        terminal.wait_for(
                            lambda: PROMPT in terminal.screen_lines(), TIMEOUT, "no prompt"
                        )
                        time.sleep(3)
                        self.assertIsNone(terminal.status(), "ended without a key")
                        terminal.press("x")
                    self.assertEqual(terminal.wait(ENDS_WITHOUT_A_KEY), status)
                    lines = terminal.screen_lines()
                    if launcher == complete:  # the interpreter ran: banner, then its report
                        self.assertEqual(lines[:2], [BANNER_LINE, STANDIN_IDENTITY])
                        self.assertEqual(after_report(lines), screen)
                    else:
                        self.assertEqual(lines, screen)
                    if start != "cmd's console":  # there the title is cmd's to set
                        self.assertEqual(terminal.title() == TITLE, title_set)
                if start == "stderr redirected":  # exactly the launcher's own texts
                    expected = b"" if launcher == complete else start_failure(ERROR_FILE_NOT_FOUND)
                    self.assertEqual(stderr_file.read_bytes(), expected)


class UnattendedFailure(unittest.TestCase):
    """A failure that nobody answers. Its launcher starts with the module,
    so that its minute passes while the other tests run; unittest runs the
    classes in the order of their names, this one last."""

    @classmethod
    def start(cls):
        launcher = install_folder(fresh_folder("console nobody"), python=False)
        cls.terminal = Terminal(launcher)
        unittest.addModuleCleanup(cls.terminal.__exit__)  # also if no prompt comes
        cls.terminal.wait_for(lambda: PROMPT in cls.terminal.screen_lines(), TIMEOUT, "no prompt")
        cls.prompted = time.time()

    def test_failure_without_a_key_ends_by_itself_after_a_minute(self):
        self.assertEqual(self.terminal.wait(self.prompted + 90 - time.time()), 1)
        # When it ended: the time its status was written.
        held = self.terminal.status_file.stat().st_mtime - self.prompted
        self.assertGreaterEqual(held, 50, "the message was not held for the minute")


def setUpModule():
    UnattendedFailure.start()


class Harness(unittest.TestCase):
    """The harness's own retries, which every Wine test leans on."""

    def test_a_start_that_fails_again_fails_the_test_and_both_are_logged(self):
        log = fresh_folder("harness") / "retries.log"
        with unittest.mock.patch.dict(os.environ, {"TEST_RETRY_LOG": str(log)}):
            # cmd ending with status 1 and writing nothing: what Wine gives
            # for a start it failed, twice.
            with self.assertRaisesRegex(AssertionError, "at every attempt"):
                run("cmd", args=["/c", "exit 1"])
        attempts = [line.split("\t")[2:] for line in log.read_text().splitlines()]
        self.assertEqual(
            attempts,
            [["status 1 with nothing written", f"attempt {n}"] for n in (1, 2)],
        )

    def test_a_launcher_that_ends_without_a_report_is_shown_at_once(self):
        folder = fresh_folder("harness", "no python")
        launcher = install_folder(folder, python=False)
        with self.assertRaises(TimeoutError) as ended:
            start_reporting(launcher, folder / "report.txt")
        self.assertIn("the launcher ended", str(ended.exception))
        self.assertIn(start_failure(ERROR_FILE_NOT_FOUND).decode(), str(ended.exception))


if __name__ == "__main__":
    unittest.main()
