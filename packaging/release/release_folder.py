"""The release folder as cpack leaves it and tools/verify-release.py reads
it: the names of what seals it, and which of its files the sums cover.
Shared by seal-release.py and the verifier."""

import hashlib
import json

SUMS = "SHA256SUMS"
SUMS_SIGNATURE = SUMS + ".p7s"
SUMS_TIMESTAMP = SUMS_SIGNATURE + ".tsr"
PROVENANCE = "provenance.intoto.jsonl"
CPACK_WORK = "_CPack_Packages"
PAYLOAD_TYPE = "application/vnd.in-toto+json"
STATEMENT_TYPE = "https://in-toto.io/Statement/v1"
PREDICATE_TYPE = "https://slsa.dev/provenance/v1"
# The packages, by how their names end.
PACKAGE_ENDINGS = (".zip", "-setup.exe", ".msi")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def pae(payload_type, payload):
    """DSSE's pre-authentication encoding: what the signature covers."""
    kind = payload_type.encode()
    return b"DSSEv1 %d %s %d %s" % (len(kind), kind, len(payload), payload)


def cpack_description(path):
    """Whether `path` is the description of the MSI step that cpack leaves
    beside the packages (copied there after this script, with the build's
    paths in it): cpack's, and no part of a release."""
    try:
        description = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError, ValueError):
        return False
    return isinstance(description, dict) and {"formatVersionMajor", "packageName"} <= set(
        description
    )


def release_files(folder):
    """Every file of the release folder but the sums and their signature,
    cpack's working folder and its description of the MSI step, by its path
    in the folder ('/'-separated)."""
    names = []
    for path in folder.rglob("*"):
        relative = path.relative_to(folder).as_posix()
        if relative.split("/")[0] == CPACK_WORK or not path.is_file():
            continue
        if relative in (SUMS, SUMS_SIGNATURE, SUMS_TIMESTAMP):
            continue
        if "/" not in relative and relative.endswith(".json") and cpack_description(path):
            continue
        names.append(relative)
    return sorted(names)
