"""Keeps the connector's update repository: a folder of TUF metadata and
targets, served as static files, that Quillmesh Update.exe reads. Written
with python-tuf's Metadata API (tools/tuf-requirements.txt).

Roles and keys:
  root       a threshold of keys of its own, kept offline (ROOT_KEYS: a
             folder of PEM private keys, on removable media), 365 days;
  targets    the release key, the one the build signs the programs with
             (SIGNING_ENV: the build's signing.env, a PEM key file or a
             key on a PKCS#11 token), 365 days;
  snapshot   an online key in KEYS, 7 days;
  timestamp  an online key in KEYS, 1 day: `refresh` re-signs it.
Consistent snapshots: N.role.json and <sha256>.<name> targets, so that a
client never reads a half-published release.

usage:
  update-repository.py REPOSITORY init --keys KEYS --root-keys ROOT_KEYS
      --signing-env SIGNING_ENV [--root-threshold N] [--root-key-count N]
  update-repository.py REPOSITORY add-release RELEASE_FOLDER --keys KEYS
      --signing-env SIGNING_ENV [VERIFY_OPTION ...]
  update-repository.py REPOSITORY refresh --keys KEYS
  update-repository.py REPOSITORY rotate ROLE --keys KEYS --root-keys ROOT_KEYS
      [--signing-env NEW_SIGNING_ENV (for targets)]

add-release runs tools/verify-release.py on the folder first, with the
VERIFY_OPTIONs (--cert CERT, --tsa-ca CA, ...), and adds nothing unless it
passes. Every failure is one line on standard error and status 1."""

import argparse
import base64
import datetime
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from securesystemslib.signer import CryptoSigner, Signature, Signer, SSlibKey
from tuf.api.metadata import (
    Metadata,
    MetaFile,
    Root,
    Snapshot,
    TargetFile,
    Targets,
    Timestamp,
)
from tuf.api.serialization.json import JSONSerializer

TOOLS = pathlib.Path(__file__).resolve().parent
EXPIRY_DAYS = {"root": 365, "targets": 365, "snapshot": 7, "timestamp": 1}
ONLINE = ("snapshot", "timestamp")
# What each file of a release folder is, for the clients that choose.
KINDS = (
    (r"-setup\.exe$", "setup"),
    (r"\.msi$", "msi"),
    (r"\.zip$", "zip"),
    (r"\.cdx\.json$", "sbom"),
    (r"^SHA256SUMS$", "sums"),
    (r"^SHA256SUMS\.p7s$", "sums-signature"),
    (r"^SHA256SUMS\.p7s\.tsr$", "sums-timestamp"),
    (r"^provenance\.intoto\.jsonl$", "provenance"),
)


class Refused(Exception):
    pass


def expires(role):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    return now + datetime.timedelta(days=EXPIRY_DAYS[role])


# -- keys ---------------------------------------------------------------


def new_key_file(folder, name):
    """A new Ed25519 key, written as a PEM file only its owner reads."""
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / f"{name}.pem"
    if path.exists():
        raise Refused(f"{path} exists already: a key is never overwritten")
    key = ed25519.Ed25519PrivateKey.generate()
    pem = key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    )
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, "wb") as file:
        file.write(pem)
    return file_signer(path)


def file_signer(path):
    key = serialization.load_pem_private_key(pathlib.Path(path).read_bytes(), password=None)
    return CryptoSigner(key)


def folder_signers(folder, prefix):
    """The signers of the key files `prefix`*.pem in `folder`."""
    paths = sorted(pathlib.Path(folder).glob(f"{prefix}*.pem"))
    return [file_signer(path) for path in paths]


def signing_settings(path):
    """The build's signing.env: the certificate and the key's place."""
    settings = {}
    for line in pathlib.Path(path).read_text().splitlines():
        match = re.fullmatch(r"(\w+)='(.*)'", line.replace("'\\''", "\x00"))
        if match:
            settings[match.group(1)] = match.group(2).replace("\x00", "'")
    if not settings.get("cert") or not settings.get("key"):
        raise Refused(f"{path} names no certificate and key: is it a build's signing.env?")
    return settings


class ReleaseKeySigner(Signer):
    """The release key, wherever it lives (a PEM file, or a token through
    its PKCS#11 module): it signs through tools/sign-data.sh, as the release's
    other signatures are made, so that the token's PIN stays where that
    script keeps it. RSA keys sign with PKCS#1 v1.5, ECDSA keys with P-256."""

    def __init__(self, signing_env):
        self.signing_env = pathlib.Path(signing_env).resolve()
        settings = signing_settings(self.signing_env)
        certificate = x509.load_pem_x509_certificate(pathlib.Path(settings["cert"]).read_bytes())
        public = certificate.public_key()
        if isinstance(public, rsa.RSAPublicKey):
            scheme = "rsa-pkcs1v15-sha256"
        elif isinstance(public, ec.EllipticCurvePublicKey) and public.curve.name == "secp256r1":
            scheme = "ecdsa-sha2-nistp256"
        else:
            raise Refused("the release key must be RSA or ECDSA P-256")
        self._public_key = SSlibKey.from_crypto(public, scheme=scheme)

    @classmethod
    def from_priv_key_uri(cls, priv_key_uri, public_key, secrets_handler=None):
        raise NotImplementedError

    @property
    def public_key(self):
        return self._public_key

    def sign(self, payload):
        with tempfile.TemporaryDirectory() as work:
            data, signature = pathlib.Path(work, "payload"), pathlib.Path(work, "signature")
            data.write_bytes(payload)
            done = subprocess.run(
                ["sh", str(TOOLS / "sign-data.sh"), "raw", data, signature, self.signing_env],
                capture_output=True,
                text=True,
            )
            if done.returncode:
                raise Refused(done.stderr.strip() or "the release key could not sign")
            return Signature(self._public_key.keyid, signature.read_bytes().hex())


# -- the repository ------------------------------------------------------


class Repository:
    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.metadata = self.folder / "metadata"
        self.targets = self.folder / "targets"

    def load(self, role):
        """The newest metadata of `role`: root and timestamp by their fixed
        names, the others by the version the role above names."""
        if role in ("root", "timestamp"):
            path = self.metadata / f"{role}.json"
        elif role == "snapshot":
            version = self.load("timestamp").signed.snapshot_meta.version
            path = self.metadata / f"{version}.snapshot.json"
        else:
            version = self.load("snapshot").signed.meta[f"{role}.json"].version
            path = self.metadata / f"{version}.{role}.json"
        if not path.exists():
            raise Refused(f"{self.folder} is not an update repository (no {path.name}): run init")
        return Metadata.from_file(str(path))

    def write(self, metadata, names):
        data = metadata.to_bytes(JSONSerializer(compact=False))
        for name in names:
            temporary = self.metadata / f".{name}.partial"
            temporary.write_bytes(data)
            os.replace(temporary, self.metadata / name)
        return data

    def sign(self, metadata, signers):
        metadata.signatures.clear()
        for signer in signers:
            metadata.sign(signer, append=True)

    def publish_root(self, root, signers):
        self.sign(root, signers)
        self.write(root, [f"{root.signed.version}.root.json", "root.json"])

    def publish(self, keys, targets=None, release_signer=None):
        """Writes `targets` (when given, signed by `release_signer`), then a
        new snapshot and timestamp, in that order: what a timestamp names
        is always there before it."""
        snapshot = self.load("snapshot") if (self.metadata / "timestamp.json").exists() else None
        if targets is not None:
            targets.signed.expires = expires("targets")
            self.sign(targets, [release_signer])
            data = self.write(targets, [f"{targets.signed.version}.targets.json"])
            if snapshot is None:
                snapshot = Metadata(Snapshot(expires=expires("snapshot")))
            else:
                snapshot.signed.version += 1
            snapshot.signed.meta["targets.json"] = MetaFile(
                targets.signed.version, len(data), {"sha256": hashlib.sha256(data).hexdigest()}
            )
        elif snapshot is not None:
            snapshot.signed.version += 1
        snapshot.signed.expires = expires("snapshot")
        self.sign(snapshot, folder_signers(keys, "snapshot"))
        data = self.write(snapshot, [f"{snapshot.signed.version}.snapshot.json"])
        if (self.metadata / "timestamp.json").exists():
            timestamp = self.load("timestamp")
            timestamp.signed.version += 1
        else:
            timestamp = Metadata(Timestamp(expires=expires("timestamp")))
        timestamp.signed.expires = expires("timestamp")
        timestamp.signed.snapshot_meta = MetaFile(
            snapshot.signed.version, len(data), {"sha256": hashlib.sha256(data).hexdigest()}
        )
        self.sign(timestamp, folder_signers(keys, "timestamp"))
        self.write(timestamp, ["timestamp.json"])


# -- commands ------------------------------------------------------------


def init(repository, options):
    if repository.metadata.exists() and any(repository.metadata.iterdir()):
        raise Refused(f"{repository.folder} holds a repository already")
    if not 1 <= options.root_threshold <= options.root_key_count:
        raise Refused("the root threshold must be between 1 and the number of root keys")
    root_keys = pathlib.Path(options.root_keys)
    keys = pathlib.Path(options.keys)
    root = Root(expires=expires("root"), consistent_snapshot=True)
    root_signers = [new_key_file(root_keys, f"root-{n + 1}") for n in range(options.root_key_count)]
    for signer in root_signers:
        root.add_key(signer.public_key, "root")
    root.roles["root"].threshold = options.root_threshold
    for role in ONLINE:
        root.add_key(new_key_file(keys, role).public_key, role)
    release = ReleaseKeySigner(options.signing_env)
    root.add_key(release.public_key, "targets")
    repository.metadata.mkdir(parents=True, exist_ok=True)
    repository.targets.mkdir(parents=True, exist_ok=True)
    repository.publish_root(Metadata(root), root_signers)
    repository.publish(keys, Metadata(Targets(expires=expires("targets"))), release)
    print(
        f"Update repository made in {repository.folder}: ship {repository.metadata / '1.root.json'}"
    )


def release_files(folder):
    """The release folder's files and their kinds; its stem (the setup
    program's name without -setup.exe) and its version, from the signed
    provenance that verify-release.py has just checked."""
    files = {}
    for path in sorted(pathlib.Path(folder).iterdir()):
        kind = next((k for pattern, k in KINDS if re.search(pattern, path.name)), None)
        if kind and path.is_file():
            files[path.name] = kind
    setup = [name for name, kind in files.items() if kind == "setup"]
    if len(setup) != 1 or "provenance.intoto.jsonl" not in files:
        raise Refused(f"{folder} is not a release folder (one setup program and a provenance)")
    envelope = json.loads((pathlib.Path(folder) / "provenance.intoto.jsonl").read_text())
    statement = json.loads(base64.b64decode(envelope["payload"]))
    version = statement["predicate"]["buildDefinition"]["externalParameters"]["settings"]["version"]
    return files, setup[0].removesuffix("-setup.exe"), version


def add_release(repository, options):
    folder = pathlib.Path(options.release)
    verify = subprocess.run(
        [sys.executable, str(TOOLS / "verify-release.py"), str(folder), *options.verify],
        capture_output=True,
        text=True,
    )
    if verify.returncode:
        failed = [line for line in verify.stdout.splitlines() if line.startswith("FAILED")]
        reason = failed[0] if failed else (verify.stdout + verify.stderr).strip()[-300:]
        raise Refused(f"{folder} does not verify, nothing added: {reason}")
    files, stem, version = release_files(folder)
    targets = repository.load("targets")
    taken = [name for name in files if f"{stem}/{name}" in targets.signed.targets]
    if taken:
        raise Refused(f"{stem} is published already: a published release is never replaced")
    # When it was published: an admin's policy may defer updates by days.
    released = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    for name, kind in files.items():
        data = (folder / name).read_bytes()
        path = f"{stem}/{name}"
        target = TargetFile.from_data(path, data, ["sha256", "sha512"])
        custom = {"version": version, "kind": kind, "released": released}
        target.unrecognized_fields["custom"] = custom
        targets.signed.targets[path] = target
        stored = repository.targets / stem / f"{target.hashes['sha256']}.{name}"
        stored.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(folder / name, stored)
    targets.signed.version += 1
    repository.publish(options.keys, targets, ReleaseKeySigner(options.signing_env))
    print(f"Added {stem} (version {version}): {len(files)} files")


def refresh(repository, options):
    snapshot = repository.load("snapshot")
    soon = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=3)
    if snapshot.signed.expires <= soon:
        repository.publish(options.keys)
    else:
        timestamp = repository.load("timestamp")
        timestamp.signed.version += 1
        timestamp.signed.expires = expires("timestamp")
        repository.sign(timestamp, folder_signers(options.keys, "timestamp"))
        repository.write(timestamp, ["timestamp.json"])
    print(f"Re-signed: the timestamp expires {expires('timestamp'):%Y-%m-%d %H:%M} UTC")


def rotate(repository, options):
    role = options.role
    root = repository.load("root")
    old_root_signers = folder_signers(options.root_keys, "root-")
    if len(old_root_signers) < root.signed.roles["root"].threshold:
        raise Refused(f"{options.root_keys} holds too few root keys to sign a new root")
    keys = pathlib.Path(options.keys)
    for keyid in list(root.signed.roles[role].keyids):
        root.signed.revoke_key(keyid, role)
    new_root_signers = old_root_signers
    release = None
    if role == "root":
        retired = pathlib.Path(options.root_keys) / "retired"
        retired.mkdir(exist_ok=True)
        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%S")
        for path in sorted(pathlib.Path(options.root_keys).glob("root-*.pem")):
            path.rename(retired / f"{stamp}-{path.name}")
        count = len(old_root_signers)
        new_root_signers = [
            new_key_file(pathlib.Path(options.root_keys), f"root-{n + 1}") for n in range(count)
        ]
        for signer in new_root_signers:
            root.signed.add_key(signer.public_key, "root")
    elif role in ONLINE:
        (keys / f"{role}.pem").rename(keys / f"{role}.pem.retired")
        root.signed.add_key(new_key_file(keys, role).public_key, role)
    elif role == "targets":
        if not options.signing_env:
            raise Refused("rotating the targets key needs --signing-env, the new release key's")
        release = ReleaseKeySigner(options.signing_env)
        root.signed.add_key(release.public_key, "targets")
    else:
        raise Refused(f"no role {role}: root, targets, snapshot or timestamp")
    root.signed.version += 1
    root.signed.expires = expires("root")
    signers = {id(s): s for s in old_root_signers + new_root_signers}
    repository.publish_root(root, list(signers.values()))
    targets = None
    if release:
        targets = repository.load("targets")
        targets.signed.version += 1
    repository.publish(keys, targets, release)
    print(f"Root version {root.signed.version}: a new {role} key")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("repository")
    commands = parser.add_subparsers(dest="command", required=True)
    command = commands.add_parser("init")
    command.add_argument("--keys", required=True)
    command.add_argument("--root-keys", required=True)
    command.add_argument("--signing-env", required=True)
    command.add_argument("--root-threshold", type=int, default=1)
    command.add_argument("--root-key-count", type=int, default=1)
    command = commands.add_parser("add-release")
    command.add_argument("release")
    command.add_argument("--keys", required=True)
    command.add_argument("--signing-env", required=True)
    command = commands.add_parser("refresh")
    command.add_argument("--keys", required=True)
    command = commands.add_parser("rotate")
    command.add_argument("role")
    command.add_argument("--keys", required=True)
    command.add_argument("--root-keys", required=True)
    command.add_argument("--signing-env")
    options, rest = parser.parse_known_args()
    if rest and options.command != "add-release":
        parser.error(f"unrecognized arguments: {' '.join(rest)}")
    options.verify = rest
    repository = Repository(options.repository)
    try:
        {"init": init, "add-release": add_release, "refresh": refresh, "rotate": rotate}[
            options.command
        ](repository, options)
    except (Refused, OSError, ValueError, KeyError) as error:
        print(f"update-repository: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
