"""Verifies a signed release folder offline, as anyone who downloads it can:

  - every entry of the folder is a regular file (no link, pipe, device or
    empty folder), and every file is in SHA256SUMS and matches it, and
    every file it names is there: nothing is set aside; each is a file of
    a release (a package, its SBOM, the provenance, a winget manifest of
    this version, a Scoop manifest);
  - every name, in the folder, in the sums and in the zip, is one that
    Windows keeps as it is (no trailing dot or space, device name, control
    character, character Windows refuses or stream), and no two are one
    file on Windows; kinds of file are told by their endings without case;
  - SHA256SUMS.p7s is a valid CMS signature over SHA256SUMS by the given
    certificate, which holds the code-signing usage, its chain ending in
    --ca and nowhere else; with SHA256SUMS.p7s.tsr, that RFC 3161 timestamp
    over the signature verifies, and the chain is judged at the time its
    signed token gives (else now);
  - the release is the three packages (zip, setup program, MSI), each with
    its SBOM, whose subject is that package by name, version and SHA-512;
  - the setup program and the MSI, and every program of ours inside each
    package, carry an intact Authenticode signature by the same certificate
    as their primary signature, the one Windows shows (a nested one never
    stands in for it)
    (the third-party programs in py\\ and the setup program's plug-ins,
    covered by their package's signature or sums, need none; any they carry
    must be intact); entries are judged as Windows unpacks them, and one
    that leaves the install folder is refused;
  - provenance.intoto.jsonl is a DSSE envelope signed by the same
    certificate, whose in-toto statement names exactly the packages and
    SBOMs, each once, and every digest it gives of them matches;
  - the winget and Scoop manifests name every package by the release's own
    address (the build's QUILLMESH_RELEASE_URL, from the signed provenance)
    and by its SHA-256.

Duplicate JSON or YAML keys, text that is not UTF-8 and oversized metadata
are refused. Each failure is one line, "FAILED: ...", and status 1.

With --package NAME, only that package is checked: SHA256SUMS, its
signature and timestamp, the package's line in it and the signatures in
the package; the folder may hold nothing else of the release, and what was
not checked is said.

usage: verify-release.py FOLDER --cert CERT [--ca CA] [--tsa-ca TSA_CA] [--package NAME]
  CERT    the publisher's signing certificate (PEM; intermediates may follow)
  CA      the root that its chain ends in; without it, CERT is trusted as it is
          and must hold its own root (a self-signed certificate)
  TSA_CA  the roots trusted for timestamps; default: the system's
Needs openssl, osslsigncode, 7z (p7zip-full), msitools, PyYAML and asn1crypto.
"""

import argparse
import base64
import datetime
import hashlib
import json
import os
import pathlib
import re
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "packaging/release"))
# Shared with the step that writes the folder, and with the SBOM writer.
from authenticode import (  # noqa: E402
    covers_its_bytes,
    is_program,
    must_be_signed,
    primary_signature,
    signature_intact,
)
from package_files import (  # noqa: E402
    UnsafeEntry,
    ends_with,
    unpack,
    windows_key,
    windows_name_problem,
    windows_relative,
)
from release_folder import (  # noqa: E402
    PACKAGE_ENDINGS,
    PAYLOAD_TYPE,
    PREDICATE_TYPE,
    PROVENANCE,
    RELEASE_FOLDER,
    SBOM_ENDING,
    STATEMENT_TYPE,
    SUMS,
    SUMS_SIGNATURE,
    SUMS_TIMESTAMP,
    pae,
)

SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"
# The most that is read of a file of metadata (sums, provenance, SBOM,
# manifest), and of a signature or timestamp.
METADATA_LIMIT = 64 << 20
# The most a package may be (an MSI cannot pass 2 GiB).
PACKAGE_LIMIT = 4 << 30
SIGNATURE_LIMIT = 1 << 20
# How deep folders in a release go (winget/<identifier>/<version>/), and
# more.
FOLDER_DEPTH = 8
# The digests a provenance subject may give, as hashlib names them.
DIGESTS = {"sha256": "sha256", "sha384": "sha384", "sha512": "sha512"}


class Failed(Exception):
    pass


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, errors="replace", **options)


def first_line(text):
    return (text.strip().splitlines() or ["?"])[0]


# What the folder holds: regular files only, read within bounds.


def regular_files(folder):
    """{name ('/'-separated): path} of every entry under `folder`, each a
    regular file whose name Windows keeps as it is, no two of them one file
    on Windows: nothing that is not a regular file is opened, so nothing
    can block."""
    found, keys = {}, {}

    def walk(directory, prefix):
        entries = list(os.scandir(directory))
        if not entries and prefix:
            raise Failed(f"{prefix.rstrip('/')}/ is an empty folder: a release holds files only")
        for entry in sorted(entries, key=lambda e: e.name):
            name = prefix + entry.name
            try:
                name.encode("utf-8")
            except UnicodeEncodeError:
                raise Failed(f"{name} has a name that is not UTF-8")
            problem = windows_name_problem(entry.name)
            if problem:
                raise Failed(f"{name!r} is no name on Windows: it {problem}")
            if windows_key(name) in keys:
                raise Failed(f"{keys[windows_key(name)]} and {name} are one file on Windows")
            keys[windows_key(name)] = name
            mode = entry.stat(follow_symlinks=False).st_mode
            if stat.S_ISLNK(mode):
                raise Failed(f"{name} is a symbolic link: a release holds regular files only")
            if stat.S_ISDIR(mode):
                if prefix.count("/") >= FOLDER_DEPTH:
                    raise Failed(f"{name}/ lies deeper than any folder of a release")
                walk(entry.path, name + "/")
            elif stat.S_ISREG(mode):
                found[name] = pathlib.Path(entry.path)
            else:
                raise Failed(f"{name} is not a regular file (a pipe, socket or device)")

    if not folder.is_dir():
        raise Failed(f"{folder} is not a folder")
    walk(folder, "")
    return found


def open_regular(path):
    """The file opened for reading, if it is still a regular file: never
    through a link, and without waiting on a pipe put in its place since
    it was listed."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    if not stat.S_ISREG(os.fstat(descriptor).st_mode):
        os.close(descriptor)
        raise Failed(f"{pathlib.Path(path).name} is not a regular file")
    return os.fdopen(descriptor, "rb")


def read_bounded(path, name, limit=METADATA_LIMIT):
    with open_regular(path) as stream:
        data = stream.read(limit + 1)
    if len(data) > limit:
        raise Failed(f"{name} is larger than {limit >> 20} MiB: no such file is that large")
    return data


def decode(data, name):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Failed(f"{name} is not UTF-8 text (byte {error.start})")


def hold(files, name, work, limit):
    """The file's bytes, read once within `limit`, and a private copy of
    them for openssl: what openssl verifies is what is then read."""
    data = read_bounded(files[name], name, limit)
    copy = work / name
    copy.write_bytes(data)
    return data, copy


def unique_keys(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise ValueError(f"the key {key!r} appears twice")
        seen[key] = value
    return seen


def no_constant(word):
    raise ValueError(f"{word} is no JSON number")


def strict_json(text, name):
    try:
        return json.loads(text, object_pairs_hook=unique_keys, parse_constant=no_constant)
    except (ValueError, RecursionError) as error:
        raise Failed(f"{name} is not valid JSON: {error}")


def strict_yaml(text, name):
    import yaml  # only a release with winget manifests needs it

    class Loader(yaml.SafeLoader):
        def compose_node(self, parent, index):
            # No manifest needs an alias, and aliases nested in aliases
            # make a small file that no one can print.
            if self.check_event(yaml.AliasEvent):
                raise yaml.composer.ComposerError(
                    None, None, "it holds an alias (*)", self.peek_event().start_mark
                )
            return super().compose_node(parent, index)

        def construct_mapping(self, node, deep=False):
            keys = [self.construct_object(k, deep=True) for k, _ in node.value]
            for key in keys:
                if keys.count(key) > 1:
                    raise yaml.constructor.ConstructorError(
                        None, None, f"the key {key!r} appears twice", node.start_mark
                    )
            return super().construct_mapping(node, deep)

    try:
        return yaml.load(text, Loader=Loader)
    except (yaml.YAMLError, RecursionError) as error:
        raise Failed(f"{name} is not valid YAML: {first_line(str(error))}")


def file_digest(path, algorithm="sha256"):
    digest = hashlib.new(algorithm)
    with open_regular(path) as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


# The certificate, the sums' signature and their timestamp.


def leaf(cert, work, pem_name="leaf.pem"):
    """The first certificate of `cert` (the signer), as PEM, and its DER."""
    pem = work / pem_name
    done = run("openssl", "x509", "-in", str(cert), "-out", str(pem))
    if done.returncode != 0:
        raise Failed(f"{cert} holds no certificate: {first_line(done.stderr)}")
    der = subprocess.run(
        ["openssl", "x509", "-in", str(pem), "-outform", "DER"], check=True, capture_output=True
    ).stdout
    return pem, der


def check_code_signing(der, cert):
    """The certificate must be one for code signing, as we sign with."""
    from asn1crypto import x509

    usage = x509.Certificate.load(der).extended_key_usage_value
    if usage is None or "code_signing" not in usage.native:
        raise Failed(f"{cert}: the certificate is not one for code signing (no codeSigning usage)")


def read_sums(text):
    """{name: SHA-256} from SHA256SUMS, as sha256sum writes it; each name
    one that Windows keeps as it is, no two of them one file on Windows."""
    sums, keys = {}, {}
    for number, line in enumerate(text.splitlines(), 1):
        match = re.fullmatch(r"([0-9a-f]{64}) [ *](\S.*)", line)
        if not match:
            raise Failed(f"{SUMS} line {number} is not '<SHA-256>  <file>': {line!r}")
        digest, name = match.groups()
        parts = name.split("/")
        if name.startswith("/") or "\\" in name or {"..", ".", ""} & set(parts):
            raise Failed(f"{SUMS} line {number} names a file outside the folder: {name!r}")
        for part in parts:
            if windows_name_problem(part):
                raise Failed(
                    f"{SUMS} line {number} names {name!r}, no name on Windows: "
                    f"{part!r} {windows_name_problem(part)}"
                )
        if windows_key(name) in keys:
            raise Failed(f"{SUMS} names {name} twice (as {keys[windows_key(name)]})")
        keys[windows_key(name)] = name
        sums[name] = digest
    return sums


def timestamp_time(files, signature, tsa_roots, work):
    """The time that the timestamp of SHA256SUMS.p7s (`signature`, a held
    copy) proves: the genTime of its signed token, once that verifies over
    the signature. None without a timestamp."""
    if SUMS_TIMESTAMP not in files:
        return None
    data, reply = hold(files, SUMS_TIMESTAMP, work, SIGNATURE_LIMIT)
    done = run(
        *["openssl", "ts", "-verify", "-data", str(signature)],
        *["-in", str(reply), "-CAfile", str(tsa_roots)],
    )
    if done.returncode != 0:
        reason = (done.stderr.strip().splitlines() or ["?"])[-1]
        raise Failed(
            f"{SUMS_TIMESTAMP}: the timestamp does not verify over {SUMS_SIGNATURE}: {reason}"
        )
    # Only the token is signed: the reply's status text around it is not,
    # so nothing is read from that.
    from asn1crypto import tsp

    try:
        token = tsp.TimeStampResp.load(data, strict=True)["time_stamp_token"]
        signed = token["content"]["encap_content_info"]
        if signed["content_type"].native != "tst_info":
            raise ValueError("the token holds no TSTInfo")
        moment = signed["content"].parsed["gen_time"].native
    except (ValueError, TypeError, KeyError, AttributeError) as error:
        raise Failed(f"{SUMS_TIMESTAMP}: its token cannot be read: {error}")
    return int(moment.timestamp())


def verify_sums_signature(sums, signature, cert, roots, leaf_der, at, work):
    """`sums` and `signature` are held copies."""
    signer = work / "sums-signer.pem"
    command = ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", str(signature)]
    command += ["-content", str(sums), "-purpose", "any", "-out", str(work / "content")]
    # First the signature itself, whoever made it; then who made it; then
    # that certificate's chain to the trusted root, and to nothing else:
    # neither OpenSSL's default folder nor its store.
    done = run(*command, "-noverify", "-signer", str(signer))
    if done.returncode != 0:
        raise Failed(
            f"{SUMS_SIGNATURE} is no valid signature over {SUMS}: {first_line(done.stderr)}"
        )
    _, signer_der = leaf(signer, work, "sums-signer-leaf.pem")
    if signer_der != leaf_der:
        subject = run("openssl", "x509", "-in", str(signer), "-noout", "-subject").stdout
        raise Failed(f"{SUMS_SIGNATURE} is signed by another certificate ({subject.strip()})")
    done = run(
        *command,
        *["-CAfile", str(roots), "-no-CApath", "-no-CAstore", "-certfile", str(cert)],
        *(["-attime", str(at)] if at is not None else []),
    )
    if done.returncode != 0:
        why = [line for line in done.stderr.splitlines() if "Verify error" in line]
        raise Failed(
            f"{SUMS_SIGNATURE}: the certificate does not chain to {roots}: "
            + (why[0].split("Verify error:", 1)[-1] if why else first_line(done.stderr))
        )


def verify_files(files, sums, only=None):
    """Every file named in the sums is there and matches; every file there
    is named. With `only`, that one file alone. Returns the bytes of each
    file but the packages, read once and hashed: what is read of them later
    is what matched."""
    held = {}
    for name, digest in sums.items():
        if only and name != only:
            continue
        if name not in files:
            raise Failed(f"{name} is named in {SUMS} but is not in the folder")
        # Metadata is read whole later: one too large to be any is not
        # hashed first.
        package = "/" not in name and ends_with(name, *PACKAGE_ENDINGS)
        limit = PACKAGE_LIMIT if package else METADATA_LIMIT
        if files[name].stat().st_size > limit:
            raise Failed(f"{name} is larger than {limit >> 20} MiB: no such file is that large")
        if not package:
            held[name] = read_bounded(files[name], name)
        found = hashlib.sha256(held[name]).hexdigest() if not package else file_digest(files[name])
        if found != digest:
            raise Failed(f"{name} does not match its SHA-256 in {SUMS}")
    for name in files:
        if name not in sums and name not in (SUMS, SUMS_SIGNATURE, SUMS_TIMESTAMP):
            raise Failed(f"{name} is in the folder but not in {SUMS}")
    return held


# The packages and the programs in them.


def authenticode_problem(path, roots, leaf_sha256, tsa_roots):
    """What is wrong with the Authenticode signature of `path`, or ""."""
    done = run(
        *["osslsigncode", "verify", "-in", str(path), "-CAfile", str(roots), "-ignore-cdp"],
        *["-TSA-CAfile", str(tsa_roots), "-require-leaf-hash", f"sha256:{leaf_sha256}"],
    )
    # The primary signature decides, as Windows shows it: a nested one,
    # ours or not, never stands in for it.
    primary = primary_signature(done.stdout + done.stderr)
    covers = covers_its_bytes(primary)
    if covers is None:
        return "carries no signature"
    if not covers:
        return "has a signature that does not cover its bytes"
    if not re.search(r"(?m)^Leaf hash match: ok\s*$", primary):
        return "is signed by another certificate"
    if "Timestamp Server Signature verification: failed" in primary:
        return "has a timestamp that does not verify"
    if not re.search(r"(?m)^Signature verification: ok\s*$", primary):
        failed = [line.strip() for line in primary.splitlines() if "rror" in line]
        return "has a signature that does not verify: " + (failed[-1] if failed else "?")
    return ""


def package_files(name, package, work):
    """The files of a package as Windows gets them; for the zip and the MSI,
    all inside one install folder."""
    try:
        files = unpack(package, work / f"unpacked-{len(list(work.iterdir()))}")
        for relative in files:
            windows_relative(relative)
    except UnsafeEntry as entry:
        raise Failed(f"{name}: an entry Windows would unpack elsewhere or otherwise: {entry}")
    except Exception as error:  # a package that its tool cannot read
        detail = getattr(error, "stderr", b"") or b""
        detail = detail.decode(errors="replace") if isinstance(detail, bytes) else str(detail)
        raise Failed(f"{name} cannot be unpacked: {first_line(detail or str(error))}")
    if ends_with(name, ".zip", ".msi"):
        tops = {relative.replace("\\", "/").split("/")[0].lower() for relative in files}
        outside = sorted(r for r in files if "/" not in r.replace("\\", "/"))
        if len(tops) != 1 or outside:
            raise Failed(f"{name}: entries outside the install folder: {outside or sorted(tops)}")
    return files


def verify_package(name, package, roots, leaf_sha256, tsa_roots, work):
    """Returns how many signatures of ours it verified."""
    verified = 0
    if not ends_with(name, ".zip"):
        problem = authenticode_problem(package, roots, leaf_sha256, tsa_roots)
        if problem:
            raise Failed(f"{name} {problem}")
        verified += 1
    for relative, path in sorted(package_files(name, package, work).items()):
        if not is_program(path):
            continue
        if not must_be_signed(name, relative):
            if signature_intact(path) is False:
                raise Failed(f"{name}: {relative} has a signature that does not cover its bytes")
            continue
        problem = authenticode_problem(path, roots, leaf_sha256, tsa_roots)
        if problem:
            raise Failed(f"{name}: {relative} {problem}")
        verified += 1
    return verified


def packages_of(sums):
    """The three packages that SHA256SUMS names at its top, one of each:
    their endings compared as Windows compares them, without case."""
    packages = []
    for ending in PACKAGE_ENDINGS:
        found = sorted(n for n in sums if "/" not in n and ends_with(n, ending))
        if len(found) != 1:
            raise Failed(f"{SUMS} names {len(found)} packages ending in {ending}, not one")
        packages += found
    return packages


# The provenance, the SBOMs and the manifests.


def digest_of(name, algorithm, files, held):
    """The digest of a file that matched the sums: of its held bytes, or
    (a package) read as a stream."""
    if name in held:
        return hashlib.new(algorithm, held[name]).hexdigest()
    return file_digest(files[name], algorithm)


def verify_provenance(files, held, packages, cert_pem, work):
    """Returns the statement."""
    lines = [line for line in decode(held[PROVENANCE], PROVENANCE).splitlines() if line.strip()]
    if len(lines) != 1:
        raise Failed(f"{PROVENANCE} holds {len(lines)} lines, not one DSSE envelope")
    envelope = strict_json(lines[0], PROVENANCE)
    try:
        payload = base64.b64decode(envelope["payload"], validate=True)
        signatures = [base64.b64decode(s["sig"], validate=True) for s in envelope["signatures"]]
        payload_type = envelope["payloadType"]
    except (ValueError, KeyError, TypeError):
        raise Failed(f"{PROVENANCE} is not one DSSE envelope")
    if payload_type != PAYLOAD_TYPE:
        raise Failed(f"{PROVENANCE}: its payload type is not {PAYLOAD_TYPE}")
    public_key = work / "public.pem"
    subprocess.run(
        ["openssl", "x509", "-in", str(cert_pem), "-noout", "-pubkey", "-out", str(public_key)],
        check=True,
    )
    (work / "pae").write_bytes(pae(PAYLOAD_TYPE, payload))
    good = 0
    for number, signature in enumerate(signatures):
        (work / f"dsse-{number}").write_bytes(signature)
        done = run(
            *["openssl", "dgst", "-sha256", "-verify", str(public_key)],
            *["-signature", str(work / f"dsse-{number}"), str(work / "pae")],
        )
        good += done.returncode == 0
    if not good:
        raise Failed(f"{PROVENANCE}: no signature by the certificate covers its statement")
    # Signed: now read as strictly as it was checked.
    try:
        text = payload.decode("utf-8")
    except UnicodeDecodeError:
        raise Failed(f"{PROVENANCE}: its statement is not UTF-8")
    statement = strict_json(text, f"{PROVENANCE}: its statement")
    try:
        subjects = statement["subject"]
        statement["predicate"]["runDetails"]["builder"]["id"]
        if not isinstance(subjects, list):
            raise TypeError
    except (KeyError, TypeError):
        raise Failed(f"{PROVENANCE}: its statement is not an in-toto statement of provenance")
    if (statement.get("_type"), statement.get("predicateType")) != (STATEMENT_TYPE, PREDICATE_TYPE):
        raise Failed(f"{PROVENANCE}: its statement is not SLSA provenance v1 (in-toto v1)")
    expected = set(packages) | {p + SBOM_ENDING for p in packages}
    named = set()
    for subject in subjects:
        name = subject.get("name") if isinstance(subject, dict) else None
        digests = subject.get("digest") if isinstance(subject, dict) else None
        if not isinstance(name, str) or not isinstance(digests, dict) or "sha256" not in digests:
            raise Failed(f"{PROVENANCE}: a subject without a name and a SHA-256: {subject!r}")
        if name in named:
            raise Failed(f"{PROVENANCE}: the subject {name} is named twice")
        named.add(name)
        if name not in expected:
            raise Failed(f"{PROVENANCE}: the subject {name} is no package or SBOM of this release")
        for algorithm, digest in digests.items():
            if algorithm not in DIGESTS:
                raise Failed(
                    f"{PROVENANCE}: the subject {name} gives a digest of unknown kind {algorithm!r}"
                )
            if not isinstance(digest, str) or digest.lower() != digest_of(
                name, algorithm, files, held
            ):
                raise Failed(
                    f"{PROVENANCE}: the {algorithm} of the subject {name} is not the file's"
                )
    if named != expected:
        raise Failed(f"{PROVENANCE}: its subjects leave out {sorted(expected - named)}")
    return statement


def release_settings(statement):
    """The version and the release address that the signed statement gives."""
    try:
        settings = statement["predicate"]["buildDefinition"]["externalParameters"]["settings"]
        version, address = settings["version"], settings.get("QUILLMESH_RELEASE_URL", "")
        if not isinstance(version, str) or not isinstance(address, str):
            raise TypeError
    except (KeyError, TypeError):
        raise Failed(f"{PROVENANCE}: its statement names no version")
    base = address.replace("<version>", version)
    return version, (base if base.endswith("/") or not base else base + "/")


def verify_sboms(files, held, packages, version):
    for package in packages:
        name = package + SBOM_ENDING
        sbom = strict_json(decode(held[name], name), name)
        try:
            primary = sbom["metadata"]["component"]
            properties = {p["name"]: p["value"] for p in primary.get("properties", [])}
            hashes = {h["alg"]: h["content"] for h in primary["hashes"]}
            subject = (properties.get("bsi:component:filename"), primary["version"])
        except (KeyError, TypeError, AttributeError):
            raise Failed(f"{name} names no package as its subject")
        if subject != (package, version) or hashes.get("SHA-512") != file_digest(
            files[package], "sha512"
        ):
            raise Failed(f"{name} is not the SBOM of {package} {version}: it describes {subject}")


def manifest_urls(name, manifest):
    """[(url, hash)] of a winget installer manifest or a Scoop manifest."""
    if not isinstance(manifest, dict):
        raise Failed(f"{name} is not a manifest (no mapping at its top)")
    pairs = []
    if name.startswith("winget/"):
        installers = manifest.get("Installers")
        if not isinstance(installers, list) or not installers:
            raise Failed(f"{name} lists no installers")
        for installer in installers:
            if not isinstance(installer, dict):
                raise Failed(f"{name}: an installer that is not a mapping")
            pairs.append((installer.get("InstallerUrl"), installer.get("InstallerSha256")))
    else:
        architectures = manifest.get("architecture") or {}
        if not isinstance(architectures, dict):
            raise Failed(f"{name}: its architectures are not a mapping")
        for bits in [manifest, *architectures.values()]:
            if not isinstance(bits, dict):
                raise Failed(f"{name}: an architecture that is not a mapping")
            if "url" in bits or "hash" in bits or bits is not manifest:
                pairs.append((bits.get("url"), bits.get("hash")))
    for url, digest in pairs:
        if not isinstance(url, str) or not isinstance(digest, str):
            raise Failed(f"{name}: a download without one URL and one hash: {url!r}")
    return pairs


def known_files(sums, packages, version):
    """Every file that SHA256SUMS names is one the release is made of, and
    so one that is judged: a package, its SBOM, the provenance, a winget
    manifest of this version or a Scoop manifest. Names are compared as
    they are: each was judged by its kind's own, so another spelling is
    another file."""
    known = {*packages, *(p + SBOM_ENDING for p in packages), PROVENANCE}
    for name in sums:
        parts = name.split("/")
        winget = len(parts) == 4 and parts[0] == "winget" and parts[2] == version
        scoop = len(parts) == 2 and parts[0] == "scoop"
        if (
            name in known
            or (winget and name.endswith(".yaml"))
            or (scoop and name.endswith(".json"))
        ):
            continue
        raise Failed(
            f"{name} is no file of a release of {version}: not one of its packages, their "
            "SBOMs, its provenance or its winget and Scoop manifests"
        )


def verify_manifests(held, sums, packages, version, base):
    """Returns how many manifests that download packages it checked."""
    manifests = sorted(n for n in sums if n.startswith(("winget/", "scoop/")))
    if manifests and not base:
        raise Failed(f"{manifests[0]}: the provenance names no release address to check it by")
    checked = 0
    for name in manifests:
        text = decode(held[name], name)
        winget = name.startswith("winget/")
        manifest = strict_yaml(text, name) if winget else strict_json(text, name)
        if not isinstance(manifest, dict):
            raise Failed(f"{name} is not a manifest (no mapping at its top)")
        given = manifest.get("PackageVersion" if winget else "version")
        if not isinstance(given, (str, int, float)) or str(given) != version:
            raise Failed(f"{name}: its version is not {version}")
        # winget knows a manifest by its type, whatever its file's name.
        kind = manifest.get("ManifestType", "")
        kind = kind.lower() if isinstance(kind, str) else kind
        if winget and kind not in ("installer", "singleton") and "Installers" not in manifest:
            continue
        wanted = [p for p in packages if ends_with(p, ".msi", "-setup.exe")] if winget else None
        found = []
        for url, digest in manifest_urls(name, manifest):
            package = url[len(base) :] if url.startswith(base) else None
            if package not in packages:
                raise Failed(f"{name}: {url} is no package of this release at {base}")
            if digest.lower() != sums[package]:
                raise Failed(f"{name}: the SHA-256 of {package} is not the file's")
            found.append(package)
        if winget and sorted(found) != sorted(wanted):
            raise Failed(f"{name}: its installers are {sorted(found)}, not {sorted(wanted)}")
        if not winget and (not found or set(found) != {packages[0]}):
            raise Failed(f"{name}: it downloads {sorted(set(found))}, not {packages[0]}")
        checked += 1
    return checked


# The whole.


def named_files(folder, names):
    """{name: path} of those of `names` that are in `folder`, each a regular
    file: the rest of the folder is not looked at."""
    files = {}
    for name in names:
        try:
            mode = os.lstat(folder / name).st_mode
        except FileNotFoundError:
            continue
        if not stat.S_ISREG(mode):
            raise Failed(f"{name} is not a regular file")
        files[name] = folder / name
    return files


def verify(folder, cert, ca, tsa_ca, work, only=None):
    if only:
        files = named_files(folder, (only, SUMS, SUMS_SIGNATURE, SUMS_TIMESTAMP))
    else:
        files = regular_files(folder)
    for name in (SUMS, SUMS_SIGNATURE) + (() if only else (PROVENANCE,)):
        if name not in files:
            what = f"{SUMS} is signed by nothing" if name == SUMS_SIGNATURE else "not a release"
            if (folder / RELEASE_FOLDER / SUMS).is_file():  # cpack's folder given
                what += f" (the release is in {folder / RELEASE_FOLDER})"
            raise Failed(f"{name} is missing: {what}")
    cert_pem, leaf_der = leaf(cert, work)
    check_code_signing(leaf_der, cert)
    leaf_sha256 = hashlib.sha256(leaf_der).hexdigest()
    roots = ca or cert
    tsa_roots = tsa_ca or SYSTEM_ROOTS
    sums_data, sums_copy = hold(files, SUMS, work, METADATA_LIMIT)
    _, signature = hold(files, SUMS_SIGNATURE, work, SIGNATURE_LIMIT)
    at = timestamp_time(files, signature, tsa_roots, work)
    verify_sums_signature(sums_copy, signature, cert, roots, leaf_der, at, work)
    sums = read_sums(decode(sums_data, SUMS))
    subject = run("openssl", "x509", "-in", str(cert_pem), "-noout", "-subject").stdout.strip()
    stamped = (
        "timestamped " + datetime.datetime.fromtimestamp(at, datetime.timezone.utc).isoformat()
        if at is not None
        else "no timestamp"
    )
    if only:
        if only not in sums:
            raise Failed(f"{only} is not named in {SUMS}")
        verify_files(files, sums, only)
        signed = verify_package(only, files[only], roots, leaf_sha256, tsa_roots, work)
        print(
            f"package verified: {only} matches {SUMS}, signed by {subject} ({stamped}); "
            f"{signed} signatures of ours intact. Not checked: the provenance, the SBOMs, "
            f"the manifests and the {len(sums) - 1} other files that {SUMS} names"
        )
        return
    held = verify_files(files, sums)
    packages = packages_of(sums)
    for package in packages:
        if package + SBOM_ENDING not in sums:
            raise Failed(f"{package} has no SBOM ({package}{SBOM_ENDING})")
    statement = verify_provenance(files, held, packages, cert_pem, work)
    version, base = release_settings(statement)
    known_files(sums, packages, version)
    signed = sum(verify_package(n, files[n], roots, leaf_sha256, tsa_roots, work) for n in packages)
    verify_sboms(files, held, packages, version)
    manifests = verify_manifests(held, sums, packages, version, base)
    builder = statement["predicate"]["runDetails"]["builder"]["id"]
    print(
        f"release verified: {SUMS} signed by {subject} ({stamped}); {len(sums)} files match it; "
        f"{len(packages)} packages of {version} with their SBOMs and {signed} signatures of ours "
        f"intact; provenance from {builder} signed; "
        + (f"{manifests} winget and Scoop manifests agree" if manifests else "no manifests")
    )


def main():
    # A name that is not UTF-8 is shown escaped, never a traceback.
    sys.stdout.reconfigure(errors="backslashreplace")
    parser = argparse.ArgumentParser(usage=__doc__.split("usage: ")[1].split("\n")[0])
    parser.add_argument("folder", type=pathlib.Path)
    parser.add_argument("--cert", type=pathlib.Path, required=True)
    parser.add_argument("--ca", type=pathlib.Path)
    parser.add_argument("--tsa-ca", type=pathlib.Path)
    parser.add_argument("--package")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="verify-release-") as work:
        try:
            verify(args.folder, args.cert, args.ca, args.tsa_ca, pathlib.Path(work), args.package)
        except Failed as failure:
            print(f"FAILED: {failure}")
            raise SystemExit(1)
        except Exception as error:
            # Whatever the input, one line and a failure: never a traceback.
            print(f"FAILED: {args.folder}: cannot be checked: {type(error).__name__}: {error}")
            raise SystemExit(1)


if __name__ == "__main__":
    main()
