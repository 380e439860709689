"""Runs Windows programs under Wine for the tests: in the private prefix that
CTest's fixture boots, with their streams in files, their exact statuses
through the test tool, and on a virtual display where a window is needed.

CTest passes the locations through the environment:
  LAUNCHER_EXE      the built launcher
  STANDIN_EXE       the stand-in interpreter, copied in as py\\python.exe
  TEST_TOOL_EXE     the tests' Windows helper (tests/wine/test-tool.cpp)
  TEST_WINE_PREFIX  the private prefix made by the wine-prefix fixture
  TEST_WORK_DIR     where this test module lays out its folders
  PROJECT_VERSION, PROJECT_SOURCE_DIR  the project's version and sources
  CPACK_COMMAND, CPACK_CONFIG  cpack and this build's CPack configuration
  TEST_PACKAGES_DIR where the wine-packages fixture made this build's packages
  TEST_RETRY_LOG    where every start made once more is written (retries.py)
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import wine  # noqa: E402  (the project's one Wine set-up, in tools/)

import retries  # noqa: E402
from product import BANNER, LAUNCHER_NAME  # noqa: E402
from standin_report import parse_report, wait_for_report  # noqa: E402


LAUNCHER_EXE = pathlib.Path(os.environ["LAUNCHER_EXE"])
STANDIN_EXE = pathlib.Path(os.environ["STANDIN_EXE"])
TEST_TOOL = pathlib.Path(os.environ["TEST_TOOL_EXE"])
WINE_LOADER = wine.LOADER
PREFIX = pathlib.Path(os.environ["TEST_WINE_PREFIX"])
WORK = pathlib.Path(os.environ["TEST_WORK_DIR"])
WORK.mkdir(parents=True, exist_ok=True)
TIMEOUT = 120
# Wine's crash debugger would attach to the crashing program's console; off,
# the crash ends the program with its own status, as on Windows.
NO_CRASH_DEBUGGER = {"WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"}


def wine_environment(extra=None):
    return wine.environment(PREFIX, extra)


def windows_path(path):
    """How Wine names a Unix path outside the prefix: drive Z:."""
    return wine.windows_path(path)


def fresh_folder(*parts):
    folder = WORK.joinpath(*parts)
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


class OnDisplay:
    """A virtual display and a prefix of the test module's own, booted on it:
    a prefix booted without a display, as the shared one is, can never open
    a window. `start` and `stop` serve as setUpModule and tearDownModule."""

    def __init__(self):
        self.prefix = WORK / "wine-prefix-display"
        self.display = None

    def start(self):
        self.display = wine.VirtualDisplay()
        wine.start(self.prefix, self.display)

    def stop(self):
        wine.stop(self.prefix)
        self.display.close()


class Run:
    def __init__(self, status, stdout, stderr):
        self.status, self.stdout, self.stderr = status, stdout, stderr

    def report(self):
        """The stand-in's report from stdout, after the banner."""
        return parse_report(self.stdout.split(BANNER, 1)[-1])


# What Wine's loader says, with status 1, when it could not load the program
# it was asked to start: it then hands the program to start.exe, which fails.
WINE_COULD_NOT_START = b"Application could not be started, or no application associated"


def run(program, args=(), **options):
    """Runs a Windows program; its streams go to files or to pipes, never to
    /dev/null, where Wine writes very slowly. Now and then Wine fails to load
    a program that it loads every other time (see docs/developing.md): such
    a start, which the program never saw, is made once more, and once only."""
    for attempt in (1, 2):
        result = run_once(program, args, **options)
        if result.status == 1 and result.stdout.startswith(WINE_COULD_NOT_START):
            condition = "Wine's loader could not start it"
        elif result.status == 1 and not result.stdout and not result.stderr:
            # Status 1 and not a byte written, which no program of ours
            # does: Wine ended it before it ran (seen with the launcher).
            condition = "status 1 with nothing written"
        else:
            return result
        retries.record(program, condition, attempt)


def run_once(
    program, args=(), cwd=None, env=None, stdin=subprocess.DEVNULL, pipes=False, timeout=TIMEOUT
):
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        done = subprocess.run(
            [WINE_LOADER, str(program), *args],
            cwd=cwd or WORK,
            env=wine_environment(env),
            stdin=stdin,
            stdout=subprocess.PIPE if pipes else out,
            stderr=subprocess.PIPE if pipes else err,
            timeout=timeout,
        )
        if pipes:
            result = Run(done.returncode, done.stdout, done.stderr)
        else:
            out.seek(0)
            err.seek(0)
            result = Run(done.returncode, out.read(), err.read())
    trace(program, args, result)
    return result


def trace(program, args, result):
    """Names in the test's output each run that failed or wrote nothing, with
    the start of what it wrote: a failure that no assertion expected (Wine
    refusing a start, say) then shows what happened."""
    if result.status != 0 or not result.stdout:
        said = (result.stdout[:300] + result.stderr[:2000]).decode("utf-8", "replace")
        line = " ".join(map(str, [program, *args]))
        print(f"[ran {line}: status {result.status}] {said.strip()}", file=sys.stderr)


def run_command_line(line, env=None):
    """Starts a command line exactly as given, as a package manager or an
    admin's script does (through the test tool), and waits for that process
    alone: Wine's loader would quote the arguments its own way. The status
    is the exact one, not cut to 8 bits."""
    done = run(TEST_TOOL, args=["run", line], env=env)
    exact = re.search(rb"test-tool: exit status (\d+)\r?\n", done.stderr)
    if exact:
        done.status = int(exact.group(1))
    return done


def run_commands(*lines, args=(), env=None, exact=False):
    """Runs command lines as a batch file of their own, through `cmd /c`;
    `args` are the batch file's arguments (%1, %2, ...). `exact`: its status
    as Windows gives it, not cut to 8 bits (through the test tool)."""
    start = pathlib.Path(tempfile.mkdtemp(dir=WORK, prefix="batch-")) / "start.bat"
    start.write_bytes(("\r\n".join(["@echo off", *lines]) + "\r\n").encode("utf-8"))
    for attempt in (1, 2):
        if exact:
            result = run_command_line(f'cmd /c "{windows_path(start)}"', env=env)
        else:
            result = run("cmd", args=["/c", windows_path(start), *args], env=env)
        program = program_cmd_could_not_start(result, lines)
        if not (program and program.exists()):
            return result
        retries.record(program, "cmd could not recognise a program that is there", attempt)


def program_cmd_could_not_start(result, lines):
    """The program that cmd says it cannot recognise (status 9009), as a
    Unix path; None when cmd said no such thing. Wine's cmd says so both of
    a program that is not there and of one that Wine failed to start."""
    said = re.search(rb"Can't recognize '(\"[^\"]+\"|\S+)", result.stderr)
    if result.status not in (9009, 9009 & 0xFF) or not said:
        return None
    name = said.group(1).decode("utf-8", "replace").strip('"')
    # A relative name lies in the folder that the last `cd /d` went to.
    folder = next((line[7:-1] for line in reversed(lines) if line.startswith('cd /d "')), None)
    if not re.match(r"[A-Za-z]:\\", name):
        name = (folder or windows_path(WORK)) + "\\" + name
    return wine.unix_path(name, PREFIX)


def run_batch(batch, cwd=None, env=None):
    """Runs a batch file the way a double-click does: its quoted path on a
    line of its own, from `cwd`. Passing the path through `cmd /c` instead
    would let cmd strip the quotes and parse & ^ ( ) % in the folder name."""

    def quoted(path):
        return '"' + windows_path(path).replace("%", "%%") + '"'

    return run_commands(f"cd /d {quoted(cwd or WORK)}", quoted(batch), env=env)


def taskkill(pid):
    """Ends the Windows process `pid`; its status is 0 when the process was
    there to end (128 when it was not)."""
    return subprocess.run(
        [WINE_LOADER, "taskkill", "/F", "/PID", str(pid)],
        env=wine_environment(),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=60,
    )


def wait_until_nothing_runs_from(folder, timeout=30):
    """Waits until no program runs from `folder`: Wine lets go of a killed
    program's files only once its Linux process has ended, a moment after
    the program is reported ended. Each Windows program is a Linux process
    whose command line names it, by its Unix or its Windows path."""
    spellings = (str(folder), wine.windows_path(folder, PREFIX), windows_path(folder))
    names = {name.lower() for name in spellings}
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        running = False
        for cmdline in pathlib.Path("/proc").glob("[0-9]*/cmdline"):
            try:
                line = cmdline.read_bytes().replace(b"\0", b" ").decode(errors="replace").lower()
            except OSError:
                continue  # ended meanwhile
            running = running or any(name in line for name in names)
        if not running:
            return
        time.sleep(0.1)
    raise TimeoutError(f"a program still runs from {folder}")


def start_reporting(launcher, report, environment=wine_environment):
    """Starts `launcher` with the stand-in told to report in the file
    `report` and then wait ten minutes; returns the running process and the
    report. The launcher's own output goes to a file beside the report, and
    into the error when no report comes. A launcher that wrote nothing at
    all, not even its first line, was never started by Wine (see
    docs/developing.md): it is started once more."""
    env = {"STANDIN_SLEEP_MS": "600000", "STANDIN_REPORT": windows_path(report)}
    output = report.with_name(report.stem + "-launcher.out")
    for attempt in (1, 2):
        report.unlink(missing_ok=True)
        with open(output, "wb") as out:
            process = subprocess.Popen(
                [WINE_LOADER, str(launcher)],
                env=environment(env),
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=out,
            )
        try:
            return process, wait_for_report(report, ended=lambda: process.poll() is not None)
        except TimeoutError as no_report:
            process.kill()
            process.wait(timeout=60)
            said = output.read_bytes()
            if said:
                raise TimeoutError(
                    f"{no_report}; the launcher ended with {process.returncode}, "
                    f"having written: {said.decode('utf-8', 'replace')}"
                )
            retries.record(launcher, "a launcher that wrote nothing, with no report", attempt)


class RunningConnector:
    """The connector started from an installed folder and kept running (the
    stand-in waits) until the block ends or `stop` is called."""

    def __init__(self, folder):
        self.folder = folder
        self.report = fresh_folder("running") / "report.txt"

    def __enter__(self):
        self.launcher, report = start_reporting(self.folder / LAUNCHER_NAME, self.report)
        self.process = report["process"]
        return self

    def stop(self):
        if self.launcher.poll() is None:
            taskkill(self.process)
            self.launcher.wait(timeout=60)
        wait_until_nothing_runs_from(self.folder)

    def __exit__(self, *exc):
        self.stop()


class HeldFile:
    """A file held open by another program until the block ends or `stop` is
    called: with no sharing, or `writable` by others but not deletable."""

    def __init__(self, path, writable=False):
        self.path = path
        self.mode = ["writable"] if writable else []

    def __enter__(self):
        ready = fresh_folder("held") / "ready"
        with open(ready.with_name("holder.out"), "wb") as out:
            self.holder = subprocess.Popen(
                [WINE_LOADER, str(TEST_TOOL), "hold", windows_path(self.path), windows_path(ready)]
                + self.mode,
                env=wine_environment(),
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=out,
            )
        deadline = time.monotonic() + 60
        while not ready.exists():
            if time.monotonic() > deadline or self.holder.poll() is not None:
                raise TimeoutError("the file was never held")
            time.sleep(0.1)
        return self

    def stop(self):
        self.holder.kill()
        self.holder.wait(timeout=60)

    def __exit__(self, *exc):
        self.stop()
