"""What a release needs beyond the tests of each package: a build with
nothing but what the packages need, signatures with timestamps from a
throwaway RFC 3161 server on 127.0.0.1, the release check against an
unsigned build of the same commit, and signed builds that reproduce.

Besides the settings that wine_run.py names, CTest passes TOOLCHAIN_FILE."""

import os
import pathlib
import shutil
import subprocess
import sys
import unittest
import zipfile

from packages import SOURCE, TEST_RIG, build, without_test_rig
from product import LAUNCHER_NAME, PACKAGE
from signing import TimestampServer, certificate, signature_problems, signed_files, verify
from standin_report import assert_started_in
from wine_run import fresh_folder, run


def release_check(released, unsigned, *earlier):
    return subprocess.run(
        [sys.executable, str(SOURCE / "tools/check-release.py"), str(released), str(unsigned)]
        + list(map(str, earlier)),
        capture_output=True,
        text=True,
    )


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = fresh_folder("release")
        cls.work = work
        cls.cert, cls.key = certificate(work, "Signing", "extendedKeyUsage=codeSigning")
        cls.tsa = TimestampServer(work)
        # The unsigned build, with the test rig out of reach.
        path = without_test_rig(work / "path")
        cls.unsigned = build(work / "unsigned", path=path)
        cls.timestamped = build(
            work / "timestamped",
            f"-DQUILLMESH_SIGN_CERT={cls.cert}",
            f"-DQUILLMESH_SIGN_KEY={cls.key}",
            f"-DQUILLMESH_SIGN_TIMESTAMP_URL={cls.tsa.url}",
        )

    @classmethod
    def tearDownClass(cls):
        cls.tsa.close()

    def test_packages_build_without_the_test_rig(self):
        path = pathlib.Path(without_test_rig(self.work / "path"))
        self.assertFalse(any((path / name).exists() for name in TEST_RIG))
        for suffix in (".zip", "-setup.exe", ".msi"):
            self.assertTrue((self.unsigned / f"{PACKAGE}{suffix}").is_file(), suffix)

    def test_every_signature_carries_a_timestamp(self):
        with signed_files(self.timestamped, PACKAGE) as files:
            self.assertEqual(signature_problems(files, self.cert, self.tsa.cert), {})
            # Signed, the installed launcher still runs.
            launched = run(files["installed launcher"])
            self.assertEqual(launched.status, 0, launched.stderr)
            assert_started_in(self, launched.report(), files["installed launcher"].parent)

    def test_release_check_passes_and_catches_one_changed_byte(self):
        check = release_check(self.timestamped, self.unsigned)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout.count("ok: "), 3, check.stdout)
        # One byte of the launcher in the released zip changed: as it is, and
        # signed again (as by someone holding a key), so that its signature
        # is intact and only the comparison can tell.
        for resigned in (False, True):
            with self.subTest(signed_again=resigned):
                tampered = fresh_folder("release", "tampered")
                for package in self.timestamped.glob(f"{PACKAGE}*"):
                    if package.is_file():
                        shutil.copyfile(package, tampered / package.name)
                launcher = tampered / LAUNCHER_NAME
                name = f"Quillmesh Connector/{LAUNCHER_NAME}"
                with zipfile.ZipFile(self.timestamped / f"{PACKAGE}.zip") as source:
                    entries = [(info, source.read(info)) for info in source.infolist()]
                with zipfile.ZipFile(
                    tampered / f"{PACKAGE}.zip", "w", zipfile.ZIP_DEFLATED
                ) as target:
                    for info, data in entries:
                        if info.filename == name:
                            launcher.write_bytes(
                                data[:1000] + bytes([data[1000] ^ 1]) + data[1001:]
                            )
                            if resigned:
                                settings = self.timestamped.parent / "signing.env"
                                sign = [SOURCE / "tools/sign.sh", launcher, settings]
                                subprocess.run(["sh", *sign], check=True)
                            data = launcher.read_bytes()
                        target.writestr(info, data)
                launcher.unlink()
                check = release_check(tampered, self.unsigned)
                self.assertNotEqual(check.returncode, 0, check.stdout)
                why = "differs from the unsigned" if resigned else "signature does not cover"
                self.assertIn(
                    f"{LAUNCHER_NAME} " if resigned else f"{LAUNCHER_NAME}: ", check.stdout
                )
                self.assertIn(why, check.stdout)
                # Published before under this version, the changed release
                # stops a rebuild of the same version with other content.
                if resigned:
                    check = release_check(self.timestamped, self.unsigned, tampered)
                    self.assertNotEqual(check.returncode, 0, check.stdout)
                    self.assertIn("the release of this version already published", check.stdout)
        check = release_check(self.timestamped, self.unsigned, self.timestamped)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout.count("ok: "), 6, check.stdout)

    def test_packages_are_refused_without_a_commit_time(self):
        # Outside a git clone, with no SOURCE_DATE_EPOCH, the packages
        # cannot carry the commit's time: say so rather than stamp another.
        not_a_clone = fresh_folder("release", "not a clone")
        env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        # The work folder lies inside the clone: git must not look up there.
        env["GIT_CEILING_DIRECTORIES"] = str(not_a_clone.parent)
        done = subprocess.run(
            ["cpack", "--config", str(self.unsigned.parent / "CPackConfig.cmake"), "-G", "ZIP"]
            + ["-B", str(not_a_clone / "package")]
            + ["-D", f"CPACK_QUILLMESH_SOURCE_DIR={not_a_clone}"],
            env=env,
            capture_output=True,
            text=True,
        )
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("Cannot read the time of the last commit", done.stdout + done.stderr)

    def test_signed_builds_without_a_timestamp_are_identical(self):
        done = subprocess.run(
            ["sh", str(SOURCE / "tools/check-reproducible.sh"), str(self.work / "reproducible")]
            + [f"-DQUILLMESH_SIGN_CERT={self.cert}", f"-DQUILLMESH_SIGN_KEY={self.key}"],
            capture_output=True,
            text=True,
            timeout=900,
        )
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # They were signed, without a timestamp.
        launcher = self.work / "reproducible/a/build/launcher" / LAUNCHER_NAME
        verdict = verify(launcher, self.cert)
        self.assertEqual(verdict.returncode, 0, verdict.stdout + verdict.stderr)
        self.assertIn("Timestamp is not available", verdict.stdout)


if __name__ == "__main__":
    unittest.main()
