"""An install whose updater was built to require two builders
(QUILLMESH_UPDATE_BUILDERS=2) under Wine: the 1.1.0 release runs only when
two distinct keys of the targets role each signed a statement that names
its installer, whatever the repository's own threshold says.

TwoBuildersPublish: the publishing tool's two-builder release, the release
builder's key on a SoftHSM2 token and the confirming builder's in a file,
the confirming builder's rebuild the 1.1.0's unsigned twin.

TwoBuilders: repositories of python-tuf's, with a targets role of two
builders' keys (threshold 2 unless a test lowers it); the statements are
written here as a builder writes them (an in-toto statement v1 of an SLSA
verification summary, in a DSSE envelope signed by the builder's key), or
forged as an attacker who holds one key would."""

import base64
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from securesystemslib.signer import Signature, SSlibKey
from tuf.api.serialization.json import JSONSerializer

import test_update_job as job
from packages import replace_in_zip
from repository import Server, new_signer
from test_update_job import NEW, OLD, STEM, TOOL, UNVERIFIED, UP_TO_DATE, UPDATED, setup_of

PAYLOAD_TYPE = "application/vnd.in-toto+json"
VSA = "https://slsa.dev/verification_summary/v1"


def statement_line(signer, subjects, keyid=None, result="PASSED", predicate_type=VSA):
    """A builder's statement: `subjects` ({file name: bytes}) verified with
    `result`, signed by `signer` (under `keyid`, its own by default)."""
    statement = {
        "_type": "https://in-toto.io/Statement/v1",
        "subject": [
            {"name": name, "digest": {"sha256": hashlib.sha256(data).hexdigest()}}
            for name, data in subjects.items()
        ],
        "predicateType": predicate_type,
        "predicate": {
            "verifier": {"id": "urn:quillmesh:builder:test"},
            "timeVerified": "2026-12-15T00:00:00Z",
            "resourceUri": "git+https://example.com/quillmesh@0000000",
            "policy": {"uri": "https://example.com/rebuild-and-compare"},
            "verificationResult": result,
            "verifiedLevels": ["SLSA_BUILD_LEVEL_1"],
        },
    }
    body = json.dumps(statement).encode()
    pae = b"DSSEv1 %d %s %d %s" % (len(PAYLOAD_TYPE), PAYLOAD_TYPE.encode(), len(body), body)
    signature = bytes.fromhex(signer.sign(pae).signature)
    envelope = {
        "payload": base64.b64encode(body).decode(),
        "payloadType": PAYLOAD_TYPE,
        "signatures": [
            {"keyid": keyid or signer.public_key.keyid, "sig": base64.b64encode(signature).decode()}
        ],
    }
    return json.dumps(envelope).encode() + b"\n"


def alias(key):
    """The same key under another key id."""
    return SSlibKey("f" * 64, key.keytype, key.scheme, dict(key.keyval))


def two_builders_updater(work):
    """This build's updater, built to require two builders, signed as the
    1.0.0 release's programs are."""
    updater = work / job.UPDATER
    if not updater.exists():
        shutil.copyfile(os.environ["UPDATER_TWO_BUILDERS"], updater)
        release_key = job.signing_env(work / "release.env", job.builds.CERT, job.builds.KEY)
        subprocess.run(
            ["sh", str(job.SOURCE / "tools/sign.sh"), str(updater), str(release_key)], check=True
        )
    return updater


class TwoBuildersPublish(unittest.TestCase):
    """The publishing tool, two builders: the release builder proposes the
    1.1.0, the confirming builder rebuilds it and confirms, and only then
    does the install take it."""

    @classmethod
    def setUpClass(cls):
        import test_token_signing as token

        cls.work = job.wine_run.fresh_folder("update-job", "two-builders-publish")
        cls.repository = cls.work / "repository"
        # The keys outside any git work tree, as the tool wants them.
        outside = pathlib.Path(tempfile.mkdtemp(prefix="quillmesh-two-builders-"))
        cls.addClassCleanup(shutil.rmtree, outside, ignore_errors=True)
        cls.keys, cls.root_keys = outside / "update keys", outside / "root keys"
        token.make_token_and_chain(cls.work)
        cls.release_key = ["--targets-key", token.URI, "--targets-module", token.MODULE]
        cls.environment = dict(os.environ, QUILLMESH_TARGETS_PIN=token.PIN)
        # The confirming builder's key, and the public half it gives the
        # release builder for the root.
        key = ec.generate_private_key(ec.SECP256R1())
        cls.builder_key = cls.work / "builder" / "builder-key.pem"
        cls.builder_key.parent.mkdir()
        cls.builder_key.write_bytes(
            key.private_bytes(
                serialization.Encoding.PEM,
                serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption(),
            )
        )
        cls.builder_public = cls.work / "builder-public.pem"
        cls.builder_public.write_bytes(
            key.public_key().public_bytes(
                serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
            )
        )
        cls.updater = two_builders_updater(cls.work)

    def tool(self, *args):
        return subprocess.run(
            [sys.executable, str(TOOL), str(self.repository), *map(str, args)],
            capture_output=True,
            text=True,
            env=self.environment,
            timeout=600,
        )

    def must(self, *args):
        done = self.tool(*args)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done

    def test_a_release_reaches_the_install_once_the_second_builder_confirms(self):
        confirm = ["confirm", "--builder-key", self.builder_key, "--keys", self.keys]
        self.must(
            "init",
            "--keys",
            self.keys,
            "--root-keys",
            self.root_keys,
            *self.release_key,
            "--builder-key",
            self.builder_public,
            "--targets-threshold",
            "2",
            "--cert",
            job.builds.CERT,
        )
        self.must(*confirm)  # the empty start: nothing to rebuild
        self.must(
            "add-release", NEW, "--keys", self.keys, "--cert", job.builds.CERT, *self.release_key
        )

        # An install of 1.0.0 whose updater requires two builders.
        job.clean_prefix()
        self.addCleanup(job.clean_prefix)
        folder = job.unpack_install(self.work / "install", job.builds.SIGNED, "1.0.0")
        shutil.copyfile(self.updater, folder / job.UPDATER)
        shutil.copyfile(self.repository / "metadata/1.root.json", folder / "update-root.json")
        server = Server(self.repository)
        self.addCleanup(server.close)
        job.set_policy("HKCU", "UpdateURL", f"{server.url}/metadata")

        # Proposed, not confirmed: no install sees it.
        result = job.run_updater(folder)
        self.assertEqual(result.status, UP_TO_DATE, result.stdout + result.stderr)
        self.assertEqual(job.target_requests(server), [])

        # A rebuild that differs by one byte: refused, naming the file, and
        # nothing signed.
        # (The build's whole package folder: the tool reads there which
        # commit the build was of.)
        shutil.copytree(job.builds.NEXT_UNSIGNED, self.work / "rebuilt", symlinks=True)
        rebuilt = self.work / "rebuilt" / "release"
        zip_file = next(rebuilt.glob("*.zip"))
        changed = "Quillmesh Connector/policies/en-US/quillmesh.adml"
        replace_in_zip(zip_file, changed, lambda data: data[:-1] + bytes([data[-1] ^ 1]))
        proposals = sorted((self.repository / "proposals").iterdir())
        before = [path.read_bytes() for path in proposals]
        refused = self.tool(*confirm, "--rebuilt", rebuilt)
        self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
        self.assertIn(zip_file.name, refused.stderr)
        self.assertIn("quillmesh.adml", refused.stderr)
        self.assertEqual([path.read_bytes() for path in proposals], before)

        # The twin as built: confirmed and published; the install takes it.
        self.must(*confirm, "--rebuilt", job.builds.NEXT_UNSIGNED / "release")
        result = job.run_updater(folder)
        self.assertEqual(result.status, UPDATED, result.stdout + result.stderr)
        self.assertIn("Builders: 2 confirm the installer", result.stdout)
        self.assertEqual(job.display_version(), "1.1.0")


class TwoBuilders(job.OneZeroInstall):
    """The release builder's key and a confirming builder's key, both in
    the targets role; this build's updater built to require two."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.updater = two_builders_updater(cls.work)
        cls.setup_name = setup_of(NEW).name
        cls.setup = setup_of(NEW).read_bytes()

    def setUp(self):
        super().setUp()
        shutil.copyfile(self.updater, self.folder / job.UPDATER)
        self.release, self.builder = self.repo.signers["targets"][0], new_signer("ecdsa")
        self.builders(self.release, self.builder, threshold=2)

    def builders(self, *signers, threshold, keys=None):
        """A new root whose targets role is `signers`' keys (or `keys`),
        of `threshold`; the install ships it."""
        root = self.repo.signed("root")
        for keyid in list(root.roles["targets"].keyids):
            root.revoke_key(keyid, "targets")
        for key in keys or [signer.public_key for signer in signers]:
            root.add_key(key, "targets")
        root.roles["targets"].threshold = threshold
        self.repo.signers["targets"] = list(signers)
        root.version += 1
        self.repo.sign_and_write("root")
        shutil.copyfile(
            self.repo.folder / f"metadata/{root.version}.root.json",
            self.folder / "update-root.json",
        )

    def state(self, keyid, line):
        """`line` as the statement of the builder of `keyid`."""
        folder = self.repo.folder / "targets" / STEM.format("1.1.0") / "builders"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"{keyid}.intoto.jsonl").write_bytes(line)

    def confirmed_by(self, *signers, **forged):
        for signer in signers:
            subjects = {self.setup_name: self.setup}
            self.state(signer.public_key.keyid, statement_line(signer, subjects, **forged))

    def test_a_release_two_builders_confirm_installs(self):
        self.offer()
        self.confirmed_by(self.release, self.builder)
        result = job.run_updater(self.folder)
        self.assertEqual(result.status, UPDATED, result.stdout + result.stderr)
        self.assertIn("Builders: 2 confirm the installer", result.stdout)
        self.assertEqual(job.display_version(), "1.1.0")

    def test_a_release_short_of_two_builders_never_runs(self):
        setup = {self.setup_name: self.setup}
        other_installer = {self.setup_name: setup_of(OLD).read_bytes()}
        stranger = new_signer("ecdsa")
        # Each: what the confirming builder's statement is, the release
        # builder's being genuine; and what the run says of it.
        cases = {
            "none": (None, "made no statement of this release"),
            "another installer's digest": (
                statement_line(self.builder, other_installer),
                "does not name this installer",
            ),
            "a failed verification": (
                statement_line(self.builder, setup, result="FAILED"),
                "verification result is FAILED, not PASSED",
            ),
            "another predicate": (
                statement_line(
                    self.builder, setup, predicate_type="https://slsa.dev/provenance/v1"
                ),
                "not an SLSA verification summary",
            ),
            "a key the targets role does not list": (
                statement_line(stranger, setup, keyid=self.builder.public_key.keyid),
                "not signed by that builder's key",
            ),
            "the release builder's, signed again": (
                statement_line(self.release, setup, keyid=self.builder.public_key.keyid),
                "not signed by that builder's key",
            ),
            "not an envelope": (b"{}\n", "not a DSSE envelope"),
            "oversized": (b" " * (64 * 1024 + 1), "not counted"),
        }
        self.offer()
        self.confirmed_by(self.release)
        for case, (line, said) in cases.items():
            with self.subTest(case):
                if line is not None:
                    self.state(self.builder.public_key.keyid, line)
                result = job.run_updater(self.folder)
                self.assert_nothing_ran(
                    result, UNVERIFIED, said, "1 of the 2 builders this install requires"
                )
        # A stranger's own statement, under its own key id, is never asked
        # for: the targets role does not list it.
        self.state(stranger.public_key.keyid, statement_line(stranger, setup))
        job.run_updater(self.folder)
        self.assertNotIn(f"/{stranger.public_key.keyid}.", "\n".join(self.server.requests))

    def test_a_root_that_lowers_the_threshold_does_not_lower_the_install(self):
        # The release builder's key alone, as a root of threshold 1 allows:
        # TUF accepts the release, the install does not.
        self.builders(self.release, threshold=1)
        self.offer()
        self.confirmed_by(self.release)
        result = job.run_updater(self.folder)
        self.assert_nothing_ran(result, UNVERIFIED, "1 of the 2 builders this install requires")

    def test_one_key_counts_once(self):
        # The confirming builder's key listed twice, under two ids, with
        # the release builder's: its statement at both ids is one builder.
        keys = [self.release.public_key, self.builder.public_key, alias(self.builder.public_key)]
        self.builders(self.release, self.builder, threshold=2, keys=keys)
        self.offer()
        line = statement_line(self.builder, {self.setup_name: self.setup})
        for key in keys[1:]:
            self.state(key.keyid, line)
        result = job.run_updater(self.folder)
        self.assert_nothing_ran(result, UNVERIFIED, "1 of the 2 builders this install requires")

    def test_targets_short_of_the_threshold_are_refused(self):
        # Signed by the release builder's key alone; and by the confirming
        # builder's key under two ids: TUF refuses the targets role itself.
        keys = [self.release.public_key, self.builder.public_key, alias(self.builder.public_key)]
        for case, signers, keyids in (
            ("the release builder alone", [self.release], None),
            ("one key under two ids", [self.builder, self.builder], keys[1:]),
        ):
            with self.subTest(case):
                self.builders(*signers, threshold=2, keys=keys)
                self.repo.signers["targets"] = []
                self.offer_signed(signers, keyids)
                self.confirmed_by(self.release, self.builder)
                result = job.run_updater(self.folder)
                self.assert_nothing_ran(result, UNVERIFIED, "targets")
                self.assertEqual(job.target_requests(self.server), [])
                self.server.requests.clear()

    def offer_signed(self, signers, keyids):
        """The 1.1.0 offered, its targets signed by `signers`, each under
        its key id in `keyids` (their own when None)."""
        self.repo.signers["targets"] = []
        self.offer()
        targets = self.repo.roles["targets"]
        targets.signatures.clear()
        payload = targets.signed_bytes
        for n, signer in enumerate(signers):
            signature = signer.sign(payload)
            keyid = keyids[n].keyid if keyids else signer.public_key.keyid
            targets.signatures[keyid] = Signature(keyid, signature.signature)
        version = targets.signed.version
        (self.repo.folder / f"metadata/{version}.targets.json").write_bytes(
            targets.to_bytes(JSONSerializer(compact=False))
        )


if __name__ == "__main__":
    unittest.main()
