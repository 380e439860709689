"""The publisher's commands (tools/update-repository.py) on the signed
releases that the wine-builds and wine-real-release fixtures make, and the
updater under Wine reading what they publish, through every rotation; and
every refusal of the commands: one line, status 1, nothing written."""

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
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "wine"))
import builds  # noqa: E402
import wine_run  # noqa: E402
from signing import certificate  # noqa: E402
from tuf.api.metadata import TargetFile  # noqa: E402
from securesystemslib.signer import CryptoSigner, SSlibKey  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

import client  # noqa: E402
from repository import Server  # noqa: E402

SOURCE = pathlib.Path(__file__).resolve().parents[2]
TOOL = SOURCE / "tools/update-repository.py"
DEMO = builds.SIGNED / "release"
# Its unsigned twin: the confirming builder's rebuild.
UNSIGNED = builds.UNSIGNED / "release"
REAL = builds.REAL_RELEASE / "release"


def targets_key(folder, name):
    """A targets key of its own, as the publishing guide makes it: ECDSA
    P-256, a PEM file."""
    path = folder / f"{name}.pem"
    subprocess.run(
        ["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]
        + ["-out", str(path)],
        check=True,
    )
    return path


def outside_the_checkout(test):
    """A folder for keys, outside any git work tree (the build folder is
    inside the checkout), removed after `test`."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="quillmesh-publishing-"))
    test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    return folder


def run_tool(repository, *args, env=None, cwd=None):
    return subprocess.run(
        [sys.executable, str(TOOL), str(repository), *map(str, args)],
        capture_output=True,
        text=True,
        env=env,
        cwd=cwd,
        timeout=600,
    )


def file_signer(path):
    """A key file's signer, signing as the tool does (RSA: PKCS#1 v1.5)."""
    key = serialization.load_pem_private_key(path.read_bytes(), password=None)
    rsa_key = isinstance(key, rsa.RSAPrivateKey)
    scheme = "rsa-pkcs1v15-sha256" if rsa_key else None
    return CryptoSigner(key, SSlibKey.from_crypto(key.public_key(), scheme=scheme))


class Publishing(unittest.TestCase):
    def setUp(self):
        self.work = wine_run.fresh_folder("publishing", self._testMethodName)
        self.repo = self.work / "repository"
        outside = outside_the_checkout(self)
        self.keys, self.root_keys = outside / "online keys", outside / "offline root keys"
        self.targets_key = targets_key(self.work, "targets key")
        done = self.publish(
            "init",
            "--keys",
            self.keys,
            "--root-keys",
            self.root_keys,
            "--targets-key",
            self.targets_key,
            "--cert",
            builds.CERT,
            "--root-threshold",
            "2",
            "--root-key-count",
            "3",
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        self.server = Server(self.repo)
        self.addCleanup(self.server.close)
        self.metadata = self.work / "client metadata"
        self.downloads = self.work / "downloads"
        result = client.init(self.metadata, self.repo / "metadata/1.root.json")
        self.assertEqual(result.status, 0, result.stderr)

    def publish(self, *args):
        return run_tool(self.repo, *args)

    def add(self, release, cert, *verify):
        return self.publish(
            "add-release",
            release,
            "--keys",
            self.keys,
            "--targets-key",
            self.targets_key,
            "--cert",
            cert,
            *verify,
        )

    def download(self, *names):
        return client.download(self.metadata, self.server, self.downloads, names)

    def trusted(self, role):
        return json.loads((self.metadata / f"{role}.json").read_bytes())["signed"]

    def published_targets(self):
        snapshot = json.loads(
            (
                self.repo
                / "metadata"
                / f"{self.trusted('timestamp')['meta']['snapshot.json']['version']}.snapshot.json"
            ).read_bytes()
        )["signed"]
        version = snapshot["meta"]["targets.json"]["version"]
        return json.loads((self.repo / f"metadata/{version}.targets.json").read_bytes())["signed"]

    def test_two_releases_are_published_and_downloaded_through_every_rotation(self):
        done = self.add(DEMO, builds.CERT, "--tsa-ca", builds.TSA_CERT)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        done = self.add(REAL, builds.REAL_CERT)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        demo = next(DEMO.glob("*-setup.exe"))
        real = next(REAL.glob("*.msi"))
        names = [
            f"{demo.name.removesuffix('-setup.exe')}/{demo.name}",
            f"{real.name.removesuffix('.msi')}/{real.name}",
        ]
        result = self.download(*names)
        self.assertEqual(result.status, 0, result.stderr)
        stored = {p.read_bytes() for p in self.downloads.iterdir()}
        self.assertEqual(stored, {demo.read_bytes(), real.read_bytes()})
        targets = self.published_targets()["targets"]
        for name, kind in zip(names, ("setup", "msi")):
            custom = dict(targets[name]["custom"])
            self.assertRegex(custom.pop("released"), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            self.assertEqual(custom, {"version": "1.0.0", "kind": kind})
        # Every file of both release folders (winget's and Scoop's manifests
        # stay on the download site).
        files = [p for folder in (DEMO, REAL) for p in folder.iterdir() if p.is_file()]
        self.assertEqual(len(targets), len(files))

        # The scheduled refresh, then a new key for each role in turn: a
        # client that trusted the first root follows every one.
        timestamp = self.trusted("timestamp")["version"]
        self.assertEqual(self.publish("refresh", "--keys", self.keys).returncode, 0)
        rotations = [
            ("timestamp",),
            ("snapshot",),
            ("targets", "--targets-key", targets_key(self.work, "next"), "--cert", builds.CERT),
            ("root",),
        ]
        for rotation in rotations:
            with self.subTest(rotate=rotation[0]):
                done = self.publish(
                    "rotate", *rotation, "--keys", self.keys, "--root-keys", self.root_keys
                )
                self.assertEqual(done.returncode, 0, done.stderr)
                shutil.rmtree(self.downloads)
                result = self.download(names[0])
                self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.trusted("root")["version"], 5)
        self.assertGreater(self.trusted("timestamp")["version"], timestamp + 4)
        self.assertEqual(len(list(self.root_keys.glob("root-*.pem"))), 3)
        self.assertEqual(len(list((self.root_keys / "retired").glob("*.pem"))), 3)

    def test_a_release_that_does_not_verify_or_was_published_is_not_added(self):
        tampered = self.work / "tampered"
        shutil.copytree(DEMO, tampered)
        zip_file = next(tampered.glob("*.zip"))
        data = bytearray(zip_file.read_bytes())
        data[100] ^= 1
        zip_file.write_bytes(bytes(data))
        before = sorted(p.name for p in (self.repo / "metadata").iterdir())
        cases = [
            (
                (tampered, builds.CERT, "--tsa-ca", builds.TSA_CERT),
                "does not verify, nothing added",
            ),
            (
                (DEMO, builds.REAL_CERT, "--tsa-ca", builds.TSA_CERT),
                "does not verify, nothing added",
            ),
        ]
        for args, message in cases:
            with self.subTest(args[0].name, cert=args[1].name):
                done = self.add(*args)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)
                self.assertEqual(sorted(p.name for p in (self.repo / "metadata").iterdir()), before)
        self.assertEqual(self.add(DEMO, builds.CERT, "--tsa-ca", builds.TSA_CERT).returncode, 0)
        done = self.add(DEMO, builds.CERT, "--tsa-ca", builds.TSA_CERT)
        self.assertEqual(done.returncode, 1)
        self.assertIn("is published already", done.stderr)

    def test_no_key_but_the_targets_key_lists_a_release(self):
        # A stolen code-signing key, or the online keys, sign a targets
        # role that lists a forged release, under a snapshot and timestamp
        # that the online keys sign: the updater downloads nothing. The
        # targets key itself, as a check that the forgery is otherwise
        # sound, gets it downloaded.
        self.assertEqual(self.add(DEMO, builds.CERT, "--tsa-ca", builds.TSA_CERT).returncode, 0)
        tool = tool_module()
        stem = "Quillmesh-Connector-9.9.9-win64-demo"
        name = f"{stem}/{stem}-setup.exe"
        for signer, status in (
            ("the code-signing key", 1),
            ("the timestamp key", 1),
            ("the snapshot key", 1),
            ("the targets key", 0),
        ):
            with self.subTest(signer):
                key = {
                    "the code-signing key": builds.KEY,
                    "the timestamp key": self.keys / "timestamp.pem",
                    "the snapshot key": self.keys / "snapshot.pem",
                    "the targets key": self.targets_key,
                }[signer]
                folder = self.work / f"forged by {signer}"
                shutil.copytree(self.repo, folder)
                repository = tool.Repository(folder)
                targets = repository.load("targets")
                target = TargetFile.from_data(name, b"forged", ["sha256"])
                targets.signed.targets[name] = target
                targets.signed.version += 1
                stored = folder / "targets" / stem / f"{target.hashes['sha256']}.{stem}-setup.exe"
                stored.parent.mkdir()
                stored.write_bytes(b"forged")
                repository.write_all(repository.signed(self.keys, targets, file_signer(key)))
                server = Server(folder)
                self.addCleanup(server.close)
                metadata, downloads = self.work / f"client of {signer}", self.work / signer
                self.assertEqual(client.init(metadata, folder / "metadata/1.root.json").status, 0)
                result = client.download(metadata, server, downloads, [name])
                self.assertEqual(result.status, status, result.stdout + result.stderr)
                got = [p.read_bytes() for p in downloads.iterdir()] if downloads.exists() else []
                self.assertEqual(got, [b"forged"] if status == 0 else [])


def ngclient_sees(repository, server, work, names):
    """{name: whether python-tuf's client (the reference client), trusting
    the first root, finds `name` among the targets the repository
    publishes}."""
    from tuf.ngclient import Updater

    metadata = pathlib.Path(tempfile.mkdtemp(prefix="ngclient-", dir=work))
    updater = Updater(
        str(metadata),
        server.url + "/metadata/",
        str(work),
        server.url + "/targets/",
        bootstrap=(repository / "metadata/1.root.json").read_bytes(),
    )
    updater.refresh()
    return {name: updater.get_targetinfo(name) is not None for name in names}


def verified_statement(repository, stem, keyid):
    """A builder's statement, its DSSE signature checked with cryptography
    against the key that the repository's root lists under `keyid` for the
    targets role; its statement, decoded."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec, padding

    root = json.loads((repository / "metadata/root.json").read_bytes())["signed"]
    assert keyid in root["roles"]["targets"]["keyids"], keyid
    key = root["keys"][keyid]
    public = serialization.load_pem_public_key(key["keyval"]["public"].encode())
    line = (repository / "targets" / stem / "builders" / f"{keyid}.intoto.jsonl").read_bytes()
    assert line.endswith(b"\n") and line.count(b"\n") == 1, line[-40:]
    envelope = json.loads(line)
    payload = base64.b64decode(envelope["payload"])
    kind = envelope["payloadType"].encode()
    pae = b"DSSEv1 %d %s %d %s" % (len(kind), kind, len(payload), payload)
    (signature,) = envelope["signatures"]
    assert signature["keyid"] == keyid
    sig = base64.b64decode(signature["sig"])
    if key["scheme"] == "ecdsa-sha2-nistp256":
        public.verify(sig, pae, ec.ECDSA(hashes.SHA256()))
    else:
        assert key["scheme"] == "rsa-pkcs1v15-sha256", key["scheme"]
        public.verify(sig, pae, padding.PKCS1v15(), hashes.SHA256())
    return envelope["payloadType"], json.loads(payload)


def packages_of(folder):
    """{name: sha256} of a release folder's setup program, MSI and zip."""
    return {
        p.name: hashlib.sha256(p.read_bytes()).hexdigest()
        for ending in ("-setup.exe", ".msi", ".zip")
        for p in folder.glob(f"*{ending}")
    }


def keyid_of(repository, public_pem):
    """The key id under which the root's targets role lists a public key,
    found by the key's value."""
    root = json.loads((repository / "metadata/root.json").read_bytes())["signed"]
    wanted = serialization.load_pem_public_key(public_pem).public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
    )
    for keyid in root["roles"]["targets"]["keyids"]:
        key = root["keys"][keyid]
        value = serialization.load_pem_public_key(key["keyval"]["public"].encode())
        if (
            value.public_bytes(
                serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
            )
            == wanted
        ):
            return keyid
    raise AssertionError("the root does not list the key")


class TwoBuilders(unittest.TestCase):
    """The release builder (its targets key a PEM file) and a confirming
    builder (its key on a SoftHSM2 token, listed in the root from its
    certificate), the targets threshold 2: nothing reaches a client until
    the second builder has rebuilt the release and found it the same."""

    @classmethod
    def setUpClass(cls):
        import test_token_signing as token

        cls.token = token
        cls.shared = wine_run.fresh_folder("publishing-two-builders")
        _, cls.chain = token.make_token_and_chain(cls.shared)
        cls.environment = dict(os.environ, QUILLMESH_BUILDER_PIN=token.PIN)
        cls.confirming = ["--builder-key", token.URI, "--builder-module", token.MODULE]
        leaf = x509.load_pem_x509_certificate(cls.chain.read_bytes())
        cls.confirming_public = leaf.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
        )

    def setUp(self):
        self.work = wine_run.fresh_folder("publishing-two-builders", self._testMethodName)
        self.repo = self.work / "repository"
        outside = outside_the_checkout(self)
        self.keys = outside / "online keys"
        self.release_key = targets_key(self.work, "release builder")
        done = self.tool(
            "init",
            "--keys",
            self.keys,
            "--root-keys",
            outside / "root keys",
            "--targets-key",
            self.release_key,
            "--cert",
            builds.CERT,
            "--builder-key",
            self.chain,
            "--targets-threshold",
            "2",
        )
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.server = Server(self.repo)
        self.addCleanup(self.server.close)
        self.stem = next(DEMO.glob("*-setup.exe")).name.removesuffix("-setup.exe")
        self.names = [f"{self.stem}/{name}" for name in packages_of(DEMO)]

    def tool(self, *args):
        return run_tool(self.repo, *args, env=self.environment)

    def confirm(self, *args):
        return self.tool("confirm", *self.confirming, *args)

    def propose(self, release=DEMO, *verify):
        done = self.tool(
            "add-release",
            release,
            "--keys",
            self.keys,
            "--targets-key",
            self.release_key,
            "--cert",
            builds.CERT,
            *(verify or ("--tsa-ca", builds.TSA_CERT)),
        )
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done

    def start(self):
        """The first, empty, targets metadata confirmed and published."""
        done = self.confirm()
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("nothing to rebuild", done.stdout)
        done = self.tool("publish", "--keys", self.keys)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def refused(self, done, said):
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertRegex(done.stderr, r"^update-repository: ")
        self.assertIn(said, done.stderr)

    def files(self):
        return {p: p.read_bytes() for p in sorted(self.repo.rglob("*")) if p.is_file()}

    def test_a_release_is_published_once_the_second_builder_confirms_it(self):
        # The first targets metadata: a proposal, nothing for clients yet;
        # publishing it on the release builder's signature alone refused.
        self.assertTrue((self.repo / "proposals/1.targets.json").is_file())
        self.assertFalse((self.repo / "metadata/timestamp.json").exists())
        before = self.files()
        self.refused(self.tool("publish", "--keys", self.keys), "carries 1 of the 2 signatures")
        self.assertEqual(self.files(), before)
        self.start()
        self.assertEqual(list((self.repo / "proposals").iterdir()), [])
        self.assertEqual(
            ngclient_sees(self.repo, self.server, self.work, self.names[:1]), {self.names[0]: False}
        )

        # The release builder proposes the signed release: its files stored,
        # its statement written, and still nothing for clients.
        done = self.propose()
        self.assertIn("1 more builder", done.stdout)
        self.assertIn(f"{self.repo} confirm", done.stdout)
        self.assertTrue((self.repo / "proposals/2.targets.json").is_file())
        seen = ngclient_sees(self.repo, self.server, self.work, self.names)
        self.assertEqual(seen, dict.fromkeys(self.names, False))
        self.refused(self.tool("publish", "--keys", self.keys), "carries 1 of the 2 signatures")

        # The confirming builder rebuilds it unsigned and confirms: published.
        done = self.confirm("--rebuilt", UNSIGNED, "--keys", self.keys)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(list((self.repo / "proposals").iterdir()), [])
        seen = ngclient_sees(self.repo, self.server, self.work, self.names)
        self.assertEqual(seen, dict.fromkeys(self.names, True))
        targets = json.loads((self.repo / "metadata/2.targets.json").read_bytes())
        release_id = keyid_of(
            self.repo, file_signer(self.release_key).public_key.keyval["public"].encode()
        )
        confirming_id = keyid_of(self.repo, self.confirming_public)
        signers = sorted(s["keyid"] for s in targets["signatures"])
        self.assertEqual(signers, sorted([release_id, confirming_id]))

        # Both builders' statements, each signed by its key, name the
        # packages by their digests and the commit the provenance names.
        provenance = json.loads((DEMO / "provenance.intoto.jsonl").read_bytes())
        source = json.loads(base64.b64decode(provenance["payload"]))["predicate"]
        commit = source["buildDefinition"]["externalParameters"]["source"]["digest"]["gitCommit"]
        for keyid, policy in (
            (release_id, "verify-release"),
            (confirming_id, "rebuild-and-compare"),
        ):
            with self.subTest(policy):
                kind, statement = verified_statement(self.repo, self.stem, keyid)
                self.assertEqual(kind, "application/vnd.in-toto+json")
                self.assertEqual(statement["_type"], "https://in-toto.io/Statement/v1")
                self.assertEqual(
                    statement["predicateType"], "https://slsa.dev/verification_summary/v1"
                )
                subjects = {s["name"]: s["digest"]["sha256"] for s in statement["subject"]}
                self.assertEqual(subjects, packages_of(DEMO))
                predicate = statement["predicate"]
                self.assertEqual(predicate["verificationResult"], "PASSED")
                self.assertTrue(predicate["resourceUri"].endswith(commit))
                self.assertTrue(predicate["policy"]["uri"].endswith(policy))

    def test_a_confirmation_is_refused_unless_the_rebuild_matches(self):
        self.start()
        self.propose()
        proposal = self.repo / "proposals/2.targets.json"
        builders = self.repo / "targets" / self.stem / "builders"
        other = targets_key(self.work, "a builder the root does not list")
        # Rebuilds laid out as a build lays them out: the release folder
        # inside its package folder, beside the settings it was sealed with.
        sealed = UNSIGNED.parent / "_CPack_Packages/win64/External/seal-settings.json"

        def rebuild(name, change=None):
            folder = self.work / name / "package"
            shutil.copytree(UNSIGNED, folder / "release")
            (folder / sealed.relative_to(UNSIGNED.parent)).parent.mkdir(parents=True)
            shutil.copyfile(sealed, folder / sealed.relative_to(UNSIGNED.parent))
            if change:
                change(folder / "release")
            return folder / "release"

        def flip(ending):
            def change(folder):
                (path,) = folder.glob(f"*{ending}")
                data = bytearray(path.read_bytes())
                data[len(data) // 2] ^= 1
                path.write_bytes(bytes(data))

            return change

        def flip_inside(folder):
            # A valid zip, one byte of one file inside it other.
            (path,) = folder.glob("*.zip")
            with zipfile.ZipFile(path) as old:
                entries = [(info, old.read(info)) for info in old.infolist()]
            largest = max(entries, key=lambda entry: len(entry[1]))[0]
            with zipfile.ZipFile(path, "w") as new:
                for info, data in entries:
                    if info is largest:
                        data = data[:-1] + bytes([data[-1] ^ 1])
                    new.writestr(info, data)

        def other_commit(folder):
            envelope = {
                "payload": base64.b64encode(
                    json.dumps(
                        {
                            "predicate": {
                                "buildDefinition": {
                                    "externalParameters": {
                                        "source": {"digest": {"gitCommit": "0" * 40}}
                                    }
                                },
                                "runDetails": {"builder": {"id": "urn:test"}},
                            }
                        }
                    ).encode()
                ).decode()
            }
            (folder / "provenance.intoto.jsonl").write_text(json.dumps(envelope))

        package = {e: f"{self.stem}{e}" for e in ("-setup.exe", ".msi", ".zip")}
        for case, key, rebuilt, said in (
            (
                "a byte flipped in the zip",
                self.confirming,
                rebuild("zip", flip(".zip")),
                f"FAILED: {package['.zip']}",
            ),
            (
                "a byte flipped in the MSI",
                self.confirming,
                rebuild("msi", flip(".msi")),
                f"FAILED: {package['.msi']}",
            ),
            (
                "a byte flipped in the setup program",
                self.confirming,
                rebuild("setup", flip("-setup.exe")),
                f"FAILED: {package['-setup.exe']}",
            ),
            (
                "a file inside the zip other by a byte",
                self.confirming,
                rebuild("inside", flip_inside),
                "differs from",
            ),
            (
                "a rebuild of another commit",
                self.confirming,
                rebuild("commit", other_commit),
                "is a build of commit " + "0" * 40,
            ),
            (
                "a key the targets role does not list",
                ["--builder-key", other],
                UNSIGNED,
                "is not one the root lists for the targets role",
            ),
            (
                "the release builder's key, which signed it",
                ["--builder-key", self.release_key],
                UNSIGNED,
                "has signed",
            ),
        ):
            with self.subTest(case):
                before = self.files()
                done = self.tool("confirm", *key, "--rebuilt", rebuilt, "--keys", self.keys)
                self.refused(done, said)
                self.assertEqual(self.files(), before)
                self.assertEqual(len(list(builders.iterdir())), 1)
                self.assertTrue(proposal.exists())

        # Confirmed without --keys: the threshold met, not yet published;
        # the same key once more refused.
        done = self.confirm("--rebuilt", UNSIGNED)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("publish it with --keys", done.stdout)
        self.assertEqual(len(list(builders.iterdir())), 2)
        before = self.files()
        self.refused(self.confirm("--rebuilt", UNSIGNED), "has signed")
        self.assertEqual(self.files(), before)
        done = self.tool("publish", "--keys", self.keys)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_a_link_in_the_shared_folder_is_never_written_through(self):
        # Whoever shares the repository folder plants links where the
        # confirming builder writes: its statement's folder, the proposal.
        self.start()
        self.propose()
        elsewhere = outside_the_checkout(self)
        builders = self.repo / "targets" / self.stem / "builders"
        proposal = self.repo / "proposals/2.targets.json"
        saved = proposal.read_bytes()
        victim = elsewhere / "victim.json"
        victim.write_bytes(saved)
        with self.subTest("the statements' folder a link"):
            shutil.rmtree(builders)
            builders.symlink_to(elsewhere, target_is_directory=True)
            self.refused(self.confirm("--rebuilt", UNSIGNED), "is a link: nothing is written")
            self.assertEqual([p.name for p in elsewhere.iterdir()], ["victim.json"])
            builders.unlink()
        with self.subTest("the proposal a link"):
            proposal.unlink()
            proposal.symlink_to(victim)
            self.refused(self.confirm("--rebuilt", UNSIGNED), "is a link")
            self.assertEqual(victim.read_bytes(), saved)
            self.assertFalse(builders.exists())

    def test_a_proposal_that_changes_what_is_published_is_refused(self):
        # A release published; then proposals, signed by the release
        # builder's key, that do more than add one release.
        self.start()
        self.propose()
        done = self.confirm("--rebuilt", UNSIGNED, "--keys", self.keys)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        tool = tool_module()
        zip_name = next(n for n in self.names if n.endswith(".zip"))

        def changed(targets):
            targets[zip_name].hashes["sha256"] = "0" * 64

        def removed(targets):
            del targets[zip_name]

        def two_releases(targets):
            for stem in ("Quillmesh-Connector-9.0.0-win64", "Quillmesh-Connector-9.1.0-win64"):
                name = f"{stem}/{stem}.zip"
                targets[name] = TargetFile.from_data(name, b"zip", ["sha256"])

        def release_of(*files):
            """A release added with `files`: (name, kind it is listed as)."""

            def change(targets):
                for name, kind in files:
                    targets[name] = TargetFile.from_data(name, b"file", ["sha256"])
                    targets[name].unrecognized_fields["custom"] = {"kind": kind}

            return change

        stem = "Quillmesh-Connector-9.0.0-win64"
        for case, change, said in (
            ("a published target changed", changed, f"changes the published target {zip_name}"),
            ("a published target removed", removed, f"removes the published target {zip_name}"),
            ("two releases added", two_releases, "adds the files of more than one release"),
            (
                "a release in the folder ..",
                release_of(("../x-setup.exe", "setup")),
                "'..' is not a release's name",
            ),
            (
                "a setup program listed as a zip",
                release_of((f"{stem}/{stem}-setup.exe", "zip")),
                "as zip, not as what its name says (setup)",
            ),
            (
                "a file no release holds",
                release_of((f"{stem}/{stem}-setup.exe", "setup"), (f"{stem}/run.exe", "setup")),
                "not as what its name says (no file of a release)",
            ),
        ):
            with self.subTest(case):
                repository = tool.Repository(self.repo)
                targets = repository.load("targets")
                change(targets.signed.targets)
                targets.signed.version += 1
                data = repository.sign(targets, [file_signer(self.release_key)])
                path = repository.write_proposal(data, targets.signed.version)
                self.addCleanup(path.unlink, missing_ok=True)
                before = self.files()
                self.refused(self.confirm("--rebuilt", UNSIGNED, "--keys", self.keys), said)
                self.assertEqual(self.files(), before)
                path.unlink()


def tool_module():
    """tools/update-repository.py as a module, for its metadata code."""
    import importlib.machinery
    import types

    loader = importlib.machinery.SourceFileLoader("update_repository", str(TOOL))
    module = types.ModuleType(loader.name)
    module.__file__ = loader.path
    loader.exec_module(module)
    return module


class PublishingWithTheToken(unittest.TestCase):
    def test_the_targets_key_on_a_token_signs_the_targets(self):
        # The targets key made inside a SoftHSM2 token, as
        # wine-test_token_signing makes it; its PIN only in the environment.
        import test_token_signing as token

        work = wine_run.fresh_folder("publishing-token")
        token.make_token_and_chain(work)
        keys, root_keys = (outside_the_checkout(self) / n for n in ("keys", "root keys"))
        repo = work / "repository"
        on_token = ["--targets-key", token.URI, "--targets-module", token.MODULE]
        environment = dict(os.environ, QUILLMESH_TARGETS_PIN=token.PIN)
        init = ["init", "--keys", keys, "--root-keys", root_keys, *on_token]
        done = run_tool(repo, *init, "--cert", builds.CERT, env=environment)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        add = ["add-release", DEMO, "--keys", keys, "--cert", builds.CERT]
        add += ["--tsa-ca", builds.TSA_CERT]
        # A wrong PIN, then the code-signing key as the targets key: each one
        # line, and the repository as it was.
        before = sorted(p.relative_to(repo) for p in repo.rglob("*"))
        for key, pin, said in (
            (on_token, "0000", "the token refused the PIN in QUILLMESH_TARGETS_PIN"),
            (["--targets-key", builds.KEY], token.PIN, "is the code-signing certificate's key"),
        ):
            with self.subTest(said):
                done = run_tool(repo, *add, *key, env=dict(environment, QUILLMESH_TARGETS_PIN=pin))
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(said, done.stderr)
                self.assertEqual(sorted(p.relative_to(repo) for p in repo.rglob("*")), before)
        done = run_tool(repo, *add, *on_token, env=environment)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        targets = json.loads((repo / "metadata/2.targets.json").read_bytes())
        root = json.loads((repo / "metadata/1.root.json").read_bytes())["signed"]
        (keyid,) = root["roles"]["targets"]["keyids"]
        self.assertEqual(root["keys"][keyid]["scheme"], "rsa-pkcs1v15-sha256")
        self.assertEqual([s["keyid"] for s in targets["signatures"]], [keyid])
        for file in repo.rglob("*.json"):
            self.assertNotIn(token.PIN, file.read_text())
        # The release builder's statement, signed on the token.
        stem = next(DEMO.glob("*-setup.exe")).name.removesuffix("-setup.exe")
        _, statement = verified_statement(repo, stem, keyid)
        subjects = {s["name"]: s["digest"]["sha256"] for s in statement["subject"]}
        self.assertEqual(subjects, packages_of(DEMO))
        server = Server(repo)
        self.addCleanup(server.close)
        self.assertEqual(client.init(work / "metadata", repo / "metadata/1.root.json").status, 0)
        setup = next(DEMO.glob("*-setup.exe"))
        name = f"{setup.name.removesuffix('-setup.exe')}/{setup.name}"
        result = client.download(work / "metadata", server, work / "downloads", [name])
        self.assertEqual(result.status, 0, result.stderr)


class Refusals(unittest.TestCase):
    """init refused: one line, status 1, and nothing written anywhere."""

    @classmethod
    def setUpClass(cls):
        import test_token_signing as token

        cls.token = token
        cls.shared = wine_run.fresh_folder("publishing-refusals")
        _, cls.chain = token.make_token_and_chain(cls.shared)
        cls.cert, cls.key = certificate(cls.shared, "Code signing", "extendedKeyUsage=codeSigning")
        cls.targets_key = targets_key(cls.shared, "targets key")
        cls.builder_key = targets_key(cls.shared, "a confirming builder's key")

    def test_init_refused_writes_nothing(self):
        token = self.token
        work = outside_the_checkout(self)
        clone = work / "another clone"
        subprocess.run(["git", "init", "-q", str(clone)], check=True)
        in_checkout = SOURCE / "update keys of a test"
        on_token = ["--targets-key", token.URI, "--targets-module", token.MODULE]
        pin = dict(os.environ, QUILLMESH_TARGETS_PIN=token.PIN)
        wrong_pin = dict(os.environ, QUILLMESH_TARGETS_PIN="0000")
        no_pin = {k: v for k, v in os.environ.items() if k != "QUILLMESH_TARGETS_PIN"}
        keys = ["--keys", work / "keys", "--root-keys", work / "root keys"]
        good = ["--targets-key", self.targets_key, "--cert", self.cert]
        (work / "taken/targets").mkdir(parents=True)
        (work / "taken/targets/a release.zip").write_bytes(b"")
        for case, repo, args, env, said in (
            ("an empty path", "", [*keys, *good], None, "the repository folder is empty"),
            (
                "an empty key folder",
                "repo",
                ["--keys", "", "--root-keys", "r", *good],
                None,
                "empty",
            ),
            (
                "a missing signing.env",
                "repo",
                [*keys, "--signing-env", work / "build/signing.env", "--cert", self.cert],
                None,
                "signing.env: No such file or directory",
            ),
            (
                "a missing targets key",
                "repo",
                [*keys, "--targets-key", work / "targets.pem", "--cert", self.cert],
                None,
                "targets.pem: No such file or directory",
            ),
            (
                "a key folder inside the checkout",
                "repo",
                ["--keys", in_checkout, "--root-keys", work / "root keys", *good],
                None,
                "is inside the git work tree",
            ),
            (
                "a key folder inside another clone",
                "repo",
                ["--keys", work / "keys", "--root-keys", clone / "a/b", *good],
                None,
                "private keys are never written into a clone",
            ),
            (
                "a key folder under a file",
                "repo",
                ["--keys", work / "keys", "--root-keys", self.cert / "root keys", *good],
                None,
                "is not a folder",
            ),
            (
                "a key folder inside the repository",
                "repo",
                ["--keys", work / "repo/keys", "--root-keys", work / "root keys", *good],
                None,
                "is inside the repository folder",
            ),
            (
                "a repository whose targets folder holds a file",
                "taken",
                [*keys, *good],
                None,
                "targets exists already: nothing is overwritten",
            ),
            (
                "the code-signing key as the targets key",
                "repo",
                [*keys, "--targets-key", self.key, "--cert", self.cert],
                None,
                "is the code-signing certificate's key",
            ),
            (
                "the code-signing key, from its token",
                "repo",
                [*keys, *on_token, "--cert", self.chain],
                pin,
                "is the code-signing certificate's key",
            ),
            (
                "a wrong PIN",
                "repo",
                [*keys, *on_token, "--cert", self.cert],
                wrong_pin,
                "the token refused the PIN in QUILLMESH_TARGETS_PIN",
            ),
            (
                "no PIN",
                "repo",
                [*keys, *on_token, "--cert", self.cert],
                no_pin,
                "QUILLMESH_TARGETS_PIN (its PIN) is not set",
            ),
            (
                "a targets key file with a token's module",
                "repo",
                [*keys, *good, "--targets-module", token.MODULE],
                pin,
                "is a key file, not the pkcs11: URI of a key on a token",
            ),
            (
                "an unreachable token",
                "repo",
                [*keys, *on_token[:3], work / "no-such-module.so", "--cert", self.cert],
                pin,
                "could not be used",
            ),
            (
                "a builder's key that is the targets key",
                "repo",
                [*keys, *good, "--builder-key", self.targets_key, "--targets-threshold", "2"],
                None,
                "each builder signs with a key of its own",
            ),
            (
                "a builder's key that is the code-signing key",
                "repo",
                [*keys, *good, "--builder-key", self.cert, "--targets-threshold", "2"],
                None,
                "is the code-signing certificate's key",
            ),
            (
                "one builder's key twice",
                "repo",
                [
                    *keys,
                    *good,
                    *["--builder-key", self.builder_key] * 2,
                    "--targets-threshold",
                    "2",
                ],
                None,
                "each builder signs with a key of its own",
            ),
            (
                "a builder's key with a targets threshold of 1",
                "repo",
                [*keys, *good, "--builder-key", self.builder_key],
                None,
                "the targets threshold must be 2 or more",
            ),
            *(
                (
                    f"a targets threshold of {n} of 2 keys",
                    "repo",
                    [*keys, *good, "--builder-key", self.builder_key, "--targets-threshold", n],
                    None,
                    "the targets threshold must be between 1 and the number of targets keys (2",
                )
                for n in ("0", "3")
            ),
            (
                "no code-signing certificate",
                "repo",
                [*keys, "--targets-key", self.targets_key],
                None,
                "--cert",
            ),
        ):
            with self.subTest(case):
                before = sorted(work.rglob("*"))
                done = run_tool(repo, "init", *args, env=env, cwd=work)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertRegex(done.stderr, r"^update-repository: ")
                self.assertIn(said, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(sorted(work.rglob("*")), before)
                self.assertFalse(in_checkout.exists())

    def test_rotating_the_targets_key_keeps_it_apart_from_the_code_signing_key(self):
        work = outside_the_checkout(self)
        keys = ["--keys", work / "keys", "--root-keys", work / "root keys"]
        good = ["--targets-key", self.targets_key, "--cert", self.cert]
        done = run_tool(work / "repo", "init", *keys, *good)
        self.assertEqual(done.returncode, 0, done.stderr)
        root = (work / "repo/metadata/root.json").read_bytes()
        for case, cert, said in (
            ("no certificate named", [], "rotating the targets key needs --cert"),
            ("the certificate named", ["--cert", self.cert], "is the code-signing certificate's"),
        ):
            with self.subTest(case):
                done = run_tool(
                    work / "repo", "rotate", "targets", *keys, "--targets-key", self.key, *cert
                )
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(said, done.stderr)
                self.assertEqual((work / "repo/metadata/root.json").read_bytes(), root)


if __name__ == "__main__":
    unittest.main()
