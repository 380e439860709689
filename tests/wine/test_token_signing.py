"""Signing with a key that never leaves its token: a SoftHSM2 token of the
test's own behind the same PKCS#11 interface as a USB token or an HSM, a
throwaway root, intermediate and leaf chain, and the failures a publisher
meets (wrong PIN, module, key, no PIN), none of which may leave an unsigned
package behind or spend a second PIN try.

Besides the settings that wine_run.py names, CTest passes TOOLCHAIN_FILE."""

import os
import pathlib
import re
import subprocess
import sys
import threading
import time
import unittest

from packages import SOURCE, build, zipped_launcher
from product import LAUNCHER_NAME, PACKAGE
from signing import TimestampServer, signature_problem, signature_problems, signed_files
from wine_run import fresh_folder

MODULE = "/usr/lib/softhsm/libsofthsm2.so"
# opensc's logging module: between the signing tool and the real module, it
# logs every PKCS#11 call, the login among them.
SPY = "/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so"
TOKEN = "Quillmesh Test"
PIN = "pin-48151623"
# A URI with both a ';' (a CMake list separator) and a '%01' (an argument
# to makensis): it must reach the signing tool whole.
URI = "pkcs11:token=Quillmesh%20Test;id=%01;type=private"


def openssl(*args, env=None):
    subprocess.run(["openssl", *args], check=True, capture_output=True, env=env)


def make_token_and_chain(work):
    """A token holding a key pair made inside it, and a root, an
    intermediate and a leaf certificate for that key; returns (the root, the
    leaf followed by the intermediate)."""
    (work / "tokens").mkdir()
    (work / "softhsm2.conf").write_text(
        f"directories.tokendir = {work / 'tokens'}\nobjectstore.backend = file\n"
    )
    os.environ["SOFTHSM2_CONF"] = str(work / "softhsm2.conf")
    subprocess.run(
        ["softhsm2-util", "--init-token", "--free", "--label", TOKEN]
        + ["--pin", PIN, "--so-pin", "so-" + PIN],
        check=True,
        capture_output=True,
    )
    tool = ["pkcs11-tool", "--module", MODULE, "--token-label", TOKEN, "--login", "--pin", PIN]
    # The signing key, then a second one: a URI cut at its first ';' names
    # the token alone, and reaches the wrong key.
    for key_id, label in (("01", "signing"), ("02", "decoy")):
        subprocess.run(
            [*tool, "--keypairgen", "--key-type", "rsa:2048", "--id", key_id, "--label", label],
            check=True,
            capture_output=True,
        )

    root, intermediate, leaf = (work / f"{n}.pem" for n in ("root", "intermediate", "leaf"))
    (work / "ca.ext").write_text(
        "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
    )
    (work / "leaf.ext").write_text(
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=codeSigning\n"
    )
    openssl(
        *["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30"],
        *["-subj", "/CN=Quillmesh Test Root", "-keyout", str(work / "root-key.pem")],
        *["-out", str(root), "-addext", "basicConstraints=critical,CA:TRUE"],
        *["-addext", "keyUsage=critical,keyCertSign,cRLSign"],
    )
    openssl(
        *["req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Quillmesh Test Intermediate"],
        *["-keyout", str(work / "intermediate-key.pem"), "-out", str(work / "intermediate.csr")],
    )
    openssl(
        *["x509", "-req", "-in", str(work / "intermediate.csr"), "-days", "30"],
        *["-CA", str(root), "-CAkey", str(work / "root-key.pem"), "-set_serial", "2"],
        *["-extfile", str(work / "ca.ext"), "-out", str(intermediate)],
    )
    # The leaf's request is signed by the token's key, through the engine.
    engine = work / "engine.cnf"
    engine.write_text(
        "openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n"
        f"[pkcs11]\nMODULE_PATH = {MODULE}\n[req]\ndistinguished_name = dn\n[dn]\n"
    )
    openssl(
        *["req", "-new", "-engine", "pkcs11", "-keyform", "engine"],
        *["-key", f"{URI};pin-value={PIN}", "-subj", "/CN=Quillmesh Test Signing"],
        *["-out", str(work / "leaf.csr")],
        env=dict(os.environ, OPENSSL_CONF=str(engine)),
    )
    openssl(
        *["x509", "-req", "-in", str(work / "leaf.csr"), "-days", "30"],
        *["-CA", str(intermediate), "-CAkey", str(work / "intermediate-key.pem")],
        *["-set_serial", "3", "-extfile", str(work / "leaf.ext"), "-out", str(leaf)],
    )
    chain = work / "chain.pem"
    chain.write_text(leaf.read_text() + intermediate.read_text())
    return root, chain


class CommandLines:
    """Samples every process's command line while it runs, as anyone on the
    machine could with ps: the signing tool's, and any that holds `secret`."""

    def __init__(self, secret):
        self.secret = secret.encode()
        self.signings, self.leaks = set(), set()
        self.running = True
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while self.running:
            for pid in os.listdir("/proc"):
                # A process may end between the listing and the read (a
                # build runs many short ones): it is simply not there.
                try:
                    line = (
                        pathlib.Path("/proc", pid, "cmdline").read_bytes() if pid.isdigit() else b""
                    )
                except OSError:
                    continue
                if self.secret in line:
                    self.leaks.add(line)
                if b"osslsigncode" in line or b"sign-data.sh" in line:
                    self.signings.add(line)
            time.sleep(0.01)

    def stop(self):
        self.running = False
        self.thread.join()


def signing_settings(path, build_folder, **changes):
    """The build's signing settings with some changed, written to `path`."""
    settings = (build_folder / "signing.env").read_text()
    for name, value in changes.items():
        quoted = value.replace("'", "'\\''")
        settings = re.sub(rf"(?m)^{name}='.*'$", lambda _: f"{name}='{quoted}'", settings)
    path.write_text(settings)
    return path


def environment_without_pin():
    return {k: v for k, v in os.environ.items() if k != "QUILLMESH_SIGN_PIN"}


def login_count(spy_log):
    return len(re.findall(r"(?m)^\d+: C_Login$", spy_log.read_text(errors="replace")))


class TokenSigning(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = work = fresh_folder("token")
        cls.root, cls.chain = make_token_and_chain(work)
        cls.options = [
            f"-DQUILLMESH_SIGN_CERT={cls.chain}",
            f"-DQUILLMESH_SIGN_KEY={URI}",
            f"-DQUILLMESH_SIGN_PKCS11_MODULE={MODULE}",
        ]
        # A slow timestamp server keeps each signing alive long enough to be
        # seen in the process list.
        cls.tsa = TimestampServer(work, delay=1.5)
        sampler = CommandLines(PIN)
        try:
            cls.packages = build(
                work / "build",
                *cls.options,
                f"-DQUILLMESH_SIGN_TIMESTAMP_URL={cls.tsa.url}",
                env={"QUILLMESH_SIGN_PIN": PIN},
            )
        finally:
            sampler.stop()
        cls.sampler = sampler

    @classmethod
    def tearDownClass(cls):
        cls.tsa.close()

    def assert_verifies(self, path, timestamped=True):
        tsa_cert = self.tsa.cert if timestamped else None
        self.assertEqual(signature_problem(path, self.root, tsa_cert), "", path)

    def test_every_signature_verifies_against_the_root_alone_with_timestamps(self):
        with signed_files(self.packages, PACKAGE) as files:
            self.assertEqual(signature_problems(files, self.root, self.tsa.cert), {})

    def test_the_pin_is_in_no_command_line_file_or_output(self):
        # Five signings: the launcher, the check before the packages, the
        # setup program, the uninstaller and the MSI; and the signature of
        # the sums, which waits for its timestamp.
        programs = {line for line in self.sampler.signings if b"osslsigncode" in line}
        self.assertGreaterEqual(len(programs), 5, self.sampler.signings)
        self.assertTrue(
            any(b"sign-data.sh\0cms" in line for line in self.sampler.signings),
            self.sampler.signings,
        )
        self.assertEqual(self.sampler.leaks, set())
        log = pathlib.Path(f"{self.work / 'build'}.log")
        self.assertIn("Signing the launcher", log.read_text())
        for path in [log, *(self.work / "build").rglob("*")]:
            if path.is_file() and not path.is_symlink():
                self.assertNotIn(PIN.encode(), path.read_bytes(), path)

    def test_the_release_verifies_against_the_root_alone(self):
        done = subprocess.run(
            [
                sys.executable,
                str(SOURCE / "tools/verify-release.py"),
                str(self.packages / "release"),
            ]
            + ["--cert", str(self.chain), "--ca", str(self.root), "--tsa-ca", str(self.tsa.cert)],
            capture_output=True,
            text=True,
        )
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertRegex(done.stdout, r"^release verified: .*Quillmesh Test Signing \(timestamped")
        # The signature carries its intermediate: openssl needs the root alone.
        done = subprocess.run(
            ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", "SHA256SUMS.p7s"]
            + ["-content", "SHA256SUMS", "-CAfile", str(self.root), "-purpose", "any"],
            cwd=self.packages / "release",
            capture_output=True,
            text=True,
        )
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def cpack(self, into, settings, env, *options, session=False):
        """cpack of the token-signed build with other signing settings; the
        output of the run. `session` runs it in a new session, with no
        terminal to ask on."""
        env = environment_without_pin() | env
        return subprocess.run(
            [*(["setsid", "--wait"] if session else []), "cpack"]
            + ["--config", str(self.work / "build/CPackConfig.cmake"), "-B", str(into)]
            + ["-D", f"CPACK_QUILLMESH_SIGN_SETTINGS={settings}", *options],
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=600,
        )

    def packages_left(self, folder):
        """The packages that a failed run left in `folder`, each checked to
        verify (its launcher, for the zip): a failed run may leave a package
        whose signing succeeded, never one without."""
        left = sorted(p.name for p in folder.glob("*.*")) if folder.exists() else []
        for name in left:
            package = folder / name
            if package.suffix == ".zip":
                package = zipped_launcher(package, fresh_folder("token", "zipped"))
            if package.suffix in (".exe", ".msi"):
                self.assert_verifies(package, timestamped=False)
        return left

    def test_a_failed_signing_fails_the_run_and_leaves_nothing_unsigned(self):
        build_folder = self.work / "build"
        wrong_pin = {"QUILLMESH_SIGN_PIN": "wrong-" + PIN}
        spy = {"PKCS11SPY": MODULE, "PKCS11SPY_OUTPUT": str(self.work / "spy.log")}
        missing = str(self.work / "no-such-module.so")
        no_key = "pkcs11:token=Quillmesh%20Test;object=no%20such%20key;type=private"
        # A timestamp server that answers the check (tools/sign.sh asks it
        # twice: its own query, then osslsigncode's), then fails: the
        # signing inside makensis fails.
        flaky = TimestampServer(fresh_folder("token", "flaky"), answers=2)
        self.addCleanup(flaky.close)
        good_pin = {"QUILLMESH_SIGN_PIN": PIN}
        rows = [
            # name, settings, environment, cpack options, reason, new session
            ("wrong PIN", {"module": SPY}, wrong_pin | spy, [], "PIN incorrect", False),
            ("wrong PIN, setup only", {}, wrong_pin, ["-G", "NSIS"], "PIN incorrect", False),
            ("no module", {"module": missing}, good_pin, [], "Unable to load module", False),
            ("no such key", {"key": no_key}, good_pin, [], "private key was not found", False),
            ("no PIN, no terminal", {}, {}, [], "QUILLMESH_SIGN_PIN is not set", True),
            (
                "timestamp fails in makensis",
                {"timestamp": flaky.url},
                good_pin,
                ["-G", "NSIS"],
                "NSIS",
                False,
            ),
        ]
        for name, changes, env, options, reason, session in rows:
            with self.subTest(name):
                row = fresh_folder("token", "failures", name)
                (self.work / "spy.log").unlink(missing_ok=True)
                settings = signing_settings(row / "signing.env", build_folder, **changes)
                started = time.monotonic()
                done = self.cpack(row / "package", settings, env, *options, session=session)
                output = done.stdout + done.stderr
                self.assertNotEqual(done.returncode, 0, output)
                self.assertIn(reason, output)
                self.assertNotIn(PIN, output)
                self.assertEqual(self.packages_left(row / "package"), [])
                if "PKCS11SPY" in env:
                    # One try: the first failure stops the run.
                    self.assertEqual(login_count(self.work / "spy.log"), 1)
                if session:
                    # It never waits for a PIN that cannot come.
                    self.assertLess(time.monotonic() - started, 60)

    def test_a_build_whose_signing_failed_signs_on_the_next_build(self):
        folder = self.work / "rebuild"
        configure = ["cmake", "-S", str(SOURCE), "-B", str(folder), "-DBUILD_TESTING=OFF"]
        configure += ["-DCMAKE_TOOLCHAIN_FILE=" + os.environ["TOOLCHAIN_FILE"], *self.options]
        subprocess.run(configure, check=True, capture_output=True, timeout=600)
        env = environment_without_pin()
        compile_launcher = ["cmake", "--build", str(folder), "--target", "quillmesh-launcher"]
        failed = subprocess.run(
            ["setsid", "--wait", *compile_launcher],
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=600,
        )
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("QUILLMESH_SIGN_PIN is not set", failed.stdout + failed.stderr)
        launcher = folder / "launcher" / LAUNCHER_NAME
        self.assertFalse(launcher.exists(), "an unsigned launcher was left in the build")
        env["QUILLMESH_SIGN_PIN"] = PIN
        subprocess.run(compile_launcher, env=env, check=True, capture_output=True, timeout=600)
        self.assert_verifies(launcher, timestamped=False)

    def test_token_signed_builds_without_a_timestamp_are_identical(self):
        done = subprocess.run(
            ["sh", str(SOURCE / "tools/check-reproducible.sh"), str(self.work / "reproducible")]
            + self.options,
            env=dict(os.environ, QUILLMESH_SIGN_PIN=PIN),
            capture_output=True,
            text=True,
            timeout=900,
        )
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        launcher = self.work / "reproducible/a/build/launcher" / LAUNCHER_NAME
        self.assert_verifies(launcher, timestamped=False)


if __name__ == "__main__":
    unittest.main()
