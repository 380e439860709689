"""TUF repositories for the updater's tests, made with python-tuf's Metadata
API (the reference implementation) and served from 127.0.0.1 by a server
that logs every request and can be told to misbehave."""

import datetime
import hashlib
import http.server
import pathlib
import shutil
import threading
import time
from urllib.parse import unquote

from securesystemslib.signer import CryptoSigner
from tuf.api.metadata import (
    DelegatedRole,
    Delegations,
    Metadata,
    MetaFile,
    Root,
    Snapshot,
    SuccinctRoles,
    TargetFile,
    Targets,
    Timestamp,
)
from tuf.api.serialization.json import JSONSerializer

TOP_LEVEL = ("root", "timestamp", "snapshot", "targets")
NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def in_days(days):
    return NOW + datetime.timedelta(days=days)


def new_signer(kind="ed25519"):
    if kind == "ed25519":
        return CryptoSigner.generate_ed25519()
    if kind == "ecdsa":
        return CryptoSigner.generate_ecdsa()
    return CryptoSigner.generate_rsa(scheme=kind)  # rsassa-pss-sha256, rsa-pkcs1v15-sha256


class Repository:
    """One repository: its metadata in memory, its signers, its target
    files; `publish()` signs and writes what changed into `folder`:
    metadata/ (N.root.json for every root, versioned names of the others
    with consistent snapshots, and timestamp.json) and targets/."""

    def __init__(self, folder, consistent_snapshot=True, kind="ed25519", snapshot_hashes=False):
        self.folder = pathlib.Path(folder)
        shutil.rmtree(self.folder, ignore_errors=True)
        (self.folder / "metadata").mkdir(parents=True)
        (self.folder / "targets").mkdir()
        self.snapshot_hashes = snapshot_hashes  # lengths and hashes in the meta
        self.signers = {}
        self.roles = {}
        root = Root(expires=in_days(365), consistent_snapshot=consistent_snapshot)
        self.roles["root"] = Metadata(root)
        for role in TOP_LEVEL:
            signer = new_signer(kind)
            root.add_key(signer.public_key, role)
            self.signers[role] = [signer]
        self.roles["timestamp"] = Metadata(Timestamp(expires=in_days(1)))
        self.roles["snapshot"] = Metadata(Snapshot(expires=in_days(7)))
        self.roles["targets"] = Metadata(Targets(expires=in_days(30)))
        self.published = {}  # file name under metadata/: bytes
        self.sign_and_write("root")
        self.publish()

    # -- metadata --------------------------------------------------------

    def signed(self, role):
        return self.roles[role].signed

    def sign_and_write(self, role, signers=None):
        metadata = self.roles[role]
        metadata.signatures.clear()
        for signer in signers if signers is not None else self.signers[role]:
            metadata.sign(signer, append=True)
        data = metadata.to_bytes(JSONSerializer(compact=False))
        version = metadata.signed.version
        if role == "root":
            names = [f"{version}.root.json", "root.json"]
        elif role == "timestamp":
            names = ["timestamp.json"]
        elif self.signed("root").consistent_snapshot:
            names = [f"{version}.{role}.json"]
        else:
            names = [f"{role}.json"]
        for name in names:
            (self.folder / "metadata" / name).parent.mkdir(parents=True, exist_ok=True)
            (self.folder / "metadata" / name).write_bytes(data)
            self.published[name] = data
        return data

    def publish(self, roles=None, bump=True):
        """Signs and writes the targets roles named (all when None), then
        a new snapshot and timestamp."""
        targets_roles = [r for r in self.roles if r not in ("root", "timestamp", "snapshot")]
        snapshot = self.signed("snapshot")
        for role in targets_roles if roles is None else roles:
            if bump and f"{role}.json" in snapshot.meta:
                self.signed(role).version += 1
            data = self.sign_and_write(role)
            meta = MetaFile(version=self.signed(role).version)
            if self.snapshot_hashes:
                meta = MetaFile(
                    meta.version, len(data), {"sha256": hashlib.sha256(data).hexdigest()}
                )
            snapshot.meta[f"{role}.json"] = meta
        if bump and self.published.get("timestamp.json"):
            snapshot.version += 1
        data = self.sign_and_write("snapshot")
        timestamp = self.signed("timestamp")
        timestamp.snapshot_meta = MetaFile(snapshot.version)
        if self.snapshot_hashes:
            timestamp.snapshot_meta = MetaFile(
                snapshot.version, len(data), {"sha256": hashlib.sha256(data).hexdigest()}
            )
        if bump and self.published.get("timestamp.json"):
            timestamp.version += 1
        self.sign_and_write("timestamp")

    def rotate(self, role, new_signers, old_signers_sign=True):
        """A new root version in which `role` has `new_signers`; signed by
        the old root keys (unless not `old_signers_sign`) and the new."""
        root = self.signed("root")
        old = list(self.signers["root"])
        for keyid in list(root.roles[role].keyids):
            root.revoke_key(keyid, role)
        for signer in new_signers:
            root.add_key(signer.public_key, role)
        self.signers[role] = list(new_signers)
        root.version += 1
        signers = list(self.signers["root"])
        if role == "root" and old_signers_sign:
            signers += old
        if role == "root" and not old_signers_sign:
            signers = list(new_signers)
        return self.sign_and_write("root", signers)

    # -- targets ---------------------------------------------------------

    def add_target(self, path, data, role="targets"):
        target = TargetFile.from_data(path, data, ["sha256"])
        self.signed(role).targets[path] = target
        parent, _, name = path.rpartition("/")
        folder = self.folder / "targets" / parent
        folder.mkdir(parents=True, exist_ok=True)
        if name not in (".", ".."):  # served by their hash-prefixed name alone
            (folder / name).write_bytes(data)
        (folder / f"{target.hashes['sha256']}.{name}").write_bytes(data)
        return target

    def delegate(
        self,
        delegator,
        name,
        paths=None,
        hash_prefixes=None,
        terminating=False,
        signers=None,
        threshold=1,
    ):
        parent = self.signed(delegator)
        signers = signers or [new_signer()]
        if parent.delegations is None:
            parent.delegations = Delegations(keys={}, roles={})
        role = DelegatedRole(name, [], threshold, terminating, paths, hash_prefixes)
        parent.delegations.roles[name] = role
        for signer in signers:
            parent.add_key(signer.public_key, name)
        self.signers[name] = signers
        self.roles[name] = Metadata(Targets(expires=in_days(30)))
        return signers

    def delegate_bins(self, delegator, bit_length, prefix="bin"):
        signer = new_signer()
        parent = self.signed(delegator)
        succinct = SuccinctRoles([], 1, bit_length, prefix)
        parent.delegations = Delegations(keys={}, succinct_roles=succinct)
        parent.add_key(signer.public_key)
        for name in succinct.get_roles():
            self.signers[name] = [signer]
            self.roles[name] = Metadata(Targets(expires=in_days(30)))
        return succinct


class Server(http.server.ThreadingHTTPServer):
    """Serves `folder` from 127.0.0.1 on a port of its own. `requests`
    lists every path asked for. `replace` maps a path to other bytes to
    send; `endless` holds paths answered with data that never ends (with no
    length, or with `announce` as its Content-Length); `slow` maps a path
    to seconds between its 1 KiB pieces, `drip` to seconds between its
    single bytes; `cut` maps a path to the bytes sent before the connection
    is closed, its whole length announced."""

    daemon_threads = True

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.requests = []
        self.replace = {}
        self.endless = set()
        self.announce = None
        self.slow = {}
        self.drip = {}
        self.cut = {}
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path = unquote(self.path)
                server.requests.append(path)
                if path in server.endless:
                    self.send_response(200)
                    if server.announce:
                        self.send_header("Content-Length", str(server.announce))
                    self.end_headers()
                    try:
                        while True:
                            self.wfile.write(b"{" * 65536)
                    except OSError:
                        return
                data = server.replace.get(path)
                if data is None:
                    file = server.folder / path.lstrip("/")
                    if not file.is_file() or ".." in path.split("/"):
                        self.send_error(404)
                        return
                    data = file.read_bytes()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    if path in server.cut:
                        self.wfile.write(data[: server.cut[path]])
                        self.wfile.flush()
                        self.close_connection = True
                    elif path in server.slow or path in server.drip:
                        piece, pause = (
                            (1024, server.slow[path])
                            if path in server.slow
                            else (1, server.drip[path])
                        )
                        for at in range(0, len(data), piece):
                            self.wfile.write(data[at : at + piece])
                            self.wfile.flush()
                            time.sleep(pause)
                    else:
                        self.wfile.write(data)
                except OSError:
                    pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def close(self):
        self.shutdown()
        self.server_close()
