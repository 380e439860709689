"""The setup program made by cpack, run for real under Wine: a silent per-user
install, its Start Menu shortcut and uninstall entry, failures, reinstall,
upgrade and uninstall, while the connector runs and after; the interactive
path on a virtual display; and a signed build made from the same sources.

Besides the settings that wine_run.py names, CTest passes CPACK_COMMAND,
CPACK_CONFIG, TOOLCHAIN_FILE, OBJDUMP and WINDRES."""

import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import time
import unittest
import zipfile

from file_formats import (
    entries,
    files_in,
    files_with_times,
    msi_table,
    shortcut_target_folder_and_icon,
    zip_layout,
)
from installers import (
    DEFAULT_FOLDER,
    DESKTOP_SHORTCUT,
    setup_says,
    SHORTCUT,
    UNINSTALLER,
    clean_slate,
    install,
    quiet_uninstall,
    uninstall,
)
from builds import CERT, HOMEPAGE, LICENCE, SIGNED, SUPPORT_URL
from packages import NEXT_SETUP, SOURCE, THIS_SETUP, THIS_ZIP, cpack
from signing import signature_problem, signature_problems, signed_files, verify
from product import FAILED, LAUNCHER_NAME, NEWER_INSTALLED, PACKAGE, RETRY_LATER, VERSION
from standin_report import assert_started_in
from wine_run import (
    LAUNCHER_EXE,
    PREFIX,
    HeldFile,
    RunningConnector,
    fresh_folder,
    run,
    run_command_line,
    run_commands,
    windows_path,
    wine,
)


# How the setup program's log names who speaks: this build's setup program.
PRODUCT = f"Quillmesh Connector {VERSION}"


def tool(name, *args):
    return subprocess.run(
        [os.environ[name], *args], capture_output=True, text=True, check=True
    ).stdout


# The links that installed apps shows, in the signed build.


def today():
    """The day as the install writes it (InstallDate): Wine's local time is
    this machine's."""
    return time.strftime("%Y%m%d")


def installed_files():
    """What an install of this build holds: the zip's files and the uninstaller."""
    return sorted([*zip_layout(THIS_ZIP), UNINSTALLER])


def manifest(exe):
    """The manifest, stored as plain text among the resources."""
    return re.search(rb"<assembly.*?</assembly>", exe.read_bytes(), re.S).group()


class SetupProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.setup, cls.newer_setup, cls.layout = THIS_SETUP, NEXT_SETUP, installed_files()
        # This version once more with a file in py\ that the next one no longer ships.
        extra = fresh_folder("packages extra", "files")
        (extra / "retired.pyd").write_text("shipped by this version only")
        cpack(
            extra.parent,
            *["-G", "NSIS", "-D", "CPACK_PACKAGE_FILE_NAME=extra"],
            *["-D", f"CPACK_INSTALLED_DIRECTORIES={extra};py"],
        )
        cls.setup_with_retired_file = extra.parent / "extra-setup.exe"

    def setUp(self):
        clean_slate()

    def test_is_a_64_bit_program_that_asks_for_no_elevation(self):
        self.assertRegex(tool("OBJDUMP", "-p", str(self.setup)), r"Magic\s+020b\s+\(PE32\+\)")
        self.assertRegex(manifest(self.setup), rb'<requestedExecutionLevel level="asInvoker"')
        self.assert_carries_name_version_and_icon(self.setup)
        # Its file properties: who made it, and its own name.
        resources = tool("WINDRES", "-i", str(self.setup), "-O", "rc")
        # The year of the build's sources, as the zip beside it dates its
        # files: never the year the build happens to run in.
        with zipfile.ZipFile(self.setup.with_name(f"{PACKAGE}.zip")) as archive:
            year = archive.infolist()[0].date_time[0]
        self.assertRegex(resources, rf'VALUE "LegalCopyright", L?"(©|\\251) {year} Quillmesh"')
        self.assertIn(f'VALUE "OriginalFilename", "{PACKAGE}-setup.exe"', resources)
        self.assertIn(f'VALUE "InternalName", "{PACKAGE}-setup"', resources)

    def assert_carries_name_version_and_icon(self, exe):
        resources = tool("WINDRES", "-i", str(exe), "-O", "rc")
        self.assertTrue('VALUE "ProductName", "Quillmesh Connector"' in resources)
        self.assertTrue(f'VALUE "ProductVersion", "{VERSION}"' in resources)
        self.assertTrue("RT_GROUP_ICON" in resources)
        # Sharp at any display scaling, not stretched as a bitmap.
        self.assertRegex(manifest(exe), rb"<dpiAwareness[^>]*>\s*PerMonitorV2")

    def test_silent_install_into_any_folder_name(self):
        folder = fresh_folder("setup", "Program Files Коннектор ünïcode") / "Quillmesh Connector"
        result = install(self.setup, folder)
        self.assertEqual(result.status, 0, result.stdout + result.stderr)
        self.assertEqual(files_in(folder), self.layout)
        self.assert_carries_name_version_and_icon(folder / UNINSTALLER)
        launched = run(folder / LAUNCHER_NAME, cwd=fresh_folder("setup elsewhere"))
        self.assertEqual(launched.status, 0, launched.stderr)
        assert_started_in(self, launched.report(), folder)
        self.assertEqual(list(entries().values())[0]["InstallLocation"], windows_path(folder))

    def test_default_folder_shortcut_and_uninstall_entry(self):
        result = install(self.setup)
        self.assertEqual(result.status, 0, result.stdout + result.stderr)
        folder = DEFAULT_FOLDER()
        self.assertEqual(files_in(folder), self.layout)
        windows_folder = wine.windows_path(folder, PREFIX)
        launcher = f"{windows_folder}\\{LAUNCHER_NAME}"
        self.assertEqual(
            shortcut_target_folder_and_icon(SHORTCUT()), (launcher, windows_folder, launcher)
        )
        uninstaller = f'"{windows_folder}\\{UNINSTALLER}"'
        # The installed size in KB, as installed apps shows it: all the
        # files' bytes, each file counted in whole KB at most.
        files = [p.stat().st_size for p in folder.rglob("*") if p.is_file()]
        size = entries()["Quillmesh Connector"]["EstimatedSize"]
        self.assertLessEqual(sum(files), size * 1024)
        self.assertLess(size * 1024, sum(files) + 1024 * len(files))
        self.assertEqual(
            entries(),
            {
                "Quillmesh Connector": {
                    "DisplayName": "Quillmesh Connector",
                    "DisplayVersion": VERSION,
                    "Publisher": "Quillmesh",
                    "DisplayIcon": f"{launcher},0",
                    "InstallLocation": windows_folder,
                    "UninstallString": f"{uninstaller} _?={windows_folder}",
                    "QuietUninstallString": f"{uninstaller} /S _?={windows_folder}",
                    "EstimatedSize": size,
                    "NoModify": 1,
                    "NoRepair": 1,
                    "InstallDate": today(),
                }
            },
        )

    def test_no_second_copy_where_the_msi_is_installed_for_all_users(self):
        msi = self.setup.with_name(f"{PACKAGE}.msi")
        self.assertEqual(run_command_line(f'msiexec /i "{windows_path(msi)}" /qn').status, 0)
        try:
            # The MSI's own shortcut is in this user's Start Menu under Wine.
            shortcut = SHORTCUT().read_bytes()
            self.assertEqual(install(self.setup).status, NEWER_INSTALLED)
            self.assertEqual(
                setup_says(),
                f"{PRODUCT}: Quillmesh Connector is already installed for all users of this "
                "computer. Start it from the Start menu. To change or remove it, ask your "
                "administrator.",
            )
            self.assertFalse(DEFAULT_FOLDER().exists())
            self.assertEqual(entries(), {})
            self.assertEqual(SHORTCUT().read_bytes(), shortcut)
        finally:
            run_command_line(f'msiexec /x "{windows_path(msi)}" /qn')
        self.assertEqual(install(self.setup).status, 0)

    def test_a_failed_install_says_so_and_registers_nothing(self):
        blocked = fresh_folder("setup blocked")
        (blocked / "a file").write_text("in the way of the folder")
        (blocked / "folder" / "quillmesh-connector.py").mkdir(parents=True)
        cases = [
            # what stands in the way, target, what the setup program says
            (
                "a file where a parent folder must be",
                blocked / "a file" / "Quillmesh Connector",
                "Cannot install into {}.",
            ),
            (
                "a folder where a file must be written",
                blocked / "folder",
                "Could not write the files into {}.",
            ),
        ]
        for case, target, says in cases:
            with self.subTest(case):
                clean_slate()
                result = install(self.setup, target)
                self.assertEqual(result.status, FAILED)
                self.assertEqual(setup_says(), f"{PRODUCT}: " + says.format(windows_path(target)))
                self.assertEqual(entries(), {})
                self.assertFalse(SHORTCUT().exists())
                # Never quietly installed somewhere else instead.
                self.assertFalse(DEFAULT_FOLDER().exists())

    def test_no_downgrade_unless_an_admin_asks_for_it(self):
        clean_slate()
        folder = fresh_folder("setup downgrade") / "Quillmesh Connector"
        self.assertEqual(install(self.newer_setup, folder).status, 0)
        before = files_with_times(folder), entries()
        for target in (folder, None):
            self.assertEqual(install(self.setup, target).status, NEWER_INSTALLED)
            self.assertEqual(
                setup_says(),
                f"{PRODUCT}: Quillmesh Connector 9.8.7, a newer version, is already installed in "
                f"{windows_path(folder)}. Setup will not replace it with the older version "
                f"{VERSION}.",
            )
        self.assertEqual((files_with_times(folder), entries()), before)
        self.assertEqual(install(self.setup, folder, "/ALLOWDOWNGRADE").status, 0)
        self.assertEqual([e["DisplayVersion"] for e in entries().values()], [VERSION])
        self.assertEqual(files_in(folder), self.layout)
        self.assertEqual(uninstall(folder).status, 0)

    def test_an_upgrade_leaves_no_file_of_the_old_version(self):
        folder = fresh_folder("setup retired") / "Quillmesh Connector"
        self.assertEqual(install(self.setup_with_retired_file, folder).status, 0)
        self.assertIn("py/retired.pyd", files_in(folder))
        self.assertEqual(install(self.newer_setup, folder).status, 0)
        self.assertEqual(files_in(folder), self.layout)
        self.assertEqual([e["DisplayVersion"] for e in entries().values()], ["9.8.7"])
        self.assertEqual(uninstall(folder).status, 0)
        self.assertFalse(folder.exists())

    def test_install_into_another_folder_moves_the_install(self):
        first = fresh_folder("setup move", "A") / "Quillmesh Connector"
        second = fresh_folder("setup move", "B") / "Quillmesh Connector"
        self.assertEqual(install(self.setup, first).status, 0)
        self.assertEqual(install(self.setup, second).status, 0)
        self.assertFalse(first.exists(), files_in(first) if first.exists() else None)
        self.assertEqual(files_in(second), self.layout)
        self.assertEqual([e["InstallLocation"] for e in entries().values()], [windows_path(second)])
        self.assertEqual(uninstall(second).status, 0)
        self.assertFalse(second.exists())

    def test_without_a_folder_an_upgrade_stays_where_the_install_is(self):
        folder = fresh_folder("setup stays") / "Quillmesh Connector"
        self.assertEqual(install(self.setup, folder).status, 0)
        self.assertEqual(install(self.newer_setup).status, 0)
        self.assertFalse(DEFAULT_FOLDER().exists())
        self.assertEqual(files_in(folder), self.layout)
        self.assertEqual(
            [(e["InstallLocation"], e["DisplayVersion"]) for e in entries().values()],
            [(windows_path(folder), "9.8.7")],
        )

    def test_a_folder_is_taken_in_its_full_form(self):
        base = fresh_folder("setup spelled")
        cases = [
            # case, folder as given, folder as installed
            (
                "with ..",
                windows_path(base / "x") + "\\..\\Quillmesh Connector",
                base / "Quillmesh Connector",
            ),
            ("trailing space", windows_path(base / "Spaced") + " ", base / "Spaced"),
        ]
        for case, given, folder in cases:
            with self.subTest(case):
                clean_slate()
                result = run_commands(
                    '"%SETUP%" /S /D=%TARGET%',
                    "exit /b %errorlevel%",
                    env={"SETUP": windows_path(self.setup), "TARGET": given},
                )
                self.assertEqual(result.status, 0, result.stdout + result.stderr)
                self.assertEqual(files_in(folder), self.layout)
                self.assertEqual(
                    [e["InstallLocation"] for e in entries().values()], [windows_path(folder)]
                )
                self.assertEqual(uninstall(folder).status, 0)

    def test_uninstall_then_install_at_once_keeps_the_new_uninstaller(self):
        # As a package manager that uninstalls the previous version and
        # installs the next one right away does: the delayed removal of the
        # old uninstaller must not take the new one.
        folder = fresh_folder("setup again at once") / "Quillmesh Connector"
        self.assertEqual(install(self.setup, folder).status, 0)
        self.assertEqual(quiet_uninstall().status, 0)
        self.assertEqual(install(self.setup, folder).status, 0)
        time.sleep(5)  # the removal runs once the uninstaller has ended
        self.assertEqual(files_in(folder), self.layout)
        self.assertEqual(uninstall(folder).status, 0)

    def test_quiet_uninstall_is_done_when_it_returns(self):
        folder = fresh_folder("setup remove") / "Quillmesh Connector"
        self.assertEqual(install(self.setup, folder).status, 0)
        self.assertTrue(SHORTCUT().exists())
        self.assertEqual(quiet_uninstall().status, 0)
        # At once: no waiting for a copy of the uninstaller elsewhere.
        self.assertEqual(entries(), {})
        self.assertFalse(SHORTCUT().exists())
        self.assertIn(files_in(folder) if folder.exists() else [], ([UNINSTALLER], []))
        # And once it has ended (at once, or a moment later) the uninstaller
        # itself, with the folder.
        deadline = time.monotonic() + 20
        while folder.exists() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertFalse(folder.exists(), files_in(folder) if folder.exists() else None)

    def test_the_updaters_status_stays_through_an_upgrade_and_goes_with_the_uninstall(self):
        status_key = r"HKCU\Software\Quillmesh\Quillmesh Connector\UpdateStatus"
        folder = fresh_folder("setup status") / "Quillmesh Connector"
        self.assertEqual(install(self.setup, folder).status, 0)
        status = ("/v", "Status", "/t", "REG_DWORD", "/d", "0", "/f")
        self.assertEqual(run("reg", args=["add", status_key, *status]).status, 0)
        self.assertEqual(install(self.newer_setup, folder).status, 0)
        self.assertEqual(run("reg", args=["query", status_key]).status, 0)
        self.assertEqual(uninstall(folder).status, 0)
        for key in (status_key, r"HKCU\Software\Quillmesh"):
            self.assertNotEqual(run("reg", args=["query", key]).status, 0, key)

    def test_the_fleet_tools_uninstall_command_after_an_install_elsewhere(self):
        # The deploying guide's uninstall command for Intune, as it stands
        # there: it reads the entry, so an install with /D= goes too.
        guide = (SOURCE / "docs/deploying.md").read_text(encoding="utf-8")
        command = re.search(r"(?m)^\| Uninstall command \| `([^`]+)` \|", guide).group(1)
        folder = fresh_folder("setup fleet") / "Apps" / "Quillmesh Connector"
        self.assertEqual(install(self.setup, folder).status, 0)
        done = run_command_line(command)
        self.assertEqual(done.status, 0, done.stdout + done.stderr)
        self.assertEqual(entries(), {})
        deadline = time.monotonic() + 20
        while folder.exists() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertFalse(folder.exists(), files_in(folder) if folder.exists() else None)

    def test_uninstall_removes_folders_whose_names_a_shell_would_read(self):
        temp = wine.user_folder(PREFIX) / "Temp"

        def finishers():
            return list(temp.glob("Quillmesh Connector uninstall finisher*.exe"))

        for name in ("x%OS%y", "a^b", "a & b", "a!b!"):
            with self.subTest(name):
                folder = fresh_folder("setup shell names", name) / "Quillmesh Connector"
                # The folder on a command line made exactly, as a package
                # manager starts it: a batch file's cmd would expand it.
                line = f'"{windows_path(self.setup)}" /S /D={windows_path(folder)}'
                self.assertEqual(run_command_line(line).status, 0)
                self.assertEqual(files_in(folder), self.layout)
                self.assertEqual(uninstall(folder).status, 0)
                self.assertFalse(folder.exists(), files_in(folder) if folder.exists() else None)
                self.assertEqual(entries(), {})
                # Nor is the copy that removed the uninstaller left in TEMP.
                deadline = time.monotonic() + 20
                while finishers() and time.monotonic() < deadline:
                    time.sleep(0.2)
                self.assertEqual(finishers(), [])

    def test_uninstall_keeps_what_the_user_added(self):
        folder = fresh_folder("setup keep") / "Quillmesh Connector"
        self.assertEqual(install(self.setup, folder).status, 0)
        (folder / "my notes.txt").write_text("mine")
        uninstall(folder)
        self.assertEqual(files_in(folder), ["my notes.txt"])


def state_of(folder):
    """All that an install may change, as it is: every file and folder under
    `folder` (files by their SHA-256 and times), the entry, and both
    shortcuts (by their SHA-256)."""

    def digest(path):
        return hashlib.sha256(path.read_bytes()).hexdigest()

    def shortcut(path):
        return "a folder" if path.is_dir() else digest(path) if path.exists() else None

    tree = {
        p.relative_to(folder).as_posix(): (
            (digest(p), p.stat().st_mtime_ns) if p.is_file() else "folder"
        )
        for p in folder.rglob("*")
    }
    return tree, entries(), shortcut(SHORTCUT()), shortcut(DESKTOP_SHORTCUT())


def folder_in_place_of(path):
    """Puts a folder where a file must be written, as another program or a
    user may have; `undo` takes it away again."""
    path.unlink(missing_ok=True)
    path.mkdir(parents=True)
    return lambda: path.rmdir()


class AllOrNothing(unittest.TestCase):
    """Whatever fails, at whatever step, the machine is left as it was: a
    fresh install leaves nothing, an upgrade leaves the previous version
    whole (files, shortcuts, entry), and the status and the log say why."""

    def setUp(self):
        clean_slate()
        for shortcut in (SHORTCUT(), DESKTOP_SHORTCUT()):
            shutil.rmtree(shortcut) if shortcut.is_dir() else shortcut.unlink(missing_ok=True)

    def test_a_failed_install_changes_nothing(self):
        cases = [
            # what fails, how, the message, switches
            (
                "a folder where a file goes",
                lambda target: folder_in_place_of(target / "Run Connector.bat"),
                "Could not write the files into {}.",
                (),
            ),
            (
                "a file there that others hold",
                lambda target: self.held(target / "Run Connector.bat"),
                "Could not write the files into {}.",
                (),
            ),
            (
                "the Start Menu shortcut",
                lambda target: folder_in_place_of(SHORTCUT()),
                "Could not create the Start Menu shortcut.",
                (),
            ),
            (
                "the desktop shortcut",
                lambda target: folder_in_place_of(DESKTOP_SHORTCUT()),
                "Could not create the desktop shortcut.",
                ("/DESKTOPSHORTCUT",),
            ),
            (
                # Where the new version is laid out, a file left by a run cut
                # short and held open: NSIS's own box, cancelled when silent.
                "NSIS's box for a file it cannot write",
                lambda target: self.held(target / "~setup-new" / "Run Connector.bat", False),
                "Could not write the files into {}.",
                (),
            ),
        ]
        for case, arrange, says, switches in cases:
            with self.subTest(case):
                clean_slate()
                root = fresh_folder("all or nothing", "install")
                # Into a folder whose parent is new too: both go again.
                target = root / "new parent" / "Quillmesh Connector"
                undo = arrange(target)
                try:
                    before = state_of(root)
                    result = install(THIS_SETUP, target, *switches)
                    self.assertEqual(result.status, FAILED)
                    self.assertEqual(
                        setup_says(), f"{PRODUCT}: " + says.format(windows_path(target))
                    )
                    self.assertEqual(state_of(root), before)
                finally:
                    undo()

    def test_a_failed_upgrade_keeps_the_previous_version_whole(self):
        newer = PRODUCT.replace(VERSION, "9.8.7")
        cases = [
            # what fails, how, the message, where the upgrade goes
            (
                "a folder where a file goes",
                lambda folder: folder_in_place_of(folder / "Run Connector.bat"),
                "Could not write the files into {}.",
                "same folder",
            ),
            (
                "a folder where a file goes, moving elsewhere",
                lambda folder: folder_in_place_of(folder.parent / "B" / "Run Connector.bat"),
                "Could not write the files into {}.",
                "B",
            ),
            (
                "the Start Menu shortcut",
                lambda folder: folder_in_place_of(SHORTCUT()),
                "Could not create the Start Menu shortcut.",
                "same folder",
            ),
            (
                # The Start Menu's, written already, goes back as it was.
                "the desktop shortcut",
                lambda folder: folder_in_place_of(DESKTOP_SHORTCUT()),
                "Could not create the desktop shortcut.",
                "same folder",
            ),
            (
                "NSIS's box for a file it cannot write",
                lambda folder: self.held(folder / "~setup-new" / "Run Connector.bat", False),
                "Could not write the files into {}.",
                "same folder",
            ),
        ]
        for case, arrange, says, into in cases:
            with self.subTest(case):
                clean_slate()
                root = fresh_folder("all or nothing", "upgrade")
                folder = root / "A"
                self.assertEqual(install(THIS_SETUP, folder).status, 0)
                target = folder if into == "same folder" else root / into
                undo = arrange(folder)
                try:
                    before = state_of(root)
                    result = install(NEXT_SETUP, target)
                    self.assertEqual(result.status, FAILED)
                    self.assertEqual(setup_says(), f"{newer}: " + says.format(windows_path(target)))
                    self.assertEqual(state_of(root), before)
                finally:
                    undo()
                launched = run(folder / LAUNCHER_NAME)
                self.assertEqual(launched.status, 0, launched.stderr)
                self.assertEqual(uninstall(folder).status, 0)

    def held(self, path, writable=True):
        """A file at `path` that another program holds open, letting others
        write (or, not `writable`, do nothing) but not move or delete it."""
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("a file of the user's")
        holder = HeldFile(path, writable=writable)
        holder.__enter__()
        return holder.stop


class WhileInUse(unittest.TestCase):
    """Setup and uninstall while the connector runs from the install, or
    another program holds one of its files: nothing half-changed, and a
    status that says so."""

    @classmethod
    def setUpClass(cls):
        cls.setup, cls.newer_setup, cls.layout = THIS_SETUP, NEXT_SETUP, installed_files()

    def setUp(self):
        clean_slate()
        self.folder = fresh_folder("in use") / "Quillmesh Connector"
        self.assertEqual(install(self.setup, self.folder).status, 0)

    def in_use(self, version=VERSION, held=LAUNCHER_NAME):
        """What the setup program or uninstaller of `version` logs while the
        install's file `held` is in use: the file too."""
        return (
            f"Quillmesh Connector {version}: Quillmesh Connector is running from "
            f"{windows_path(self.folder)}. Close its window, then click Retry. "
            f"In use: {windows_path(self.folder / held)}"
        )

    def snapshot(self):
        """The installed files with their times, the entry and the shortcut."""
        return files_with_times(self.folder), entries(), SHORTCUT().read_bytes()

    def test_setup_changes_nothing_while_the_connector_runs(self):
        for case, setup, version in (
            ("same version", self.setup, VERSION),
            ("newer version", self.newer_setup, "9.8.7"),
        ):
            with self.subTest(case):
                before = self.snapshot()
                with RunningConnector(self.folder) as connector:
                    self.assertEqual(install(setup, self.folder).status, RETRY_LATER)
                    self.assertEqual(setup_says(), self.in_use(version))
                    self.assertEqual(self.snapshot(), before)
                    connector.stop()
                    self.assertEqual(install(setup, self.folder).status, 0)
                self.assertEqual(files_in(self.folder), self.layout)
                self.assertEqual([e["DisplayVersion"] for e in entries().values()], [version])

    def test_uninstall_changes_nothing_while_the_connector_runs(self):
        before = self.snapshot()
        with RunningConnector(self.folder) as connector:
            self.assertEqual(quiet_uninstall().status, RETRY_LATER)
            self.assertEqual(setup_says(), self.in_use())
            self.assertEqual(self.snapshot(), before)
            connector.stop()
            self.assertEqual(uninstall(self.folder).status, 0)
        self.assertFalse(self.folder.exists())
        self.assertEqual(entries(), {})

    def test_a_file_that_cannot_be_removed_leaves_the_install_whole(self):
        # Writable by others, the file passes the check for files in use,
        # but cannot be deleted: nothing goes, the install still works, and
        # the status says so; the next try removes it all.
        before = self.snapshot()
        script = self.folder / "quillmesh-connector.py"
        with HeldFile(script, writable=True) as held:
            self.assertEqual(quiet_uninstall().status, FAILED)
            self.assertEqual(
                setup_says(),
                f"{PRODUCT}: Could not remove {windows_path(script)}, so nothing was removed. "
                "Close the programs that use it, then uninstall again.",
            )
            self.assertEqual(self.snapshot(), before)
            held.stop()
            launched = run(self.folder / LAUNCHER_NAME)
            self.assertEqual(launched.status, 0, launched.stderr)
            self.assertEqual(uninstall(self.folder).status, 0)
        self.assertFalse(self.folder.exists())
        self.assertEqual(entries(), {})

    def test_an_install_moving_elsewhere_changes_nothing_while_the_connector_runs(self):
        before = self.snapshot()
        elsewhere = fresh_folder("in use elsewhere") / "Quillmesh Connector"
        with RunningConnector(self.folder):
            self.assertEqual(install(self.setup, elsewhere).status, RETRY_LATER)
            self.assertEqual(setup_says(), self.in_use())
            self.assertEqual(self.snapshot(), before)
            self.assertFalse(elsewhere.exists())

    def test_an_upgrade_that_cannot_remove_the_previous_install_keeps_it_whole(self):
        # The previous install's uninstaller cannot move a file that passes
        # the check for files in use: the upgrade stops there, with the
        # previous version as it was, for another try.
        before = self.snapshot()
        with HeldFile(self.folder / "quillmesh-connector.py", writable=True) as held:
            self.assertEqual(install(self.newer_setup, self.folder).status, FAILED)
            self.assertEqual(
                setup_says(),
                f"{PRODUCT.replace(VERSION, '9.8.7')}: Could not remove the previous install "
                f"from {windows_path(self.folder)}.",
            )
            self.assertEqual(self.snapshot(), before)
            held.stop()
            self.assertEqual(install(self.newer_setup, self.folder).status, 0)
        self.assertEqual(files_in(self.folder), self.layout)
        self.assertEqual([e["DisplayVersion"] for e in entries().values()], ["9.8.7"])

    def test_uninstall_fails_whole_while_another_program_holds_a_file(self):
        before = self.snapshot()
        with HeldFile(self.folder / "quillmesh-connector.py") as held:
            self.assertEqual(quiet_uninstall().status, RETRY_LATER)
            self.assertEqual(setup_says(), self.in_use(held="quillmesh-connector.py"))
            self.assertEqual(self.snapshot(), before)
            held.stop()
            self.assertEqual(uninstall(self.folder).status, 0)
        self.assertFalse(self.folder.exists())
        self.assertEqual(entries(), {})


class Signing(unittest.TestCase):
    """The signed build (a throwaway certificate) signs the launcher, the
    setup program, its uninstaller and the MSI. It is also given a licence,
    a home page and a support address."""

    @classmethod
    def setUpClass(cls):
        cls.cert, cls.licence, cls.packages = CERT, LICENCE, SIGNED
        cls.setup = cls.packages / f"{PACKAGE}-setup.exe"
        cls.msi = cls.packages / f"{PACKAGE}.msi"

    def setUp(self):
        clean_slate()

    def test_the_entries_link_to_the_product_and_its_help_and_the_licence_ships(self):
        folder = fresh_folder("linked", "installed") / "Quillmesh Connector"
        self.assertEqual(install(self.setup, folder).status, 0)
        try:
            (entry,) = entries().values()
            self.assertEqual(
                {k: entry.get(k) for k in ("URLInfoAbout", "URLUpdateInfo", "HelpLink")},
                {"URLInfoAbout": HOMEPAGE, "URLUpdateInfo": HOMEPAGE, "HelpLink": SUPPORT_URL},
            )
            self.assertEqual(entry["InstallDate"], today())
            self.assertEqual((folder / "LICENSE.txt").read_bytes(), self.licence.read_bytes())
        finally:
            uninstall(folder)
        properties = msi_table(self.msi, "Property")
        self.assertEqual(
            {k: properties[k][0] for k in ("ARPURLINFOABOUT", "ARPURLUPDATEINFO", "ARPHELPLINK")},
            {"ARPURLINFOABOUT": HOMEPAGE, "ARPURLUPDATEINFO": HOMEPAGE, "ARPHELPLINK": SUPPORT_URL},
        )

    def test_launcher_setup_uninstaller_and_their_plugins_are_signed(self):
        with signed_files(self.packages, PACKAGE) as files:
            # The plug-ins that the setup program unpacks into %TEMP% and
            # loads, which App Control and AppLocker DLL rules see.
            for program, plugins in (
                ("setup program", ("System.dll", "nsDialogs.dll", "nsExec.dll")),
                ("installed uninstaller", ("System.dll", "nsExec.dll")),
            ):
                unpacked = {w.split()[0] for w in files if w.endswith(f"of the {program}")}
                self.assertLessEqual({f"$PLUGINSDIR/{p}" for p in plugins}, unpacked, program)
            self.assertEqual(signature_problems(files, self.cert), {})
            # Signed, the launcher still runs.
            launched = run(files["installed launcher"])
            self.assertEqual(launched.status, 0, launched.stderr)
            assert_started_in(self, launched.report(), files["installed launcher"].parent)

    def test_msi_is_signed_and_still_installs(self):
        installed = PREFIX / "drive_c/Program Files/Quillmesh Connector"
        msi = windows_path(self.msi)
        self.assertEqual(run_command_line(f'msiexec /i "{msi}" /qn').status, 0)
        try:
            self.assertEqual(signature_problem(installed / LAUNCHER_NAME, self.cert), "")
        finally:
            removed = run_command_line(f'msiexec /x "{msi}" /qn')
        self.assertEqual(removed.status, 0)
        self.assertFalse(installed.exists())

    def test_without_a_certificate_nothing_is_signed(self):
        verdict = verify(LAUNCHER_EXE, self.cert)
        self.assertNotEqual(verdict.returncode, 0)
        self.assertIn("No signature found", verdict.stdout + verdict.stderr)


class OwnMessages(unittest.TestCase):
    """Our own texts in the setup program and the uninstaller: in every
    language whose pages they include, none left in English alone."""

    NSIS = pathlib.Path(os.environ["PROJECT_SOURCE_DIR"]) / "packaging/nsis"

    def test_every_message_is_in_every_language_of_the_pages(self):
        template = (self.NSIS / "NSIS.template.in").read_text(encoding="utf-8")
        languages = {n.upper() for n in re.findall(r'MUI_LANGUAGE "(\w+)"', template)}
        self.assertEqual(
            languages,
            {"ENGLISH", "GERMAN", "FRENCH", "SPANISH", "ITALIAN", "JAPANESE", "SIMPCHINESE"},
        )
        messages = {}
        table = (self.NSIS / "messages.nsh").read_text(encoding="utf-8")
        for name, language, text in re.findall(
            r'(?m)^LangString (\w+) \$\{LANG_(\w+)\} "(.*)"$', table
        ):
            messages.setdefault(name, {})[language] = text
        # Every message the template shows is there, and only those.
        self.assertEqual(set(messages), set(re.findall(r"\$\((MSG_\w+)\)", template)))
        # No text of ours is shown as it is written in the template.
        self.assertEqual(
            re.findall(
                r'(?:MessageBox|Fail|FailIfErrors|EndWith)\b[^"\n]*"(?!\$\(|\$\{MESSAGE\})',
                template,
            ),
            [],
        )
        for name, texts in messages.items():
            with self.subTest(name):
                self.assertEqual(set(texts), languages)
                english = texts["ENGLISH"]
                # The same folders, counts and names, in every language.
                fields = lambda text: sorted(re.findall(r"\$\{\w+\}|\$\w+", text))
                for language, text in texts.items():
                    self.assertEqual(fields(text), fields(english), language)
                    if language != "ENGLISH":
                        self.assertNotEqual(text, english, language)
                # Typography: French keeps « and : with their words by
                # no-break spaces; Chinese punctuation is full-width.
                self.assertNotRegex(texts["FRENCH"], r" [:;?!»]|« ")
                self.assertNotRegex(texts["SIMPCHINESE"], r"[,():;]")


if __name__ == "__main__":
    unittest.main()
