"""Verifies a signed release folder offline, as anyone who downloads it can:

  - SHA256SUMS.p7s is a valid CMS signature over SHA256SUMS by the given
    certificate, its chain ending in a trusted root; with SHA256SUMS.p7s.tsr,
    that RFC 3161 timestamp over the signature verifies, and the chain is
    judged at its time;
  - every file of the folder is in SHA256SUMS and matches it, and every file
    it names is there;
  - the setup program and the MSI, and every program of ours inside each
    package, carry an intact Authenticode signature by the same certificate
    (the third-party programs in py\\ and the setup program's plug-ins,
    covered by their package's signature or sums, need none; any they carry
    must be intact);
  - provenance.intoto.jsonl is a DSSE envelope signed by the same
    certificate, whose in-toto statement names exactly the packages and
    SBOMs of SHA256SUMS, by the same SHA-256;
  - the winget and Scoop manifests name each package by its SHA-256.

Each failure is one line, "FAILED: ...", and status 1; nothing is skipped.
cpack's working folder (_CPack_Packages) and its description of the MSI
step (a .json beside the packages) are not part of a release and are set
aside.

usage: verify-release.py RELEASE_FOLDER --cert CERT [--ca CA] [--tsa-ca TSA_CA]
  CERT    the publisher's signing certificate (PEM; intermediates may follow)
  CA      the root that its chain ends in; without it, CERT is trusted as it is
          and must hold its own root (a self-signed certificate)
  TSA_CA  the roots trusted for timestamps; default: the system's
Needs openssl, osslsigncode, 7z (p7zip-full), msitools and PyYAML.
"""

import argparse
import base64
import datetime
import hashlib
import json
import pathlib
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "packaging/release"))
# Shared with the step that writes the folder, and with the SBOM writer.
from authenticode import (
    covers_its_bytes,
    is_program,
    must_be_signed,
    signature_intact,
)  # noqa: E402
from package_files import unpack  # noqa: E402
from release_folder import (  # noqa: E402
    PACKAGE_ENDINGS,
    PAYLOAD_TYPE,
    PREDICATE_TYPE,
    PROVENANCE,
    STATEMENT_TYPE,
    SUMS,
    SUMS_SIGNATURE,
    SUMS_TIMESTAMP,
    pae,
    release_files,
    sha256,
)

SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"


class Failed(Exception):
    pass


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


def leaf(cert, work):
    """The first certificate of `cert` (the signer), as PEM, and the SHA-256
    of its DER."""
    pem = work / "leaf.pem"
    done = run("openssl", "x509", "-in", str(cert), "-out", str(pem))
    if done.returncode != 0:
        raise Failed(f"{cert} holds no certificate: {done.stderr.strip()}")
    der = subprocess.run(
        ["openssl", "x509", "-in", str(pem), "-outform", "DER"], check=True, capture_output=True
    ).stdout
    return pem, hashlib.sha256(der).hexdigest()


def read_sums(folder):
    """{name: SHA-256} from SHA256SUMS, as sha256sum writes it."""
    sums = {}
    text = (folder / SUMS).read_text(encoding="utf-8")
    for number, line in enumerate(text.splitlines(), 1):
        match = re.fullmatch(r"([0-9a-f]{64}) [ *](\S.*)", line)
        if not match:
            raise Failed(f"{SUMS} line {number} is not '<SHA-256>  <file>': {line!r}")
        digest, name = match.groups()
        parts = name.split("/")
        if name.startswith("/") or "\\" in name or ".." in parts or "" in parts:
            raise Failed(f"{SUMS} line {number} names a file outside the folder: {name!r}")
        if name in sums:
            raise Failed(f"{SUMS} names {name} twice")
        sums[name] = digest
    return sums


def timestamp_time(folder, tsa_roots):
    """The time that the timestamp of SHA256SUMS.p7s proves, as a Unix time;
    None without a timestamp."""
    reply = folder / SUMS_TIMESTAMP
    if not reply.exists():
        return None
    done = run(
        *["openssl", "ts", "-verify", "-data", str(folder / SUMS_SIGNATURE)],
        *["-in", str(reply), "-CAfile", str(tsa_roots)],
    )
    if done.returncode != 0:
        raise Failed(
            f"{SUMS_TIMESTAMP}: the timestamp does not verify over {SUMS_SIGNATURE}: "
            + (done.stderr.strip().splitlines() or ["?"])[-1]
        )
    text = run("openssl", "ts", "-reply", "-in", str(reply), "-text").stdout
    when = re.search(r"^Time stamp: (\w+ +\d+ [\d:]+)(?:\.\d+)? (\d{4}) GMT$", text, re.M)
    moment = datetime.datetime.strptime(f"{when.group(1)} {when.group(2)}", "%b %d %H:%M:%S %Y")
    return int(moment.replace(tzinfo=datetime.timezone.utc).timestamp())


def verify_sums_signature(folder, cert, roots, leaf_sha256, at, work):
    signature, signer = folder / SUMS_SIGNATURE, work / "sums-signer.pem"
    command = ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", str(signature)]
    command += ["-content", str(folder / SUMS), "-purpose", "any", "-out", str(work / "content")]
    # First the signature itself, whoever made it; then who made it; then
    # that certificate's chain to the trusted root.
    done = run(*command, "-noverify", "-signer", str(signer))
    if done.returncode != 0:
        reason = (done.stderr.strip().splitlines() or ["?"])[0]
        raise Failed(f"{SUMS_SIGNATURE} is no valid signature over {SUMS}: {reason}")
    _, signer_sha256 = leaf(signer, work)
    if signer_sha256 != leaf_sha256:
        subject = run("openssl", "x509", "-in", str(signer), "-noout", "-subject").stdout
        raise Failed(f"{SUMS_SIGNATURE} is signed by another certificate ({subject.strip()})")
    done = run(
        *command,
        *["-CAfile", str(roots), "-certfile", str(cert)],
        *(["-attime", str(at)] if at is not None else []),
    )
    if done.returncode != 0:
        reason = (done.stderr.strip().splitlines() or ["?"])[0]
        raise Failed(f"{SUMS_SIGNATURE}: the certificate does not chain to {roots}: {reason}")


def verify_files(folder, sums):
    for name, digest in sums.items():
        if not (folder / name).is_file():
            raise Failed(f"{name} is named in {SUMS} but is not in the folder")
        if sha256(folder / name) != digest:
            raise Failed(f"{name} does not match its SHA-256 in {SUMS}")
    for name in release_files(folder):
        if name not in sums:
            raise Failed(f"{name} is in the folder but not in {SUMS}")
    if PROVENANCE not in sums:
        raise Failed(f"{PROVENANCE} is missing from {SUMS}")


def authenticode_problem(path, roots, leaf_sha256, tsa_roots):
    """What is wrong with the Authenticode signature of `path`, or ""."""
    done = run(
        *["osslsigncode", "verify", "-in", str(path), "-CAfile", str(roots), "-ignore-cdp"],
        *["-TSA-CAfile", str(tsa_roots), "-require-leaf-hash", f"sha256:{leaf_sha256}"],
    )
    output = done.stdout + done.stderr
    covers = covers_its_bytes(output)
    if covers is None:
        return "carries no signature"
    if not covers:
        return "has a signature that does not cover its bytes"
    if "Leaf hash match: ok" not in output:
        return "is signed by another certificate"
    if "Timestamp Server Signature verification: failed" in output:
        return "has a timestamp that does not verify"
    if done.returncode != 0:
        failed = [line.strip() for line in output.splitlines() if "rror" in line]
        return "has a signature that does not verify: " + (failed[-1] if failed else "?")
    return ""


def verify_packages(folder, packages, roots, leaf_sha256, tsa_roots, work):
    """Returns how many signatures of ours it verified."""
    verified = 0
    for name in packages:
        package = folder / name
        if not name.endswith(".zip"):
            problem = authenticode_problem(package, roots, leaf_sha256, tsa_roots)
            if problem:
                raise Failed(f"{name} {problem}")
            verified += 1
        files = unpack(package, work / f"unpacked-{len(list(work.iterdir()))}")
        for relative, path in sorted(files.items()):
            if not is_program(path):
                continue
            if not must_be_signed(name, relative):
                if signature_intact(path) is False:
                    raise Failed(
                        f"{name}: {relative} has a signature that does not cover its bytes"
                    )
                continue
            problem = authenticode_problem(path, roots, leaf_sha256, tsa_roots)
            if problem:
                raise Failed(f"{name}: {relative} {problem}")
            verified += 1
    return verified


def verify_provenance(folder, sums, cert_pem, work):
    """Returns the statement's builder id."""
    lines = (folder / PROVENANCE).read_text(encoding="utf-8").splitlines()
    try:
        (envelope,) = [json.loads(line) for line in lines if line.strip()]
        payload = base64.b64decode(envelope["payload"], validate=True)
        signatures = [base64.b64decode(s["sig"], validate=True) for s in envelope["signatures"]]
    except (ValueError, KeyError, TypeError):
        raise Failed(f"{PROVENANCE} is not one DSSE envelope")
    if envelope.get("payloadType") != PAYLOAD_TYPE:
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
    try:
        statement = json.loads(payload)
        named = {s["name"]: s["digest"]["sha256"] for s in statement["subject"]}
        builder = statement["predicate"]["runDetails"]["builder"]["id"]
    except (ValueError, KeyError, TypeError):
        raise Failed(f"{PROVENANCE}: its statement is not an in-toto statement of provenance")
    if (statement.get("_type"), statement.get("predicateType")) != (STATEMENT_TYPE, PREDICATE_TYPE):
        raise Failed(f"{PROVENANCE}: its statement is not SLSA provenance v1 (in-toto v1)")
    expected = {
        n: d
        for n, d in sums.items()
        if "/" not in n
        and n.endswith(PACKAGE_ENDINGS + tuple(e + ".cdx.json" for e in PACKAGE_ENDINGS))
    }
    if named != expected:
        differ = sorted(set(named.items()) ^ set(expected.items()))
        raise Failed(
            f"{PROVENANCE}: its subjects are not the packages and SBOMs of {SUMS}: {differ}"
        )
    return builder


def verify_manifests(folder, sums):
    """Returns how many manifests it checked."""
    import yaml  # only a release with manifests needs it

    by_name = {n: d for n, d in sums.items() if "/" not in n}
    checked = 0
    for name in sums:
        if name.startswith("winget/") and name.endswith(".installer.yaml"):
            manifest = yaml.safe_load((folder / name).read_text(encoding="utf-8"))
            for installer in manifest.get("Installers", []):
                package = installer["InstallerUrl"].rsplit("/", 1)[-1]
                if str(installer["InstallerSha256"]).lower() != by_name.get(package):
                    raise Failed(f"{name}: the SHA-256 of {package} is not the file's")
            checked += 1
        elif name.startswith("scoop/") and name.endswith(".json"):
            manifest = json.loads((folder / name).read_text(encoding="utf-8"))
            for bits in manifest.get("architecture", {}).values():
                package = bits["url"].rsplit("/", 1)[-1]
                if bits["hash"].lower() != by_name.get(package):
                    raise Failed(f"{name}: the SHA-256 of {package} is not the file's")
            checked += 1
    return checked


def verify(folder, cert, ca, tsa_ca, work):
    for name in (SUMS, SUMS_SIGNATURE, PROVENANCE):
        if not (folder / name).is_file():
            what = f"{SUMS} is signed by nothing" if name == SUMS_SIGNATURE else "not a release"
            raise Failed(f"{name} is missing: {what}")
    cert_pem, leaf_sha256 = leaf(cert, work)
    roots = ca or cert
    tsa_roots = tsa_ca or SYSTEM_ROOTS
    at = timestamp_time(folder, tsa_roots)
    verify_sums_signature(folder, cert, roots, leaf_sha256, at, work)
    sums = read_sums(folder)
    verify_files(folder, sums)
    packages = sorted(n for n in sums if "/" not in n and n.endswith(PACKAGE_ENDINGS))
    if not packages:
        raise Failed(f"{SUMS} names no package")
    signed = verify_packages(folder, packages, roots, leaf_sha256, tsa_roots, work)
    builder = verify_provenance(folder, sums, cert_pem, work)
    manifests = verify_manifests(folder, sums)
    subject = run("openssl", "x509", "-in", str(cert_pem), "-noout", "-subject").stdout.strip()
    stamped = (
        "timestamped " + datetime.datetime.fromtimestamp(at, datetime.timezone.utc).isoformat()
        if at is not None
        else "no timestamp"
    )
    print(
        f"release verified: {SUMS} signed by {subject} ({stamped}); {len(sums)} files match it; "
        f"{len(packages)} packages with {signed} signatures of ours intact; "
        f"provenance from {builder} signed; "
        + (f"{manifests} winget and Scoop manifests agree" if manifests else "no manifests")
    )


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("usage: ")[1].split("\n")[0])
    parser.add_argument("folder", type=pathlib.Path)
    parser.add_argument("--cert", type=pathlib.Path, required=True)
    parser.add_argument("--ca", type=pathlib.Path)
    parser.add_argument("--tsa-ca", type=pathlib.Path)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="verify-release-") as work:
        try:
            verify(args.folder, args.cert, args.ca, args.tsa_ca, pathlib.Path(work))
        except Failed as failure:
            print(f"FAILED: {failure}")
            raise SystemExit(1)


if __name__ == "__main__":
    main()
