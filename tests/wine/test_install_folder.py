"""The shipped install folder under Wine: the release zip unpacked fresh,
the fallback batch file, and folder names beyond the legacy code page."""

import shutil
import unittest
import zipfile

from packages import THIS_VERSION, install_folder
from product import BANNER, LAUNCHER_NAME, UPDATER_NAME, VERSION
from standin_report import assert_started_in, parse_report
from wine_run import NO_CRASH_DEBUGGER, WORK, fresh_folder, run, windows_path

# This build ships the stand-in, so its packages are named as a demo.
ZIP_NAME = f"Quillmesh-Connector-{VERSION}-win64-demo"


class UnpackedZip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        archive = THIS_VERSION / f"{ZIP_NAME}.zip"
        cls.unpacked = fresh_folder("Fresh Folder With Spaces")
        with zipfile.ZipFile(archive) as package:
            package.extractall(cls.unpacked)
        cls.folder = cls.unpacked / "Quillmesh Connector"

    def test_holds_the_whole_install_folder(self):
        # Unpacked, it is the install folder, named as users know it.
        self.assertEqual([p.name for p in self.unpacked.iterdir()], ["Quillmesh Connector"])
        names = sorted(
            str(p.relative_to(self.folder)) for p in self.folder.rglob("*") if p.is_file()
        )
        self.assertEqual(
            names,
            [
                LAUNCHER_NAME,
                UPDATER_NAME,
                "Run Connector.bat",
                "THIRD-PARTY-NOTICES.txt",
                "policies/en-US/quillmesh.adml",
                "policies/quillmesh.admx",
                "py/STAND-IN-NOT-PYTHON.txt",
                "py/python.exe",
                "quillmesh-connector.py",
            ],
        )

    def test_launcher_runs_from_the_unpacked_folder(self):
        result = run(self.folder / LAUNCHER_NAME, cwd=fresh_folder("zip elsewhere"))
        self.assertEqual(result.status, 0, result.stderr)
        assert_started_in(self, result.report(), self.folder)

    def test_batch_file_starts_the_interpreter_in_its_own_folder(self):
        batch = windows_path(self.folder / "Run Connector.bat")
        result = run("cmd", args=["/c", batch], cwd=fresh_folder("bat elsewhere"))
        self.assertEqual(result.status, 0, result.stdout + result.stderr)
        assert_started_in(self, parse_report(result.stdout), self.folder)
        self.assertNotIn(b"Press any key", result.stdout)

    def test_batch_file_explains_any_failure_and_waits(self):
        broken = WORK / "broken install"
        shutil.rmtree(broken, ignore_errors=True)
        shutil.copytree(self.folder, broken)
        shutil.rmtree(broken / "py")
        cases = [
            # case, batch file, environment, the code cmd shows
            ("interpreter missing", broken, {}, 9009),
            ("connector ends with 3", self.folder, {"STANDIN_EXIT": "3"}, 3),
            # cmd shows 0xC0000005 as a negative number
            (
                "interpreter crashes",
                self.folder,
                {"STANDIN_CRASH": "1", **NO_CRASH_DEBUGGER},
                -1073741819,
            ),
        ]
        for case, folder, env, code in cases:
            with self.subTest(case):
                # stdin is empty, so the pause that keeps the window open returns.
                result = run(
                    "cmd", args=["/c", windows_path(folder / "Run Connector.bat")], env=env
                )
                self.assertIn(
                    b"\r\nThe Quillmesh Connector ended with an error (exit code %d).\r\n"
                    b"See the messages above.\r\nPress any key" % code,
                    result.stdout,
                )


class FolderNamesBeyondTheAnsiCodePage(unittest.TestCase):
    """The manifest makes the 8-bit calls UTF-8, so such folders work."""

    def test_child_gets_the_folder_undamaged(self):
        names = [
            "Коннектор",  # Cyrillic: not in Windows-1252
            "ソフト表",  # Japanese: both ソ and 表 end in byte 0x5C in Shift-JIS
            "Café Größe",  # Western: in Windows-1252 and in UTF-8
            "Квиллмеш ソ 表 Connector",
        ]
        for name in names:
            with self.subTest(folder=name):
                folder = fresh_folder("utf-8", name)
                result = run(install_folder(folder))
                self.assertEqual(result.status, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(BANNER))
                assert_started_in(self, result.report(), folder)


if __name__ == "__main__":
    unittest.main()
