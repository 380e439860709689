"""The two installers, run silently as admins, scripts and package managers
run them, with their exact statuses: the per-user setup program (with its
uninstaller) and the per-machine MSI (through msiexec); where each puts the
install, its shortcuts and its entry in installed apps."""

import shutil
import time

from file_formats import entries, msi_table
from wine_run import PREFIX, run, run_command_line, run_commands, windows_path, wine

ENTRY_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmesh Connector"
UNINSTALLER = "Uninstall.exe"
START_MENU = "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quillmesh Connector.lnk"
# Wine puts even a per-machine shortcut in the user's Start Menu and Desktop.
SHORTCUT = lambda prefix=PREFIX: wine.user_folder(prefix) / START_MENU
DESKTOP_SHORTCUT = lambda: wine.user_folder(PREFIX) / "Desktop/Quillmesh Connector.lnk"
DEFAULT_FOLDER = lambda prefix=PREFIX: (
    wine.user_folder(prefix) / "AppData/Local/Programs/Quillmesh Connector"
)
PROGRAM_FILES = PREFIX / "drive_c/Program Files/Quillmesh Connector"
SETUP_LOG = lambda: wine.user_folder(PREFIX) / "Temp/Quillmesh Connector setup.log"
PROGRAM_FILES_WINDOWS = "C:\\Program Files\\Quillmesh Connector"


def install(setup, target=None, *switches):
    """Runs the setup program silently, as a script would, with these
    switches. /D= must come last and unquoted, even with spaces: a batch file
    gives it that way, with the folder from the environment so that any name
    arrives undamaged."""
    line = '"%SETUP%" /S' + "".join(" " + s for s in switches) + (" /D=%TARGET%" if target else "")
    env = {"SETUP": windows_path(setup), "TARGET": target and windows_path(target) or ""}
    return run_commands(line, "exit /b %errorlevel%", env=env, exact=True)


def quiet_uninstall():
    """Runs the entry's quiet uninstall command as a package manager does:
    the command line as registered, waited for, with no pipe on its output
    (a pipe would also wait for any process that inherited it)."""
    (entry,) = entries().values()
    return run_command_line(entry["QuietUninstallString"])


def uninstall(folder):
    """Uninstalls the install in `folder` quietly; then waits the few seconds
    that the uninstaller's own exe takes to go, and the folder with it."""
    result = quiet_uninstall()
    deadline = time.monotonic() + 30
    while (folder / UNINSTALLER).exists() and time.monotonic() < deadline:
        time.sleep(0.2)
    # The folder goes just after the exe, when nothing else is left in it.
    while folder.is_dir() and not any(folder.iterdir()) and time.monotonic() < deadline:
        time.sleep(0.2)
    return result


def clean_slate():
    """No install of the setup program's in the prefix, and nothing in its
    log."""
    run("reg", args=["delete", ENTRY_KEY, "/f"])
    SHORTCUT().unlink(missing_ok=True)
    shutil.rmtree(DEFAULT_FOLDER(), ignore_errors=True)
    SETUP_LOG().unlink(missing_ok=True)


def setup_says():
    """What the setup program or its uninstaller last said when it ended
    without success, from the log it leaves in TEMP; None if nothing."""
    log = SETUP_LOG()
    lines = log.read_text(encoding="utf-16").splitlines() if log.exists() else []
    return lines[-1] if lines else None


def msiexec_status(*arguments):
    """Runs `msiexec` with this command line; its exact status."""
    return run_command_line(" ".join(["msiexec", *arguments])).status


def msiexec(*arguments):
    """Runs `msiexec` with this command line; True when it succeeded."""
    return msiexec_status(*arguments) == 0


def product_code(msi):
    return msi_table(msi, "Property")["ProductCode"][0]


def upgrade_code(msi):
    return msi_table(msi, "Property")["UpgradeCode"][0]


def msi_entries():
    return list(entries("HKLM").values())


class SetupProgram:
    """The setup program as a table of installers sees it."""

    name = "setup program"

    def __init__(self, package):
        self.package = package

    def install(self, folder=None, desktop_shortcut=False, package=None):
        switches = ["/DESKTOPSHORTCUT"] if desktop_shortcut else []
        return install(package or self.package, folder, *switches).status

    def uninstall(self, folder):
        return uninstall(folder).status

    def entries(self):
        return list(entries().values())

    def clean(self):
        clean_slate()


class Msi:
    """The MSI as a table of installers sees it."""

    name = "MSI"

    def __init__(self, package):
        self.package = package
        self.installed = package

    def install(self, folder=None, desktop_shortcut=False, package=None):
        self.installed = package or self.package
        where = [f'INSTALLDIR="{windows_path(folder)}"'] if folder else []
        where += ["DESKTOP_SHORTCUT=1"] if desktop_shortcut else []
        return msiexec_status("/i", f'"{windows_path(self.installed)}"', *where, "/qn")

    def uninstall(self, folder=None):
        return msiexec_status("/x", product_code(self.installed), "/qn")

    def entries(self):
        return msi_entries()

    def clean(self):
        for package in {self.package, self.installed}:
            msiexec("/x", product_code(package), "/qn")
        shutil.rmtree(PROGRAM_FILES, ignore_errors=True)
