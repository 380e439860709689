"""The release folder: what is published of a build, laid out by
seal-release.py inside cpack's package folder, and read by
tools/verify-release.py. Shared by both.

It holds the packages, their SBOMs, the winget and Scoop manifests, the
signed provenance, SHA256SUMS over all of these and the sums' signature and
timestamp: nothing else, so that every file in it is judged."""

import hashlib
import os
import shutil

SUMS = "SHA256SUMS"
SUMS_SIGNATURE = SUMS + ".p7s"
SUMS_TIMESTAMP = SUMS_SIGNATURE + ".tsr"
PROVENANCE = "provenance.intoto.jsonl"
# Inside cpack's package folder.
RELEASE_FOLDER = "release"
MANIFEST_FOLDERS = ("winget", "scoop")
SBOM_ENDING = ".cdx.json"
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


def lay_out(package_folder, stem, manifests):
    """Makes the release folder anew inside cpack's package folder: this
    build's packages (`stem` and a package ending) and their SBOMs, and with
    `manifests` the winget and Scoop manifests, linked (or copied) from
    there. Nothing else of the package folder goes in: not cpack's own
    files, and not what an earlier build left there (another version's
    packages, SBOMs and manifests), so that no leftover is ever sealed.
    Returns it."""
    folder = package_folder / RELEASE_FOLDER
    if folder.is_symlink() or folder.is_file():
        folder.unlink()
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    names = [stem + ending + sbom for ending in PACKAGE_ENDINGS for sbom in ("", SBOM_ENDING)]
    paths = [package_folder / name for name in names]
    for top in MANIFEST_FOLDERS if manifests else ():
        paths += sorted((package_folder / top).rglob("*"))
    for path in paths:
        if not path.is_file() or path.is_symlink():
            continue
        relative = path.relative_to(package_folder)
        (folder / relative).parent.mkdir(parents=True, exist_ok=True)
        try:
            os.link(path, folder / relative)
        except OSError:
            shutil.copyfile(path, folder / relative)
    return folder


def release_files(folder):
    """Every file of the release folder but the sums and their signature,
    by its path in the folder ('/'-separated)."""
    names = []
    for path in folder.rglob("*"):
        relative = path.relative_to(folder).as_posix()
        if path.is_file() and relative not in (SUMS, SUMS_SIGNATURE, SUMS_TIMESTAMP):
            names.append(relative)
    return sorted(names)
