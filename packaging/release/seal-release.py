"""Seals the release once every package, SBOM and manifest is final: lays
out the release folder (PACKAGE_FOLDER/release: what is published, and
nothing of cpack's), writes SHA256SUMS over every file of it and, when the
build signs, first the signed build provenance of the packages and SBOMs,
and last the detached signature of SHA256SUMS. Run by cpack
(packaging/msi/cpack-msi.cmake).

  provenance.intoto.jsonl  a DSSE envelope of an in-toto Statement v1 with a
                           SLSA Provenance v1 predicate: the packages and
                           SBOMs by SHA-256, the source commit, the settings
                           that shape the bytes, the pinned inputs and the
                           toolchain that made them; signed with the key that
                           signs the programs (tools/sign-data.sh raw).
  SHA256SUMS               every file of the folder but itself and its
                           signature, as sha256sum -c reads them.
  SHA256SUMS.p7s           a detached CMS signature over SHA256SUMS, DER, with
                           the certificate chain (tools/sign-data.sh cms);
  SHA256SUMS.p7s.tsr       and its RFC 3161 timestamp, with a timestamp server.

Nothing in the statement differs between two builds of the same commit and
inputs: no paths, no clock (the package time is SOURCE_DATE_EPOCH's), no
run ids. tools/verify-release.py checks all of it.

usage: seal-release.py PACKAGE_FOLDER SETTINGS.json
SETTINGS (written by cpack-msi.cmake): stem, signing_env (empty: unsigned),
sign_cert, sign_tool, source_dir, source_url, builder_id, time, settings (the build's
settings, by name) and cpack_settings (those that cpack may be given anew),
inputs ({what: path} of files whose bytes shape the packages), python_facts
(the assembled py's python.json, or empty).
"""

import base64
import hashlib
import json
import pathlib
import subprocess
import sys
import tempfile
import urllib.parse

from release_folder import (
    PACKAGE_ENDINGS,
    PAYLOAD_TYPE,
    PREDICATE_TYPE,
    PROVENANCE,
    STATEMENT_TYPE,
    SUMS,
    SUMS_SIGNATURE,
    SUMS_TIMESTAMP,
    lay_out,
    pae,
    release_files,
    sha256,
)

# How these packages are built: CMake, then cpack, from this repository.
BUILD_TYPE = "urn:quillmesh:build-type:cmake-cpack:v1"
# The Debian packages whose programs make the bytes that ship.
TOOLCHAIN = (
    "g++-mingw-w64-x86-64-win32",
    "gcc-mingw-w64-x86-64-win32",
    "binutils-mingw-w64-x86-64",
    "mingw-w64-x86-64-dev",
    "nsis",
    "wixl",
    "msitools",
    "osslsigncode",
    "openssl",
    "cmake",
    "python3",
    "python3.11",
    "python3-installer",
    "python3-pip",
)


def subjects(folder, stem):
    """The packages and their SBOMs: what the provenance speaks for."""
    names = [stem + ending for ending in PACKAGE_ENDINGS]
    names += [name + ".cdx.json" for name in names if (folder / f"{name}.cdx.json").is_file()]
    return [{"name": n, "digest": {"sha256": sha256(folder / n)}} for n in sorted(names)]


def toolchain():
    """The Debian packages that made the bytes, with their versions."""
    found = subprocess.run(
        ["dpkg-query", "-W", "-f", "${Package}\t${Version}\t${Architecture}\n", *TOOLCHAIN],
        capture_output=True,
        text=True,
    ).stdout
    dependencies = []
    for line in sorted(found.splitlines()):
        package, version, architecture = line.split("\t")
        if not version:
            continue
        quoted = urllib.parse.quote(version, safe="")
        dependencies.append(
            {
                "uri": f"pkg:deb/debian/{package}@{quoted}?arch={architecture}",
                "name": package,
                "annotations": {"version": version},
            }
        )
    return dependencies


def source(settings):
    """The commit built, and whether the work tree differed from it."""
    git = ["git", "-C", settings["source_dir"]]
    commit = subprocess.run(
        [*git, "rev-parse", "HEAD"], capture_output=True, text=True
    ).stdout.strip()
    changed = subprocess.run(
        [*git, "status", "--porcelain", "--untracked-files=no"], capture_output=True, text=True
    ).stdout.strip()
    entry = {"digest": {"gitCommit": commit}}
    if settings["source_url"]:
        entry["uri"] = "git+" + settings["source_url"]
    if changed:
        entry["annotations"] = {"uncommittedChanges": True}
    return entry


def resolved_dependencies(settings):
    """The source, every pinned input and the toolchain."""
    dependencies = [source(settings)]
    if settings["python_facts"]:
        python = json.loads(pathlib.Path(settings["python_facts"]).read_text(encoding="utf-8"))
        embed = {
            "name": python["embed"]["name"],
            "digest": {"sha256": python["embed"]["sha256"]},
            "annotations": {"pythonVersion": python["version"]},
        }
        # Its address; for a local file, where the publisher says it came
        # from.
        where = settings["settings"]["QUILLMESH_PYTHON_EMBED"]
        where = where or settings["settings"].get("QUILLMESH_PYTHON_EMBED_ORIGIN", "")
        if where:
            embed["uri"] = where
        dependencies.append(embed)
        for d in sorted(python["distributions"], key=lambda d: d["canonical_name"]):
            dependencies.append(
                {
                    "uri": d["purl"],
                    "name": d["wheel"],
                    "digest": {"sha256": d["sha256"]},
                    "annotations": {"version": d["version"]},
                }
            )
    for what, path in sorted(settings["inputs"].items()):
        if path:
            entry = {"name": what, "digest": {"sha256": sha256(path)}}
            dependencies.append(entry)
    return dependencies + toolchain()


def statement(folder, settings):
    build_settings = {**settings["settings"], **settings["cpack_settings"]}
    parameters = {"source": source(settings), "settings": build_settings}
    return {
        "_type": STATEMENT_TYPE,
        "subject": subjects(folder, settings["stem"]),
        "predicateType": PREDICATE_TYPE,
        "predicate": {
            "buildDefinition": {
                "buildType": BUILD_TYPE,
                "externalParameters": parameters,
                "internalParameters": {"SOURCE_DATE_EPOCH": settings["time"]},
                "resolvedDependencies": resolved_dependencies(settings),
            },
            "runDetails": {"builder": {"id": settings["builder_id"]}},
        },
    }


def sign(settings, kind, data_path, output):
    done = subprocess.run(
        ["sh", settings["sign_tool"], kind, str(data_path), str(output), settings["signing_env"]]
    )
    if done.returncode != 0:
        raise SystemExit(f"Could not sign {data_path.name} (the reason is above)")


def certificate_sha256(settings):
    """The key id: the SHA-256 of the signing certificate (DER)."""
    der = subprocess.run(
        ["openssl", "x509", "-in", settings["sign_cert"], "-outform", "DER"],
        check=True,
        capture_output=True,
    ).stdout
    return hashlib.sha256(der).hexdigest()


def write_provenance(folder, settings):
    payload = json.dumps(statement(folder, settings), sort_keys=True).encode()
    with tempfile.TemporaryDirectory(prefix="quillmesh-provenance-") as work:
        data, signature = pathlib.Path(work) / "pae", pathlib.Path(work) / "signature"
        data.write_bytes(pae(PAYLOAD_TYPE, payload))
        sign(settings, "raw", data, signature)
        envelope = {
            "payloadType": PAYLOAD_TYPE,
            "payload": base64.b64encode(payload).decode(),
            "signatures": [
                {
                    "keyid": "sha256:" + certificate_sha256(settings),
                    "sig": base64.b64encode(signature.read_bytes()).decode(),
                }
            ],
        }
    (folder / PROVENANCE).write_text(json.dumps(envelope, sort_keys=True) + "\n")


def main(package_folder, settings_file):
    settings = json.loads(pathlib.Path(settings_file).read_text(encoding="utf-8"))
    # Anew, with this build's packages alone: nothing of an earlier run
    # stays in it. The manifests belong to a build with a release address;
    # without one, any in the package folder are an earlier build's.
    manifests = bool(settings["cpack_settings"].get("QUILLMESH_RELEASE_URL"))
    folder = lay_out(pathlib.Path(package_folder), settings["stem"], manifests)
    if settings["signing_env"]:
        write_provenance(folder, settings)
    (folder / SUMS).write_text(
        "".join(f"{sha256(folder / name)}  {name}\n" for name in release_files(folder))
    )
    if settings["signing_env"]:
        sign(settings, "cms", folder / SUMS, folder / SUMS_SIGNATURE)
        print(f"{SUMS}, {SUMS_SIGNATURE} and {PROVENANCE} written to {folder}")
    else:
        print(f"{SUMS} written to {folder}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
