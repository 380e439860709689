"""The launcher against install folders and interpreters that try to break it."""

import os
import shutil
import subprocess
import unittest

from packages import install_folder
from product import BANNER, LAUNCHER_NAME, start_failure
from standin_report import REPORT_KEYS, assert_started_in, parse_report
from wine_run import (
    NO_CRASH_DEBUGGER,
    WORK,
    fresh_folder,
    run,
    run_batch,
    run_commands,
    start_reporting,
    taskkill,
    windows_path,
)

HOSTILE_NAMES = [
    "  two leading spaces",
    "spaces  in   the middle",
    "a&b",
    "caret^name",
    "%PATH%",
    "bang!name",
    "it's",
    "(paren)",
    "semi;colon",
    "comma,name",
    "equals=name",
    "#hash",
    "-leading-dash",
    "x",
    "A & B (x86) 100% ^! ;,= #",
]


class HostileFolderNames(unittest.TestCase):
    def check_child(self, result, folder):
        self.assertEqual(result.status, 0, result.stderr)
        assert_started_in(self, result.report(), folder)

    def test_launcher_and_batch_file_pass_the_folder_through_untouched(self):
        for name in HOSTILE_NAMES:
            folder = fresh_folder("names", name)
            elsewhere = fresh_folder("names elsewhere")
            with self.subTest(folder=name, started="launcher"):
                result = run(install_folder(folder), cwd=elsewhere)
                self.assertTrue(
                    result.stdout.startswith(BANNER), (result.status, result.stdout, result.stderr)
                )
                self.check_child(result, folder)
            # The batch file is the user's fallback: it must survive the same
            # names. Wine's cmd expands the % signs in what %~dp0 gives once
            # more (Windows' cmd does not), so a name with % is checked on a
            # real Windows (the deploying guide's checklist), not here.
            if "%" in name:
                continue
            with self.subTest(folder=name, started="Run Connector.bat"):
                shutil.copyfile(os.environ["RUN_CONNECTOR_BAT"], folder / "Run Connector.bat")
                self.check_child(run_batch(folder / "Run Connector.bat", cwd=elsewhere), folder)


class WaysOfStarting(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = fresh_folder("started", "real install")
        cls.launcher = install_folder(cls.folder)

    def report_of(self, result):
        self.assertEqual(result.status, 0, result.stderr)
        return result.report()

    def test_relative_paths_find_the_launchers_own_folder(self):
        unix_relative = run(os.path.join("real install", LAUNCHER_NAME), cwd=self.folder.parent)
        assert_started_in(self, self.report_of(unix_relative), self.folder)
        sibling = fresh_folder("started", "sibling")
        result = run_commands(
            f'cd /d "{windows_path(sibling)}"', f'"..\\real install\\{LAUNCHER_NAME}"'
        )
        assert_started_in(self, self.report_of(result), self.folder)

    def test_working_directory_on_another_drive(self):
        result = run_commands("cd /d C:\\windows", f'"{windows_path(self.launcher)}"')
        assert_started_in(self, self.report_of(result), self.folder)

    def test_through_a_linked_folder(self):
        link = WORK / "started" / "linked install"
        if link.is_symlink():
            link.unlink()
        link.symlink_to(self.folder, target_is_directory=True)
        # The folder as the user reached it, which is the install folder itself.
        assert_started_in(self, self.report_of(run(link / LAUNCHER_NAME)), link)

    def test_through_a_link_to_the_exe_itself(self):
        # The module path is the link's, as on Windows: its folder holds no
        # interpreter, and the launcher says so instead of starting another.
        links = fresh_folder("started", "exe link")
        (links / LAUNCHER_NAME).symlink_to(self.launcher)
        result = run(links / LAUNCHER_NAME)
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stderr, start_failure(2))

    def test_by_short_path(self):
        short = (
            run_commands("echo %~s1", args=[windows_path(self.launcher)]).stdout.decode().strip()
        )
        short_folder = short.rsplit("\\", 1)[0]
        self.assertNotEqual(short_folder, windows_path(self.folder), "Wine gave no short name")
        assert_started_in(self, self.report_of(run(short)), short_folder)


class BrokenInterpreter(unittest.TestCase):
    def test_start_failure_names_the_platforms_error(self):
        # The numbers are Wine's, and match Windows: access denied for a
        # folder, not a valid program for an empty or a text file.
        cases = [
            ("a folder", 5, None),
            ("an empty file", 193, b""),
            ("a text file", 193, b"print('hi')\r\n"),
        ]
        for kind, error, content in cases:
            with self.subTest(python_exe_is=kind):
                folder = fresh_folder("broken", kind)
                launcher = install_folder(folder, python=False)
                (folder / "py").mkdir()
                if content is None:
                    (folder / "py" / "python.exe").mkdir()
                else:
                    (folder / "py" / "python.exe").write_bytes(content)
                result = run(launcher)
                self.assertEqual(result.status, 1)
                self.assertEqual(result.stdout, BANNER)
                self.assertEqual(result.stderr, start_failure(error))


class InterpreterEndings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = fresh_folder("endings")
        cls.launcher = install_folder(cls.folder)

    def test_crash_still_ends_with_zero(self):
        # Wine would start its debugger on the crash, as Windows would its
        # error reporting; neither concerns the launcher, so it is off here.
        result = run(
            self.launcher,
            env={"STANDIN_CRASH": "1", **NO_CRASH_DEBUGGER},
        )
        self.assertEqual(result.status, 0)
        self.assertTrue(result.stdout.startswith(BANNER + b"stand-in python:"))
        self.assertNotIn(b"Could not", result.stderr)

    def test_terminated_from_outside_still_ends_with_zero(self):
        launcher, report = start_reporting(self.launcher, self.folder / "terminated.txt")
        try:
            taskkill(report["process"])
            self.assertEqual(launcher.wait(timeout=60), 0)
        finally:
            launcher.kill()

    def test_launcher_ends_with_the_interpreter_not_its_grandchild(self):
        # The grandchild lives 20 s and then leaves a file: a launcher that
        # waited for it would end after the file is there (or be cut off).
        done = self.folder / "grandchild-done"
        done.unlink(missing_ok=True)
        report_file = self.folder / "grandchild-report.txt"
        report_file.unlink(missing_ok=True)
        env = {
            "STANDIN_SPAWN": "20000",
            "STANDIN_GRANDCHILD_DONE_FILE": windows_path(done),
            "STANDIN_REPORT": windows_path(report_file),
        }
        try:
            result = run(self.launcher, env=env, timeout=60)
            finished_first = done.exists()
        except subprocess.TimeoutExpired:
            self.fail("the launcher waited for the interpreter's own child, not the interpreter")
        finally:
            report = report_file.read_bytes() if report_file.exists() else b""
            grandchild = parse_report(report).get("grandchild")
            if grandchild:
                taskkill(grandchild)
        self.assertEqual(result.status, 0)
        self.assertIsNotNone(grandchild, "the interpreter started no child")
        self.assertFalse(finished_first, "the launcher ended after the interpreter's child")

    def test_large_output_arrives_whole_and_in_order(self):
        lines = 50000
        expected_out = b"".join(
            b"out %08d the quick brown fox jumps over the lazy dog\r\n" % i for i in range(lines)
        )
        expected_err = b"".join(
            b"err %08d the quick brown fox jumps over the lazy dog\r\n" % i for i in range(lines)
        )
        for pipes in (False, True):
            with self.subTest(streams="pipes" if pipes else "files"):
                result = run(self.launcher, env={"STANDIN_FLOOD": str(lines)}, pipes=pipes)
                self.assertEqual(result.status, 0)
                head, first, rest = result.stdout.partition(b"out 00000000 ")
                self.assertTrue(head.startswith(BANNER + b"stand-in python:"), head)
                self.assertEqual(set(parse_report(head)), REPORT_KEYS)
                self.assertTrue(first + rest == expected_out, "stdout lost or reordered lines")
                self.assertTrue(result.stderr == expected_err, "stderr lost or reordered lines")


if __name__ == "__main__":
    unittest.main()
