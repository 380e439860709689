"""Runs the real launcher exe under Wine in install folders laid out per test.

CTest passes the locations through the environment:
  LAUNCHER_EXE      the built launcher
  STANDIN_EXE       the stand-in interpreter, copied in as py\\python.exe
  TEST_WINE_PREFIX  the private prefix made by the wine-prefix fixture
  TEST_WORK_DIR     where this test module lays out its folders
and, to modules that make packages, CPACK_COMMAND and CPACK_CONFIG.
"""

import os
import pathlib
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import wine  # noqa: E402  (the project's one Wine set-up, in tools/)

LAUNCHER_EXE = pathlib.Path(os.environ["LAUNCHER_EXE"])
STANDIN_EXE = pathlib.Path(os.environ["STANDIN_EXE"])
TEST_TOOL = pathlib.Path(os.environ["TEST_TOOL_EXE"])
WINE_LOADER = wine.LOADER
PREFIX = pathlib.Path(os.environ["TEST_WINE_PREFIX"])
WORK = pathlib.Path(os.environ["TEST_WORK_DIR"])
WORK.mkdir(parents=True, exist_ok=True)

LAUNCHER_NAME = "Quillmesh Connector.exe"
SCRIPT_NAME = "quillmesh-connector.py"
TIMEOUT = 120

# The texts users see, as they reach a file or pipe (text mode: CRLF).
BANNER = b"Quillmesh Connector starting...\r\n\r\n"
FOLDER_FAILURE = b"Could not locate this program's folder.\r\n"
PATH_FAILURE = b"Unexpected install path.\r\n"
TITLE = "Quillmesh Connector"
# The setup program's and its uninstaller's exit statuses, by outcome: those
# of Windows Installer with the same meaning (0 is success).
CANCELLED, FAILED, RETRY_LATER, NEWER_INSTALLED = 1602, 1603, 1618, 1638
# Wine's crash debugger would attach to the crashing program's console; off,
# the crash ends the program with its own status, as on Windows.
NO_CRASH_DEBUGGER = {"WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"}


# cpack options that make this build's packages once more as the next version.
NEWER_VERSION = [
    *["-D", "CPACK_PACKAGE_VERSION=9.8.7", "-D", "CPACK_PACKAGE_VERSION_MAJOR=9"],
    *["-D", "CPACK_PACKAGE_VERSION_MINOR=8", "-D", "CPACK_PACKAGE_VERSION_PATCH=7"],
]


def cpack(into, *options, config=None):
    """Makes the packages into `into`: this build's, or those of the build
    whose CPack configuration is `config`."""
    config = config or os.environ["CPACK_CONFIG"]
    subprocess.run(
        [os.environ["CPACK_COMMAND"], "--config", str(config), "-B", str(into), *options],
        check=True,
        capture_output=True,
        timeout=300,
    )


def start_failure(error):
    return (
        b"Could not start the bundled Python (error %d).\r\n"
        b"Try double-clicking 'Run Connector.bat' in the same folder.\r\n" % error
    )


def wine_environment(extra=None):
    return wine.environment(PREFIX, extra)


def windows_path(path):
    """How Wine names a Unix path outside the prefix: drive Z:."""
    return wine.windows_path(path)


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


def files_in(folder):
    """The files under `folder`, relative to it, sorted."""
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def files_with_times(folder):
    """Every file under `folder` with its bytes and modification time."""
    return {
        str(p.relative_to(folder)): (p.read_bytes(), p.stat().st_mtime_ns)
        for p in folder.rglob("*")
        if p.is_file()
    }


def msi_table(msi, table):
    """A table of an MSI as {first column: rest of the row}."""
    exported = subprocess.run(
        ["msiinfo", "export", str(msi), table], capture_output=True, text=True, check=True
    ).stdout.splitlines()[3:]
    return {row.split("\t")[0]: row.split("\t")[1:] for row in exported}


def packages_with_modules(generator):
    """This build's package (cpack `generator`) made with a py\\ of modules
    beside the demo one, and once more as the next version, which no longer
    has package9: their folders, holding modules.* and newer.*. The py\\ has
    python312.dll, and in Lib\\site-packages package0 to package9 of 30
    modules each, __init__ included."""
    made = []
    for name, packages, options in (("modules", 10, []), ("newer", 9, NEWER_VERSION)):
        folder = fresh_folder(f"{generator} {name}")
        python = folder / "py"
        python.mkdir()
        (python / "python312.dll").write_bytes(b"MZ stands in for the interpreter's DLL")
        for package in (python / f"Lib/site-packages/package{n}" for n in range(packages)):
            package.mkdir(parents=True)
            for module in ["__init__", *(f"module{n}" for n in range(29))]:
                (package / f"{module}.py").write_text(f"# {package.name}.{module}\n")
        cpack(
            folder,
            *["-G", generator, "-D", f"CPACK_PACKAGE_FILE_NAME={name}", *options],
            *["-D", f"CPACK_INSTALLED_DIRECTORIES={python};py"],
        )
        made.append(folder)
    return made


def write_bytecode(folder):
    """Writes what Python 3.12 writes on import beside each module under
    `folder`: __pycache__\\<module>.cpython-312.pyc, and its optimised form."""
    for module in list(folder.rglob("*.py")):
        cache = module.parent / "__pycache__"
        cache.mkdir(exist_ok=True)
        for tag in ("cpython-312", "cpython-312.opt-1"):
            (cache / f"{module.stem}.{tag}.pyc").write_bytes(b"\xcb\r\r\n bytecode")


def add_users_files(folder):
    """Files of the user's among the installed modules: a note, and a module
    of the user's own with its bytecode. Returns a check that a path (relative
    to `folder`) is one of the user's."""
    package = folder / "py/Lib/site-packages/package1"
    (package / "notes.txt").write_text("the user's own\n")
    (package / "own_module.py").write_text("# the user's own\n")
    (package / "__pycache__").mkdir(exist_ok=True)
    (package / "__pycache__/own_module.cpython-312.pyc").write_bytes(b"the user's own bytecode")
    return lambda path: pathlib.Path(path).name.startswith(("notes.txt", "own_module."))


def wait_for_report(path, timeout=60):
    """The stand-in's report in the file `path`, once it is complete."""
    deadline = time.monotonic() + timeout
    while "process" not in parse_report(path.read_bytes() if path.exists() else b""):
        if time.monotonic() > deadline:
            raise TimeoutError(f"the interpreter never reported in {path}")
        time.sleep(0.1)
    return parse_report(path.read_bytes())


def zip_layout(package):
    """The files a zip holds, relative to its top folder: the install folder
    that cmake --install lays out."""
    with zipfile.ZipFile(package) as archive:
        return sorted(n.split("/", 1)[1] for n in archive.namelist() if not n.endswith("/"))


def taskkill(pid):
    subprocess.run(
        [WINE_LOADER, "taskkill", "/F", "/PID", str(pid)],
        env=wine_environment(),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=60,
    )


def entries(hive="HKCU"):
    """The uninstall entries with our display name in the user's (HKCU) or
    the machine's (HKLM) installed apps: {key name: {value: data}}, with the
    text and DWORD values."""
    exported = WORK / "uninstall.reg"
    exported.unlink(missing_ok=True)
    key = hive + r"\Software\Microsoft\Windows\CurrentVersion\Uninstall"
    run("reg", args=["export", key, windows_path(exported), "/y"])
    if not exported.exists():
        return {}
    keys, values = {}, None
    for line in exported.read_bytes().decode("utf-16").splitlines():
        section = re.fullmatch(r"\[(.*)\]", line)
        if section:
            values = keys.setdefault(section.group(1).rsplit("\\", 1)[-1], {})
            continue
        value = re.fullmatch(r'"((?:[^"\\]|\\.)*)"=(?:"((?:[^"\\]|\\.)*)"|dword:(\w+))', line)
        if value and values is not None:
            name, text, dword = value.groups()
            unescape = lambda s: re.sub(r"\\(.)", r"\1", s)
            values[unescape(name)] = unescape(text) if text is not None else int(dword, 16)
    return {k: v for k, v in keys.items() if v.get("DisplayName") == "Quillmesh Connector"}


def shortcut_target_folder_and_icon(path):
    """Reads a Shell Link (.lnk): the target's local path from its link info,
    the working directory and the icon's file from its string data."""
    data = path.read_bytes()
    flags = struct.unpack_from("<I", data, 0x14)[0]
    position = 0x4C
    if flags & 0x01:  # an ID list comes first
        position += 2 + struct.unpack_from("<H", data, position)[0]
    size, _, _, _, base = struct.unpack_from("<5I", data, position)
    target = data[position + base : data.index(b"\0", position + base)].decode("latin-1")
    position += size
    strings = {}
    for bit, name in (
        (0x04, "name"),
        (0x08, "relative"),
        (0x10, "folder"),
        (0x20, "args"),
        (0x40, "icon"),
    ):
        if flags & bit:
            count = struct.unpack_from("<H", data, position)[0]
            strings[name] = data[position + 2 : position + 2 + 2 * count].decode("utf-16-le")
            position += 2 + 2 * count
    return target, strings.get("folder", "").rstrip("\0"), strings.get("icon", "").rstrip("\0")


def fresh_folder(*parts):
    folder = WORK.joinpath(*parts)
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


def install_folder(folder, python=True, script=True):
    """Lays out an install folder; returns the launcher's path in it."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    launcher = folder / LAUNCHER_NAME
    shutil.copyfile(LAUNCHER_EXE, launcher)
    if python:
        (folder / "py").mkdir(exist_ok=True)
        shutil.copyfile(STANDIN_EXE, folder / "py" / "python.exe")
    if script:
        (folder / SCRIPT_NAME).write_text("# test connector script\n")
    return launcher


def deep_install_folder(name, module_path_length):
    """An install folder whose launcher's module path has exactly that length."""
    base = fresh_folder(name)
    # Z: plus the Unix path of the launcher, split into components Linux accepts.
    remaining = module_path_length - len(windows_path(base)) - len("\\" + LAUNCHER_NAME)
    folder = base
    while remaining > 0:
        part = min(remaining - 1, 200)
        folder = folder / ("d" * part)
        remaining -= part + 1
    assert remaining == 0, "no such length from this base"
    launcher = install_folder(folder)
    assert len(windows_path(launcher)) == module_path_length
    return launcher


def expected_command_line(windows_folder):
    return f'"{windows_folder}\\py\\python.exe" "{windows_folder}\\{SCRIPT_NAME}"'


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


def assert_started_in(test, report, folder):
    """The interpreter got exactly the two quoted paths in `folder`, and
    `folder` as its working directory. `folder` is a Unix path, or a Windows
    path as a string."""
    windows_folder = folder if isinstance(folder, str) else windows_path(folder)
    test.assertEqual(report.get("commandline"), expected_command_line(windows_folder), report)
    test.assertEqual(report.get("directory"), windows_folder, report)


class Run:
    def __init__(self, status, stdout, stderr):
        self.status, self.stdout, self.stderr = status, stdout, stderr

    def report(self):
        """The stand-in's report from stdout, after the banner."""
        return parse_report(self.stdout.split(BANNER, 1)[-1])


def run(
    program, args=(), cwd=None, env=None, stdin=subprocess.DEVNULL, pipes=False, timeout=TIMEOUT
):
    """Runs a Windows program; its streams go to files or to pipes, never to
    /dev/null, where Wine writes very slowly."""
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
            return Run(done.returncode, done.stdout, done.stderr)
        out.seek(0)
        err.seek(0)
        return Run(done.returncode, out.read(), err.read())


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


class RunningConnector:
    """The connector started from an installed folder and kept running (the
    stand-in waits) until the block ends or `stop` is called."""

    def __init__(self, folder):
        self.folder = folder
        self.report = fresh_folder("running") / "report.txt"

    def __enter__(self):
        env = {"STANDIN_SLEEP_MS": "600000", "STANDIN_REPORT": windows_path(self.report)}
        with open(self.report.with_name("launcher.out"), "wb") as out:
            self.launcher = subprocess.Popen(
                [WINE_LOADER, str(self.folder / LAUNCHER_NAME)],
                env=wine_environment(env),
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=out,
            )
        self.process = wait_for_report(self.report)["process"]
        return self

    def stop(self):
        if self.launcher.poll() is None:
            taskkill(self.process)
            self.launcher.wait(timeout=60)
        wait_until_nothing_runs_from(self.folder)

    def __exit__(self, *exc):
        self.stop()


def run_commands(*lines, args=(), env=None, exact=False):
    """Runs command lines as a batch file of their own, through `cmd /c`;
    `args` are the batch file's arguments (%1, %2, ...). `exact`: its status
    as Windows gives it, not cut to 8 bits (through the test tool)."""
    start = pathlib.Path(tempfile.mkdtemp(dir=WORK, prefix="batch-")) / "start.bat"
    start.write_bytes(("\r\n".join(["@echo off", *lines]) + "\r\n").encode("utf-8"))
    if exact:
        return run_command_line(f'cmd /c "{windows_path(start)}"', env=env)
    return run("cmd", args=["/c", windows_path(start), *args], env=env)


def run_batch(batch, cwd=None, env=None):
    """Runs a batch file the way a double-click does: its quoted path on a
    line of its own, from `cwd`. Passing the path through `cmd /c` instead
    would let cmd strip the quotes and parse & ^ ( ) % in the folder name."""

    def quoted(path):
        return '"' + windows_path(path).replace("%", "%%") + '"'

    return run_commands(f"cd /d {quoted(cwd or WORK)}", quoted(batch), env=env)


class Terminal:
    """A Windows program run in a tmux pane, where Wine gives it a real
    console: its own, as after a double-click, when it is started straight
    from the pane; cmd's, when `through_cmd` starts it from a batch file that
    cmd runs in the pane. `stdin_file` redirects its standard input,
    `stderr_file` its standard error.

    The title is the one the terminal shows: Wine's console passes
    SetConsoleTitle on to it."""

    def __init__(self, program, env=None, through_cmd=False, stdin_file=None, stderr_file=None):
        self.folder = pathlib.Path(tempfile.mkdtemp(dir=WORK, prefix="terminal-"))
        self.status_file = self.folder / "status"
        command = [WINE_LOADER, str(program)]
        if through_cmd:
            start = self.folder / "start.bat"
            start.write_bytes(f'@"{windows_path(program)}"\r\n'.encode("utf-8"))
            command = [WINE_LOADER, "cmd", "/c", windows_path(start)]
        exports = "".join(
            f"export {k}={shlex.quote(v)}\n"
            for k, v in wine_environment(env).items()
            if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", k)
        )
        redirect = f" <{shlex.quote(str(stdin_file))}" if stdin_file else ""
        redirect += f" 2>{shlex.quote(str(stderr_file))}" if stderr_file else ""
        script = self.folder / "run.sh"
        script.write_text(
            f"{exports}{shlex.join(command)}{redirect}\n"
            f"echo $? > '{self.status_file}.tmp'\nmv '{self.status_file}.tmp' '{self.status_file}'\n"
            "exec sleep 600\n"
        )
        self.tmux = ["tmux", "-S", str(self.folder / "tmux.sock"), "-f", "/dev/null"]
        subprocess.run(
            [*self.tmux, "new-session", "-d", "-x", "160", "-y", "50", "sh", str(script)],
            check=True,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            timeout=30,
        )

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        subprocess.run([*self.tmux, "kill-server"], capture_output=True)

    def _tmux(self, *args):
        return subprocess.run(
            [*self.tmux, *args], capture_output=True, text=True, check=True, timeout=30
        ).stdout

    def title(self):
        return self._tmux("display-message", "-p", "#{pane_title}").rstrip("\n")

    def screen_lines(self):
        """The screen's lines that hold text."""
        return [line for line in self._tmux("capture-pane", "-p").splitlines() if line.strip()]

    def press(self, key):
        self._tmux("send-keys", key)

    def status(self):
        """The exit status, or None while the program runs."""
        if not self.status_file.exists():
            return None
        return int(self.status_file.read_text())

    def wait_for(self, condition, timeout, what):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise TimeoutError(f"{what} within {timeout} s; screen: {self.screen_lines()}")
            time.sleep(0.1)

    def wait(self, timeout=TIMEOUT):
        """Waits for the program to end; returns its exit status."""
        self.wait_for(lambda: self.status() is not None, timeout, "the program did not end")
        return self.status()


def run_in_terminal(program, env=None):
    """Runs a program to its end in its own console; returns (exit status,
    pane title, the screen's lines that hold text)."""
    with Terminal(program, env) as terminal:
        status = terminal.wait()
        return status, terminal.title(), terminal.screen_lines()
