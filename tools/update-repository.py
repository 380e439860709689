"""Keeps the connector's update repository: a folder of TUF metadata and
targets, served as static files, that Quillmesh Update.exe reads. Written
with python-tuf's Metadata API (tools/tuf-requirements.txt).

Roles and keys:
  root       a threshold of keys of its own, kept offline (ROOT_KEYS: a
             folder of PEM private keys, on removable media), 365 days;
  targets    a key of its own, never the code-signing certificate's
             (TARGETS_KEY: a PEM file kept offline, or a pkcs11: URI of a
             key on a token of its own, with its module; the token's PIN
             from QUILLMESH_TARGETS_PIN), 365 days;
  snapshot   an online key in KEYS, 7 days;
  timestamp  an online key in KEYS, 1 day: `refresh` re-signs it.
Consistent snapshots: N.role.json and <sha256>.<name> targets, so that a
client never reads a half-published release.

usage:
  update-repository.py REPOSITORY init --keys KEYS --root-keys ROOT_KEYS
      --targets-key TARGETS_KEY [--targets-module MODULE] --cert CERT
      [--root-threshold N] [--root-key-count N]
  update-repository.py REPOSITORY add-release RELEASE_FOLDER --keys KEYS
      --targets-key TARGETS_KEY [--targets-module MODULE] --cert CERT
      [VERIFY_OPTION ...]
  update-repository.py REPOSITORY refresh --keys KEYS
  update-repository.py REPOSITORY rotate ROLE --keys KEYS --root-keys ROOT_KEYS
      [--targets-key NEW_TARGETS_KEY [--targets-module MODULE] --cert CERT]

CERT is the code-signing certificate (PEM) that signs the releases: a
targets key with the same public key is refused, wherever it is kept.
--signing-env FILE, a file in the form of a build's signing.env, may name
the targets key (its key= and module=; the PIN then from
QUILLMESH_SIGN_PIN) in place of --targets-key.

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


class Refused(Exception):
    pass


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


class TargetsKey(Signer):
    """The targets role's key: a PEM file, or a key on a token through its
    PKCS#11 module, whose PIN comes from the environment variable `pin`
    and reaches openssl by name (-passin env:), never on a command line.
    RSA keys sign with PKCS#1 v1.5, ECDSA keys with P-256, Ed25519 keys
    as Ed25519. The key is read when made, so a wrong PIN or a token that
    is not there stops a command before it writes anything."""

    def __init__(self, key, module="", pin="QUILLMESH_TARGETS_PIN"):
        self.key, self.module, self.pin = str(key), module or "", pin
        self.signer = None
        if self.key.startswith("pkcs11:"):
            if not self.module:
                raise Refused(f"the targets key {self.key} is on a token: name its PKCS#11 module")
            if pin not in os.environ:
                raise Refused(f"the targets key is on a token and {pin} (its PIN) is not set")
            public = self.engine(["pkey", "-in", self.key, "-inform", "engine", "-pubout"])
            public = serialization.load_pem_public_key(public)
        else:
            path = named(key, "the targets key")
            try:
                private = serialization.load_pem_private_key(path.read_bytes(), password=None)
            except OSError as error:
                raise Refused(f"the targets key {path}: {error.strerror}") from None
            except (ValueError, TypeError):
                raise Refused(f"the targets key {path} is not an unencrypted PEM key") from None
            public = private.public_key()
        if isinstance(public, rsa.RSAPublicKey):
            scheme = "rsa-pkcs1v15-sha256"
        elif isinstance(public, ec.EllipticCurvePublicKey) and public.curve.name == "secp256r1":
            scheme = "ecdsa-sha2-nistp256"
        elif isinstance(public, ed25519.Ed25519PublicKey) and not self.module:
            scheme = "ed25519"
        else:
            raise Refused(f"the targets key {self.key} must be RSA, ECDSA P-256 or Ed25519")
        self.public = public_key_bytes(public)
        self._public_key = SSlibKey.from_crypto(public, scheme=scheme)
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
                raise Refused(f"the targets key {self.key} could not be used: {said}")
            return pathlib.Path(work, "signature").read_bytes() if data is not None else done.stdout

    def apart_from(self, cert):
        """Refused when this is the code-signing certificate's key: the
        targets role and the code signing are two keys, so that one stolen
        key is never enough to install anything."""
        if cert is not None and self.public == code_signing_key(cert):
            raise Refused(
                f"the targets key {self.key} is the code-signing certificate's key ({cert}): "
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
            raise Refused(f"{self.folder} is not an update repository (no {path.name}): run init")
        return Metadata.from_file(str(path))

    def write(self, data, names):
        for name in names:
            temporary = self.metadata / f".{name}.partial"
            temporary.write_bytes(data)
            os.replace(temporary, self.metadata / name)
            self.written.append(name)

    def sign(self, metadata, signers):
        metadata.signatures.clear()
        for signer in signers:
            metadata.sign(signer, append=True)
        return metadata.to_bytes(JSONSerializer(compact=False))

    def signed(self, keys, targets=None, targets_key=None):
        """[(bytes, file names)]: `targets` (when given, signed by
        `targets_key`), then a new snapshot and timestamp, signed in memory
        and in the order they are to be written: what a timestamp names is
        always there before it."""
        files = []
        snapshot = self.load("snapshot") if (self.metadata / "timestamp.json").exists() else None
        if targets is not None:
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
    if options.cert is None:
        raise Refused("init needs --cert, the code-signing certificate, to keep its key apart")
    release = targets_key(options)
    if release is None:
        raise Refused("init needs --targets-key, the targets role's key")
    release.apart_from(named(options.cert, "--cert"))

    staged = Staged()
    try:
        root_keys = staged.folder(root_keys_final)
        keys = staged.folder(keys_final)
        folder = staged.folder(final)
        mask = os.umask(0)
        os.umask(mask)
        folder.chmod(0o777 & ~mask)  # served by a web server: not ours alone
        repository = Repository(folder)
        root = Root(expires=expires("root"), consistent_snapshot=True)
        root_signers = [new_key_file(root_keys, name[:-4]) for name in root_names]
        for signer in root_signers:
            root.add_key(signer.public_key, "root")
        root.roles["root"].threshold = options.root_threshold
        for role in ONLINE:
            root.add_key(new_key_file(keys, role).public_key, role)
        root.add_key(release.public_key, "targets")
        repository.metadata.mkdir()
        repository.targets.mkdir()
        root = Metadata(root)
        files = [(repository.sign(root, root_signers), ["1.root.json", "root.json"])]
        files += repository.signed(keys, Metadata(Targets(expires=expires("targets"))), release)
        repository.write_all(files)
        staged.commit()
    except BaseException:
        staged.discard()
        raise
    print(f"Wrote the root keys, kept offline: {root_keys_final}: {', '.join(root_names)}")
    print(f"Wrote the online keys: {keys_final}: snapshot.pem, timestamp.pem")
    print(f"Wrote the update repository: {repository.said(final)}; {final / 'targets'} (empty)")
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
    if len(setup) != 1 or "provenance.intoto.jsonl" not in files:
        raise Refused(f"{folder} is not a release folder (one setup program and a provenance)")
    envelope = json.loads((pathlib.Path(folder) / "provenance.intoto.jsonl").read_text())
    statement = json.loads(base64.b64decode(envelope["payload"]))
    version = statement["predicate"]["buildDefinition"]["externalParameters"]["settings"]["version"]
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
    # Everything signed before anything is written: a key that fails
    # leaves the repository as it was.
    metadata = repository.signed(options.keys, targets, release)
    for name, path in stored.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(folder / name, path)
    repository.write_all(metadata)
    print(f"Added {stem} (version {version}): {len(files)} files in {repository.targets / stem}")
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
    targets = [command]
    command = commands.add_parser("add-release")
    command.add_argument("release")
    command.add_argument("--keys", required=True)
    targets.append(command)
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
        {"init": init, "add-release": add_release, "refresh": refresh, "rotate": rotate}[
            options.command
        ](repository, options)
    except Exception as error:  # whatever it was: one line, never a traceback
        print(f"update-repository: {reason(error)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
