"""The publisher's commands (tools/update-repository.py) on the signed
releases that the wine-builds and wine-real-release fixtures make, and the
updater under Wine reading what they publish, through every rotation."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "wine"))
import builds  # noqa: E402
import wine_run  # noqa: E402
from signing import certificate, signing_env  # noqa: E402

import client  # noqa: E402
from repository import Server  # noqa: E402

TOOL = pathlib.Path(__file__).resolve().parents[2] / "tools/update-repository.py"
DEMO = builds.SIGNED / "release"
REAL = builds.REAL_RELEASE / "release"


def release_key(folder, name):
    """A code-signing certificate and key, and a signing.env naming them,
    as a build writes it."""
    cert, key = certificate(folder, name, "extendedKeyUsage=codeSigning")
    return signing_env(folder / f"{name}.env", cert, key, name="Quillmesh")


class Publishing(unittest.TestCase):
    def setUp(self):
        self.work = wine_run.fresh_folder("publishing", self._testMethodName)
        self.repo = self.work / "repository"
        self.keys, self.root_keys = self.work / "online keys", self.work / "offline root keys"
        self.release_env = release_key(self.work, "Release")
        done = self.publish(
            "init",
            "--keys",
            self.keys,
            "--root-keys",
            self.root_keys,
            "--signing-env",
            self.release_env,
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
        return subprocess.run(
            [sys.executable, str(TOOL), str(self.repo), *map(str, args)],
            capture_output=True,
            text=True,
            timeout=600,
        )

    def add(self, release, cert, *verify):
        return self.publish(
            "add-release",
            release,
            "--keys",
            self.keys,
            "--signing-env",
            self.release_env,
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
            ("targets", "--signing-env", release_key(self.work, "Next release")),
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


class PublishingWithTheToken(unittest.TestCase):
    def test_the_release_key_on_a_token_signs_the_targets(self):
        # The release key made inside a SoftHSM2 token, as
        # wine-test_token_signing makes it; its PIN only in the environment.
        import test_token_signing as token

        work = wine_run.fresh_folder("publishing-token")
        _, chain = token.make_token_and_chain(work)
        env = signing_env(work / "signing.env", chain, token.URI, module=token.MODULE)
        repo = work / "repository"
        environment = dict(os.environ, QUILLMESH_SIGN_PIN=token.PIN)
        for args in (
            [
                "init",
                "--keys",
                work / "keys",
                "--root-keys",
                work / "root keys",
                "--signing-env",
                env,
            ],
            ["add-release", DEMO, "--keys", work / "keys", "--signing-env", env]
            + ["--cert", builds.CERT, "--tsa-ca", builds.TSA_CERT],
        ):
            done = subprocess.run(
                [sys.executable, str(TOOL), str(repo), *map(str, args)],
                capture_output=True,
                text=True,
                env=environment,
                timeout=600,
            )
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


if __name__ == "__main__":
    unittest.main()
