"""The publisher's commands (tools/update-repository.py) on the signed
releases that the wine-builds and wine-real-release fixtures make, and the
updater under Wine reading what they publish, through every rotation; and
every refusal of the commands: one line, status 1, nothing written."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "wine"))
import builds  # noqa: E402
import wine_run  # noqa: E402
from signing import certificate  # noqa: E402
from tuf.api.metadata import TargetFile  # noqa: E402
from securesystemslib.signer import CryptoSigner, SSlibKey  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

import client  # noqa: E402
from repository import Server  # noqa: E402

SOURCE = pathlib.Path(__file__).resolve().parents[2]
TOOL = SOURCE / "tools/update-repository.py"
DEMO = builds.SIGNED / "release"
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
                "an unreachable token",
                "repo",
                [*keys, *on_token[:3], work / "no-such-module.so", "--cert", self.cert],
                pin,
                "could not be used",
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
