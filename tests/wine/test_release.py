"""What a release needs beyond the tests of each package: a build with
nothing but what the packages need, signatures with timestamps from a
throwaway RFC 3161 server on 127.0.0.1, the release check against an
unsigned build of the same commit, signed builds that reproduce, and the
signed release folder (sums, their signature and timestamp, provenance)
verified offline, by the verifier and by plain openssl, with every
tampering caught by its own message.

Besides the settings that wine_run.py names, CTest passes TOOLCHAIN_FILE."""

import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import unittest
import zipfile

from builds import BUILDS, CERT, KEY, SIGNED, TSA_CERT, TSA_KEY, UNSIGNED
from packages import SOURCE, zipped_launcher
from product import LAUNCHER_NAME, PACKAGE
from signing import TimestampServer, certificate, signature_problems, signed_files, verify
from standin_report import assert_started_in
from wine_run import fresh_folder, run


def verify_release(folder, *options):
    return subprocess.run(
        [sys.executable, str(SOURCE / "tools/verify-release.py"), str(folder), *map(str, options)],
        capture_output=True,
        text=True,
    )


def copy_release(release):
    """The release folder as it is published: cpack's working folder left
    out."""
    copy = fresh_folder("release", "tampered")
    shutil.rmtree(copy)
    shutil.copytree(release, copy, ignore=shutil.ignore_patterns("_CPack_Packages"))
    return copy


def reseal(folder, signing_env):
    """SHA256SUMS written anew for the files it names and signed again, as
    only someone holding the key could (without a timestamp): what then
    remains for the other checks to catch."""
    sums = folder / "SHA256SUMS"
    names = [line.split("  ", 1)[1] for line in sums.read_text().splitlines()]
    sha256 = {n: hashlib.sha256((folder / n).read_bytes()).hexdigest() for n in names}
    sums.write_text("".join(f"{sha256[n]}  {n}\n" for n in names))
    sign = [SOURCE / "tools/sign-data.sh", "cms", sums, folder / "SHA256SUMS.p7s", signing_env]
    subprocess.run(["sh", *sign], check=True)
    (folder / "SHA256SUMS.p7s.tsr").unlink(missing_ok=True)


def replace_zipped_launcher(package, change):
    """The zip `package` rewritten with its launcher's bytes passed through
    `change`."""
    name = f"Quillmesh Connector/{LAUNCHER_NAME}"
    with zipfile.ZipFile(package) as source:
        entries = [(info, source.read(info)) for info in source.infolist()]
    with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as target:
        for info, data in entries:
            target.writestr(info, change(data) if info.filename == name else data)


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
        cls.work = fresh_folder("release")
        cls.cert, cls.key, cls.tsa_cert = CERT, KEY, TSA_CERT
        # Signed with timestamps; and the twin, with the test rig out of reach.
        cls.timestamped, cls.unsigned = SIGNED, UNSIGNED
        # What the tests sign again is timestamped by the same TSA, running
        # once more.
        cls.tsa = TimestampServer(cls.work, issued=(TSA_CERT, TSA_KEY))
        cls.signing_env = cls.work / "signing.env"
        settings = (SIGNED.parent / "signing.env").read_text()
        settings = re.sub(r"(?m)^timestamp='.*'$", f"timestamp='{cls.tsa.url}'", settings)
        cls.signing_env.write_text(settings)

    @classmethod
    def tearDownClass(cls):
        cls.tsa.close()

    def test_the_unsigned_twin_builds_without_the_test_rig(self):
        # Built with no host compiler, formatter or display tool to reach,
        # and signed by nothing: the twin the release check compares with.
        for suffix in ("-setup.exe", ".msi"):
            verdict = verify(self.unsigned / f"{PACKAGE}{suffix}", self.cert)
            self.assertRegex(verdict.stdout + verdict.stderr, "(?i)no signature", suffix)
        launcher = zipped_launcher(self.unsigned / f"{PACKAGE}.zip", fresh_folder("twin"))
        verdict = verify(launcher, self.cert)
        self.assertIn("No signature found", verdict.stdout + verdict.stderr)

    def test_every_signature_carries_a_timestamp(self):
        with signed_files(self.timestamped, PACKAGE) as files:
            self.assertEqual(signature_problems(files, self.cert, self.tsa_cert), {})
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

                def change(data):
                    launcher.write_bytes(data[:1000] + bytes([data[1000] ^ 1]) + data[1001:])
                    if resigned:
                        settings = self.signing_env
                        sign = [SOURCE / "tools/sign.sh", launcher, settings]
                        subprocess.run(["sh", *sign], check=True)
                    return launcher.read_bytes()

                replace_zipped_launcher(tampered / f"{PACKAGE}.zip", change)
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

    def test_release_check_fails_closed(self):
        signing_env = self.signing_env
        zipped, setup, msi = (f"{PACKAGE}{e}" for e in (".zip", "-setup.exe", ".msi"))

        def rezip(folder, add=None, drop=None):
            with zipfile.ZipFile(folder / zipped) as source:
                entries = [(i, source.read(i)) for i in source.infolist() if i.filename != drop]
            with zipfile.ZipFile(folder / zipped, "w", zipfile.ZIP_DEFLATED) as target:
                for info, data in entries:
                    target.writestr(info, data)
                if add:
                    target.writestr(add, "added\n")

        def msi_changed(folder):
            stripped = folder / "changed.msi"
            remove = ["osslsigncode", "remove-signature", "-in", folder / msi, "-out", stripped]
            subprocess.run(remove, check=True, capture_output=True)
            query = (
                "UPDATE `Property` SET `Value` = 'Someone Else' WHERE `Property` = 'Manufacturer'"
            )
            subprocess.run(["msibuild", stripped, "-q", query], check=True, capture_output=True)
            # Signed again, so that only the tables tell.
            subprocess.run(["sh", SOURCE / "tools/sign.sh", stripped, signing_env], check=True)
            stripped.replace(folder / msi)

        top = "Quillmesh Connector"
        rows = [
            # what the release is, and the check's message
            ("two unsigned builds", lambda f: None, self.unsigned, f"{zipped}: {top}/{LAUNCHER_NAME} carries no signature"),
            ("an MSI that signing left unsigned", lambda f: shutil.copyfile(self.unsigned / msi, f / msi), None, f"{msi} carries no signature"),
            ("a package missing", lambda f: (f / setup).unlink(), None, f"{setup} is missing from"),
            ("a file added inside one", lambda f: rezip(f, add=f"{top}/extra.txt"), None, f"{zipped}: other files inside than in the unsigned build's: added ['{top}/extra.txt'], removed []"),
            ("a file removed inside one", lambda f: rezip(f, drop=f"{top}/Run Connector.bat"), None, f"{zipped}: other files inside than in the unsigned build's: added [], removed ['{top}/Run Connector.bat']"),
            ("a changed MSI table", msi_changed, None, f"{msi}: its tables differ from the unsigned build's"),
        ]  # fmt: skip
        for name, change, released, message in rows:
            with self.subTest(name):
                folder = released or copy_release(self.timestamped)
                change(folder)
                check = release_check(folder, self.unsigned)
                self.assertEqual(check.returncode, 1, check.stdout + check.stderr)
                self.assertIn(f"FAILED: {message}", check.stdout)
                self.assertNotIn("release check passed", check.stdout)

    def test_the_signed_release_verifies_offline_and_with_plain_openssl(self):
        release = self.timestamped
        done = verify_release(release, "--cert", self.cert, "--tsa-ca", self.tsa_cert)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertRegex(done.stdout, r"^release verified: .*timestamped 20\d\d-")
        # The sums cover every file of the release, the provenance too.
        listed = [line.split("  ")[1] for line in (release / "SHA256SUMS").read_text().splitlines()]
        endings = (".zip", "-setup.exe", ".msi")
        packages = [f"{PACKAGE}{e}{sbom}" for e in endings for sbom in ("", ".cdx.json")]
        manifests = [
            p.relative_to(release).as_posix()
            for folder in ("winget", "scoop")
            for p in (release / folder).rglob("*")
            if p.is_file()
        ]
        self.assertEqual(len(manifests), 4)
        self.assertEqual(sorted(listed), sorted(packages + manifests + ["provenance.intoto.jsonl"]))
        self.assertIn("2 winget and Scoop manifests agree", done.stdout)
        # A reader needs no code of ours: openssl alone checks the signature
        # and its timestamp.
        for command in (
            ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", "SHA256SUMS.p7s"]
            + ["-content", "SHA256SUMS", "-CAfile", str(self.cert), "-purpose", "any"],
            ["openssl", "ts", "-verify", "-data", "SHA256SUMS.p7s", "-in", "SHA256SUMS.p7s.tsr"]
            + ["-CAfile", str(self.tsa_cert)],
            ["sha256sum", "-c", "SHA256SUMS"],
        ):
            done = subprocess.run(command, cwd=release, capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, f"{command}: {done.stdout}{done.stderr}")
        envelope = json.loads((release / "provenance.intoto.jsonl").read_text())
        self.assertEqual(envelope["payloadType"], "application/vnd.in-toto+json")
        statement = json.loads(base64.b64decode(envelope["payload"]))
        self.assertEqual(statement["_type"], "https://in-toto.io/Statement/v1")
        self.assertEqual(statement["predicateType"], "https://slsa.dev/provenance/v1")
        self.assertEqual(sorted(s["name"] for s in statement["subject"]), sorted(packages))
        commit = subprocess.run(
            ["git", "-C", str(SOURCE), "rev-parse", "HEAD"], capture_output=True, text=True
        ).stdout.strip()
        source = statement["predicate"]["buildDefinition"]["externalParameters"]["source"]
        self.assertEqual(source["digest"], {"gitCommit": commit})
        # Nothing of this machine's: no path of the build, no key.
        payload = base64.b64decode(envelope["payload"]).decode()
        self.assertNotIn(str(BUILDS), payload)
        self.assertNotIn(str(SOURCE), payload)

    def test_every_tampering_fails_with_its_own_message(self):
        signing_env = self.signing_env
        other = fresh_folder("release", "other key")
        other_cert, other_key = certificate(other, "Other", "extendedKeyUsage=codeSigning")
        other_env = other / "signing.env"
        other_env.write_text(
            f"cert='{other_cert}'\nkey='{other_key}'\nmodule=''\ntimestamp=''\nname='Other'\n"
        )
        unsigned = zipfile.ZipFile(self.unsigned / f"{PACKAGE}.zip").read(
            f"Quillmesh Connector/{LAUNCHER_NAME}"
        )
        msi, zipped = f"{PACKAGE}.msi", f"{PACKAGE}.zip"

        def flip(path, at):
            data = bytearray(path.read_bytes())
            data[at] ^= 1
            path.write_bytes(bytes(data))

        def new_statement(folder):
            provenance = folder / "provenance.intoto.jsonl"
            envelope = json.loads(provenance.read_text())
            statement = json.loads(base64.b64decode(envelope["payload"]))
            statement["predicate"]["runDetails"]["builder"]["id"] = "https://evil.example/"
            envelope["payload"] = base64.b64encode(json.dumps(statement).encode()).decode()
            provenance.write_text(json.dumps(envelope) + "\n")

        def signed_by_other_key(folder):
            stripped = folder / "stripped.msi"
            remove = ["osslsigncode", "remove-signature", "-in", folder / msi, "-out", stripped]
            subprocess.run(remove, check=True, capture_output=True)
            subprocess.run(["sh", SOURCE / "tools/sign.sh", stripped, other_env], check=True)
            stripped.replace(folder / msi)

        def sign_sums_with(folder, env):
            sign = [SOURCE / "tools/sign-data.sh", "cms", folder / "SHA256SUMS"]
            subprocess.run(["sh", *sign, folder / "SHA256SUMS.p7s", env], check=True)

        rows = [
            # what is changed, how, and the verifier's message
            ("one byte of a package", lambda f: flip(f / msi, -100), f"{msi} does not match its SHA-256 in SHA256SUMS"),
            ("one line of SHA256SUMS", lambda f: flip(f / "SHA256SUMS", 3), "SHA256SUMS.p7s is no valid signature over SHA256SUMS"),
            ("the provenance payload", new_statement, "provenance.intoto.jsonl does not match its SHA-256 in SHA256SUMS"),
            ("the provenance payload, the sums signed again", lambda f: (new_statement(f), reseal(f, signing_env)), "provenance.intoto.jsonl: no signature by the certificate covers its statement"),
            ("a file added", lambda f: (f / "README.txt").write_text("read me\n"), "README.txt is in the folder but not in SHA256SUMS"),
            ("a package removed", lambda f: (f / zipped).unlink(), f"{zipped} is named in SHA256SUMS but is not in the folder"),
            ("a package signed by another key", lambda f: (signed_by_other_key(f), reseal(f, signing_env)), f"{msi} is signed by another certificate"),
            ("SHA256SUMS.p7s made by another key", lambda f: sign_sums_with(f, other_env), "SHA256SUMS.p7s is signed by another certificate"),
            ("SHA256SUMS.p7s missing", lambda f: (f / "SHA256SUMS.p7s").unlink(), "SHA256SUMS.p7s is missing"),
            ("the timestamp", lambda f: flip(f / "SHA256SUMS.p7s.tsr", -40), "SHA256SUMS.p7s.tsr: the timestamp does not verify"),
            ("an unsigned program inside a package", lambda f: (replace_zipped_launcher(f / zipped, lambda _: unsigned), reseal(f, signing_env)), f"{zipped}: Quillmesh Connector/{LAUNCHER_NAME} carries no signature"),
        ]  # fmt: skip
        for name, tamper, message in rows:
            with self.subTest(name):
                folder = copy_release(self.timestamped)
                tamper(folder)
                done = verify_release(folder, "--cert", self.cert, "--tsa-ca", self.tsa_cert)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                lines = done.stdout.splitlines()
                self.assertEqual(len(lines), 1, done.stdout + done.stderr)
                self.assertTrue(lines[0].startswith(f"FAILED: {message}"), lines[0])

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
        # Their provenance statements were compared too.
        statements = re.findall(r"(?m)^[0-9a-f]{64}  provenance statement$", done.stdout)
        self.assertEqual(len(statements), 2, done.stdout)
        # They were signed, without a timestamp.
        launcher = self.work / "reproducible/a/build/launcher" / LAUNCHER_NAME
        verdict = verify(launcher, self.cert)
        self.assertEqual(verdict.returncode, 0, verdict.stdout + verdict.stderr)
        self.assertIn("Timestamp is not available", verdict.stdout)


if __name__ == "__main__":
    unittest.main()
