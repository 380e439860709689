"""The updater under Wine against repositories that python-tuf writes: the
three commands, the attacks TUF names, root chains, delegation graphs and an
interrupted run. Every refusal must be one message and status 1."""

import base64
import datetime
import hashlib
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "wine"))
import wine_run  # noqa: E402
from wine_run import windows_path  # noqa: E402

import client  # noqa: E402
import repository  # noqa: E402
from repository import Repository, Server, in_days, new_signer  # noqa: E402
from securesystemslib.signer import SSlibKey  # noqa: E402

UPDATER = client.UPDATER
PREFIX = "Quillmesh Update: "
# Names Windows gives to devices, whatever follows a dot.
DEVICES = {"con", "prn", "aux", "nul"} | {
    f"{kind}{digit}" for kind in ("com", "lpt") for digit in "0123456789\u00b9\u00b2\u00b3"
}


def windows_reads(name):
    """A file name as Windows compares it: without trailing dots and spaces,
    in one case; a device's name when it begins with one."""
    name = name.rstrip(". ").lower()
    stem = name.split(".", 1)[0].rstrip(" ")
    return stem if stem in DEVICES else name


FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


class KeyUnderAnotherId:
    """Signs as `signer`, under the id of `alias`."""

    def __init__(self, signer, alias):
        self.signer, self.public_key = signer, alias

    def sign(self, payload):
        signature = self.signer.sign(payload)
        signature.keyid = self.public_key.keyid
        return signature


def long_form_length(pem):
    """The same PEM key with its outer DER length one byte longer than it
    needs to be (a leading zero, or the long form where the short one
    fits): the same key to anyone who decodes it."""
    lines = pem.strip().splitlines()
    der = base64.b64decode("".join(lines[1:-1]))
    assert der[0] == 0x30
    if der[1] < 0x80:
        der = bytes([0x30, 0x81]) + der[1:]
    else:
        size = der[1] & 0x7F
        der = bytes([0x30, 0x80 | (size + 1), 0]) + der[2:]
    body = base64.b64encode(der).decode()
    return "\n".join([lines[0], *textwrap.wrap(body, 64), lines[-1]]) + "\n"


def faked_clock(when):
    """The environment that makes the updater's clock read `when`; without
    NO_FAKE_STAT, Wine would take its prefix files for changed ones."""
    stamp = when.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
    return {
        "LD_PRELOAD": FAKETIME_LIBRARY,
        "FAKETIME": f"@{stamp}",
        "NO_FAKE_STAT": "1",
        "TZ": "UTC",
    }


class UpdaterTest(unittest.TestCase):
    """A repository served from 127.0.0.1, and an updater that trusts its
    first root."""

    consistent_snapshot = True
    snapshot_hashes = False

    def setUp(self):
        self.work = wine_run.fresh_folder(self.id().split(".", 1)[1])
        self.repo = Repository(
            self.work / "repository",
            consistent_snapshot=self.consistent_snapshot,
            snapshot_hashes=self.snapshot_hashes,
        )
        self.repo.add_target("connector/setup.exe", b"the setup program\n" * 100)
        self.repo.publish()
        self.server = Server(self.work / "repository")
        self.addCleanup(self.server.close)
        self.metadata = self.work / "metadata"
        self.targets = self.work / "downloads"
        self.init()

    def updater(self, *args, env=None):
        return client.run(*args, env=env)

    def init(self, root=None):
        result = client.init(self.metadata, root or self.work / "repository/metadata/1.root.json")
        self.assertEqual(result.status, 0, result.stderr)
        return result

    def refresh(self, env=None):
        return self.updater(
            "--metadata-dir",
            windows_path(self.metadata),
            "--metadata-url",
            self.server.url + "/metadata",
            "refresh",
            env=env,
        )

    def download(self, *names, env=None, timeout=120):
        names = names or ("connector/setup.exe",)
        return client.download(self.metadata, self.server, self.targets, names, env, timeout)

    def assertSucceeds(self, result):
        self.assertEqual((result.status, result.stderr), (0, ""), result.stdout)

    def assertRefused(self, result, *fragments):
        """Status 1 and one line on standard error that says why."""
        self.assertEqual(result.status, 1, result.stdout + result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith(PREFIX), lines[0])
        for fragment in fragments:
            self.assertIn(fragment, lines[0])

    def trusted(self, role):
        path = self.metadata / f"{role}.json"
        return json.loads(path.read_bytes())["signed"] if path.exists() else None

    def downloaded(self):
        return sorted(p.name for p in self.targets.iterdir()) if self.targets.exists() else []


class Commands(UpdaterTest):
    def test_download_stores_a_verified_target_and_keeps_it_the_next_time(self):
        result = self.download()
        self.assertSucceeds(result)
        self.assertEqual(self.downloaded(), ["connector%2Fsetup.exe"])
        self.assertEqual(
            (self.targets / "connector%2Fsetup.exe").read_bytes(), b"the setup program\n" * 100
        )
        self.assertEqual(
            {role: self.trusted(role)["version"] for role in repository.TOP_LEVEL},
            {role: self.repo.signed(role).version for role in repository.TOP_LEVEL},
        )
        # Consistent snapshots: versioned metadata and hash-prefixed targets.
        digest = self.repo.signed("targets").targets["connector/setup.exe"].hashes["sha256"]
        self.assertIn(f"/targets/connector/{digest}.setup.exe", self.server.requests)
        self.assertIn(
            f"/metadata/{self.repo.signed('snapshot').version}.snapshot.json", self.server.requests
        )

        self.server.requests.clear()
        result = self.download()
        self.assertSucceeds(result)
        self.assertIn("Already up to date: connector/setup.exe", result.stdout)
        self.assertEqual(
            self.server.requests, ["/metadata/2.root.json", "/metadata/timestamp.json"]
        )

    def test_init_refuses_what_is_not_a_self_signed_root(self):
        bad = self.work / "not-root.json"
        for content in (
            b"{}",
            b"not json",
            (self.work / "repository/metadata/timestamp.json").read_bytes(),
        ):
            bad.write_bytes(content)
            result = self.updater(
                "--metadata-dir", windows_path(self.work / "other"), "init", windows_path(bad)
            )
            self.assertRefused(result)
            self.assertFalse((self.work / "other/root.json").exists())

    def test_usage_errors_say_what_is_missing(self):
        cases = [
            (("--metadata-dir", "x", "refresh"), "refresh needs --metadata-url"),
            (
                ("--metadata-dir", "x", "--metadata-url", "http://127.0.0.1:1", "download"),
                "download needs --target-name",
            ),
            (("--frobnicate", "1", "refresh"), "unknown option --frobnicate"),
            (("--metadata-dir", "x", "fetch"), "unknown command fetch"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.updater(*args)
                self.assertEqual(result.status, 1)
                self.assertTrue(result.stderr.startswith(PREFIX + message), result.stderr)

    def test_a_target_that_no_role_lists_is_refused(self):
        self.assertRefused(
            self.download("connector/other.exe"),
            "no trusted metadata describes the target connector/other.exe",
        )

    def test_names_of_targets_are_safe_and_distinct_on_windows(self):
        # Pairs that Windows would read as one file if written as they are:
        # trailing dots, dots alone, device names with and without an
        # extension or a dot, in any case, and the superscript digits.
        names = ["CON", "con.txt", "Setup.exe", "setup.exe", "a b/c:d", "x" * 180, "dots..."]
        names += [".", "..", "con", "con.", "a", "a.", "a..", "Nul.tar.gz", "AUX."]
        names += ["COM1", "com1.", "lpt9.log", "COM\u00b9", "lpt\u00b3.txt", "x ", "x. ."]
        for name in names:
            self.repo.add_target(name, name.encode())
        self.repo.publish()
        self.assertSucceeds(self.download(*names))
        stored = self.downloaded()
        self.assertEqual(len(stored), len(names))
        self.assertTrue(all(len(name) < 130 for name in stored), stored)
        as_windows_reads = {windows_reads(name) for name in stored}
        self.assertEqual(len(as_windows_reads), len(names), sorted(stored))
        self.assertFalse(as_windows_reads & DEVICES, sorted(stored))
        by_content = {(self.targets / name).read_bytes().decode(): name for name in stored}
        self.assertEqual(sorted(by_content), sorted(names))

    def test_a_repository_at_a_hosts_root_has_its_targets_at_targets(self):
        # Its metadata at http://host:port, its targets at /targets; the
        # download command, told no targets' address, takes the one the
        # job takes.
        (self.work / "repository/metadata/targets").symlink_to("../targets")
        root = Server(self.work / "repository/metadata")
        self.addCleanup(root.close)
        for url in (root.url, root.url + "/"):
            with self.subTest(url):
                shutil.rmtree(self.targets, ignore_errors=True)
                result = self.updater(
                    "--metadata-dir",
                    windows_path(self.metadata),
                    "--metadata-url",
                    url,
                    "--target-name",
                    "connector/setup.exe",
                    "--target-dir",
                    windows_path(self.targets),
                    "download",
                )
                self.assertSucceeds(result)
                self.assertEqual(self.downloaded(), ["connector%2Fsetup.exe"])
                self.assertTrue(root.requests[-1].startswith("/targets/connector/"), root.requests)

    def test_a_server_that_cannot_be_reached_is_one_clear_failure(self):
        self.server.close()
        self.assertRefused(self.refresh(), "could not download", "cannot be reached")


class WithoutConsistentSnapshots(UpdaterTest):
    consistent_snapshot = False

    def test_unversioned_names_are_fetched(self):
        self.assertSucceeds(self.download())
        self.assertIn("/metadata/snapshot.json", self.server.requests)
        self.assertIn("/targets/connector/setup.exe", self.server.requests)


class Attacks(UpdaterTest):
    """The attacks TUF names, each refused with one message, and nothing
    untrusted kept."""

    snapshot_hashes = True

    def test_an_arbitrary_target_is_refused(self):
        digest = self.repo.signed("targets").targets["connector/setup.exe"].hashes["sha256"]
        url = f"/targets/connector/{digest}.setup.exe"
        genuine = (self.work / "repository" / url.lstrip("/")).read_bytes()
        cases = {
            "same length": (b"X" * len(genuine), "does not have the sha256 hash"),
            "shorter": (genuine[:-1], "bytes, not the"),
            "longer": (genuine + b"!", "more than the"),
        }
        for case, (body, message) in cases.items():
            with self.subTest(case):
                self.server.replace[url] = body
                self.assertRefused(self.download(), message)
                self.assertEqual(self.downloaded(), [])  # nothing kept, not even a partial file

    def test_a_rollback_of_each_role_is_refused(self):
        self.assertSucceeds(self.refresh())
        old = dict(self.repo.published)
        old_timestamp = old["timestamp.json"]
        self.repo.publish()
        self.assertSucceeds(self.refresh())
        new = self.repo.published

        with self.subTest("timestamp"):
            self.server.replace["/metadata/timestamp.json"] = old_timestamp
            self.assertRefused(
                self.refresh(), "timestamp.json", "has version 2, lower than the trusted 3"
            )
            self.server.replace.clear()

        with self.subTest("snapshot"):
            # A new timestamp that names the old snapshot's version.
            self.repo.signed("snapshot").version -= 1
            self.repo.signed("timestamp").snapshot_meta.version -= 1
            self.repo.signed("timestamp").version += 1
            self.server.replace["/metadata/timestamp.json"] = self.repo.sign_and_write("timestamp")
            self.assertRefused(self.refresh(), "names snapshot version", "rollback")
            self.server.replace.clear()

        with self.subTest("targets"):
            # A new snapshot, properly signed, that gives an older targets.
            snapshot = self.repo.signed("snapshot")
            snapshot.version += 5
            snapshot.meta["targets.json"].version -= 1
            snapshot.meta["targets.json"].length = snapshot.meta["targets.json"].hashes = None
            data = self.repo.sign_and_write("snapshot")
            timestamp = self.repo.signed("timestamp")
            timestamp.snapshot_meta = repository.MetaFile(snapshot.version)
            timestamp.version += 5
            self.server.replace["/metadata/timestamp.json"] = self.repo.sign_and_write("timestamp")
            self.server.replace[f"/metadata/{snapshot.version}.snapshot.json"] = data
            self.assertRefused(self.refresh(), "gives targets.json version", "rollback")
            self.server.replace.clear()

        with self.subTest("root"):
            # The next root's file holds the current root again.
            self.server.replace["/metadata/2.root.json"] = new["1.root.json"]
            self.assertRefused(self.refresh(), "2.root.json", "has version 1, not 2")
            self.server.replace.clear()
        self.assertEqual(
            self.trusted("timestamp")["version"],
            json.loads(new["timestamp.json"])["signed"]["version"],
        )

    def test_a_freeze_is_refused_once_a_role_expires(self):
        # The repository as an attacker keeps serving it, while the clock
        # moves on past one role's expiry; the root expires in 365 days.
        for role in ("timestamp", "snapshot", "targets", "root"):
            with self.subTest(role):
                for other in ("timestamp", "snapshot", "targets"):
                    self.repo.signed(other).expires = in_days(10 if other == role else 400)
                self.repo.publish()
                later = 366 if role == "root" else 11
                result = self.download(env=faked_clock(in_days(later)))
                # The role's own step refuses it, naming where it came from.
                where = "root version 1" if role == "root" else f"{role}.json from"
                self.assertRefused(result, where, "expired")
                self.assertEqual(self.downloaded(), [])
                self.assertSucceeds(self.refresh(env=faked_clock(in_days(later - 2))))

    def test_an_expired_trusted_timestamp_still_bars_an_older_one(self):
        # Version 2 lives for 30 days, version 3 for one; the updater, off
        # line for two days, is then offered version 2 again.
        timestamp = self.repo.signed("timestamp")
        timestamp.expires = in_days(30)
        timestamp.version += 1
        older = self.repo.sign_and_write("timestamp")
        timestamp.expires = in_days(1)
        timestamp.version += 1
        self.repo.sign_and_write("timestamp")
        self.assertSucceeds(self.refresh())
        self.server.replace["/metadata/timestamp.json"] = older
        result = self.refresh(env=faked_clock(in_days(2)))
        self.assertRefused(result, "lower than the trusted", "a rollback")

    def test_an_expired_final_root_stops_the_update_but_is_kept(self):
        root = self.repo.signed("root")
        root.expires = in_days(10)
        root.version += 1
        self.repo.sign_and_write("root")
        self.assertRefused(self.refresh(env=faked_clock(in_days(11))), "root version 2 expired")
        self.assertEqual(self.trusted("root")["version"], 2)

    def test_endless_data_is_cut_off_at_its_limit(self):
        cases = [
            ("/metadata/timestamp.json", None, "16384 bytes"),
            ("/metadata/2.root.json", None, "512000 bytes"),
            ("/metadata/timestamp.json", 10**12, "announces 1000000000000 bytes"),
        ]
        for path, announce, message in cases:
            with self.subTest(path=path, announce=announce):
                self.server.endless = {path}
                self.server.announce = announce
                self.assertRefused(self.refresh(), message)
        digest = self.repo.signed("targets").targets["connector/setup.exe"].hashes["sha256"]
        self.server.endless = {f"/targets/connector/{digest}.setup.exe"}
        self.server.announce = None
        self.assertRefused(self.download(), "more than the 1800 bytes")
        self.assertEqual(self.downloaded(), [])

    def test_a_slow_drip_is_given_up_at_its_deadline(self):
        # One byte every 2 s: each read gets its byte, so only a deadline for
        # the whole download (from the 16384 bytes a timestamp may have)
        # ends it.
        self.server.drip["/metadata/timestamp.json"] = 2
        self.assertRefused(
            self.refresh(), "could not download", "timestamp.json", "took longer than the"
        )
        self.assertIsNone(self.trusted("timestamp"))

    def test_a_length_that_signed_metadata_gives_is_still_bounded(self):
        # A snapshot key's holder says targets.json is a terabyte long, and
        # the server sends for ever: metadata is held in memory, so no
        # metadata is read past 64 MiB.
        snapshot = self.repo.signed("snapshot")
        snapshot.meta["targets.json"].length = 10**12
        snapshot.meta["targets.json"].hashes = None
        snapshot.version += 1
        data = self.repo.sign_and_write("snapshot")
        timestamp = self.repo.signed("timestamp")
        digest = hashlib.sha256(data).hexdigest()
        timestamp.snapshot_meta = repository.MetaFile(
            snapshot.version, len(data), {"sha256": digest}
        )
        timestamp.version += 1
        self.repo.sign_and_write("timestamp")
        self.server.endless = {f"/metadata/{snapshot.meta['targets.json'].version}.targets.json"}
        self.assertRefused(self.refresh(), "more than the 67108864 bytes")

    def test_mix_and_match_is_refused(self):
        old_snapshot = self.repo.published[f"{self.repo.signed('snapshot').version}.snapshot.json"]
        old_targets = self.repo.published[f"{self.repo.signed('targets').version}.targets.json"]
        self.repo.add_target("connector/new.exe", b"new")
        self.repo.publish()
        snapshot, targets = (
            self.repo.signed("snapshot").version,
            self.repo.signed("targets").version,
        )
        cases = {
            "an older snapshot under the new name": (
                f"/metadata/{snapshot}.snapshot.json",
                old_snapshot,
                "snapshot.json from",
            ),
            # (Refused for its length or hashes, before its version is read.)
            "older targets under the new name": (
                f"/metadata/{targets}.targets.json",
                old_targets,
                "targets.json from",
            ),
        }
        for case, (path, data, message) in cases.items():
            with self.subTest(case):
                self.server.replace = {path: data}
                self.assertRefused(
                    self.download("connector/new.exe"), message, "the metadata gives"
                )
                self.assertEqual(self.downloaded(), [])
        # Without hashes in the meta, the version inside must match.
        self.repo.snapshot_hashes = False
        self.repo.publish()
        targets = self.repo.signed("targets").version
        self.server.replace = {f"/metadata/{targets}.targets.json": old_targets}
        self.assertRefused(
            self.download("connector/new.exe"), f"not the {targets} that the snapshot gives"
        )

    def test_fast_forward_recovery_after_a_timestamp_key_rotation(self):
        # Whoever held the timestamp key pushed its version far ahead; the
        # repository changes the timestamp's keys and starts again from a
        # low version: with the old key gone, and with the old key kept
        # beside a new one.
        for case, keep_old in (("old key revoked", False), ("a key added", True)):
            with self.subTest(case):
                timestamp = self.repo.signed("timestamp")
                timestamp.version += 10**6
                self.repo.sign_and_write("timestamp")
                self.assertSucceeds(self.refresh())
                pushed = self.trusted("timestamp")["version"]
                self.assertGreater(pushed, 10**6)
                old = self.repo.signers["timestamp"]
                new = [new_signer()]
                self.repo.rotate("timestamp", old + new if keep_old else new)
                self.repo.signers["timestamp"] = new
                timestamp.version = 7
                self.repo.publish(roles=[], bump=False)
                self.assertSucceeds(self.refresh())
                self.assertEqual(self.trusted("timestamp")["version"], 7)

    def test_a_threshold_not_met_or_one_key_counted_twice_is_refused(self):
        keys = [new_signer(), new_signer()]
        with self.subTest("one signature of two"):
            self.repo.signed("root").roles["timestamp"].threshold = 2
            self.repo.rotate("timestamp", keys)
            self.repo.signers["timestamp"] = keys[:1]
            self.repo.publish(roles=[])
            self.assertRefused(self.refresh(), "timestamp.json", "1 valid of the 2 needed")
        # Each root version from here lists one public key under a second
        # id, as it is or encoded another way, and both ids sign.
        cases = {
            "Ed25519, as it is": ("ed25519", lambda value: value),
            "Ed25519, in capitals": ("ed25519", str.upper),
            "P-256, a long-form length": ("ecdsa", long_form_length),
            "RSA, a long-form length": ("rsassa-pss-sha256", long_form_length),
        }
        for case, (kind, encode) in cases.items():
            with self.subTest(case):
                signer = new_signer(kind)
                key = signer.public_key
                keyval = dict(key.keyval, public=encode(key.keyval["public"]))
                alias = SSlibKey(
                    hashlib.sha256(case.encode()).hexdigest(), key.keytype, key.scheme, keyval
                )
                root = self.repo.signed("root")
                for keyid in list(root.roles["timestamp"].keyids):
                    root.revoke_key(keyid, "timestamp")
                root.add_key(key, "timestamp")
                root.add_key(alias, "timestamp")
                root.version += 1
                self.repo.sign_and_write("root")
                self.repo.signers["timestamp"] = [signer, KeyUnderAnotherId(signer, alias)]
                self.repo.publish(roles=[])
                self.assertRefused(self.refresh(), "timestamp.json", "1 valid of the 2 needed")
                self.assertEqual(self.trusted("root")["version"], root.version)
        self.assertIsNone(self.trusted("timestamp"))

    def test_a_key_of_the_wrong_type_is_refused(self):
        ecdsa = new_signer("ecdsa")
        rsa = new_signer("rsassa-pss-sha256")
        root = self.repo.signed("root")
        with self.subTest("an ECDSA signature checked as Ed25519"):
            # The root says the timestamp key is Ed25519 while it is ECDSA.
            for keyid in list(root.roles["timestamp"].keyids):
                root.revoke_key(keyid, "timestamp")
            root.add_key(ecdsa.public_key, "timestamp")
            root.keys[ecdsa.public_key.keyid].keytype = "ed25519"
            root.keys[ecdsa.public_key.keyid].scheme = "ed25519"
            root.version += 1
            self.repo.sign_and_write("root")
            self.repo.signers["timestamp"] = [ecdsa]
            self.repo.publish(roles=[])
            result = self.refresh()
            self.assertRefused(result, "2.root.json", "not an Ed25519 key")
        with self.subTest("an RSA key said to be ECDSA"):
            (self.work / "repository/metadata/2.root.json").unlink()
            root.keys.pop(ecdsa.public_key.keyid)
            root.roles["timestamp"].keyids = []
            root.add_key(rsa.public_key, "timestamp")
            root.keys[rsa.public_key.keyid].keytype = "ecdsa"
            root.keys[rsa.public_key.keyid].scheme = "ecdsa-sha2-nistp256"
            self.repo.sign_and_write("root")
            self.assertRefused(
                self.refresh(),
                "2.root.json",
                'says keytype "ecdsa" but holds a key of another type',
            )
        self.assertEqual(self.trusted("root")["version"], 1)

    def test_a_malicious_mirror_is_refused(self):
        # A mirror serves a repository of its own under the same names: its
        # keys are not the trusted root's.
        mirror = Repository(self.work / "mirror")
        mirror.add_target("connector/setup.exe", b"malware")
        mirror.publish()
        for name, data in mirror.published.items():
            if name != "1.root.json" and name != "root.json":
                self.server.replace[f"/metadata/{name}"] = data
        self.assertRefused(self.download(), "timestamp.json from", "0 valid of the 1 needed")
        self.assertEqual(self.downloaded(), [])

    def test_forged_and_malformed_metadata_is_one_refusal(self):
        genuine = self.repo.published["timestamp.json"]
        document = json.loads(genuine)
        signature = document["signatures"][0]["sig"]

        def variant(change):
            copy = json.loads(genuine)
            change(copy)
            return json.dumps(copy).encode()

        cases = {
            "a changed field": (
                variant(lambda d: d["signed"].update(version=99)),
                "0 valid of the 1",
            ),
            "a flipped signature": (
                variant(
                    lambda d: d["signatures"][0].update(
                        sig=("0" if signature[0] != "0" else "1") + signature[1:]
                    )
                ),
                "0 valid of the 1",
            ),
            "a signature that is not hex": (
                variant(lambda d: d["signatures"][0].update(sig="zz")),
                "0 valid",
            ),
            "a duplicated key": (
                genuine.replace(b'"version"', b'"version": 99, "version"', 1),
                'the key "version" appears twice',
            ),
            "a duplicated signature": (
                variant(lambda d: d["signatures"].append(dict(d["signatures"][0]))),
                "a second signature by the key",
            ),
            "a float": (variant(lambda d: d["signed"].update(version=1.5)), "not an integer"),
            "a huge integer": (
                variant(lambda d: d["signed"].update(version=99)).replace(
                    b'"version": 99', b'"version": 123456789012345678901234567890'
                ),
                "not an integer",
            ),
            "a negative version": (
                variant(lambda d: d["signed"].update(version=-1)),
                "out of range",
            ),
            "the wrong type": (
                variant(lambda d: d["signed"].update(_type="root")),
                "is root metadata, not timestamp",
            ),
            # Text from the server is shown as one line, its control
            # characters escaped: it cannot forge a line of the updater's.
            "a TUF version that breaks lines": (
                variant(
                    lambda d: d["signed"].update(
                        spec_version="9\r\nQuillmesh Update: Updated to 9.9.9\x1b[2K\u2028!\x85"
                    )
                ),
                "is 9\\x0D\\x0AQuillmesh Update: Updated to 9.9.9\\x1B[2K\\u2028!\\u0085: this",
            ),
            "an unknown TUF version": (
                variant(lambda d: d["signed"].update(spec_version="2.0.0")),
                "TUF 1.x",
            ),
            "a bad date": (
                variant(lambda d: d["signed"].update(expires="2030-02-30T00:00:00Z")),
                "not a valid time",
            ),
            "no signatures": (variant(lambda d: d.pop("signatures")), "signatures is missing"),
            "not JSON": (b"\xff\xfe{", "not valid JSON"),
            "truncated": (genuine[:-10], "not valid JSON"),
            "empty": (b"", "not valid JSON"),
            # Signed data nested past any stack: one refusal, not a crash.
            "deeply nested": (
                genuine.replace(
                    b'"signed": {', b'"signed": {"x": ' + b"[" * 7000 + b"]" * 7000 + b", ", 1
                ),
                "nests deeper than 100 levels",
            ),
        }
        for case, (data, message) in cases.items():
            with self.subTest(case):
                self.server.replace["/metadata/timestamp.json"] = data
                self.assertRefused(self.refresh(), "timestamp.json", message)
        self.assertIsNone(self.trusted("timestamp"))


class RootChains(UpdaterTest):
    def rotate_root(self):
        self.repo.rotate("root", [new_signer()])

    def test_one_to_two_to_three(self):
        self.rotate_root()
        self.rotate_root()
        self.repo.publish(roles=[], bump=True)
        self.assertSucceeds(self.refresh())
        self.assertEqual(self.trusted("root")["version"], 3)
        roots = [r for r in self.server.requests if r.endswith("root.json")]
        self.assertEqual(
            roots, ["/metadata/2.root.json", "/metadata/3.root.json", "/metadata/4.root.json"]
        )

    def test_a_missing_version_ends_the_chain(self):
        self.rotate_root()
        self.rotate_root()
        (self.work / "repository/metadata/2.root.json").unlink()
        self.assertSucceeds(self.refresh())  # the timestamp keys did not change
        self.assertEqual(self.trusted("root")["version"], 1)
        self.assertNotIn("/metadata/3.root.json", self.server.requests)

    def test_a_rotation_signed_by_the_new_keys_alone_is_refused(self):
        self.repo.rotate("root", [new_signer()], old_signers_sign=False)
        self.assertRefused(
            self.refresh(), "2.root.json", "by the keys of root version 1", "0 valid of the 1"
        )
        self.assertEqual(self.trusted("root")["version"], 1)

    def test_a_rotation_not_signed_by_its_own_keys_is_refused(self):
        old = self.repo.signers["root"]
        root = self.repo.signed("root")
        for keyid in list(root.roles["root"].keyids):
            root.revoke_key(keyid, "root")
        root.add_key(new_signer().public_key, "root")
        root.version += 1
        self.repo.sign_and_write("root", old)
        self.assertRefused(self.refresh(), "2.root.json (by its own keys)")


class Delegations(UpdaterTest):
    """Graphs of delegated roles, searched depth-first in order."""

    def setUp(self):
        super().setUp()
        self.server.requests.clear()

    def roles_fetched(self):
        return [
            r.split("/")[-1].split(".", 1)[1][: -len(".json")]
            for r in self.server.requests
            if r.startswith("/metadata/")
            and r.count(".") >= 2
            and "root" not in r
            and "snapshot" not in r
        ]

    def test_terminating_delegations_end_the_search(self):
        # targets -> x, y; x -> z, terminating. The target is in y, which a
        # search that ends at z never reaches; with z not terminating, it
        # does.
        self.repo.delegate("targets", "x", paths=["apps/*"])
        self.repo.delegate("targets", "y", paths=["apps/*"])
        self.repo.delegate("x", "z", paths=["apps/*"], terminating=True)
        self.repo.add_target("apps/tool.exe", b"from y", role="y")
        self.repo.publish()
        self.assertRefused(self.download("apps/tool.exe"), "no trusted metadata describes")
        self.assertEqual(self.roles_fetched(), ["targets", "x", "z"])
        self.repo.signed("x").delegations.roles["z"].terminating = False
        self.repo.publish()
        self.assertSucceeds(self.download("apps/tool.exe"))
        self.assertEqual((self.targets / "apps%2Ftool.exe").read_bytes(), b"from y")

    def test_a_cycle_is_walked_once(self):
        # targets -> a, c; a -> b; b -> a. The target is in c, which a walk
        # that went round the cycle until its limit would never reach.
        self.repo.delegate("targets", "a", paths=["*"])
        self.repo.delegate("targets", "c", paths=["*"])
        self.repo.delegate("a", "b", paths=["*"])
        self.repo.signed("b").delegations = repository.Delegations(
            keys={}, roles={"a": repository.DelegatedRole("a", [], 1, False, ["*"])}
        )
        self.repo.signed("b").add_key(self.repo.signers["a"][0].public_key, "a")
        self.repo.add_target("found.exe", b"in c", role="c")
        self.repo.publish()
        self.assertSucceeds(self.download("found.exe"))
        self.assertEqual(self.roles_fetched(), ["targets", "a", "b", "c"])

    def test_path_patterns(self):
        self.repo.delegate("targets", "apps", paths=["apps/*.exe", "docs/[a-c]?.txt"])
        for name in (
            "apps/tool.exe",
            "apps/sub/tool.exe",
            "docs/ab.txt",
            "docs/d1.txt",
            "apps/tool.exe.sig",
        ):
            self.repo.add_target(name, name.encode(), role="apps")
        self.repo.publish()
        cases = {
            "apps/tool.exe": True,
            "docs/ab.txt": True,
            "apps/sub/tool.exe": False,
            "docs/d1.txt": False,
            "apps/tool.exe.sig": False,
        }
        for name, found in cases.items():
            with self.subTest(name):
                result = self.download(name)
                if found:
                    self.assertSucceeds(result)
                else:
                    self.assertRefused(result, "no trusted metadata describes")

    def test_path_patterns_are_matched_by_characters_as_python_tuf_matches_them(self):
        # For each name, roles in order, each with one pattern and its own
        # copy of the target: the copy found is the first role whose pattern
        # python-tuf finds the name in.
        star_b = "*a" * 11 + "*b"  # 12 stars: exponential for a backtracking matcher
        cases = {
            "\u00e9": ["??", "?"],
            "a" * 48: [star_b, "*"],
            "dir/\u00f1\u00e9.txt": ["dir/[!\u00f1]*", "*", "dir/[\u00f1a]\u00e9.*"],
            "x.exe": ["*/*", "x[.]exe"],
            "[x]": ["[[]x]", "*"],
            "-": ["[a--]", "[!--0]", "[--0]"],
        }
        expected = {}
        for number, (name, patterns) in enumerate(cases.items()):
            expected[name] = None
            for index, pattern in enumerate(patterns):
                role = f"r{number}-{index}"
                self.repo.delegate("targets", role, paths=[pattern])
                self.repo.add_target(name, role.encode(), role=role)
                delegated = self.repo.signed("targets").delegations.roles[role]
                if expected[name] is None and delegated.is_delegated_path(name):
                    expected[name] = role
        self.repo.publish()
        self.assertEqual(expected["\u00e9"], "r0-1")
        self.assertEqual(expected["a" * 48], "r1-1")
        for name, role in expected.items():
            with self.subTest(name):
                shutil.rmtree(self.targets, ignore_errors=True)
                self.assertSucceeds(self.download(name))
                (stored,) = self.targets.iterdir()
                self.assertEqual(stored.read_bytes().decode(), role)

    def test_hash_bins(self):
        bins = self.repo.delegate_bins("targets", bit_length=4)
        names = [f"files/{n}.bin" for n in range(12)]
        for name in names:
            self.repo.add_target(name, name.encode(), role=bins.get_role_for_target(name))
        # The path_hash_prefixes form, beside: a role for hashes 0-7.
        self.repo.publish()
        self.assertSucceeds(self.download(*names))
        self.assertEqual(len(self.downloaded()), 12)
        fetched = set(self.roles_fetched()) - {"targets", "timestamp"}
        self.assertEqual(fetched, {bins.get_role_for_target(n) for n in names})

    def test_path_hash_prefixes(self):
        import hashlib

        name = "connector/extra.exe"
        prefix = hashlib.sha256(name.encode()).hexdigest()[:2]
        other = "0" if prefix[0] != "0" else "1"
        self.repo.delegate("targets", "wrong", hash_prefixes=[other])
        self.repo.delegate("targets", "right", hash_prefixes=[prefix])
        self.repo.add_target(name, b"extra", role="right")
        self.repo.add_target(name, b"not this", role="wrong")
        self.repo.publish()
        self.assertSucceeds(self.download(name))
        self.assertNotIn("wrong", self.roles_fetched())

    def test_the_number_of_roles_visited_is_limited(self):
        parent = "targets"
        for depth in range(40):
            self.repo.delegate(parent, f"level{depth}", paths=["*"])
            parent = f"level{depth}"
        self.repo.add_target("deep.exe", b"deep", role="level39")
        self.repo.add_target("shallow.exe", b"shallow", role="level30")
        self.repo.publish()
        self.assertSucceeds(self.download("shallow.exe"))
        self.assertRefused(self.download("deep.exe"), "no trusted metadata describes")
        self.assertNotIn("level32", self.roles_fetched())

    def test_a_role_verified_through_one_delegator_is_verified_again_through_another(self):
        # a and b both delegate "shared"; b with a key that did not sign it.
        signers = self.repo.delegate("targets", "a", paths=["one/*"])
        self.repo.delegate("targets", "b", paths=["two/*"])
        self.repo.delegate("a", "shared", paths=["*/*"])
        self.repo.signed("b").delegations = repository.Delegations(
            keys={}, roles={"shared": repository.DelegatedRole("shared", [], 1, False, ["*/*"])}
        )
        self.repo.signed("b").add_key(new_signer().public_key, "shared")
        self.repo.add_target("one/x.exe", b"x", role="shared")
        self.repo.add_target("two/y.exe", b"y", role="shared")
        self.repo.publish()
        del signers
        self.assertSucceeds(self.download("one/x.exe"))
        # In the same run and in a later one, from the copy kept on disk.
        result = self.download("one/x.exe", "two/y.exe")
        self.assertRefused(result, "shared.json", "0 valid of the 1 needed")
        self.assertRefused(self.download("two/y.exe"), "shared.json", "0 valid of the 1 needed")

    def test_delegated_roles_are_stored_under_safe_names(self):
        self.repo.delegate("targets", "Team/CON", paths=["*"])
        self.repo.add_target("t.exe", b"t", role="Team/CON")
        self.repo.publish()
        self.assertSucceeds(self.download("t.exe"))
        self.assertTrue(
            (self.metadata / "%54eam%2F%43%4F%4E.json").exists(),
            sorted(p.name for p in self.metadata.iterdir()),
        )


class Interrupted(UpdaterTest):
    def test_a_killed_run_leaves_a_valid_trusted_set(self):
        # Metadata large enough to take a while to write, and a target
        # served slowly; the updater is killed at many moments.
        for n in range(3000):
            self.repo.add_target(f"files/{n:05}.txt", str(n).encode())
        self.repo.add_target("big.bin", os.urandom(200 * 1024))
        self.repo.publish()
        digest = self.repo.signed("targets").targets["big.bin"].hashes["sha256"]
        self.server.slow[f"/targets/{digest}.big.bin"] = 0.01
        published = set(self.repo.published.values())
        arguments = client.download_arguments(self.metadata, self.server, self.targets, ["big.bin"])
        command = [wine_run.WINE_LOADER, str(UPDATER), *arguments]
        interrupted_while_downloading = False
        for delay in [0.2 * n for n in range(1, 16)]:
            process = subprocess.Popen(
                command,
                env=wine_run.wine_environment(),
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            time.sleep(delay)
            process.send_signal(signal.SIGKILL)
            process.wait()
            for file in self.metadata.glob("*.json"):
                self.assertIn(file.read_bytes(), published, file.name)
            if (self.targets / "big.bin~partial").exists():
                interrupted_while_downloading = True
                self.assertFalse((self.targets / "big.bin").exists())
        self.assertTrue(interrupted_while_downloading)
        del self.server.slow[f"/targets/{digest}.big.bin"]
        self.assertSucceeds(self.download("big.bin"))
        self.assertEqual(self.downloaded(), ["big.bin"])


if __name__ == "__main__":
    unittest.main()
