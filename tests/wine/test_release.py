"""What a release needs beyond the tests of each package: a build with
nothing but what the packages need, signatures with timestamps from a
throwaway RFC 3161 server on 127.0.0.1, the release check against an
unsigned build of the same commit, signed builds that reproduce, and the
signed release folder (what is published, and nothing else: packages,
SBOMs, manifests, sums, their signature and timestamp, provenance)
verified offline, by the verifier and by plain openssl, with every
tampering that an attacker holding a file, a key or an old key could make
caught by its own one line, and the sound variants passing.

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

from builds import (
    BUILDS,
    CERT,
    KEY,
    NEXT,
    NEXT_VERSION,
    SIGNED,
    TSA_CERT,
    TSA_KEY,
    UNSIGNED,
    UPDATE_ROOT,
)
from packages import SOURCE, replace_in_zip, zipped_launcher
from product import IDENTIFIER, LAUNCHER_NAME, PACKAGE, VERSION
from signing import (
    TimestampServer,
    certificate,
    issued_certificate,
    signature_problems,
    signed_files,
    signing_env,
    verify,
)
from standin_report import assert_started_in
from wine_run import fresh_folder, run

sys.path.insert(0, str(SOURCE / "packaging/release"))
from release_folder import PAYLOAD_TYPE, pae  # noqa: E402


def verify_release(folder, *options, env=None):
    return subprocess.run(
        [sys.executable, str(SOURCE / "tools/verify-release.py"), str(folder), *map(str, options)],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
    )


def copy_release(release):
    """A copy of the release folder to tamper with."""
    copy = fresh_folder("release", "tampered")
    shutil.rmtree(copy)
    shutil.copytree(release, copy)
    return copy


def sign_data(kind, data, output, signing_env):
    sign = [SOURCE / "tools/sign-data.sh", kind, data, output, signing_env]
    subprocess.run(["sh", *sign], check=True)


def reseal(folder, signing_env):
    """SHA256SUMS written anew for the files the folder now holds and signed
    again, as only someone holding the key could (without a timestamp): what
    then remains for the other checks to catch."""
    sealing = ("SHA256SUMS", "SHA256SUMS.p7s", "SHA256SUMS.p7s.tsr")
    names = sorted(
        p.relative_to(folder).as_posix()
        for p in folder.rglob("*")
        if p.is_file() and not p.is_symlink() and p.name not in sealing
    )
    sha256 = {n: hashlib.sha256((folder / n).read_bytes()).hexdigest() for n in names}
    (folder / "SHA256SUMS").write_text("".join(f"{sha256[n]}  {n}\n" for n in names))
    sign_data("cms", folder / "SHA256SUMS", folder / "SHA256SUMS.p7s", signing_env)
    (folder / "SHA256SUMS.p7s.tsr").unlink(missing_ok=True)


def resign(folder, signing_env, change=None, raw=None):
    """The provenance made anew by someone holding the key: each subject's
    SHA-256 that of the file now there (a subject whose file is gone left
    out), then `change` applied to the statement and `raw` to its text,
    signed; then the sums sealed again."""
    provenance = folder / "provenance.intoto.jsonl"
    envelope = json.loads(provenance.read_text())
    statement = json.loads(base64.b64decode(envelope["payload"]))
    statement["subject"] = [
        {
            "name": s["name"],
            "digest": {"sha256": hashlib.sha256((folder / s["name"]).read_bytes()).hexdigest()},
        }
        for s in statement["subject"]
        if (folder / s["name"]).is_file()
    ]
    if change:
        change(statement)
    text = json.dumps(statement, sort_keys=True)
    payload = (raw(text) if raw else text).encode()
    (folder / "pae").write_bytes(pae(PAYLOAD_TYPE, payload))
    sign_data("raw", folder / "pae", folder / "signature", signing_env)
    envelope["payload"] = base64.b64encode(payload).decode()
    envelope["signatures"] = [
        {"keyid": "x", "sig": base64.b64encode((folder / "signature").read_bytes()).decode()}
    ]
    provenance.write_text(json.dumps(envelope) + "\n")
    (folder / "pae").unlink()
    (folder / "signature").unlink()
    reseal(folder, signing_env)


def restate_metadata(folder):
    """Each package's SBOM and the manifests given the digests of the
    packages as they now are, as someone holding the key would restate them
    to go with a changed package (before the sums are sealed again)."""
    sums = dict(
        reversed(line.split("  ")) for line in (folder / "SHA256SUMS").read_text().splitlines()
    )
    for manifest in [*folder.glob("winget/**/*.yaml"), *folder.glob("scoop/*.json")]:
        text = manifest.read_text()
        for package in folder.glob(f"{PACKAGE}*"):
            if package.name in sums and not package.name.endswith(".cdx.json"):
                new = hashlib.sha256(package.read_bytes()).hexdigest()
                text = text.replace(sums[package.name], new)
                text = text.replace(sums[package.name].upper(), new.upper())
        manifest.write_text(text)
    for sbom in folder.glob("*.cdx.json"):
        package = folder / sbom.name.removesuffix(".cdx.json")
        document = json.loads(sbom.read_text())
        for digest in document["metadata"]["component"]["hashes"]:
            if digest["alg"] == "SHA-512":
                digest["content"] = hashlib.sha512(package.read_bytes()).hexdigest()
        sbom.write_text(json.dumps(document))


def forge_status_text(reply, text):
    """The timestamp reply with `text` written into its status text, which
    no signature covers; its signed token as it was."""
    from asn1crypto import tsp

    response = tsp.TimeStampResp.load(reply.read_bytes())
    forged = tsp.TimeStampResp(
        {
            "status": {"status": "granted", "status_string": [f"\n{text}"]},
            "time_stamp_token": response["time_stamp_token"],
        }
    )
    reply.write_bytes(forged.dump())


def replace_zipped_launcher(package, change):
    """The zip `package` rewritten with its launcher's bytes passed through
    `change`."""
    replace_in_zip(package, f"Quillmesh Connector/{LAUNCHER_NAME}", change)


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
        # What is published of the signed build.
        cls.release = SIGNED / "release"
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
        release = self.release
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
        # cpack's folder around it, given by mistake, points there.
        done = verify_release(self.timestamped, "--cert", self.cert, "--tsa-ca", self.tsa_cert)
        self.assertEqual(
            done.stdout,
            f"FAILED: SHA256SUMS is missing: not a release (the release is in {release})\n",
        )
        # The folder holds what is published and nothing else.
        sealing = ["SHA256SUMS", "SHA256SUMS.p7s", "SHA256SUMS.p7s.tsr"]
        present = [p.relative_to(release).as_posix() for p in release.rglob("*") if p.is_file()]
        self.assertEqual(sorted(present), sorted(listed + sealing))
        # A reader needs no code of ours: openssl alone checks the signature,
        # who made it, and its timestamp, as the publishing guide gives it.
        signer = fresh_folder("release", "openssl") / "signer.pem"
        for command in (
            ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", "SHA256SUMS.p7s"]
            + ["-content", "SHA256SUMS", "-CAfile", str(self.cert), "-no-CApath", "-no-CAstore"]
            + ["-purpose", "any", "-signer", str(signer), "-out", "/dev/null"],
            ["openssl", "ts", "-verify", "-data", "SHA256SUMS.p7s", "-in", "SHA256SUMS.p7s.tsr"]
            + ["-CAfile", str(self.tsa_cert)],
            ["sha256sum", "-c", "SHA256SUMS"],
        ):
            done = subprocess.run(command, cwd=release, capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, f"{command}: {done.stdout}{done.stderr}")
        fingerprints = [
            subprocess.run(
                ["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"],
                capture_output=True,
                text=True,
            ).stdout
            for cert in (signer, self.cert)
        ]
        self.assertEqual(fingerprints[0], fingerprints[1])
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
        # No QUILLMESH_SOURCE_URL: no repository named, whatever the clone's
        # remote (the test's clone has one).
        self.assertNotIn("uri", source)
        # The update root that ships, by its SHA-256.
        inputs = {
            d.get("name"): d
            for d in statement["predicate"]["buildDefinition"]["resolvedDependencies"]
        }
        self.assertEqual(
            inputs["QUILLMESH_UPDATE_ROOT"]["digest"]["sha256"],
            hashlib.sha256(UPDATE_ROOT.read_bytes()).hexdigest(),
        )
        with zipfile.ZipFile(release / f"{PACKAGE}.zip") as archive:
            shipped = archive.read("Quillmesh Connector/update-root.json")
        self.assertEqual(shipped, UPDATE_ROOT.read_bytes())
        # Nothing of this machine's: no path of the build, no key.
        payload = base64.b64decode(envelope["payload"]).decode()
        self.assertNotIn(str(BUILDS), payload)
        self.assertNotIn(str(SOURCE), payload)

    def test_a_second_release_in_the_first_ones_folders_seals_only_its_own(self):
        # The next version's package folder as a publisher's fixed build
        # folder holds it: the first release's packages, SBOMs, winget and
        # Scoop manifests, then the second's cpack output over them.
        folder = fresh_folder("release", "second") / "package"
        leftovers = shutil.ignore_patterns("release", "_CPack_Packages")
        shutil.copytree(SIGNED, folder, ignore=leftovers, dirs_exist_ok=True)
        shutil.copytree(NEXT, folder, ignore=shutil.ignore_patterns("release"), dirs_exist_ok=True)
        # The generator's last steps run again there, as cpack-msi.cmake runs
        # them.
        external = folder / "_CPack_Packages/win64/External"
        stem = PACKAGE.replace(VERSION, NEXT_VERSION)
        for step in (
            ["write-release-metadata.py", folder, external / f"{stem}.msi"]
            + [external / "package-settings.json"],
            ["seal-release.py", folder, external / "seal-settings.json"],
        ):
            script = SOURCE / "packaging/release" / step[0]
            done = subprocess.run(
                [sys.executable, script, *step[1:]], capture_output=True, text=True
            )
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        release = folder / "release"
        done = verify_release(release, "--cert", self.cert)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn(f"3 packages of {NEXT_VERSION}", done.stdout)
        # Exactly what the second build sealed in a folder of its own.
        listed, alone = (
            sorted(line.split("  ")[1] for line in (f / "SHA256SUMS").read_text().splitlines())
            for f in (release, NEXT / "release")
        )
        self.assertEqual(listed, alone)
        self.assertEqual([n for n in listed if VERSION in n], [], listed)

    def verify_copy(self, tamper, *options, env=None):
        """The verifier's lines on a copy of the release changed by `tamper`."""
        folder = copy_release(self.release)
        tamper(folder)
        done = verify_release(
            folder, "--cert", self.cert, "--tsa-ca", self.tsa_cert, *options, env=env
        )
        return done, done.stdout.splitlines()

    def test_every_tampering_fails_with_its_own_message(self):
        env = self.signing_env
        other = fresh_folder("release", "other key")
        other_cert, other_key = certificate(other, "Other", "extendedKeyUsage=codeSigning")
        other_env = signing_env(other / "signing.env", other_cert, other_key, name="Other")
        unsigned = zipfile.ZipFile(self.unsigned / f"{PACKAGE}.zip").read(
            f"Quillmesh Connector/{LAUNCHER_NAME}"
        )
        msi, zipped, setup = (f"{PACKAGE}{e}" for e in (".msi", ".zip", "-setup.exe"))
        winget = f"winget/{IDENTIFIER}/{VERSION}/{IDENTIFIER}.installer.yaml"
        scoop = "scoop/quillmesh-connector-demo.json"
        base = f"https://downloads.example.com/quillmesh/{VERSION}/"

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

        def sign_sums_with(folder, signing_env):
            sign = [SOURCE / "tools/sign-data.sh", "cms", folder / "SHA256SUMS"]
            subprocess.run(["sh", *sign, folder / "SHA256SUMS.p7s", signing_env], check=True)

        def edit(path, change):
            path.write_text(change(path.read_text()))

        def with_entry(name, data):
            def add(folder):
                # Named after it is made: ZipInfo would cut a name at a NUL.
                entry = zipfile.ZipInfo()
                entry.filename = name
                with zipfile.ZipFile(folder / zipped, "a") as archive:
                    archive.writestr(entry, data)
                restate_metadata(folder)
                resign(folder, env)

            return add

        def planted(name, data=b"planted\n"):
            def plant(folder):
                (folder / name).parent.mkdir(parents=True, exist_ok=True)
                (folder / name).write_bytes(data)
                reseal(folder, env)

            return plant

        def primary_signature_by_other_key(folder):
            # Signed by another key, then ours nested inside that signature.
            primary = folder / "primary.exe"
            remove = ["osslsigncode", "remove-signature", "-in", folder / setup, "-out", primary]
            subprocess.run(remove, check=True, capture_output=True)
            subprocess.run(["sh", SOURCE / "tools/sign.sh", primary, other_env], check=True)
            (folder / setup).unlink()
            nest = ["osslsigncode", "sign", "-nest", "-certs", self.cert, "-key", self.key]
            nest += ["-h", "sha256", "-in", primary, "-out", folder / setup]
            subprocess.run(nest, check=True, capture_output=True)
            primary.unlink()
            restate_metadata(folder)
            resign(folder, env)

        def subjects(change):
            def restate(statement):
                statement["subject"] = change(statement["subject"])

            return restate

        def named(name, change):
            def restate(statement):
                for subject in statement["subject"]:
                    if subject["name"] == name:
                        change(subject)

            return restate

        def without_installers(folder):
            for name in (setup, msi, f"{setup}.cdx.json", f"{msi}.cdx.json"):
                (folder / name).unlink()
            resign(folder, env)

        def scoop_change(change):
            def tamper(folder):
                manifest = json.loads((folder / scoop).read_text())
                change(manifest)
                (folder / scoop).write_text(json.dumps(manifest))
                reseal(folder, env)

            return tamper

        def winget_change(change):
            def tamper(folder):
                edit(folder / winget, change)
                reseal(folder, env)

            return tamper

        def duplicate_payload(folder):
            provenance = folder / "provenance.intoto.jsonl"
            bad = base64.b64encode(b'{"subject": []}').decode()
            edit(provenance, lambda t: t.replace("{", f'{{"payload": "{bad}", ', 1))
            reseal(folder, env)

        def sparse(path, size):
            path.unlink()
            with open(path, "wb") as stream:
                stream.truncate(size)

        def not_utf8_sums(folder):
            sums = folder / "SHA256SUMS"
            sums.write_bytes(sums.read_bytes() + b"0" * 64 + b"  \xff.txt\n")
            sign_sums_with(folder, env)

        top = "Quillmesh Connector"
        first_installer = re.compile(r"(?m)^  InstallerUrl: .*\n")
        rows = [
            # what is changed, how, and the verifier's message
            ("one byte of a package", lambda f: flip(f / msi, -100), f"{msi} does not match its SHA-256 in SHA256SUMS"),
            ("one line of SHA256SUMS", lambda f: flip(f / "SHA256SUMS", 3), "SHA256SUMS.p7s is no valid signature over SHA256SUMS"),
            ("the provenance payload", new_statement, "provenance.intoto.jsonl does not match its SHA-256 in SHA256SUMS"),
            ("the provenance payload, the sums signed again", lambda f: (new_statement(f), reseal(f, env)), "provenance.intoto.jsonl: no signature by the certificate covers its statement"),
            ("a file added", lambda f: (f / "README.txt").write_text("read me\n"), "README.txt is in the folder but not in SHA256SUMS"),
            ("a package removed", lambda f: (f / zipped).unlink(), f"{zipped} is named in SHA256SUMS but is not in the folder"),
            ("a package signed by another key", lambda f: (signed_by_other_key(f), resign(f, env)), f"{msi} is signed by another certificate"),
            ("SHA256SUMS.p7s made by another key", lambda f: sign_sums_with(f, other_env), "SHA256SUMS.p7s is signed by another certificate"),
            ("SHA256SUMS.p7s missing", lambda f: (f / "SHA256SUMS.p7s").unlink(), "SHA256SUMS.p7s is missing"),
            ("the timestamp", lambda f: flip(f / "SHA256SUMS.p7s.tsr", -40), "SHA256SUMS.p7s.tsr: the timestamp does not verify"),
            ("an unsigned program inside a package", lambda f: (replace_zipped_launcher(f / zipped, lambda _: unsigned), resign(f, env)), f"{zipped}: Quillmesh Connector/{LAUNCHER_NAME} carries no signature"),
            # Files set aside or never opened.
            ("an unlisted program in cpack's working folder", lambda f: ((f / "_CPack_Packages").mkdir(), (f / "_CPack_Packages/evil-setup.exe").write_bytes(b"MZ")), "_CPack_Packages/evil-setup.exe is in the folder but not in SHA256SUMS"),
            ("an unlisted .json like cpack's", lambda f: (f / f"{PACKAGE}.json").write_text('{"formatVersionMajor": 1, "packageName": "x"}'), f"{PACKAGE}.json is in the folder but not in SHA256SUMS"),
            ("a FIFO", lambda f: os.mkfifo(f / "pipe"), "pipe is not a regular file"),
            ("a FIFO for the timestamp", lambda f: ((f / "SHA256SUMS.p7s.tsr").unlink(), os.mkfifo(f / "SHA256SUMS.p7s.tsr")), "SHA256SUMS.p7s.tsr is not a regular file"),
            ("a dangling symbolic link", lambda f: (f / "link").symlink_to("/nonexistent/quillmesh"), "link is a symbolic link"),
            ("a link to a folder outside", lambda f: (f / "scoop/more").symlink_to(other), "scoop/more is a symbolic link"),
            ("an empty folder", lambda f: (f / "winget/empty").mkdir(), "winget/empty/ is an empty folder"),
            ("a file too large to read", lambda f: sparse(f / f"{zipped}.cdx.json", 1 << 40), f"{zipped}.cdx.json is larger than 64 MiB"),
            # Provenance read strictly.
            ("a subject twice, the wrong digest first", lambda f: resign(f, env, subjects(lambda s: [{"name": s[0]["name"], "digest": {"sha256": "0" * 64}}] + s)), f"provenance.intoto.jsonl: the sha256 of the subject {setup} is not the file's"),
            ("a subject twice, the right digest first", lambda f: resign(f, env, subjects(lambda s: s + [dict(s[0])])), f"provenance.intoto.jsonl: the subject {setup} is named twice"),
            ("a duplicate payload in the envelope", duplicate_payload, "provenance.intoto.jsonl is not valid JSON: the key 'payload' appears twice"),
            ("a duplicate subject list in the statement", lambda f: resign(f, env, raw=lambda t: t.replace('"subject": [', '"subject": [], "subject": [', 1)), "provenance.intoto.jsonl: its statement is not valid JSON: the key 'subject' appears twice"),
            ("an extra SHA-512 that is wrong", lambda f: resign(f, env, named(msi, lambda s: s["digest"].update(sha512="0" * 128))), f"provenance.intoto.jsonl: the sha512 of the subject {msi} is not the file's"),
            ("a digest given as a list", lambda f: resign(f, env, named(msi, lambda s: s.update(digest=["sha256", "0" * 64]))), "provenance.intoto.jsonl: a subject without a name and a SHA-256"),
            ("provenance that is not UTF-8", lambda f: ((f / "provenance.intoto.jsonl").write_bytes(b"\xff" + (f / "provenance.intoto.jsonl").read_bytes()), reseal(f, env)), "provenance.intoto.jsonl is not UTF-8 text"),
            ("sums that are not UTF-8", not_utf8_sums, "SHA256SUMS is not UTF-8 text"),
            # What a release is.
            ("the SBOM of another build", lambda f: (shutil.copyfile(self.unsigned / "release" / f"{zipped}.cdx.json", f / f"{zipped}.cdx.json"), resign(f, env)), f"{zipped}.cdx.json is not the SBOM of {zipped} {VERSION}"),
            ("a release without the setup program and the MSI", without_installers, "SHA256SUMS names 0 packages ending in -setup.exe, not one"),
            ("provenance that leaves out the installers", lambda f: resign(f, env, subjects(lambda s: [x for x in s if not x["name"].startswith((setup, msi))])), "provenance.intoto.jsonl: its subjects leave out"),
            ("a zip that is no zip", lambda f: ((f / zipped).write_bytes(b"PK not a zip"), resign(f, env)), f"{zipped} cannot be unpacked"),
            # Manifests that point elsewhere, or are no manifests.
            ("a winget installer on another host", winget_change(lambda t: t.replace(base, "https://evil.example/", 1)), f"{winget}: https://evil.example/"),
            ("an empty winget installer list", winget_change(lambda t: re.sub(r"(?ms)^Installers:\n.*?^(?=ManifestType)", "Installers: []\n", t)), f"{winget} lists no installers"),
            ("a winget manifest that is a list", winget_change(lambda t: "- a\n- b\n"), f"{winget} is not a manifest"),
            ("a winget installer without its address", winget_change(lambda t: first_installer.sub("", t, 1)), f"{winget}: a download without one URL and one hash"),
            ("a winget manifest of nested aliases", winget_change(lambda t: "a: &a [x, x]\nb: &b [*a, *a]\nPackageVersion: *b\n" + t), f"{winget} is not valid YAML: it holds an alias"),
            ("a winget manifest with a key twice", winget_change(lambda t: t + "PackageVersion: 0.0.1\n"), f"{winget} is not valid YAML"),
            ("a Scoop url and hash of another file", scoop_change(lambda m: m.update(url="https://evil.example/x.zip", hash="0" * 64)), f"{scoop}: https://evil.example/x.zip is no package of this release at {base}"),
            ("a Scoop url that is a list", scoop_change(lambda m: m["architecture"]["64bit"].update(url=[base + zipped])), f"{scoop}: a download without one URL and one hash"),
            # Entries as Windows unpacks them.
            ("a program under py\\..\\ with '\\'", with_entry("Quillmesh Connector\\py\\..\\evil.exe", unsigned), f"{zipped}: Quillmesh Connector/evil.exe carries no signature"),
            ("a program under py/../ with '/'", with_entry("Quillmesh Connector/py/../evil.exe", unsigned), f"{zipped}: Quillmesh Connector/evil.exe carries no signature"),
            ("an entry beside the install folder", with_entry("Quillmesh Connector/../evil.exe", unsigned), f"{zipped}: entries outside the install folder: ['evil.exe']"),
            ("an entry above the zip's top", with_entry("../evil.exe", unsigned), f"{zipped}: an entry Windows would unpack elsewhere"),
            ("an entry with a trailing dot", with_entry(f"{top}/Run Connector.bat.", b"@echo evil\r\n"), f"{zipped}: an entry Windows would unpack elsewhere or otherwise: '{top}/Run Connector.bat.': 'Run Connector.bat.' ends in a dot or a space"),
            ("an entry with a trailing space", with_entry(f"{top}/py/python.exe ", b"text"), f"{zipped}: an entry Windows would unpack elsewhere or otherwise: '{top}/py/python.exe ': 'python.exe ' ends in a dot or a space"),
            ("an entry named as a device", with_entry(f"{top}/COM1.exe", b"text"), f"{zipped}: an entry Windows would unpack elsewhere or otherwise: '{top}/COM1.exe': 'COM1.exe' is a device's name"),
            ("an entry with a NUL in its name", with_entry(f"{top}/notes.txt\0.exe", b"text"), f"{zipped}: an entry Windows would unpack elsewhere or otherwise: '{top}/notes.txt\\x00.exe'"),
            # Names in the folder, by the same rule, all in signed sums.
            ("a package name with a trailing dot", planted(f"{msi}."), f"'{msi}.' is no name on Windows: it ends in a dot or a space"),
            ("a name with a trailing space", planted("scoop/x.json "), "'scoop/x.json ' is no name on Windows: it ends in a dot or a space"),
            ("a device name without extension", planted("NUL"), "'NUL' is no name on Windows: it is a device's name"),
            ("a device name in lower case", planted("winget/con.yaml"), "'winget/con.yaml' is no name on Windows: it is a device's name"),
            ("a device name with a superscript digit", planted("Lpt\u00b2.txt"), "'Lpt\u00b2.txt' is no name on Windows: it is a device's name"),
            ("a control character", planted("evil\x01.exe"), "'evil\\x01.exe' is no name on Windows: it holds a control character"),
            ("a character Windows forbids", planted("what?.txt"), "'what?.txt' is no name on Windows: it holds '?'"),
            ("a backslash", planted("winget\\evil.yaml"), "'winget\\\\evil.yaml' is no name on Windows: it holds '\\\\'"),
            ("an alternate data stream", planted(f"{msi}:Zone.Identifier"), f"'{msi}:Zone.Identifier' is no name on Windows: it holds ':'"),
            ("two names that differ in case", planted(f"{PACKAGE}.MSI", (self.unsigned / msi).read_bytes()), f"{PACKAGE}.MSI and {msi} are one file on Windows"),
            ("a file and a folder that differ in case", planted("SCOOP"), "SCOOP and scoop are one file on Windows"),
            ("folders nested deeper than a release's", planted("a/" * 12 + "x"), f"{'a/' * 9}" + " lies deeper than any folder"),
                        # Kinds of file, their endings compared without case.
            ("an unsigned .MSI beside the signed .msi", planted(f"{PACKAGE}-x.MSI", (self.unsigned / msi).read_bytes()), "SHA256SUMS names 2 packages ending in .msi, not one"),
            ("a signed file of no kind a release holds", planted("notes.txt"), f"notes.txt is no file of a release of {VERSION}"),
            ("a winget manifest of another version", planted(f"winget/{IDENTIFIER}/0.9.0/{IDENTIFIER}.yaml"), f"winget/{IDENTIFIER}/0.9.0/{IDENTIFIER}.yaml is no file of a release of {VERSION}"),
            ("a winget installer manifest by another name", planted(winget.replace(".installer.yaml", ".yaml2.yaml"), f"PackageVersion: {VERSION}\nManifestType: installer\nInstallers:\n- InstallerUrl: https://evil.example/x.exe\n  InstallerSha256: '{'0' * 64}'\n".encode()), f"{winget.replace('.installer.yaml', '.yaml2.yaml')}: https://evil.example/x.exe is no package"),
            # The primary signature decides, as Windows shows it.
            ("ours nested under another key's primary signature", primary_signature_by_other_key, f"{setup} is signed by another certificate"),
        ]  # fmt: skip
        for name, tamper, message in rows:
            with self.subTest(name):
                done, lines = self.verify_copy(tamper)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertEqual(len(lines), 1, done.stdout + done.stderr)
                self.assertTrue(lines[0].startswith(f"FAILED: {message}"), lines[0])

    def test_what_the_tamperings_spare_still_verifies(self):
        env = self.signing_env

        def sums_as(change):
            def tamper(folder):
                sums = folder / "SHA256SUMS"
                sums.write_bytes(change(sums.read_bytes()))
                sign = [SOURCE / "tools/sign-data.sh", "cms", sums, folder / "SHA256SUMS.p7s"]
                subprocess.run(["sh", *sign, env], check=True)

            return tamper

        def second_signature(folder):
            provenance = folder / "provenance.intoto.jsonl"
            envelope = json.loads(provenance.read_text())
            bogus = {"keyid": "other", "sig": base64.b64encode(b"\0" * 256).decode()}
            envelope["signatures"].insert(0, bogus)
            provenance.write_text(json.dumps(envelope) + "\n")
            reseal(folder, env)

        def other_signature_nested(folder):
            # Ours stays the primary signature, which Windows shows.
            setup = folder / f"{PACKAGE}-setup.exe"
            other = fresh_folder("release", "nesting")
            other_cert, other_key = certificate(other, "Other", "extendedKeyUsage=codeSigning")
            nest = ["osslsigncode", "sign", "-nest", "-certs", other_cert, "-key", other_key]
            nest += ["-h", "sha256", "-in", setup, "-out", other / "nested.exe"]
            subprocess.run(nest, check=True, capture_output=True)
            shutil.copyfile(other / "nested.exe", setup)
            restate_metadata(folder)
            resign(folder, env)

        rows = [
            ("CRLF line ends in SHA256SUMS", sums_as(lambda d: d.replace(b"\n", b"\r\n"))),
            ("another key's signature nested in ours", other_signature_nested),
            ("binary markers in SHA256SUMS", sums_as(lambda d: d.replace(b"  ", b" *"))),
            ("no final newline in SHA256SUMS", sums_as(lambda d: d.rstrip(b"\n"))),
            ("no timestamp", lambda f: (f / "SHA256SUMS.p7s.tsr").unlink()),
            ("a second envelope signature that does not verify", second_signature),
            # The reply's status text is no part of what the TSA signed.
            (
                "an impossible date in the timestamp's status text",
                lambda f: forge_status_text(
                    f / "SHA256SUMS.p7s.tsr", "Time stamp: Feb 30 00:00:00 2027 GMT"
                ),
            ),
        ]
        for name, tamper in rows:
            with self.subTest(name):
                done, lines = self.verify_copy(tamper)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertTrue(lines[0].startswith("release verified: "), lines)

    def test_only_the_signed_time_the_named_root_and_code_signing_are_trusted(self):
        work = fresh_folder("release", "trust")

        def env_of(cert, key, timestamp=""):
            return signing_env(work / f"{cert.stem}.env", cert, key, timestamp=timestamp, name="x")

        def sums_signed_by(env):
            def tamper(folder):
                (folder / "SHA256SUMS.p7s.tsr").unlink()
                sign = [SOURCE / "tools/sign-data.sh", "cms", folder / "SHA256SUMS"]
                subprocess.run(["sh", *sign, folder / "SHA256SUMS.p7s", env], check=True)

            return tamper

        # A key whose certificate expired years ago, timestamped now, with a
        # date of its validity written into the reply's unsigned status text.
        expired = issued_certificate(
            work,
            "Expired",
            ["extendedKeyUsage=codeSigning"],
            valid=("20200101000000Z", "20200201000000Z"),
        )
        forged = "Time stamp: Jan 15 00:00:00 2020 GMT"

        def forged_time(folder):
            sums_signed_by(env_of(*expired, self.tsa.url))(folder)
            reply = folder / "SHA256SUMS.p7s.tsr"
            forge_status_text(reply, forged)
            text = subprocess.run(
                ["openssl", "ts", "-reply", "-in", reply, "-text"], capture_output=True, text=True
            ).stdout
            # What a reader of OpenSSL's text would take for the time.
            assert re.search(r"(?m)^Time stamp: .*$", text).group() == forged, text

        # A leaf of another root, which only OpenSSL's default folder trusts.
        other_root = issued_certificate(work, "Other Root", ["basicConstraints=critical,CA:TRUE"])
        other_leaf = issued_certificate(
            work, "Other Leaf", ["extendedKeyUsage=codeSigning"], issuer=other_root
        )
        store = work / "default store"
        store.mkdir()
        shutil.copyfile(other_root[0], store / "other-root.pem")
        subprocess.run(["openssl", "rehash", store], check=True, capture_output=True)
        # A certificate for anything but code signing.
        no_usage = issued_certificate(work, "No Usage", ["keyUsage=digitalSignature"])
        rows = [
            ("a forged time", forged_time, expired[0], None, "SHA256SUMS.p7s: the certificate does not chain", "expired"),
            ("a root from OpenSSL's default folder", sums_signed_by(env_of(*other_leaf)), other_leaf[0], self.cert, "SHA256SUMS.p7s: the certificate does not chain", ""),
            ("a certificate without code signing", sums_signed_by(env_of(*no_usage)), no_usage[0], None, "", "is not one for code signing"),
        ]  # fmt: skip
        env = dict(os.environ, SSL_CERT_DIR=str(store))
        for name, tamper, cert, ca, start, detail in rows:
            with self.subTest(name):
                folder = copy_release(self.release)
                tamper(folder)
                options = ["--cert", cert, "--tsa-ca", self.tsa_cert, *(["--ca", ca] if ca else [])]
                done = verify_release(folder, *options, env=env)
                lines = done.stdout.splitlines()
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertEqual(len(lines), 1, done.stdout + done.stderr)
                self.assertTrue(lines[0].startswith(f"FAILED: {start}"), lines[0])
                self.assertIn(detail, lines[0])

    def test_a_name_that_is_not_utf8_is_one_line_on_a_strict_output(self):
        env = dict(os.environ, PYTHONIOENCODING="utf-8:strict")
        tamper = lambda f: (f / os.fsdecode(b"\xff.exe")).write_bytes(b"MZ")  # noqa: E731
        done, lines = self.verify_copy(tamper, env=env)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertEqual(lines, ["FAILED: \\udcff.exe has a name that is not UTF-8"], done.stderr)

    def test_one_download_is_checked_against_the_signed_sums(self):
        msi = f"{PACKAGE}.msi"
        folder = fresh_folder("release", "one download")
        for name in (msi, "SHA256SUMS", "SHA256SUMS.p7s", "SHA256SUMS.p7s.tsr"):
            shutil.copyfile(self.release / name, folder / name)
        # Downloaded beside other things, which are not looked at.
        (folder / "unrelated.txt").write_text("the admin's own\n")
        options = ["--cert", self.cert, "--tsa-ca", self.tsa_cert, "--package", msi]
        done = verify_release(folder, *options)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertRegex(done.stdout, rf"^package verified: {re.escape(msi)} matches SHA256SUMS")
        self.assertIn("Not checked: the provenance, the SBOMs, the manifests", done.stdout)
        # Changed, it fails; one not in the sums is named.
        data = bytearray((folder / msi).read_bytes())
        data[-100] ^= 1
        (folder / msi).write_bytes(bytes(data))
        done = verify_release(folder, *options)
        self.assertEqual(done.stdout, f"FAILED: {msi} does not match its SHA-256 in SHA256SUMS\n")
        done = verify_release(folder, *options[:-1], "unrelated.txt")
        self.assertEqual(done.stdout, "FAILED: unrelated.txt is not named in SHA256SUMS\n")

    def test_a_failed_timestamp_is_one_line(self):
        work = fresh_folder("release", "timestamp failures")

        def server(name, **options):
            (work / name).mkdir()
            tsa = TimestampServer(work / name, **options)
            self.addCleanup(tsa.close)
            return tsa.url

        def flipped(reply):  # a byte of the TSA's signature, at the end
            return reply[:-40] + bytes([reply[-40] ^ 1]) + reply[-39:]

        rows = [
            # the server, and why there is no timestamp
            ("http://timestamp.invalid/", "the host is unknown"),
            (server("refusing", answers=0), "the server answered HTTP 503"),
            (server("broken", change=flipped), "its reply does not verify"),
        ]
        for url, why in rows:
            settings = signing_env(work / "signing.env", self.cert, self.key, timestamp=url)
            program, data = work / "program.exe", work / "data.txt"
            for tool, what, command in (
                ("sign.sh", program, [program, settings]),
                ("sign-data.sh", data, ["cms", data, work / "data.p7s", settings]),
            ):
                with self.subTest(why, tool=tool):
                    shutil.copyfile(os.environ["LAUNCHER_EXE"], program)
                    data.write_text("data\n")
                    done = subprocess.run(
                        ["sh", SOURCE / "tools" / tool, *command], capture_output=True, text=True
                    )
                    self.assertNotEqual(done.returncode, 0)
                    lines = (done.stdout + done.stderr).splitlines()
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(
                        lines[0].startswith(
                            f"Could not sign {what}: no timestamp from {url}: {why}"
                        ),
                        lines[0],
                    )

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
