"""What a release needs beyond the tests of each package: a build with
nothing but what the packages need, signatures with timestamps from a
throwaway RFC 3161 server on 127.0.0.1, the release check against an
unsigned build of the same commit, and signed builds that reproduce.

Besides the harness's settings, CTest passes PROJECT_SOURCE_DIR and
TOOLCHAIN_FILE."""

import http.server
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import zipfile

from harness import (
    LAUNCHER_NAME,
    assert_started_in,
    fresh_folder,
    run,
    run_command_line,
    windows_path,
)

SOURCE = pathlib.Path(os.environ["PROJECT_SOURCE_DIR"])
PACKAGE = f"Quillmesh-Connector-{os.environ['PROJECT_VERSION']}-win64-demo"
# What only the tests need: out of reach for the build without them.
TEST_RIG = {"tmux", "Xvfb", "xdotool", "black", "clang-format", "gcc", "g++", "cc", "c++"}


def without_test_rig(folder):
    """A PATH of every program on this one but the test rig's (and the host
    compilers), as links in `folder`."""
    folder.mkdir(parents=True, exist_ok=True)
    for directory in os.environ["PATH"].split(os.pathsep):
        for program in pathlib.Path(directory).glob("*") if os.path.isdir(directory) else []:
            name = program.name
            hidden = name in TEST_RIG or name.startswith(("clang", "x86_64-linux-gnu-g"))
            if not hidden and os.access(program, os.X_OK) and not (folder / name).exists():
                (folder / name).symlink_to(program)
    return str(folder)


def build(folder, *options, path=None):
    """Configures, builds and packages the sources with BUILD_TESTING off;
    returns the package folder."""
    env = dict(os.environ, PATH=path or os.environ["PATH"])
    for command in (
        ["cmake", "-S", str(SOURCE), "-B", str(folder), "-DBUILD_TESTING=OFF"]
        + ["-DCMAKE_TOOLCHAIN_FILE=" + os.environ["TOOLCHAIN_FILE"], *options],
        ["cmake", "--build", str(folder), "--parallel", "2"],
        ["cpack", "--config", str(folder / "CPackConfig.cmake"), "-B", str(folder / "package")],
    ):
        done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            raise AssertionError(
                f"{command[:2]} failed:\n{done.stdout[-3000:]}{done.stderr[-3000:]}"
            )
    return folder / "package"


def certificate(folder, name, usage, config=None):
    """A throwaway certificate and key (PEM)."""
    cert, key = folder / f"{name}.pem", folder / f"{name}-key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30"]
        + ["-subj", f"/CN=Quillmesh Test {name}", "-keyout", str(key), "-out", str(cert)]
        + (
            ["-config", str(config), "-extensions", "tsa_certificate"]
            if config
            else ["-addext", usage]
        ),
        check=True,
        capture_output=True,
    )
    return cert, key


class TimestampServer:
    """An RFC 3161 timestamp server on 127.0.0.1: each POSTed query is
    answered by `openssl ts -reply` with a throwaway TSA certificate."""

    def __init__(self, folder):
        config = folder / "tsa.cnf"
        config.write_text(
            "[req]\ndistinguished_name = dn\n[dn]\n"
            "[tsa_certificate]\nextendedKeyUsage = critical,timeStamping\n"
            "basicConstraints = CA:FALSE\n"
            "[tsa]\ndefault_tsa = server\n"
            f"[server]\nserial = {folder / 'serial'}\nsigner_digest = sha256\n"
            "default_policy = 1.2.3.4.1\ndigests = sha256\naccuracy = secs:1\n"
            "ess_cert_id_alg = sha256\n"
        )
        (folder / "serial").write_text("01\n")
        self.cert, key = certificate(folder, "TSA", None, config)
        command = ["openssl", "ts", "-reply", "-config", str(config)]
        command += ["-signer", str(self.cert), "-inkey", str(key)]

        class Reply(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                with tempfile.NamedTemporaryFile(dir=folder) as query:
                    query.write(self.rfile.read(int(self.headers["Content-Length"])))
                    query.flush()
                    reply = subprocess.run(
                        [*command, "-queryfile", query.name], capture_output=True
                    ).stdout
                self.send_response(200 if reply else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Reply)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def verify(path, cert, tsa_cert=None):
    command = ["osslsigncode", "verify", "-CAfile", str(cert), "-in", str(path)]
    command += ["-TSA-CAfile", str(tsa_cert)] if tsa_cert else []
    return subprocess.run(command, capture_output=True, text=True)


def release_check(released, unsigned):
    return subprocess.run(
        [sys.executable, str(SOURCE / "tools/check-release.py"), str(released), str(unsigned)],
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

    def assert_timestamped(self, path):
        verdict = verify(path, self.cert, self.tsa.cert)
        self.assertEqual(verdict.returncode, 0, verdict.stdout + verdict.stderr)
        self.assertIn("Timestamp Server Signature verification: ok", verdict.stdout)

    def test_every_signature_carries_a_timestamp(self):
        self.assert_timestamped(self.timestamped / f"{PACKAGE}-setup.exe")
        self.assert_timestamped(self.timestamped / f"{PACKAGE}.msi")
        unpacked = fresh_folder("release", "unpacked")
        with zipfile.ZipFile(self.timestamped / f"{PACKAGE}.zip") as archive:
            archive.extractall(unpacked)
        self.assert_timestamped(unpacked / "Quillmesh Connector" / LAUNCHER_NAME)
        # And as installed: the launcher and the uninstaller.
        folder = fresh_folder("release", "installed") / "Quillmesh Connector"
        setup = windows_path(self.timestamped / f"{PACKAGE}-setup.exe")
        installed = run_command_line(f'"{setup}" /S /D={windows_path(folder)}')
        self.assertEqual(installed.status, 0)
        try:
            self.assert_timestamped(folder / LAUNCHER_NAME)
            self.assert_timestamped(folder / "Uninstall.exe")
            launched = run(folder / LAUNCHER_NAME)
            self.assertEqual(launched.status, 0, launched.stderr)
            assert_started_in(self, launched.report(), folder)
        finally:
            uninstaller = windows_path(folder / "Uninstall.exe")
            run_command_line(f'"{uninstaller}" /S _?={windows_path(folder)}')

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
                                sign = [str(SOURCE / "tools/sign.sh"), str(launcher)]
                                sign += [str(self.cert), str(self.key), "Quillmesh Connector"]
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
