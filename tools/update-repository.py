"""Keeps the connector's update repository: a folder of TUF metadata and
targets, served as static files, that Quillmesh Update.exe reads. Written
with python-tuf's Metadata API (tools/tuf-requirements.txt).

Roles and keys:
  root       a threshold of keys of its own, kept offline (ROOT_KEYS: a
             folder of PEM private keys, on removable media), 365 days;
  targets    a key of its own, never the code-signing certificate's
             (TARGETS_KEY: a PEM file kept offline, or a pkcs11: URI of a
             key on a token of its own, with its module; the token's PIN
             from QUILLMESH_TARGETS_PIN), 365 days; with confirming
             builders, their keys too and a threshold of them all;
  snapshot   an online key in KEYS, 7 days;
  timestamp  an online key in KEYS, 1 day: `refresh` re-signs it.
Consistent snapshots: N.role.json and <sha256>.<name> targets, so that a
client never reads a half-published release.

usage:
  update-repository.py REPOSITORY init --keys KEYS --root-keys ROOT_KEYS
      --targets-key TARGETS_KEY [--targets-module MODULE] --cert CERT
      [--root-threshold N] [--root-key-count N]
      [--builder-key BUILDER_PUBLIC_KEY ...] [--targets-threshold N]
  update-repository.py REPOSITORY add-release RELEASE_FOLDER --keys KEYS
      --targets-key TARGETS_KEY [--targets-module MODULE] --cert CERT
      [VERIFY_OPTION ...]
  update-repository.py REPOSITORY confirm --builder-key BUILDER_KEY
      [--builder-module MODULE] [--rebuilt UNSIGNED_RELEASE_FOLDER]
      [--keys KEYS]
  update-repository.py REPOSITORY publish --keys KEYS
  update-repository.py REPOSITORY refresh --keys KEYS
  update-repository.py REPOSITORY rotate ROLE --keys KEYS --root-keys ROOT_KEYS
      [--targets-key NEW_TARGETS_KEY [--targets-module MODULE] --cert CERT]

CERT is the code-signing certificate (PEM) that signs the releases: a
targets key with the same public key is refused, wherever it is kept.
--signing-env FILE, a file in the form of a build's signing.env, may name
the targets key (its key= and module=; the PIN then from
QUILLMESH_SIGN_PIN) in place of --targets-key.

Two builders (or more): init lists each confirming builder's public key
(--builder-key: a PEM public key, certificate or private key, of which
only the public key is read) beside the targets key, the targets role's
threshold --targets-threshold (2 to the number of its keys; without
builders 1, the default). When the release builder's key alone is short
of it, init and add-release write the new targets metadata as a proposal,
proposals/N.targets.json, which no client reads; each confirming builder,
on its own machine, rebuilds the release unsigned from the commit its
provenance names and runs `confirm`: the release's packages must pass
tools/check-release.py against its rebuild, and then it adds its
signature (its key a PEM file, or on a token: BUILDER_KEY a pkcs11: URI,
the PIN from QUILLMESH_BUILDER_PIN). `publish`, or `confirm --keys`, once
the threshold is met, writes it under metadata/ with a new snapshot and
timestamp. Each builder writes its statement (an in-toto Statement with
an SLSA Verification Summary, in DSSE, signed by its key) to
targets/<release>/builders/<keyid>.intoto.jsonl, which the updater reads.

add-release runs tools/verify-release.py on the folder first, with --cert
and the VERIFY_OPTIONs (--ca CA, --tsa-ca CA, ...), and adds nothing
unless it passes. init writes everything into folders beside the ones
named and moves them into place once all is made, so a failed init leaves
nothing behind; key folders inside a git work tree are refused. Every
failure is one line on standard error and status 1."""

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
from tuf.api.exceptions import LengthOrHashMismatchError, UnsignedMetadataError
from tuf.api.serialization.json import JSONSerializer

TOOLS = pathlib.Path(__file__).resolve().parent
SOURCE = TOOLS.parent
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
# The packages of a release, by how their names end: what check-release.py
# compares and what each builder's statement names.
PACKAGES = ("-setup.exe", ".msi", ".zip")
PROVENANCE = "provenance.intoto.jsonl"
# Each builder's statement: DSSE, an in-toto Statement v1 with an SLSA
# Verification Summary.
PAYLOAD_TYPE = "application/vnd.in-toto+json"
STATEMENT_TYPE = "https://in-toto.io/Statement/v1"
VSA_TYPE = "https://slsa.dev/verification_summary/v1"
POLICIES = {
    "verify-release": "urn:quillmesh:policy:verify-release",
    "rebuild-and-compare": "urn:quillmesh:policy:rebuild-and-compare",
}
BUILDER_PIN = "QUILLMESH_BUILDER_PIN"


class Refused(Exception):
    pass


def replace_file(folder, name, data):
    """`data` as `folder`/`name`, written whole to a new file beside it and
    moved into place; a link in place of the folder or of a file is refused,
    never written through (the repository folder is shared)."""
    if folder.is_symlink():
        raise Refused(f"{folder} is a link: nothing is written through it")
    folder.mkdir(parents=True, exist_ok=True)
    if (folder / name).is_symlink():
        raise Refused(f"{folder / name} is a link: nothing is written through it")
    descriptor, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".partial", dir=folder)
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
        os.chmod(temporary, 0o666 & ~current_umask())
        os.replace(temporary, folder / name)
    except BaseException:
        pathlib.Path(temporary).unlink(missing_ok=True)
        raise
    return folder / name


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def expires(role):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    return now + datetime.timedelta(days=EXPIRY_DAYS[role])


def reason(error):
    """The first reason of our own behind `error` (python-tuf wraps what
    a signer raises), else the error itself."""
    cause = error
    while cause is not None:
        if isinstance(cause, Refused):
            return str(cause)
        cause = cause.__cause__ or cause.__context__
    if isinstance(error, OSError) and error.filename is not None:
        return f"{error.filename}: {error.strerror}"
    return str(error) or type(error).__name__


# -- paths ---------------------------------------------------------------


def named(value, what):
    """A path argument, refused when empty (an empty path would mean the
    folder where the command runs)."""
    if value is None or not str(value).strip():
        raise Refused(f"{what} is empty: name it by a path")
    path = pathlib.Path(value).absolute()
    for above in path.parents:
        if above.exists() and not above.is_dir():
            raise Refused(f"{what} {path}: {above} is not a folder")
    return path


def work_tree_of(folder):
    """The git work tree that holds `folder` (or its nearest existing
    ancestor), else None. The source checkout counts even without git."""
    if folder == SOURCE or SOURCE in folder.parents:
        return SOURCE
    existing = folder
    while not existing.is_dir():
        existing = existing.parent
    environment = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
    try:
        done = subprocess.run(
            ["git", "-c", "safe.directory=*", "-C", str(existing), "rev-parse", "--show-toplevel"],
            capture_output=True,
            text=True,
            env=environment,
        )
    except OSError:  # no git: no work tree that git would know of
        return None
    top = done.stdout.strip()
    return pathlib.Path(top) if done.returncode == 0 and top else None


def key_folder(value, what):
    """A folder to write private keys into, where a link leads: never
    inside a git work tree."""
    folder = named(value, what).resolve()
    tree = work_tree_of(folder)
    if tree is not None:
        raise Refused(
            f"{what} {folder} is inside the git work tree {tree}: "
            "private keys are never written into a clone; name a folder outside it"
        )
    return folder


class Staged:
    """Folders made beside the ones named, moved into place by commit()
    once everything is written; removed, with all in them, otherwise."""

    def __init__(self):
        self.moves = []

    def folder(self, final):
        existing = final.parent
        while not existing.is_dir():
            existing = existing.parent
        staged = pathlib.Path(tempfile.mkdtemp(prefix=f".{final.name}.partial-", dir=existing))
        self.moves.append((staged, final))
        return staged

    def discard(self):
        for staged, _ in self.moves:
            shutil.rmtree(staged, ignore_errors=True)

    def commit(self):
        # Every name looked at before anything moves: a name that is taken
        # leaves everything as it was.
        for staged, final in self.moves:
            for entry in sorted(staged.iterdir()) if final.exists() else []:
                target = final / entry.name
                if target.exists() and not (target.is_dir() and not any(target.iterdir())):
                    raise Refused(f"{target} exists already: nothing is overwritten")
        for staged, final in self.moves:
            if not final.exists():
                final.parent.mkdir(parents=True, exist_ok=True)
                os.rename(staged, final)
                continue
            for entry in sorted(staged.iterdir()):
                target = final / entry.name
                if target.is_dir() and not any(target.iterdir()):
                    target.rmdir()
                os.rename(entry, target)
            staged.rmdir()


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
    if not paths:
        raise Refused(f"{folder} holds no {prefix.rstrip('-')} key ({prefix}*.pem)")
    return [file_signer(path) for path in paths]


def signing_settings(path):
    """A file in the form of a build's signing.env: key= and module=."""
    path = named(path, "--signing-env")
    try:
        text = path.read_text()
    except OSError as error:
        raise Refused(f"{path}: {error.strerror}") from None
    settings = {}
    for line in text.splitlines():
        match = re.fullmatch(r"(\w+)='(.*)'", line.replace("'\\''", "\x00"))
        if match:
            settings[match.group(1)] = match.group(2).replace("\x00", "'")
    if not settings.get("key"):
        raise Refused(f"{path} names no key: is it in the form of a build's signing.env?")
    return settings


def public_key_bytes(key):
    """A public key as one value (its DER SubjectPublicKeyInfo), however
    the file or token that held it encoded it."""
    return key.public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
    )


def code_signing_key(cert):
    """The public key of the code-signing certificate (the first of the
    PEM file: the leaf, before its intermediates)."""
    path = named(cert, "--cert")
    try:
        certificate = x509.load_pem_x509_certificate(path.read_bytes())
    except OSError as error:
        raise Refused(f"the code-signing certificate {path}: {error.strerror}") from None
    except ValueError:
        raise Refused(f"the code-signing certificate {path} is not a PEM certificate") from None
    return public_key_bytes(certificate.public_key())


def openssl_reasons(stderr):
    """openssl's reasons, one line: the reason field of its error lines."""
    reasons = []
    for line in stderr.splitlines():
        fields = line.split(":")
        if len(fields) > 5 and fields[1] == "error" and fields[5] not in reasons:
            reasons.append(fields[5])
    lines = [line for line in stderr.splitlines() if line.strip()]
    return "; ".join(reasons) or (lines[-1] if lines else "openssl failed")


def tuf_key(public, what, name, on_token=False):
    """A public key as TUF lists it, with the scheme it signs with: RSA
    with PKCS#1 v1.5, ECDSA with P-256, Ed25519 (not on a token) as
    Ed25519."""
    if isinstance(public, rsa.RSAPublicKey):
        scheme = "rsa-pkcs1v15-sha256"
    elif isinstance(public, ec.EllipticCurvePublicKey) and public.curve.name == "secp256r1":
        scheme = "ecdsa-sha2-nistp256"
    elif isinstance(public, ed25519.Ed25519PublicKey) and not on_token:
        scheme = "ed25519"
    else:
        raise Refused(f"{what} {name} must be RSA, ECDSA P-256 or Ed25519")
    return SSlibKey.from_crypto(public, scheme=scheme)


def builder_key(value):
    """A confirming builder's public key, from a PEM file that holds it: a
    public key, a certificate, or a private key, of which only the public
    part is read (and nothing else kept)."""
    path = named(value, "--builder-key")
    try:
        data = path.read_bytes()
    except OSError as error:
        raise Refused(f"the builder key {path}: {error.strerror}") from None
    loaders = (
        serialization.load_pem_public_key,
        lambda data: x509.load_pem_x509_certificate(data).public_key(),
        lambda data: serialization.load_pem_private_key(data, password=None).public_key(),
    )
    for load in loaders:
        try:
            public = load(data)
        except (ValueError, TypeError):
            continue
        return public_key_bytes(public), tuf_key(public, "the builder key", path)
    raise Refused(
        f"the builder key {path} is not a PEM public key, certificate or unencrypted private key"
    )


class TargetsKey(Signer):
    """The targets role's key: a PEM file, or a key on a token through its
    PKCS#11 module, whose PIN comes from the environment variable `pin`
    and reaches openssl by name (-passin env:), never on a command line.
    RSA keys sign with PKCS#1 v1.5, ECDSA keys with P-256, Ed25519 keys
    as Ed25519. The key is read when made, so a wrong PIN or a token that
    is not there stops a command before it writes anything."""

    def __init__(self, key, module="", pin="QUILLMESH_TARGETS_PIN", what="the targets key"):
        self.key, self.module, self.pin, self.what = str(key), module or "", pin, what
        self.signer = None
        if self.key.startswith("pkcs11:"):
            if not self.module:
                raise Refused(f"{what} {self.key} is on a token: name its PKCS#11 module")
            if pin not in os.environ:
                raise Refused(f"{what} is on a token and {pin} (its PIN) is not set")
            public = self.engine(["pkey", "-in", self.key, "-inform", "engine", "-pubout"])
            public = serialization.load_pem_public_key(public)
        else:
            path = named(key, what)
            if self.module:  # it would be looked for on the token, and fail obscurely
                raise Refused(
                    f"{what} {path} is a key file, not the pkcs11: URI of a key on a token: "
                    f"name no PKCS#11 module ({self.module}) for it"
                )
            try:
                private = serialization.load_pem_private_key(path.read_bytes(), password=None)
            except OSError as error:
                raise Refused(f"{what} {path}: {error.strerror}") from None
            except (ValueError, TypeError):
                raise Refused(f"{what} {path} is not an unencrypted PEM key") from None
            public = private.public_key()
        self.public = public_key_bytes(public)
        self._public_key = tuf_key(public, what, self.key, on_token=bool(self.module))
        if not self.module:
            self.signer = CryptoSigner(private, self._public_key)

    def engine(self, arguments, data=None):
        """openssl `arguments` through libp11's engine, told the module by
        a configuration of its own."""
        with tempfile.TemporaryDirectory() as work:
            config = pathlib.Path(work, "openssl.cnf")
            config.write_text(
                "openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n"
                f"[pkcs11]\nMODULE_PATH = {self.module}\n"
            )
            command = ["openssl", *arguments, "-engine", "pkcs11", "-passin", f"env:{self.pin}"]
            if data is not None:
                pathlib.Path(work, "data").write_bytes(data)
                command += [
                    "-out",
                    str(pathlib.Path(work, "signature")),
                    str(pathlib.Path(work, "data")),
                ]
            done = subprocess.run(
                command,
                capture_output=True,
                env=dict(os.environ, OPENSSL_CONF=str(config)),
                stdin=subprocess.DEVNULL,
            )
            if done.returncode or (data is None and not done.stdout):
                said = openssl_reasons(done.stderr.decode(errors="replace"))
                if "PIN incorrect" in said:
                    said = f"the token refused the PIN in {self.pin}"
                raise Refused(f"{self.what} {self.key} could not be used: {said}")
            return pathlib.Path(work, "signature").read_bytes() if data is not None else done.stdout

    def apart_from(self, cert):
        """Refused when this is the code-signing certificate's key: the
        targets role and the code signing are two keys, so that one stolen
        key is never enough to install anything."""
        if cert is not None and self.public == code_signing_key(cert):
            raise Refused(
                f"{self.what} {self.key} is the code-signing certificate's key ({cert}): "
                "give the targets role a key of its own, kept apart (offline or on its own token)"
            )
        return self

    @classmethod
    def from_priv_key_uri(cls, priv_key_uri, public_key, secrets_handler=None):
        raise NotImplementedError

    @property
    def public_key(self):
        return self._public_key

    def sign(self, payload):
        if self.signer is not None:
            return self.signer.sign(payload)
        signature = self.engine(
            ["dgst", "-sha256", "-keyform", "engine", "-sign", self.key], payload
        )
        return Signature(self._public_key.keyid, signature.hex())


def targets_key(options):
    """The targets key that the options name, or None."""
    if getattr(options, "targets_key", None) is not None:
        if options.signing_env is not None:
            raise Refused("name the targets key once: --targets-key or --signing-env")
        return TargetsKey(options.targets_key, options.targets_module)
    if getattr(options, "signing_env", None) is not None:
        settings = signing_settings(options.signing_env)
        return TargetsKey(settings["key"], settings.get("module"), pin="QUILLMESH_SIGN_PIN")
    return None


# -- the repository ------------------------------------------------------


class Repository:
    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.metadata = self.folder / "metadata"
        self.targets = self.folder / "targets"
        self.written = []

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
            if role != "root" and (self.metadata / "root.json").exists() and self.proposal():
                raise Refused(
                    f"{self.folder} has published nothing yet: its first targets metadata, "
                    f"{self.proposal()[0]}, awaits confirmations (confirm, then publish)"
                )
            raise Refused(f"{self.folder} is not an update repository (no {path.name}): run init")
        return Metadata.from_file(str(path))

    def published(self):
        """The targets metadata that clients read now; None before the
        first is published (its proposal awaiting confirmations)."""
        if not (self.metadata / "timestamp.json").exists() and self.proposal():
            return None
        return self.load("targets")

    @property
    def proposals(self):
        return self.folder / "proposals"

    def proposal(self):
        """(path, metadata) of the open proposal, else None."""
        found = sorted(self.proposals.glob("*.targets.json")) if self.proposals.is_dir() else []
        if not found:
            return None
        if len(found) > 1:
            names = ", ".join(p.name for p in found)
            raise Refused(f"{self.proposals} holds several proposals ({names}): one at a time")
        if found[0].is_symlink():
            raise Refused(f"{found[0]} is a link: a proposal is a file of the repository's own")
        try:
            metadata = Metadata.from_file(str(found[0]))
        except Exception:
            raise Refused(f"{found[0]} is not targets metadata") from None
        if metadata.signed.type != "targets":
            raise Refused(f"{found[0]} is not targets metadata")
        return found[0], metadata

    def write_proposal(self, data, version):
        return replace_file(self.proposals, f"{version}.targets.json", data)

    def statement_path(self, stem, keyid):
        return self.targets / stem / "builders" / f"{keyid}.intoto.jsonl"

    def write_statement(self, stem, keyid, data):
        path = self.statement_path(stem, keyid)
        if (self.targets / stem).is_symlink():
            raise Refused(f"{self.targets / stem} is a link: nothing is written through it")
        return replace_file(path.parent, path.name, data)

    def write(self, data, names):
        for name in names:
            replace_file(self.metadata, name, data)
            self.written.append(name)

    def sign(self, metadata, signers):
        metadata.signatures.clear()
        for signer in signers:
            metadata.sign(signer, append=True)
        return metadata.to_bytes(JSONSerializer(compact=False))

    def signed(self, keys, targets=None, targets_key=None, data=None):
        """[(bytes, file names)]: `targets` (when given, signed by
        `targets_key`; or, signed already, as the bytes `data`), then a new
        snapshot and timestamp, signed in memory and in the order they are
        to be written: what a timestamp names is always there before it."""
        files = []
        snapshot = self.load("snapshot") if (self.metadata / "timestamp.json").exists() else None
        if targets is not None:
            if data is None:
                targets.signed.expires = expires("targets")
                data = self.sign(targets, [targets_key])
            files.append((data, [f"{targets.signed.version}.targets.json"]))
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
        data = self.sign(snapshot, folder_signers(keys, "snapshot"))
        files.append((data, [f"{snapshot.signed.version}.snapshot.json"]))
        if (self.metadata / "timestamp.json").exists():
            timestamp = self.load("timestamp")
            timestamp.signed.version += 1
        else:
            timestamp = Metadata(Timestamp(expires=expires("timestamp")))
        timestamp.signed.expires = expires("timestamp")
        timestamp.signed.snapshot_meta = MetaFile(
            snapshot.signed.version, len(data), {"sha256": hashlib.sha256(data).hexdigest()}
        )
        files.append((self.sign(timestamp, folder_signers(keys, "timestamp")), ["timestamp.json"]))
        return files

    def write_all(self, files):
        for data, names in files:
            self.write(data, names)

    def said(self, folder=None):
        """What was written, named where it now lies."""
        where = (folder or self.folder) / "metadata"
        return f"{where}: {', '.join(self.written)}"


# -- builders' statements -------------------------------------------------


def pae(payload):
    """DSSE's pre-authentication encoding: what the signature covers."""
    kind = PAYLOAD_TYPE.encode()
    return b"DSSEv1 %d %s %d %s" % (len(kind), kind, len(payload), payload)


def statement(signer, subjects, verifier, resource, policy):
    """One builder's statement, a DSSE envelope on one line: an in-toto
    Statement v1 with an SLSA Verification Summary that `verifier`
    checked the packages `subjects` ({name: sha256}) of `resource` by
    `policy` and found them PASSED; signed by `signer`, the builder's key
    as the targets role lists it."""
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    body = {
        "_type": STATEMENT_TYPE,
        "subject": [{"name": n, "digest": {"sha256": d}} for n, d in sorted(subjects.items())],
        "predicateType": VSA_TYPE,
        "predicate": {
            "verifier": {"id": verifier},
            "timeVerified": now,
            "resourceUri": resource,
            "policy": {"uri": POLICIES[policy]},
            "verificationResult": "PASSED",
            "verifiedLevels": ["SLSA_BUILD_LEVEL_1"],
        },
    }
    payload = json.dumps(body, sort_keys=True).encode()
    signature = signer.sign(pae(payload))
    envelope = {
        "payload": base64.b64encode(payload).decode(),
        "payloadType": PAYLOAD_TYPE,
        "signatures": [
            {
                "keyid": signer.public_key.keyid,
                "sig": base64.b64encode(bytes.fromhex(signature.signature)).decode(),
            }
        ],
    }
    return (json.dumps(envelope, sort_keys=True) + "\n").encode()


def provenance_source(path):
    """What a build's provenance says of its source: (uri, commit, whether
    the work tree had uncommitted changes, the builder's id). Its
    signature is not checked here: verify-release.py checks a release's."""
    try:
        envelope = json.loads(pathlib.Path(path).read_text())
        body = json.loads(base64.b64decode(envelope["payload"]))
        predicate = body["predicate"]
        source = predicate["buildDefinition"]["externalParameters"]["source"]
        commit = source["digest"]["gitCommit"]
        builder = predicate["runDetails"]["builder"]["id"]
    except (OSError, ValueError, KeyError, TypeError):
        raise Refused(f"{path} is not a build provenance that names a source commit") from None
    changed = bool(source.get("annotations", {}).get("uncommittedChanges"))
    return source.get("uri", ""), commit, changed, builder


def rebuilt_source(folder):
    """The source that the release folder `folder` was built from: from its
    provenance, or, for an unsigned build (whose release folder holds none),
    from the settings that its build sealed it with (beside it, in cpack's
    folder), whose source folder git asks, as the provenance would."""
    if (folder / PROVENANCE).is_file():
        return provenance_source(folder / PROVENANCE)
    found = sorted(folder.parent.glob("_CPack_Packages/*/External/seal-settings.json"))
    if len(found) != 1:
        raise Refused(
            f"{folder} holds no provenance and is not a build's release folder (no "
            "../_CPack_Packages/*/External/seal-settings.json): cannot tell which commit it "
            "was built from"
        )
    try:
        settings = json.loads(found[0].read_text())
        git = ["git", "-c", "safe.directory=*", "-C", settings["source_dir"]]
        builder = settings["builder_id"]
    except (OSError, ValueError, KeyError, TypeError):
        raise Refused(f"{found[0]} is not the settings a build sealed its release with") from None
    environment = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
    head = subprocess.run(
        [*git, "rev-parse", "HEAD"], capture_output=True, text=True, env=environment
    )
    if head.returncode:
        raise Refused(f"{folder}: its source folder {settings['source_dir']} is not a git clone")
    changed = subprocess.run(
        [*git, "status", "--porcelain", "--untracked-files=no"],
        capture_output=True,
        text=True,
        env=environment,
    ).stdout.strip()
    uri = "git+" + settings["source_url"] if settings.get("source_url") else ""
    return uri, head.stdout.strip(), bool(changed), builder


def resource_uri(uri, commit):
    return f"{uri}@{commit}" if uri else commit


def proposed_release(current, proposal, path):
    """What the proposal at `path` adds to the targets metadata `current`
    (None: nothing published yet): (the release's stem, {path: target}),
    or (None, {}) for the first, empty, targets metadata. Refused unless it
    follows `current`, keeps every published target as it is, and adds the
    files of one release, all in the release's own folder."""
    expected = current.signed.version + 1 if current else 1
    if proposal.signed.version != expected:
        raise Refused(
            f"{path} is version {proposal.signed.version} of the targets, not {expected}, the "
            "next of the published: it is stale; remove it and propose anew"
        )
    published = current.signed.targets if current else {}
    for name, target in published.items():
        if name not in proposal.signed.targets:
            raise Refused(f"{path} removes the published target {name}: nothing is signed")
        if proposal.signed.targets[name].to_dict() != target.to_dict():
            raise Refused(f"{path} changes the published target {name}: nothing is signed")
    if proposal.signed.delegations != (current.signed.delegations if current else None):
        raise Refused(f"{path} changes the delegations: nothing is signed")
    added = {n: t for n, t in proposal.signed.targets.items() if n not in published}
    if not added:
        if current is None and not published:
            return None, {}
        raise Refused(f"{path} adds no release: nothing to confirm")
    stems = {name.split("/")[0] for name in added}
    if len(stems) != 1 or any(name.count("/") != 1 for name in added):
        raise Refused(f"{path} adds the files of more than one release: nothing is signed")
    (stem,) = stems
    if any(name.startswith(f"{stem}/") for name in published):
        raise Refused(f"{path} adds files to {stem}, which is published already")
    return stem, added


def threshold_said(root, proposal):
    """How many signatures of the targets role the proposal carries, and
    how many it needs."""
    role = root.signed.roles["targets"]
    result = root.signed.get_verification_result(
        "targets", proposal.signed_bytes, proposal.signatures
    )
    return len(result.signed), role.threshold


def confirm_command(repository):
    return (
        f"update-repository.py {repository.folder} confirm --builder-key KEY "
        "--rebuilt UNSIGNED_RELEASE_FOLDER [--keys KEYS]"
    )


# -- commands ------------------------------------------------------------


def init(repository, options):
    final = named(options.repository, "the repository folder")
    keys_final = key_folder(options.keys, "--keys")
    root_keys_final = key_folder(options.root_keys, "--root-keys")
    served = final.resolve()
    for what, folder in (("--keys", keys_final), ("--root-keys", root_keys_final)):
        if folder == served or served in folder.parents:
            raise Refused(
                f"{what} {folder} is inside the repository folder {served}, which a web server "
                "serves: name a folder outside it"
            )
    if (final / "metadata").exists() and any((final / "metadata").iterdir()):
        raise Refused(f"{final} holds a repository already")
    if not 1 <= options.root_threshold <= options.root_key_count:
        raise Refused("the root threshold must be between 1 and the number of root keys")
    root_names = [f"root-{n + 1}.pem" for n in range(options.root_key_count)]
    wanted = [root_keys_final / name for name in root_names]
    wanted += [keys_final / f"{role}.pem" for role in ONLINE]
    for path in wanted:
        if path.exists():
            raise Refused(f"{path} exists already: a key is never overwritten")
    count = 1 + len(options.builder_key)
    if not 1 <= options.targets_threshold <= count:
        raise Refused(
            f"the targets threshold must be between 1 and the number of targets keys ({count}: "
            "the targets key and each --builder-key)"
        )
    if options.builder_key and options.targets_threshold < 2:
        raise Refused(
            "with --builder-key the targets threshold must be 2 or more (--targets-threshold): "
            "at 1, any one builder's key alone would publish"
        )
    if options.cert is None:
        raise Refused("init needs --cert, the code-signing certificate, to keep its key apart")
    release = targets_key(options)
    if release is None:
        raise Refused("init needs --targets-key, the targets role's key")
    cert = named(options.cert, "--cert")
    release.apart_from(cert)
    # Each builder a key of its own: one key under two builders' names
    # would let one signer meet the threshold alone.
    builders, seen = [], {release.public: f"the targets key {release.key}"}
    for path in options.builder_key:
        value, key = builder_key(path)
        if value == code_signing_key(cert):
            raise Refused(
                f"the builder key {path} is the code-signing certificate's key ({cert}): "
                "each builder signs the targets with a key of its own"
            )
        if value in seen:
            raise Refused(
                f"the builder key {path} is {seen[value]}: each builder signs with a key of its own"
            )
        seen[value] = f"the builder key {path}"
        builders.append(key)

    staged = Staged()
    try:
        root_keys = staged.folder(root_keys_final)
        keys = staged.folder(keys_final)
        folder = staged.folder(final)
        folder.chmod(0o777 & ~current_umask())  # served by a web server: not ours alone
        repository = Repository(folder)
        root = Root(expires=expires("root"), consistent_snapshot=True)
        root_signers = [new_key_file(root_keys, name[:-4]) for name in root_names]
        for signer in root_signers:
            root.add_key(signer.public_key, "root")
        root.roles["root"].threshold = options.root_threshold
        for role in ONLINE:
            root.add_key(new_key_file(keys, role).public_key, role)
        root.add_key(release.public_key, "targets")
        for key in builders:
            root.add_key(key, "targets")
        root.roles["targets"].threshold = options.targets_threshold
        repository.metadata.mkdir()
        repository.targets.mkdir()
        root = Metadata(root)
        files = [(repository.sign(root, root_signers), ["1.root.json", "root.json"])]
        targets = Metadata(Targets(expires=expires("targets")))
        if options.targets_threshold == 1:
            files += repository.signed(keys, targets, release)
        else:
            # The first targets metadata too needs the builders'
            # signatures: a proposal, and nothing for clients to read yet.
            repository.write_proposal(repository.sign(targets, [release]), 1)
        repository.write_all(files)
        staged.commit()
    except BaseException:
        staged.discard()
        raise
    print(f"Wrote the root keys, kept offline: {root_keys_final}: {', '.join(root_names)}")
    print(f"Wrote the online keys: {keys_final}: snapshot.pem, timestamp.pem")
    print(f"Wrote the update repository: {repository.said(final)}; {final / 'targets'} (empty)")
    if options.targets_threshold > 1:
        more = options.targets_threshold - 1
        print(
            f"Wrote the first targets metadata as a proposal: {final / 'proposals/1.targets.json'}: "
            f"it needs {more} more builder's signature{'s' if more > 1 else ''} (threshold "
            f"{options.targets_threshold}); it lists no release, so there is nothing to rebuild: "
            f"update-repository.py {final} confirm --builder-key KEY, then publish --keys KEYS"
        )
    print(f"Ship {final / 'metadata/1.root.json'} in every build (QUILLMESH_UPDATE_ROOT)")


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
    if len(setup) != 1 or PROVENANCE not in files:
        raise Refused(f"{folder} is not a release folder (one setup program and a provenance)")
    version = provenance_version(pathlib.Path(folder) / PROVENANCE)
    return files, setup[0].removesuffix("-setup.exe"), version


def verify_option(arguments, name):
    """The value of `name` among the verifier's options, or None."""
    for n, argument in enumerate(arguments):
        if argument == name and n + 1 < len(arguments):
            return arguments[n + 1]
        if argument.startswith(name + "="):
            return argument[len(name) + 1 :]
    return None


def add_release(repository, options):
    named(options.repository, "the repository folder")
    folder = named(options.release, "the release folder")
    cert = verify_option(options.verify, "--cert")
    if cert is None:
        raise Refused("add-release needs --cert, the code-signing certificate of the release")
    release = targets_key(options)
    if release is None:
        raise Refused("add-release needs --targets-key, the targets role's key")
    release.apart_from(named(cert, "--cert"))
    root = repository.load("root")
    opened = repository.proposal()
    if opened is not None:
        raise Refused(
            f"{opened[0]} is open: have it confirmed (confirm) and published (publish), or "
            "remove it, before proposing another release"
        )
    role = root.signed.roles["targets"]
    if release.public_key.keyid not in role.keyids:
        raise Refused(
            f"the targets key {release.key} is not one the root lists for the targets role"
        )
    targets = repository.load("targets")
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
    taken = [name for name in files if f"{stem}/{name}" in targets.signed.targets]
    if taken:
        raise Refused(f"{stem} is published already: a published release is never replaced")
    # When it was published: an admin's policy may defer updates by days.
    released = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    stored = {}
    for name, kind in files.items():
        data = (folder / name).read_bytes()
        path = f"{stem}/{name}"
        target = TargetFile.from_data(path, data, ["sha256", "sha512"])
        custom = {"version": version, "kind": kind, "released": released}
        target.unrecognized_fields["custom"] = custom
        targets.signed.targets[path] = target
        stored[name] = repository.targets / stem / f"{target.hashes['sha256']}.{name}"
    targets.signed.version += 1
    # The release builder's own statement: it verified the release.
    uri, commit, _, builder = provenance_source(folder / PROVENANCE)
    packages = {n: TargetFile.from_data(n, (folder / n).read_bytes(), ["sha256"]) for n in files}
    packages = {n: t.hashes["sha256"] for n, t in packages.items() if n.endswith(PACKAGES)}
    # Everything signed before anything is written: a key that fails
    # leaves the repository as it was.
    said = statement(release, packages, builder, resource_uri(uri, commit), "verify-release")
    proposing = role.threshold > 1
    if proposing:
        targets.signed.expires = expires("targets")
        data = repository.sign(targets, [release])
    else:
        metadata = repository.signed(options.keys, targets, release)
    for name, path in stored.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(folder / name, path)
    written = repository.write_statement(stem, release.public_key.keyid, said)
    print(f"Added {stem} (version {version}): {len(files)} files in {repository.targets / stem}")
    print(f"Wrote the release builder's statement: {written}")
    if proposing:
        path = repository.write_proposal(data, targets.signed.version)
        more = role.threshold - 1
        print(
            f"Wrote the proposal {path}: nothing is published until {more} more "
            f"builder{'s' if more > 1 else ''} of the targets role confirm{'' if more > 1 else 's'} "
            f"it, each rebuilding {stem} from commit {commit}: {confirm_command(repository)}"
        )
        return
    repository.write_all(metadata)
    print(f"Wrote {repository.said()}")


def confirm(repository, options):
    named(options.repository, "the repository folder")
    root = repository.load("root")
    role = root.signed.roles["targets"]
    key = TargetsKey(
        options.builder_key, options.builder_module, pin=BUILDER_PIN, what="the builder key"
    )
    opened = repository.proposal()
    if opened is None:
        raise Refused(f"{repository.folder} holds no proposal: nothing to confirm")
    path, proposal = opened
    signed, threshold = threshold_said(root, proposal)
    if signed == 0:
        raise Refused(f"{path} carries no valid signature of a key the root lists for targets")
    keyid = key.public_key.keyid
    if keyid not in role.keyids:
        raise Refused(f"the builder key {key.key} is not one the root lists for the targets role")
    verified = root.signed.get_verification_result(
        "targets", proposal.signed_bytes, proposal.signatures
    )
    if keyid in verified.signed:
        raise Refused(f"the builder key {key.key} has signed {path} already")
    stem, added = proposed_release(repository.published(), proposal, path)
    said = None
    if stem is None:
        print(f"{path} is the first targets metadata and lists no release: nothing to rebuild")
    else:
        if options.rebuilt is None:
            raise Refused(
                f"confirming {stem} needs --rebuilt, your unsigned build's release folder"
            )
        rebuilt = named(options.rebuilt, "--rebuilt")
        said = confirmed_release(repository, key, stem, added, rebuilt)
    proposal.sign(key, append=True)
    data = proposal.to_bytes(JSONSerializer(compact=False))
    if said is not None:
        written = repository.write_statement(stem, keyid, said)
        print(f"Wrote the builder's statement: {written}")
    repository.write_proposal(data, proposal.signed.version)
    signed += 1
    if signed < threshold:
        more = threshold - signed
        print(
            f"Signed {path}: {signed} of the {threshold} signatures the targets role needs; "
            f"{more} more builder{'s' if more > 1 else ''} to confirm: {confirm_command(repository)}"
        )
    elif options.keys is None:
        print(f"Signed {path}: the threshold ({threshold}) is met: publish it with --keys KEYS")
    else:
        publish(repository, options)


def listed_as_such(stem, names):
    """Refused unless the proposed release `stem` is a release folder's
    files, each listed as the kind its name says: a plain folder name, its
    setup program `stem`-setup.exe, and no file that the rebuild would not
    be compared with or that no release holds."""
    if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9._-]*", stem) or stem.endswith("."):
        raise Refused(f"the proposed release folder {stem!r} is not a release's name")
    if f"{stem}-setup.exe" not in names:
        raise Refused(f"the proposed {stem} holds no {stem}-setup.exe")
    for name, target in names.items():
        kind = next((k for pattern, k in KINDS if re.search(pattern, name)), None)
        custom = target.unrecognized_fields.get("custom")
        if kind is None or not isinstance(custom, dict) or custom.get("kind") != kind:
            raise Refused(
                f"the proposal lists {stem}/{name} as {custom.get('kind') if isinstance(custom, dict) else None}"
                f", not as what its name says ({kind or 'no file of a release'}): nothing is signed"
            )
        if name.endswith(PACKAGES) and not name.startswith(stem):
            raise Refused(f"the proposal lists {stem}/{name}, a package of another release")


def provenance_version(path):
    """The version a build's provenance says it built."""
    try:
        envelope = json.loads(pathlib.Path(path).read_text())
        body = json.loads(base64.b64decode(envelope["payload"]))
        definition = body["predicate"]["buildDefinition"]
        return definition["externalParameters"]["settings"]["version"]
    except (OSError, ValueError, KeyError, TypeError):
        raise Refused(f"{path} is not a build provenance that names a version") from None


def confirmed_release(repository, key, stem, added, rebuilt):
    """The confirming builder's statement on the proposed release `stem`
    (its targets `added`), once the release folder `rebuilt`, built from
    the same commit, matches its packages, signatures aside."""
    names = {name.split("/", 1)[1]: target for name, target in added.items()}
    listed_as_such(stem, names)
    if PROVENANCE not in names:
        raise Refused(f"the proposed {stem} holds no {PROVENANCE}: no commit to rebuild from")
    with tempfile.TemporaryDirectory(prefix="quillmesh-confirm-") as work:
        proposed = pathlib.Path(work, "proposed")
        proposed.mkdir()
        packages = {}
        for name, target in names.items():
            stored = repository.targets / stem / f"{target.hashes['sha256']}.{name}"
            if stored.is_symlink() or not stored.is_file():
                raise Refused(f"the proposed {stored} is not a file (a link, a folder, missing)")
            try:
                with open(stored, "rb") as file:  # never more than the proposal says
                    data = file.read(target.length + 1)
            except OSError as error:
                raise Refused(f"the proposed {stored}: {error.strerror}") from None
            try:
                target.verify_length_and_hashes(data)
            except LengthOrHashMismatchError:
                raise Refused(f"{stored} is not the file the proposal names") from None
            if name.endswith(PACKAGES) or name == PROVENANCE:
                (proposed / name).write_bytes(data)
            if name.endswith(PACKAGES):
                packages[name] = target.hashes["sha256"]
        if len(packages) != len(PACKAGES):
            raise Refused(f"the proposed {stem} is not one setup program, MSI and zip")
        uri, commit, changed, _ = provenance_source(proposed / PROVENANCE)
        if changed:
            raise Refused(
                f"the proposed {stem} was built from a work tree with uncommitted changes: "
                "there is no commit to rebuild it from"
            )
        rebuilt_uri, built, changed, builder = rebuilt_source(rebuilt)
        if changed:
            raise Refused(f"{rebuilt} was built from a work tree with uncommitted changes")
        if rebuilt_uri != uri:
            raise Refused(
                f"{rebuilt} names the source {rebuilt_uri or 'none'}, the proposed {stem} "
                f"{uri or 'none'}"
            )
        version = provenance_version(proposed / PROVENANCE)
        for name, target in names.items():
            listed = target.unrecognized_fields.get("custom", {}).get("version")
            if listed != version:
                raise Refused(
                    f"the proposal lists {stem}/{name} as version {listed}, its provenance says "
                    f"{version}: nothing is signed"
                )
        if built != commit:
            raise Refused(
                f"{rebuilt} is a build of commit {built}, the proposed {stem} of commit {commit}"
            )
        check = subprocess.run(
            [sys.executable, str(TOOLS / "check-release.py"), str(proposed), str(rebuilt)],
            capture_output=True,
            text=True,
        )
        if check.returncode:
            failed = [line for line in check.stdout.splitlines() if line.startswith("FAILED")]
            reason = failed[0] if failed else (check.stdout + check.stderr).strip()[-300:]
            raise Refused(
                f"the rebuild does not match the proposed {stem}, nothing signed: {reason}"
            )
    resource = resource_uri(uri, commit)
    return statement(key, packages, builder, resource, "rebuild-and-compare")


def publish(repository, options):
    named(options.repository, "the repository folder")
    root = repository.load("root")
    opened = repository.proposal()
    if opened is None:
        raise Refused(f"{repository.folder} holds no proposal: nothing to publish")
    path, proposal = opened
    proposed_release(repository.published(), proposal, path)
    try:
        root.verify_delegate("targets", proposal)
    except UnsignedMetadataError:
        signed, threshold = threshold_said(root, proposal)
        raise Refused(
            f"{path} carries {signed} of the {threshold} signatures the targets role needs: "
            f"have it confirmed first: {confirm_command(repository)}"
        ) from None
    data = path.read_bytes()
    repository.write_all(repository.signed(options.keys, proposal, data=data))
    path.unlink()
    print(f"Published {path.name}")
    print(f"Wrote {repository.said()}")


def refresh(repository, options):
    named(options.repository, "the repository folder")
    snapshot = repository.load("snapshot")
    soon = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=3)
    if snapshot.signed.expires <= soon:
        repository.write_all(repository.signed(options.keys))
    else:
        timestamp = repository.load("timestamp")
        timestamp.signed.version += 1
        timestamp.signed.expires = expires("timestamp")
        data = repository.sign(timestamp, folder_signers(options.keys, "timestamp"))
        repository.write(data, ["timestamp.json"])
    print(f"Wrote {repository.said()}")
    print(f"The timestamp expires {expires('timestamp'):%Y-%m-%d %H:%M} UTC")


def rotate(repository, options):
    named(options.repository, "the repository folder")
    role = options.role
    if role not in ("root", "targets", *ONLINE):
        raise Refused(f"no role {role}: root, targets, snapshot or timestamp")
    # Only the new targets key is not written here.
    folder = named if role == "targets" else key_folder
    keys = folder(options.keys, "--keys")
    root_keys = folder(options.root_keys, "--root-keys")
    release = None
    if role == "targets":
        release = targets_key(options)
        if release is None:
            raise Refused("rotating the targets key needs --targets-key, the new targets key")
        if options.cert is None:
            raise Refused(
                "rotating the targets key needs --cert, the code-signing certificate, to keep "
                "its key apart"
            )
        release.apart_from(named(options.cert, "--cert"))
    root = repository.load("root")
    if role == "targets" and len(root.signed.roles["targets"].keyids) > 1:
        raise Refused(
            "the targets role lists the builders' keys too: rotating it here would drop them; "
            "make a new repository with init, or rotate the root"
        )
    old_root_signers = folder_signers(root_keys, "root-")
    if len(old_root_signers) < root.signed.roles["root"].threshold:
        raise Refused(f"{root_keys} holds too few root keys to sign a new root")
    for keyid in list(root.signed.roles[role].keyids):
        root.signed.revoke_key(keyid, role)
    new_root_signers = old_root_signers
    wrote = []
    if role == "root":
        retired = root_keys / "retired"
        retired.mkdir(exist_ok=True)
        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%S")
        for path in sorted(root_keys.glob("root-*.pem")):
            path.rename(retired / f"{stamp}-{path.name}")
            wrote.append(f"moved {path.name} to {retired / f'{stamp}-{path.name}'}")
        count = len(old_root_signers)
        new_root_signers = [new_key_file(root_keys, f"root-{n + 1}") for n in range(count)]
        for signer in new_root_signers:
            root.signed.add_key(signer.public_key, "root")
        wrote.append(f"new root keys in {root_keys}")
    elif role in ONLINE:
        (keys / f"{role}.pem").rename(keys / f"{role}.pem.retired")
        root.signed.add_key(new_key_file(keys, role).public_key, role)
        wrote.append(f"the old key as {keys / f'{role}.pem.retired'}, a new {keys / f'{role}.pem'}")
    else:
        root.signed.add_key(release.public_key, "targets")
    root.signed.version += 1
    root.signed.expires = expires("root")
    signers = {id(s): s for s in old_root_signers + new_root_signers}
    version = root.signed.version
    files = [(repository.sign(root, list(signers.values())), [f"{version}.root.json", "root.json"])]
    targets = None
    if release:
        targets = repository.load("targets")
        targets.signed.version += 1
    repository.write_all(files)
    repository.write_all(repository.signed(keys, targets, release))
    print(f"Root version {version}: a new {role} key")
    for line in wrote:
        print(f"Wrote {line}")
    print(f"Wrote {repository.said()}")


class Parser(argparse.ArgumentParser):
    def error(self, message):  # one line and status 1, as every failure
        raise Refused(message)


def main():
    parser = Parser(description=__doc__.split("\n\n")[0])
    parser.add_argument("repository")
    commands = parser.add_subparsers(dest="command", required=True)
    command = commands.add_parser("init")
    command.add_argument("--keys", required=True)
    command.add_argument("--root-keys", required=True)
    command.add_argument("--cert")
    command.add_argument("--root-threshold", type=int, default=1)
    command.add_argument("--root-key-count", type=int, default=1)
    command.add_argument("--builder-key", action="append", default=[])
    command.add_argument("--targets-threshold", type=int, default=1)
    targets = [command]
    command = commands.add_parser("add-release")
    command.add_argument("release")
    command.add_argument("--keys", required=True)
    targets.append(command)
    command = commands.add_parser("confirm")
    command.add_argument("--builder-key", required=True)
    command.add_argument("--builder-module")
    command.add_argument("--rebuilt")
    command.add_argument("--keys")
    command = commands.add_parser("publish")
    command.add_argument("--keys", required=True)
    command = commands.add_parser("refresh")
    command.add_argument("--keys", required=True)
    command = commands.add_parser("rotate")
    command.add_argument("role")
    command.add_argument("--keys", required=True)
    command.add_argument("--root-keys", required=True)
    command.add_argument("--cert")
    targets.append(command)
    for command in targets:
        command.add_argument("--targets-key")
        command.add_argument("--targets-module")
        command.add_argument("--signing-env")
    try:
        options, rest = parser.parse_known_args()
        if rest and options.command != "add-release":
            raise Refused(f"unrecognized arguments: {' '.join(rest)}")
        options.verify = rest
        repository = Repository(pathlib.Path(options.repository).absolute())
        commands = {"init": init, "add-release": add_release, "confirm": confirm}
        commands.update(publish=publish, refresh=refresh, rotate=rotate)
        commands[options.command](repository, options)
    except Exception as error:  # whatever it was: one line, never a traceback
        print(f"update-repository: {reason(error)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
