"""The per-machine MSI made by cpack, run for real under Wine's msiexec:
silent install into Program Files or a folder of the admin's choice, its
Start Menu shortcut and installed-apps entry, major upgrade and downgrade,
uninstall by product code, and a failed install; an upgrade while the
connector runs, and the restart that completes it. Every msiexec command
line is started exactly as an admin types it (through the test tool), so
that folder names reach msiexec undamaged and its status arrives whole."""

import os
import re
import shutil
import subprocess
import sys
import unittest

from file_formats import files_in, msi_table, shortcut_target_folder_and_icon, zip_layout
from installers import (
    PROGRAM_FILES,
    SHORTCUT,
    msi_entries,
    msiexec,
    msiexec_status,
    product_code,
    upgrade_code,
)
from packages import NEXT_MSI, NEXT_NAME, NEXT_VERSION, SOURCE, THIS_MSI, THIS_ZIP
from product import LAUNCHER_NAME, UPDATER_NAME, VERSION
from standin_report import assert_started_in
from wine_run import (
    LAUNCHER_EXE,
    PREFIX,
    RunningConnector,
    fresh_folder,
    run,
    run_commands,
    windows_path,
    wine,
)

LAUNCHER_ICON = LAUNCHER_EXE.parent / "quillmesh-connector.ico"

# Where the updater of the MSI's install keeps its metadata, downloads and
# log, and the key of the status it records after every run.
UPDATER_DATA = PREFIX / "drive_c/ProgramData/Quillmesh"
STATUS_KEY = r"HKLM\Software\Quillmesh\Quillmesh Connector\UpdateStatus"

# Where Wine's Task Scheduler keeps the task that the guide has admins
# register for the MSI's installs.
SCHEDULE = PREFIX / "drive_c/windows/system32/tasks/Quillmesh Connector update (all users)"

# Windows Installer's "done, but a restart must finish it".
ERROR_SUCCESS_REBOOT_REQUIRED = 3010


def files_and_bytes(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in folder.rglob("*") if p.is_file()}


def next_release_msi(into):
    """The next version's MSI (9.8.7) in which every file differs from this
    build's, as in a real next release: made by the package's own maker from
    the next version's files as cpack staged them, each changed. Returns the
    MSI and the folder of the files it installs."""
    external = NEXT_VERSION / "_CPack_Packages/win64/External"
    files = into / "next-files"
    shutil.copytree(external / NEXT_NAME, files)
    changes = {".py": b"# 9.8.7\n", ".bat": b"rem 9.8.7\r\n", ".txt": b"9.8.7\r\n"}
    for path in (p for p in files.rglob("*") if p.is_file()):
        with path.open("ab") as changed:  # programs: data after the image
            changed.write(changes.get(path.suffix, b"\0release 9.8.7\0"))
    subprocess.run(
        [sys.executable, SOURCE / "packaging/msi/make-msi.py", files, into / "next.msi"]
        + [external / "package-settings.json"],
        check=True,
        capture_output=True,
    )
    return into / "next.msi", files


def guide_section(title):
    """The text of a section of the deploying guide, up to the next heading."""
    text = (SOURCE / "docs/deploying.md").read_text(encoding="utf-8")
    return re.split(r"\n##+ ", text.split(f"\n### {title}\n", 1)[1], maxsplit=1)[0]


def status_layout():
    """The update status as the guide documents it: {value name: reg type}."""
    section = guide_section("What the job records")
    return dict(re.findall(r"(?m)^\| `(\w+)` \| (REG_\w+) \|", section))


def restart():
    """What a restart of Windows does before anyone logs on: among others,
    the file replacements that were left pending."""
    restarted = run("wineboot", args=["-r"], timeout=300)
    assert restarted.status == 0, restarted.stderr


class Msi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.msi, cls.layout, cls.newer = THIS_MSI, zip_layout(THIS_ZIP), NEXT_MSI

    def setUp(self):
        for msi in (self.msi, self.newer):
            msiexec("/x", product_code(msi), "/qn")
        self.assertEqual(msi_entries(), [])

    def install(self, msi, folder=None):
        """Installs silently, into `folder` (a Unix path, or a Windows path as
        a string) when given."""
        if folder:
            folder = folder if isinstance(folder, str) else windows_path(folder)
        where = [f'INSTALLDIR="{folder}"'] if folder else []
        return msiexec("/i", f'"{windows_path(msi)}"', *where, "/qn")

    def assert_nothing_left(self, folder):
        self.assertFalse(folder.exists(), files_in(folder) if folder.exists() else None)
        self.assertFalse(SHORTCUT().exists())
        self.assertEqual(msi_entries(), [])

    def test_silent_install_into_program_files(self):
        self.assertTrue(self.install(self.msi))
        self.assertEqual(files_in(PROGRAM_FILES), self.layout)
        windows_folder = "C:\\Program Files\\Quillmesh Connector"
        launcher = f"{windows_folder}\\{LAUNCHER_NAME}"
        target, folder, icon = shortcut_target_folder_and_icon(SHORTCUT())
        self.assertEqual((target, folder.rstrip("\\")), (launcher, windows_folder))
        # The icon is the package's copy of the launcher's, kept by Windows
        # Installer.
        self.assertTrue(icon.startswith("C:\\"), icon)
        icon_file = wine.unix_path(icon, PREFIX)
        self.assertEqual(icon_file.read_bytes(), LAUNCHER_ICON.read_bytes())
        (entry,) = msi_entries()
        self.assertEqual(
            {k: entry.get(k) for k in ("DisplayName", "DisplayVersion", "Publisher", "NoModify")},
            {
                "DisplayName": "Quillmesh Connector",
                "DisplayVersion": VERSION,
                "Publisher": "Quillmesh",
                "NoModify": 1,
            },
        )
        self.assertEqual(entry["InstallLocation"].rstrip("\\"), windows_folder)
        launched = run(PROGRAM_FILES / LAUNCHER_NAME)
        self.assertEqual(launched.status, 0, launched.stderr)
        assert_started_in(self, launched.report(), windows_folder)

    def test_a_verbose_log_where_asked(self):
        log = fresh_folder("msi log") / "install.log"
        where = f'"{windows_path(log)}"'
        self.assertTrue(msiexec("/i", f'"{windows_path(self.msi)}"', "/qn", "/l*v", where))
        self.assertIn("Quillmesh Connector", log.read_text(errors="replace"))

    def test_entry_shows_the_launchers_icon(self):
        # Wine's msiexec writes no DisplayIcon, so this is read from the
        # package: the icon it names for installed apps is the launcher's.
        icon = msi_table(self.msi, "Property")["ARPPRODUCTICON"][0]
        self.assertIn(icon, msi_table(self.msi, "Icon"))
        extracted = subprocess.run(
            ["msiinfo", "extract", str(self.msi), f"Icon.{icon}"], capture_output=True, check=True
        ).stdout
        self.assertEqual(extracted, LAUNCHER_ICON.read_bytes())

    def test_a_chosen_folder_is_kept_through_upgrade_and_uninstall(self):
        folder = fresh_folder("msi", "Apps Коннектор ünïcode") / "Quillmesh Connector"
        self.assertTrue(self.install(self.msi, folder))
        self.assertEqual(files_in(folder), self.layout)
        launched = run(folder / LAUNCHER_NAME)
        self.assertEqual(launched.status, 0, launched.stderr)
        assert_started_in(self, launched.report(), folder)
        # A newer version, with no folder given, goes where the install is.
        self.assertTrue(self.install(self.newer))
        self.assertFalse(PROGRAM_FILES.exists())
        self.assertEqual(files_in(folder), self.layout)
        self.assertEqual([e["DisplayVersion"] for e in msi_entries()], ["9.8.7"])
        self.assertTrue(msiexec("/x", product_code(self.newer), "/qn"))
        self.assert_nothing_left(folder)

    def test_a_folder_given_for_an_upgrade_wins_over_the_remembered_one(self):
        first = fresh_folder("msi move", "A") / "Quillmesh Connector"
        second = fresh_folder("msi move", "B") / "Quillmesh Connector"
        self.assertTrue(self.install(self.msi, first))
        self.assertTrue(self.install(self.newer, second))
        self.assertEqual(files_in(second), self.layout)
        self.assertFalse(first.exists())
        self.assertTrue(msiexec("/x", product_code(self.newer), "/qn"))
        self.assert_nothing_left(second)

    def test_each_version_has_a_product_code_of_its_own_and_the_products_upgrade_code(self):
        # Detected by its product code, which no other version has; the
        # upgrade code is the product's for ever. (A newer version replacing
        # an older one: test_installers.)
        self.assertNotEqual(product_code(self.msi), product_code(self.newer))
        self.assertEqual(upgrade_code(self.msi), upgrade_code(self.newer))

    def test_an_older_version_is_refused_over_a_newer_one(self):
        self.assertTrue(self.install(self.newer))
        self.assertFalse(self.install(self.msi))
        # Why, in the words Windows Installer shows (a silent install only
        # logs them; Wine's log leaves them out, so they are read here from
        # the condition that refuses it).
        self.assertIn(
            "A newer version of Quillmesh Connector is already installed. "
            "Uninstall it first to install this one.",
            [row[0] for row in msi_table(self.msi, "LaunchCondition").values()],
        )
        self.assertEqual([e["DisplayVersion"] for e in msi_entries()], ["9.8.7"])
        self.assertEqual(files_in(PROGRAM_FILES), self.layout)

    def test_uninstall_by_product_code_leaves_nothing(self):
        self.assertTrue(self.install(self.msi))
        self.assertTrue(msiexec("/x", product_code(self.msi), "/qn"))
        self.assert_nothing_left(PROGRAM_FILES)
        remembered = run("reg", args=["query", r"HKLM\Software\Quillmesh\Quillmesh Connector"])
        said = remembered.stdout + remembered.stderr
        self.assertIn(b"Unable to find the specified registry key", said, remembered.status)
        # Once more, nothing is there to remove: Windows Installer's 1605.
        self.assertEqual(msiexec_status("/x", product_code(self.msi), "/qn"), 1605)

    def test_what_the_updater_wrote_goes_with_the_last_uninstall_only(self):
        self.assertTrue(self.install(self.msi))
        # The installed updater's own run (off: no policy turns it on) makes
        # its folder and log, and records its status: the values that the
        # guide's status script reads, of the types it expects.
        ran = run(PROGRAM_FILES / UPDATER_NAME)
        self.assertEqual(ran.status, 5, ran.stdout + ran.stderr)
        folder = UPDATER_DATA / "Quillmesh Connector"
        self.assertTrue((folder / "update.log").is_file(), files_in(UPDATER_DATA))
        (folder / "update").mkdir(exist_ok=True)
        (folder / "update" / "connector%2Fquillmesh-9.8.7.msi").write_bytes(b"downloaded")
        recorded = run("reg", args=["query", STATUS_KEY, "/reg:64"]).stdout.decode()
        values = dict(re.findall(r"(?m)^\s+(\w+)\s+(REG_\w+)", recorded))
        self.assertEqual(values, status_layout(), recorded)
        # Not with an upgrade, which the updater itself may be running
        # (Wine's msiexec sets no UPGRADINGPRODUCTCODE when it removes the
        # older version: the upgrade is on the deploying guide's checklist).
        sequence = msi_table(self.msi, "InstallExecuteSequence")
        for action in ("RemoveUpdaterTask", "RemoveUpdaterStatus", "RemoveUpdaterData"):
            self.assertEqual(
                sequence.get(action, [None])[0], 'REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE'
            )
        self.assertTrue(msiexec("/x", product_code(self.msi), "/qn"))
        self.assert_nothing_left(PROGRAM_FILES)
        self.assertFalse(UPDATER_DATA.exists(), files_in(UPDATER_DATA))
        self.assertNotEqual(run("reg", args=["query", STATUS_KEY, "/reg:64"]).status, 0)
        remembered = run("reg", args=["query", r"HKLM\Software\Quillmesh\Quillmesh Connector"])
        self.assertNotEqual(remembered.status, 0, remembered.stdout)

    def test_the_status_script_reads_the_documented_values(self):
        section = guide_section("The update status, for Intune and Configuration Manager")
        script = re.search(r"```powershell\n(.*?)```", section, re.S).group(1)
        self.assertEqual(set(re.findall(r"GetValue\('(\w+)'\)", script)), set(status_layout()))
        self.assertIn(f"OpenSubKey('{STATUS_KEY.split(chr(92), 1)[1]}')", script)
        self.assertIn("$Transient = @(4, 6)", script)
        self.assertIn("$Investigate = @(1, 7, 8)", script)

    def test_the_guides_schedule_registers_and_the_last_uninstall_removes_it(self):
        section = guide_section("A schedule for the MSI's installs")
        xml = re.search(r"```xml\n(.*?)```", section, re.S).group(1).replace("\n", "\r\n")
        create, delete = re.findall(r"(?m)^    (schtasks .*)$", section)
        folder = fresh_folder("msi schedule")
        (folder / "quillmesh-update-task.xml").write_bytes(b"\xff\xfe" + xml.encode("utf-16-le"))
        self.addCleanup(lambda: SCHEDULE.exists() and run_commands(delete))

        def register():
            done = run_commands(f'cd /d "{windows_path(folder)}"', create, "exit /b %errorlevel%")
            self.assertEqual(done.status, 0, done.stdout + done.stderr)
            self.assertTrue(SCHEDULE.is_file())

        register()
        # Wine keeps the settings (not the triggers or the command).
        kept = SCHEDULE.read_text("utf-8-sig")
        for setting in (
            "<RunOnlyIfNetworkAvailable>true</RunOnlyIfNetworkAvailable>",
            "<StartWhenAvailable>true</StartWhenAvailable>",
            "<ExecutionTimeLimit>PT1H</ExecutionTimeLimit>",
            "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
        ):
            self.assertIn(setting, kept)
        self.assertEqual(run_commands(delete).status, 0)
        self.assertFalse(SCHEDULE.exists())
        # The MSI's last uninstall removes it.
        self.assertTrue(self.install(self.msi))
        register()
        self.assertTrue(msiexec("/x", product_code(self.msi), "/qn"))
        self.assertFalse(SCHEDULE.exists())

    def test_a_folder_on_a_missing_drive_installs_nothing(self):
        # (A folder under a file, or one the admin may not write, cannot be
        # tried here: Wine's msiexec spins for ever on the first, and Wine
        # runs as root, which may write anywhere.)
        self.assertFalse(self.install(self.msi, "Q:\\Quillmesh Connector"))
        self.assertEqual(msi_entries(), [])
        self.assertFalse(SHORTCUT().exists())
        self.assertFalse(PROGRAM_FILES.exists())


class MsiOverARunningConnector(unittest.TestCase):
    """An upgrade pushed while the connector runs, as deployment tools do."""

    @classmethod
    def setUpClass(cls):
        cls.msi = THIS_MSI
        cls.next, cls.next_files = next_release_msi(fresh_folder("msi packages next"))

    def uninstall_both(self):
        for msi in (self.msi, self.next):
            msiexec("/x", product_code(msi), "/qn")
        shutil.rmtree(PROGRAM_FILES, ignore_errors=True)

    def setUp(self):
        self.uninstall_both()
        self.addCleanup(self.uninstall_both)  # the next tests find the machine clean
        self.assertTrue(msiexec("/i", f'"{windows_path(self.msi)}"', "/qn"))
        self.before = files_and_bytes(PROGRAM_FILES)
        # As an admin's deployment runs it: no restart by msiexec itself.
        self.upgrade = ["/i", f'"{windows_path(self.next)}"', "/qn", "/norestart"]

    def assert_whole_next_release(self):
        self.assertEqual(files_and_bytes(PROGRAM_FILES), files_and_bytes(self.next_files))
        self.assertEqual([e["DisplayVersion"] for e in msi_entries()], ["9.8.7"])
        launched = run(PROGRAM_FILES / LAUNCHER_NAME)
        self.assertEqual(launched.status, 0, launched.stderr)
        assert_started_in(self, launched.report(), "C:\\Program Files\\Quillmesh Connector")

    def test_an_upgrade_while_it_runs_asks_for_a_restart_that_completes_it(self):
        launcher, python, script = (
            LAUNCHER_NAME,
            os.path.join("py", "python.exe"),
            "quillmesh-connector.py",
        )
        with RunningConnector(PROGRAM_FILES):
            self.assertEqual(msiexec_status(*self.upgrade), ERROR_SUCCESS_REBOOT_REQUIRED)
            # Until the restart the install is mixed: the programs in use are
            # the old ones, the rest is new, and the entry says the new version.
            now = files_and_bytes(PROGRAM_FILES)
            new = files_and_bytes(self.next_files)
            self.assertEqual(
                (now[launcher], now[python]), (self.before[launcher], self.before[python])
            )
            self.assertEqual(now[script], new[script])
            self.assertEqual([e["DisplayVersion"] for e in msi_entries()], ["9.8.7"])
        restart()
        self.assert_whole_next_release()

    def test_an_upgrade_while_it_does_not_run_is_whole_at_once(self):
        self.assertEqual(msiexec_status(*self.upgrade), 0)
        self.assert_whole_next_release()


if __name__ == "__main__":
    unittest.main()
