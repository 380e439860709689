"""What the setup program and the MSI do alike, as one table over both, run
silently under Wine: an install over an install, the desktop shortcut, and
the bytecode that Python writes beside the installed modules, which goes
with them on an upgrade and on uninstall."""

import unittest

from file_formats import files_in, shortcut_target_folder_and_icon, zip_layout
from installers import DESKTOP_SHORTCUT, UNINSTALLER, Msi, SetupProgram
from packages import (
    NEXT_MSI,
    NEXT_SETUP,
    THIS_MSI,
    THIS_SETUP,
    THIS_ZIP,
    add_users_files,
    packages_with_modules,
    write_bytecode,
)
from product import LAUNCHER_NAME, VERSION
from wine_run import LAUNCHER_EXE, fresh_folder, windows_path


class BothInstallers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.layout = zip_layout(THIS_ZIP)
        cls.setup, cls.msi = SetupProgram(THIS_SETUP), Msi(THIS_MSI)
        cls.newer = {SetupProgram: NEXT_SETUP, Msi: NEXT_MSI}

    def installers(self):
        """Each installer in turn, on a machine with no install of either."""
        for installer in (self.setup, self.msi):
            with self.subTest(installer.name):
                self.setup.clean()
                self.msi.clean()
                DESKTOP_SHORTCUT().unlink(missing_ok=True)
                yield installer

    def layout_of(self, installer):
        return sorted([*self.layout, UNINSTALLER]) if installer is self.setup else self.layout

    def test_an_install_over_an_install_replaces_it_in_place(self):
        cases = [
            (self.setup, "same version", None, VERSION),
            (self.setup, "newer version", self.newer[SetupProgram], "9.8.7"),
            (self.msi, "newer version", self.newer[Msi], "9.8.7"),
        ]
        for installer, case, second, version in cases:
            with self.subTest(installer.name, case=case):
                installer.clean()
                folder = fresh_folder("again") / "Quillmesh Connector"
                self.assertEqual(installer.install(folder), 0)
                (folder / LAUNCHER_NAME).write_bytes(b"damaged")
                self.assertEqual(installer.install(folder, package=second), 0)
                self.assertEqual((folder / LAUNCHER_NAME).read_bytes(), LAUNCHER_EXE.read_bytes())
                self.assertEqual(files_in(folder), self.layout_of(installer))
                self.assertEqual([e["DisplayVersion"] for e in installer.entries()], [version])
                self.assertEqual(installer.uninstall(folder), 0)
                self.assertFalse(folder.exists(), files_in(folder) if folder.exists() else None)

    def test_a_desktop_shortcut_only_when_asked_for_and_gone_with_the_uninstall(self):
        for installer in self.installers():
            for wanted in (False, True):
                with self.subTest(desktop_shortcut=wanted):
                    folder = fresh_folder("desktop") / "Quillmesh Connector"
                    self.assertEqual(installer.install(folder, desktop_shortcut=wanted), 0)
                    self.assertEqual(DESKTOP_SHORTCUT().exists(), wanted)
                    if wanted:
                        launcher = f"{windows_path(folder)}\\{LAUNCHER_NAME}"
                        target, start_in, _ = shortcut_target_folder_and_icon(DESKTOP_SHORTCUT())
                        self.assertEqual(
                            (target, start_in.rstrip("\\")), (launcher, windows_path(folder))
                        )
                    self.assertEqual(installer.uninstall(folder), 0)
                    self.assertFalse(DESKTOP_SHORTCUT().exists())


class PythonBytecode(unittest.TestCase):
    """The bytecode that Python writes beside the installed modules goes with
    them, on an upgrade and on uninstall (the setup program's list of files,
    the MSI's removal rules), and so do the folders that this empties; what
    the user added stays, with its folders."""

    @classmethod
    def setUpClass(cls):
        current, newer = packages_with_modules("NSIS;External")
        cls.installers = [
            (SetupProgram(current / "modules-setup.exe"), newer / "newer-setup.exe"),
            (Msi(current / "modules.msi"), newer / "newer.msi"),
        ]

    def test_upgrade_and_uninstall_leave_only_what_the_user_added(self):
        for installer, newer in self.installers:
            with self.subTest(installer.name):
                installer.clean()
                self.addCleanup(installer.clean)
                folder = fresh_folder("bytecode") / "Quillmesh Connector"
                self.assertEqual(installer.install(folder), 0)
                site = folder / "py/Lib/site-packages"
                self.assertEqual(len(files_in(site)), 300)
                write_bytecode(folder)
                users = add_users_files(folder)

                self.assertEqual(installer.install(folder, package=newer), 0)
                self.assertFalse((site / "package9").exists())
                cached = [f for f in files_in(folder) if "__pycache__" in f and not users(f)]
                self.assertEqual(cached, [])

                write_bytecode(folder)
                self.assertEqual(installer.uninstall(folder), 0)
                left = files_in(folder)
                self.assertEqual([f for f in left if not users(f)], [])
                self.assertEqual(len(left), 4)  # the note, the module, its two bytecode files
                self.assertEqual(
                    sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_dir()),
                    ["py", "py/Lib", "py/Lib/site-packages", "py/Lib/site-packages/package1"]
                    + ["py/Lib/site-packages/package1/__pycache__"],
                )
                self.assertEqual(installer.entries(), [])


if __name__ == "__main__":
    unittest.main()
