"""The launcher with python.org's real CPython for Windows (real_python.py)
under Wine: a release built with py\\ from its embeddable zip and real
Windows wheels from the public index (pywin32; MarkupSafe, with a C
extension; pyzmq, whose wheel carries DLLs of its own, placed there by
delvewheel), locked for the target by uv as a publisher locks them, unpacked
as the zip ships, into a folder named outside the
code page. The connector uses each package; it sees sys.path exactly as
the ._pth file says, whatever PYTHONPATH, PYTHONHOME and the user's own
site-packages hold; it writes no bytecode; and one that raises shows its
real traceback, the launcher ending with 0.

The real interpreter's output goes through a pipe: under Wine, python.exe
cannot start with a standard stream that is a regular file (see
docs/developing.md). The release is made by the wine-real-release fixture
(builds.py)."""

import importlib.util
import json
import pathlib
import py_compile
import shutil
import subprocess
import sys
import unittest
import zipfile

from builds import DOWNLOAD_CACHE, REAL_CERT, REAL_RELEASE, REAL_UNSIGNED
from file_formats import files_with_times
from installers import DEFAULT_FOLDER, PROGRAM_FILES, Msi, SetupProgram
from product import BANNER, LAUNCHER_NAME, RELEASE
from packages import SOURCE, replace_in_zip
from wine_run import PREFIX, fresh_folder, run, windows_path, wine

# What the connector needs; the fixture has uv lock it for CPython 3.11 on
# Windows, with hashes, from the public index, as a publisher does.
REQUIREMENTS = "markupsafe==2.1.5\npywin32==306\npyzmq==25.1.2\n"
CONNECTOR = """\
import json, os, sys
if os.environ.get("CONNECTOR_IMPORTS_WIN32API_FIRST"):
    import win32api
import pywintypes  # first, as the publishing guide says: it finds pywin32's DLLs
import markupsafe, win32api, zmq
print(json.dumps({
    "version": sys.version.split()[0],
    "path": sys.path,
    "json": json.__file__,
    "pywin32": win32api.GetUserName() != "",
    "markupsafe": [str(markupsafe.escape("<b>")), markupsafe.escape.__module__],
    "zmq": zmq.zmq_version(),
    "marked": getattr(markupsafe, "MARKED_IN_ITS_BYTECODE", False),
}))
if os.environ.get("CONNECTOR_RAISES"):
    raise RuntimeError("the connector failed on purpose")
"""
# A module that would hide the standard library's json, were it on the path.
SHADOW = "raise SystemExit('a json module from outside the install folder was imported')\n"


class RealPython(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Built by the wine-real-release fixture (builds.py).
        cls.packages, cls.download_cache = REAL_RELEASE, DOWNLOAD_CACHE
        cls.folder = cls.unpacked("Коннектор 連接器")
        # What would reach a Python that read its environment or the user's
        # site-packages.
        cls.outside = fresh_folder("outside")
        (cls.outside / "json.py").write_text(SHADOW)
        user_site = wine.user_folder(PREFIX) / "AppData/Roaming/Python/Python311/site-packages"
        user_site.mkdir(parents=True, exist_ok=True)
        (user_site / "json.py").write_text(SHADOW)

    @classmethod
    def unpacked(cls, name):
        """The release's zip unpacked afresh into a folder of that name;
        returns the install folder."""
        where = fresh_folder(name)
        with zipfile.ZipFile(cls.packages / f"{RELEASE}.zip") as archive:
            archive.extractall(where)
        return where / "Quillmesh Connector"

    def start(self, folder=None, **env):
        environment = {
            "PYTHONPATH": windows_path(self.outside),
            "PYTHONHOME": windows_path(self.outside),
            **env,
        }
        return run(
            (folder or self.folder) / LAUNCHER_NAME,
            cwd=fresh_folder("elsewhere"),
            env=environment,
            pipes=True,
        )

    def test_the_release_check_and_the_verifier_pass_the_genuine_release(self):
        def tool(name, *args):
            return subprocess.run(
                [sys.executable, str(SOURCE / "tools" / name), *map(str, args)],
                capture_output=True,
                text=True,
                timeout=600,
            )

        # python.org's programs carry its signature in both builds.
        check = tool("check-release.py", self.packages, REAL_UNSIGNED)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout.count("ok: "), 3, check.stdout)
        verified = tool("verify-release.py", self.packages / "release", "--cert", REAL_CERT)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        # One of python.org's programs, or one of ours, changed and signed
        # again (ours with our key; python.org's without a signature, as
        # nobody else can sign it): the check names it.
        signing_env = self.packages.parent / "signing.env"
        top = "Quillmesh Connector"
        for relative in (f"{top}/py/_asyncio.pyd", f"{top}/{LAUNCHER_NAME}"):
            with self.subTest(relative):
                tampered = fresh_folder("release check", "tampered")
                for package in self.packages.glob(f"{RELEASE}*"):
                    if package.is_file():
                        shutil.copyfile(package, tampered / package.name)
                program = tampered / pathlib.Path(relative).name

                def change(data):
                    program.write_bytes(data)
                    if relative.endswith(".pyd"):
                        stripped = program.with_suffix(".stripped")
                        strip = ["osslsigncode", "remove-signature", "-in", program]
                        subprocess.run([*strip, "-out", stripped], check=True, capture_output=True)
                        stripped.replace(program)
                    changed = bytearray(program.read_bytes())
                    changed[1000] ^= 1
                    program.write_bytes(bytes(changed))
                    if relative.endswith(".exe"):
                        sign = ["sh", SOURCE / "tools/sign.sh", program, signing_env]
                        subprocess.run(sign, check=True, capture_output=True)
                    return program.read_bytes()

                replace_in_zip(tampered / f"{RELEASE}.zip", relative, change)
                program.unlink()
                check = tool("check-release.py", tampered, REAL_UNSIGNED)
                self.assertEqual(check.returncode, 1, check.stdout + check.stderr)
                self.assertIn(
                    f"FAILED: {RELEASE}.zip: {relative} differs from the unsigned build's",
                    check.stdout,
                )

    def test_the_connector_uses_its_packages_on_the_search_path_of_the_pth_file_alone(self):
        # A folder of its own, that no other test has run Python in: what
        # Python writes shows, whatever ran before.
        folder = self.unpacked("Коннектор 連接器 untouched")
        before = files_with_times(folder)
        launched = self.start(folder)
        self.assertEqual(launched.status, 0, launched.stdout + launched.stderr)
        self.assertTrue(launched.stdout.startswith(BANNER), launched.stdout)
        said = json.loads(launched.stdout.split(BANNER, 1)[1])
        self.assertEqual(said["version"], "3.11.9")
        py = windows_path(folder / "py")
        site = f"{py}\\Lib\\site-packages"
        self.assertEqual(
            said["path"],
            [
                f"{py}\\python311.zip",
                py,
                site,
                # What pywin32.pth adds, Pythonwin too: its folder is
                # pythonwin, and Windows reads names in any case.
                f"{site}\\win32",
                f"{site}\\win32\\lib",
                f"{site}\\Pythonwin",
                windows_path(folder),
            ],
        )
        self.assertEqual(said["json"], f"{py}\\python311.zip\\json\\__init__.pyc")
        # Each package works: pywin32's DLLs found, the C extension and the
        # DLLs that delvewheel placed beside pyzmq loaded.
        self.assertTrue(said["pywin32"])
        self.assertEqual(said["markupsafe"], ["&lt;b&gt;", "markupsafe._speedups"])
        self.assertEqual(said["zmq"], "4.3.4")
        self.assertFalse(said["marked"])
        # Nothing written into the install folder: no bytecode, no file.
        self.assertEqual(files_with_times(folder), before)

    def test_the_same_from_the_folders_of_both_installers(self):
        for installer, folder in (
            (SetupProgram(self.packages / f"{RELEASE}-setup.exe"), DEFAULT_FOLDER()),
            (Msi(self.packages / f"{RELEASE}.msi"), PROGRAM_FILES),
        ):
            with self.subTest(installer.name):
                installer.clean()
                self.addCleanup(installer.clean)
                self.assertEqual(installer.install(), 0)
                launched = self.start(folder)
                self.assertEqual(launched.status, 0, launched.stdout + launched.stderr)
                said = json.loads(launched.stdout.split(BANNER, 1)[1])
                site = f"{wine.windows_path(folder / 'py', PREFIX)}\\Lib\\site-packages"
                self.assertIn(f"{site}\\Pythonwin", said["path"])
                self.assertEqual((said["pywin32"], said["zmq"]), (True, "4.3.4"))
                self.assertEqual(said["markupsafe"], ["&lt;b&gt;", "markupsafe._speedups"])
                self.assertEqual(installer.uninstall(folder), 0)

    def test_python_runs_the_shipped_bytecode_while_it_matches_the_source(self):
        # markupsafe's bytecode replaced by that of its source plus a marker:
        # run only if Python takes the shipped bytecode; stamped with the hash
        # of another source, it must be passed over as stale.
        module = "py/Lib/site-packages/markupsafe/__init__.py"
        source = (self.folder / module).read_bytes()
        marked = fresh_folder("bytecode") / "marked.py"
        marked.write_bytes(source + b"\nMARKED_IN_ITS_BYTECODE = True\n")
        # A checked-hash .pyc: magic, flags, the source's hash, the code.
        compiled = pathlib.Path(
            py_compile.compile(
                str(marked), invalidation_mode=py_compile.PycInvalidationMode.CHECKED_HASH
            )
        ).read_bytes()
        for case, stamped, runs_marked in (
            ("the source's hash", source, True),
            ("another source's hash", source + b"# changed\n", False),
        ):
            with self.subTest(case):
                copy = fresh_folder("bytecode", case, "Quillmesh Connector")
                shutil.copytree(self.folder, copy, dirs_exist_ok=True)
                pyc = copy / "py/Lib/site-packages/markupsafe/__pycache__/__init__.cpython-311.pyc"
                self.assertTrue(pyc.is_file())
                hashed = importlib.util.source_hash(stamped)
                pyc.write_bytes(compiled[:8] + hashed + compiled[16:])
                launched = self.start(copy)
                self.assertEqual(launched.status, 0, launched.stdout + launched.stderr)
                said = json.loads(launched.stdout.split(BANNER, 1)[1])
                self.assertEqual(said["marked"], runs_marked)

    def test_the_build_keeps_the_wheels_in_its_download_cache(self):
        kept = [p for p in self.download_cache.rglob("*") if p.is_file()]
        self.assertGreater(sum(p.stat().st_size for p in kept), 5_000_000)  # pywin32's wheel

    def test_the_licence_files_that_pywin32_carries_are_named(self):
        # pywin32's wheel has no licence file in its .dist-info, but four in
        # its folders (adodbapi's is the LGPL): each folder is a part under
        # its own licence, and the wheel is concluded under all of them.
        bom = json.loads((self.packages / f"{RELEASE}.zip.cdx.json").read_text())
        (pywin32,) = [c for c in bom["components"] if c["bom-ref"] == "pypi:pywin32"]
        parts = {c["name"]: c["licenses"] for c in pywin32.get("components", [])}
        self.assertEqual(
            parts["pywin32: adodbapi"],
            [{"expression": "LicenseRef-pypi-pywin32-adodbapi", "acknowledgement": "concluded"}],
        )
        self.assertEqual(
            pywin32["licenses"][0]["expression"].split(" AND "),
            [
                f"LicenseRef-pypi-pywin32{p}"
                for p in ("", "-adodbapi", "-pythonwin", "-win32", "-win32com")
            ],
        )
        notices = (self.folder / "THIRD-PARTY-NOTICES.txt").read_text(encoding="utf-8")
        self.assertIn(
            "Its .dist-info holds no licence file.\n\n"
            "Folders of it with a licence of their own, in:\n"
            "   py\\Lib\\site-packages\\adodbapi\\license.txt\n",
            notices,
        )

    def test_win32api_imported_first_does_not_find_pywin32s_dlls(self):
        # What the publishing guide tells a connector not to do, as it is.
        launched = self.start(CONNECTOR_IMPORTS_WIN32API_FIRST="1")
        self.assertEqual(launched.status, 0, launched.stdout + launched.stderr)
        self.assertIn(
            b"ImportError: DLL load failed while importing win32api: Module not found.",
            launched.stderr,
        )

    def test_a_connector_that_raises_shows_its_traceback(self):
        launched = self.start(CONNECTOR_RAISES="1")
        # The connector was started: the launcher's own status is 0, and
        # the connector's error is on its error output, as Python wrote it.
        self.assertEqual(launched.status, 0, launched.stdout + launched.stderr)
        error = launched.stderr.decode("utf-8", "replace")
        self.assertIn("Traceback (most recent call last):", error)
        self.assertIn('quillmesh-connector.py", line 16, in <module>', error)
        self.assertTrue(
            error.rstrip().endswith("RuntimeError: the connector failed on purpose"), error
        )


if __name__ == "__main__":
    unittest.main()
