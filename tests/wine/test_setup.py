"""The setup program made by cpack, run for real under Wine: a silent per-user
install, its Start Menu shortcut and uninstall entry, failures, reinstall,
upgrade and uninstall, while the connector runs and after; the interactive
path on a virtual display; and a signed build made from the same sources.

Besides the harness's settings, CTest passes CPACK_COMMAND, CPACK_CONFIG,
PROJECT_VERSION, PROJECT_SOURCE_DIR, TOOLCHAIN_FILE, OBJDUMP and WINDRES."""

import os
import pathlib
import re
import shutil
import subprocess
import time
import unittest
import zipfile

from harness import (
    FAILED,
    NEWER_INSTALLED,
    RETRY_LATER,
    LAUNCHER_EXE,
    LAUNCHER_NAME,
    NEWER_VERSION,
    PREFIX,
    RunningConnector,
    TEST_TOOL,
    WINE_LOADER,
    add_users_files,
    assert_started_in,
    cpack,
    entries,
    files_in,
    files_with_times,
    fresh_folder,
    msi_table,
    packages_with_modules,
    run,
    run_command_line,
    run_commands,
    shortcut_target_folder_and_icon,
    wine_environment,
    windows_path,
    wine,
    write_bytecode,
    zip_layout,
)

VERSION = os.environ["PROJECT_VERSION"]
PACKAGE = f"Quillmesh-Connector-{VERSION}-win64-demo"  # this build ships the stand-in
ENTRY_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmesh Connector"
UNINSTALLER = "Uninstall.exe"


def tool(name, *args):
    return subprocess.run(
        [os.environ[name], *args], capture_output=True, text=True, check=True
    ).stdout


DEFAULT_FOLDER = lambda: wine.user_folder(PREFIX) / "AppData/Local/Programs/Quillmesh Connector"
SHORTCUT = lambda: (
    wine.user_folder(PREFIX)
    / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
    / "Quillmesh Connector.lnk"
)
DESKTOP_SHORTCUT = lambda: wine.user_folder(PREFIX) / "Desktop/Quillmesh Connector.lnk"
# The links that installed apps shows, in the signed build.
HOMEPAGE, SUPPORT_URL = "https://quillmesh.example/connector/", "https://quillmesh.example/help/"


def today():
    """The day as the install writes it (InstallDate): Wine's local time is
    this machine's."""
    return time.strftime("%Y%m%d")


def manifest(exe):
    """The manifest, stored as plain text among the resources."""
    return re.search(rb"<assembly.*?</assembly>", exe.read_bytes(), re.S).group()


def install(setup, target=None, *switches):
    """Runs the setup silently, as a script would, with these switches. /D=
    must come last and unquoted, even with spaces: a batch file gives it that
    way, with the folder from the environment so that any name arrives
    undamaged."""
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
    that the uninstaller's own exe takes to go."""
    result = quiet_uninstall()
    deadline = time.monotonic() + 30
    while (folder / UNINSTALLER).exists() and time.monotonic() < deadline:
        time.sleep(0.2)
    # The folder goes just after the exe, when nothing else is left in it.
    while folder.is_dir() and not any(folder.iterdir()) and time.monotonic() < deadline:
        time.sleep(0.2)
    return result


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


def clean_slate():
    """No install of ours in the prefix."""
    run("reg", args=["delete", ENTRY_KEY, "/f"])
    SHORTCUT().unlink(missing_ok=True)
    shutil.rmtree(DEFAULT_FOLDER(), ignore_errors=True)


class SetupProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        packages = fresh_folder("packages")
        cpack(packages)
        cls.setup = packages / f"{PACKAGE}-setup.exe"
        cls.layout = sorted([*zip_layout(packages / f"{PACKAGE}.zip"), UNINSTALLER])
        # The same package made once more as the next version; and this
        # version once more with a file in py\ that the next one no longer ships.
        newer = fresh_folder("packages newer")
        cpack(newer, "-G", "NSIS", "-D", "CPACK_PACKAGE_FILE_NAME=newer", *NEWER_VERSION)
        cls.newer_setup = newer / "newer-setup.exe"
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
        year = subprocess.run(
            ["git", "-C", os.environ["PROJECT_SOURCE_DIR"], "log", "-1", "--format=%cd"]
            + ["--date=format:%Y"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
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
        size_in_kb = sum(
            (p.stat().st_size + 1023) // 1024 for p in folder.rglob("*") if p.is_file()
        )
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
                    "EstimatedSize": size_in_kb,
                    "NoModify": 1,
                    "NoRepair": 1,
                    "InstallDate": today(),
                }
            },
        )

    def test_a_desktop_shortcut_only_when_asked_for_and_gone_with_the_uninstall(self):
        for switches, wanted in (((), False), (("/DESKTOPSHORTCUT",), True)):
            with self.subTest(switches=switches):
                clean_slate()
                DESKTOP_SHORTCUT().unlink(missing_ok=True)
                folder = fresh_folder("setup desktop") / "Quillmesh Connector"
                self.assertEqual(install(self.setup, folder, *switches).status, 0)
                self.assertEqual(DESKTOP_SHORTCUT().exists(), wanted)
                if wanted:
                    launcher = f"{windows_path(folder)}\\{LAUNCHER_NAME}"
                    target, start_in, _ = shortcut_target_folder_and_icon(DESKTOP_SHORTCUT())
                    self.assertEqual((target, start_in), (launcher, windows_path(folder)))
                self.assertEqual(uninstall(folder).status, 0)
                self.assertFalse(DESKTOP_SHORTCUT().exists())

    def test_no_second_copy_where_the_msi_is_installed_for_all_users(self):
        msi = self.setup.with_name(f"{PACKAGE}.msi")
        self.assertEqual(run_command_line(f'msiexec /i "{windows_path(msi)}" /qn').status, 0)
        try:
            # The MSI's own shortcut is in this user's Start Menu under Wine.
            shortcut = SHORTCUT().read_bytes()
            self.assertEqual(install(self.setup).status, NEWER_INSTALLED)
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
            # what stands in the way, target
            ("a file where a parent folder must be", blocked / "a file" / "Quillmesh Connector"),
            ("a folder where a file must be written", blocked / "folder"),
        ]
        for case, target in cases:
            with self.subTest(case):
                clean_slate()
                result = install(self.setup, target)
                self.assertEqual(result.status, FAILED)
                self.assertEqual(entries(), {})
                self.assertFalse(SHORTCUT().exists())
                # Never quietly installed somewhere else instead.
                self.assertFalse(DEFAULT_FOLDER().exists())

    def test_install_over_an_install_replaces_it_in_place(self):
        for case, second, version in (
            ("same version", self.setup, VERSION),
            ("newer version", self.newer_setup, "9.8.7"),
        ):
            with self.subTest(case):
                clean_slate()
                folder = fresh_folder("setup again") / "Quillmesh Connector"
                self.assertEqual(install(self.setup, folder).status, 0)
                launcher = folder / LAUNCHER_NAME
                launcher.write_bytes(b"damaged")
                self.assertEqual(install(second, folder).status, 0)
                self.assertEqual(launcher.read_bytes(), LAUNCHER_EXE.read_bytes())
                self.assertEqual(files_in(folder), self.layout)
                self.assertEqual([e["DisplayVersion"] for e in entries().values()], [version])

    def test_no_downgrade_unless_an_admin_asks_for_it(self):
        clean_slate()
        folder = fresh_folder("setup downgrade") / "Quillmesh Connector"
        self.assertEqual(install(self.newer_setup, folder).status, 0)
        before = files_with_times(folder), entries()
        for target in (folder, None):
            self.assertEqual(install(self.setup, target).status, NEWER_INSTALLED)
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
        time.sleep(5)  # the removal runs about two seconds after the uninstall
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
        self.assertEqual(files_in(folder), [UNINSTALLER])
        # And a moment later the uninstaller itself, with the folder.
        deadline = time.monotonic() + 20
        while folder.exists() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertFalse(folder.exists(), files_in(folder) if folder.exists() else None)

    def test_uninstall_keeps_what_the_user_added(self):
        folder = fresh_folder("setup keep") / "Quillmesh Connector"
        self.assertEqual(install(self.setup, folder).status, 0)
        (folder / "my notes.txt").write_text("mine")
        uninstall(folder)
        self.assertEqual(files_in(folder), ["my notes.txt"])


class WhileInUse(unittest.TestCase):
    """Setup and uninstall while the connector runs from the install, or
    another program holds one of its files: nothing half-changed, and a
    status that says so."""

    @classmethod
    def setUpClass(cls):
        SetupProgram.setUpClass()
        cls.setup, cls.newer_setup = SetupProgram.setup, SetupProgram.newer_setup
        cls.layout = SetupProgram.layout

    def setUp(self):
        clean_slate()
        self.folder = fresh_folder("in use") / "Quillmesh Connector"
        self.assertEqual(install(self.setup, self.folder).status, 0)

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
                    self.assertEqual(self.snapshot(), before)
                    connector.stop()
                    self.assertEqual(install(setup, self.folder).status, 0)
                self.assertEqual(files_in(self.folder), self.layout)
                self.assertEqual([e["DisplayVersion"] for e in entries().values()], [version])

    def test_uninstall_changes_nothing_while_the_connector_runs(self):
        before = self.snapshot()
        with RunningConnector(self.folder) as connector:
            self.assertEqual(quiet_uninstall().status, RETRY_LATER)
            self.assertEqual(self.snapshot(), before)
            connector.stop()
            self.assertEqual(uninstall(self.folder).status, 0)
        self.assertFalse(self.folder.exists())
        self.assertEqual(entries(), {})

    def test_a_file_that_cannot_be_removed_keeps_the_entry_for_another_try(self):
        # Writable by others, the file passes the check for files in use,
        # but cannot be deleted: the rest goes, the entry and the shortcut
        # stay, and the status says so.
        script = self.folder / "quillmesh-connector.py"
        with HeldFile(script, writable=True) as held:
            self.assertEqual(quiet_uninstall().status, FAILED)
            self.assertTrue(script.exists())
            self.assertFalse((self.folder / LAUNCHER_NAME).exists())
            self.assertTrue((self.folder / UNINSTALLER).exists())
            self.assertEqual(len(entries()), 1)
            self.assertTrue(SHORTCUT().exists())
            held.stop()
            self.assertEqual(uninstall(self.folder).status, 0)
        self.assertFalse(self.folder.exists())
        self.assertEqual(entries(), {})

    def test_uninstall_fails_whole_while_another_program_holds_a_file(self):
        before = self.snapshot()
        with HeldFile(self.folder / "quillmesh-connector.py") as held:
            self.assertEqual(quiet_uninstall().status, RETRY_LATER)
            self.assertEqual(self.snapshot(), before)
            held.stop()
            self.assertEqual(uninstall(self.folder).status, 0)
        self.assertFalse(self.folder.exists())
        self.assertEqual(entries(), {})


class PythonBytecode(unittest.TestCase):
    """The bytecode that Python writes beside the installed modules goes with
    them, on an upgrade and on uninstall, and so do the folders that this
    empties; what the user added stays, with its folders."""

    @classmethod
    def setUpClass(cls):
        current, newer = packages_with_modules("NSIS")
        cls.setup = current / "modules-setup.exe"
        cls.newer_setup = newer / "newer-setup.exe"

    def setUp(self):
        clean_slate()

    def test_upgrade_and_uninstall_leave_only_what_the_user_added(self):
        folder = fresh_folder("bytecode") / "Quillmesh Connector"
        self.assertEqual(install(self.setup, folder).status, 0)
        self.assertEqual(len(files_in(folder / "py/Lib/site-packages")), 300)
        write_bytecode(folder)
        users = add_users_files(folder)
        site = folder / "py/Lib/site-packages"

        self.assertEqual(install(self.newer_setup, folder).status, 0)
        self.assertFalse((site / "package9").exists())
        self.assertEqual([f for f in files_in(folder) if "__pycache__" in f and not users(f)], [])

        write_bytecode(folder)
        self.assertEqual(uninstall(folder).status, 0)
        left = files_in(folder)
        self.assertEqual([f for f in left if not users(f)], [])
        self.assertEqual(len(left), 4)  # the note, the module, its two bytecode files
        self.assertEqual(
            sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_dir()),
            ["py", "py/Lib", "py/Lib/site-packages", "py/Lib/site-packages/package1"]
            + ["py/Lib/site-packages/package1/__pycache__"],
        )
        self.assertEqual(entries(), {})


def verify(exe, cert):
    """osslsigncode's verdict on an exe's signature, against our certificate."""
    return subprocess.run(
        ["osslsigncode", "verify", "-CAfile", str(cert), "-in", str(exe)],
        capture_output=True,
        text=True,
    )


class Signing(unittest.TestCase):
    """A build configured with a (throwaway) certificate signs the launcher,
    the setup program, its uninstaller and the MSI. It is also given a
    licence, a home page and a support address."""

    @classmethod
    def setUpClass(cls):
        work = fresh_folder("signed")
        cls.cert, key = work / "cert.pem", work / "key.pem"
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30"]
            + ["-subj", "/CN=Quillmesh Test Signing", "-addext", "extendedKeyUsage=codeSigning"]
            + ["-keyout", str(key), "-out", str(cls.cert)],
            check=True,
            capture_output=True,
        )
        build = work / "build"
        cls.licence = work / "licence terms.txt"
        cls.licence.write_text("Quillmesh Connector licence terms, for the tests.\r\n")
        for command in (
            ["cmake", "-S", os.environ["PROJECT_SOURCE_DIR"], "-B", str(build)]
            + ["-DCMAKE_TOOLCHAIN_FILE=" + os.environ["TOOLCHAIN_FILE"], "-DBUILD_TESTING=OFF"]
            + [f"-DQUILLMESH_SIGN_CERT={cls.cert}", f"-DQUILLMESH_SIGN_KEY={key}"]
            + [f"-DQUILLMESH_LICENSE_FILE={cls.licence}", f"-DQUILLMESH_HOMEPAGE={HOMEPAGE}"]
            + [f"-DQUILLMESH_SUPPORT_URL={SUPPORT_URL}"],
            ["cmake", "--build", str(build), "--parallel", "2"],
        ):
            subprocess.run(command, check=True, capture_output=True, timeout=600)
        cpack(work / "packages", config=build / "CPackConfig.cmake")
        cls.launcher = build / "launcher" / LAUNCHER_NAME
        cls.setup = work / "packages" / f"{PACKAGE}-setup.exe"
        cls.zip = work / "packages" / f"{PACKAGE}.zip"
        cls.msi = work / "packages" / f"{PACKAGE}.msi"

    def assert_signed(self, exe):
        verdict = verify(exe, self.cert)
        self.assertEqual(verdict.returncode, 0, verdict.stdout + verdict.stderr)
        self.assertRegex(verdict.stdout, r"digest algorithm\s*:\s*SHA256")

    def test_the_entries_link_to_the_product_and_its_help_and_the_licence_ships(self):
        clean_slate()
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

    def setUp(self):
        clean_slate()

    def test_launcher_setup_and_uninstaller_are_signed(self):
        self.assert_signed(self.launcher)
        self.assert_signed(self.setup)
        unpacked = fresh_folder("signed", "unpacked")
        with zipfile.ZipFile(self.zip) as archive:
            archive.extractall(unpacked)
        self.assert_signed(unpacked / "Quillmesh Connector" / LAUNCHER_NAME)
        folder = fresh_folder("signed", "installed") / "Quillmesh Connector"
        self.assertEqual(install(self.setup, folder).status, 0)
        try:
            self.assert_signed(folder / LAUNCHER_NAME)
            self.assert_signed(folder / UNINSTALLER)
            # Signed, the launcher still runs.
            launched = run(folder / LAUNCHER_NAME)
            self.assertEqual(launched.status, 0, launched.stderr)
            assert_started_in(self, launched.report(), folder)
        finally:
            uninstall(folder)

    def test_msi_is_signed_and_still_installs(self):
        self.assert_signed(self.msi)
        installed = PREFIX / "drive_c/Program Files/Quillmesh Connector"
        msi = windows_path(self.msi)
        self.assertEqual(run_command_line(f'msiexec /i "{msi}" /qn').status, 0)
        try:
            self.assert_signed(installed / LAUNCHER_NAME)
        finally:
            self.assertEqual(run_command_line(f'msiexec /x "{msi}" /qn').status, 0)
        self.assertFalse(installed.exists())

    def test_without_a_certificate_nothing_is_signed(self):
        self.assertNotEqual(verify(LAUNCHER_EXE, self.cert).returncode, 0)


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
                r'(?:MessageBox|Fail|FailIfErrors)\b[^"\n]*"(?!\$\(|\$\{MESSAGE\})', template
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
