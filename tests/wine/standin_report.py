"""What the stand-in interpreter reports of its start (py\\python.exe in the
tests' install folders), and the checks made on it."""

import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import wine  # noqa: E402  (the project's one Wine set-up, in tools/)

from product import SCRIPT_NAME  # noqa: E402


# The stand-in's report: its identity line, then one "key: value" line for
# each of these keys (and "grandchild" when it was told to spawn one).
STANDIN_IDENTITY = "stand-in python: a test double of the bundled interpreter, not Python"
REPORT_ORDER = ("commandline", "directory", "title", "mark", "process")
REPORT_KEYS = set(REPORT_ORDER)


def parse_report(data):
    fields = {}
    for line in data.decode("utf-8").splitlines():
        key, sep, value = line.partition(": ")
        if sep and key in REPORT_KEYS | {"grandchild"}:
            fields[key] = value
    return fields


def wait_for_report(path, timeout=60, ended=lambda: False):
    """The stand-in's report in the file `path`, once it is complete; no
    longer than `timeout` seconds, nor once `ended()` is true (the program
    that would start it has ended) and still no report has come."""
    deadline = time.monotonic() + timeout
    while "process" not in parse_report(path.read_bytes() if path.exists() else b""):
        if time.monotonic() > deadline:
            raise TimeoutError(f"the interpreter never reported in {path}")
        if ended() and "process" not in parse_report(path.read_bytes() if path.exists() else b""):
            raise TimeoutError(f"the launcher ended, and the interpreter never reported in {path}")
        time.sleep(0.1)
    return parse_report(path.read_bytes())


def expected_command_line(windows_folder):
    return f'"{windows_folder}\\py\\python.exe" "{windows_folder}\\{SCRIPT_NAME}"'


def assert_started_in(test, report, folder):
    """The interpreter got exactly the two quoted paths in `folder`, and
    `folder` as its working directory. `folder` is a Unix path, or a Windows
    path as a string."""
    windows_folder = folder if isinstance(folder, str) else wine.windows_path(folder)
    test.assertEqual(report.get("commandline"), expected_command_line(windows_folder), report)
    test.assertEqual(report.get("directory"), windows_folder, report)
