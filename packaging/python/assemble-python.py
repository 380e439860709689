"""Assembles the install folder's py\\ from pinned inputs, at build time: the
Windows embeddable Python zip, checked against its SHA-256 before anything
is read from it, and the connector's packages, as wheels only, each checked
against the hashes of a hash-locked requirements file and installed for the
target (the zip's Python on Windows AMD64), never for this machine. Each
step has a module of its own: lock (the requirements file), fetch (the zip,
the wheels and their pins), target (markers, Requires-Python and
dependencies, judged for the target), install (wheels into site-packages,
and the search path), facts (what the notices and SBOMs say of a package).

Writes OUTPUT/py (made whole, then moved into place: a failed assembly
leaves none) and OUTPUT/python.json, the facts that the notices and the SBOMs
read: the zip, the Python version, and each installed distribution with its
wheel, hashes, licence, supplier, dependencies and files.

usage: assemble-python.py SETTINGS.json OUTPUT_FOLDER
SETTINGS holds embed (a path or an http(s):// or file:// URL), embed_sha256,
requirements (a file, or empty), index_url, find_links (at most one of them),
index_ca (the CA bundle that pip trusts for the index, or empty),
download_cache (a folder that keeps the wheels by pin and target, or empty),
python_sbom (the distributor's SPDX document of the zip, or empty), product
(the product's name, for its install folders), compiler
(the CPython that compiles the packages' bytecode, checked when configuring;
empty: no bytecode) and time (seconds since 1970, for every file's time). An index's credentials are
never settings: see fetch.py.
"""

import email.parser
import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import sys
import urllib.parse
import zipfile

from packaging.utils import canonicalize_name

import bytecode
import facts
import fetch
import install
import lock
import target
import windows_dll
import windows_names
from failure import Failure, refuse_credentials

PUBLIC_PROJECT_PAGE = "https://pypi.org/project/{}/"


def unpack_embeddable(zip_path, py):
    """Unpacks the zip into `py` after checking that it is a Windows
    embeddable Python: python.exe, one python3XY.dll, and the python3XY.zip
    and python3XY._pth of that version. Returns (dll name, X.Y.Z)."""
    try:
        archive = zipfile.ZipFile(zip_path)
    except zipfile.BadZipFile as error:
        raise Failure(f"{zip_path.name} is not a zip: {error}")
    with archive:
        names = archive.namelist()
        for name in names:
            if name.startswith(("/", "\\")) or ".." in re.split(r"[/\\]", name) or ":" in name:
                raise Failure(f"{zip_path.name} holds a path outside its folder: {name}")
        top = {n for n in names if "/" not in n.rstrip("/")}
        dlls = sorted(n for n in top if re.fullmatch(r"python3\d+\.dll", n, re.IGNORECASE))
        tag = dlls[0][: -len(".dll")] if len(dlls) == 1 else "python3XY"
        missing = [n for n in ("python.exe", f"{tag}.zip", f"{tag}._pth") if n not in top]
        if len(dlls) != 1 or missing:
            raise Failure(
                f"{zip_path.name} is not a Windows embeddable Python: it must hold python.exe, "
                f"exactly one python3XY.dll, python3XY.zip and python3XY._pth at its top; "
                f"it has {len(dlls)} python3XY.dll"
                + (f" and lacks {', '.join(missing)}" if missing else "")
            )
        archive.extractall(py)
    try:
        dll, version = windows_dll.python_dll(py)
    except windows_dll.NotAPython as error:
        raise Failure(f"{zip_path.name}: {error}")
    return dll.name, version


def check_distributor_sbom(sbom, zip_name, pinned):
    """The distributor's SPDX document must record the zip's SHA-256 as the
    pin: else it describes some other download."""
    spdx = json.loads(pathlib.Path(sbom).read_text(encoding="utf-8"))
    recorded = [
        c["checksumValue"].lower()
        for package in spdx.get("packages", [])
        if package.get("packageFileName") == zip_name
        for c in package.get("checksums", [])
        if c.get("algorithm") == "SHA256"
    ]
    if not recorded:
        raise Failure(f"QUILLMESH_PYTHON_SBOM {sbom} records no SHA-256 of {zip_name}")
    if pinned not in recorded:
        raise Failure(
            f"QUILLMESH_PYTHON_SBOM {sbom} records {zip_name} with SHA-256 {recorded[0]}, "
            f"not the pinned {pinned}: it describes another download"
        )


def wheel_metadata(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = [n for n in archive.namelist() if re.fullmatch(r"[^/]+\.dist-info/METADATA", n)]
        if len(names) != 1:
            raise Failure(f"{wheel.name} holds {len(names)} METADATA files, not one")
        try:
            return email.parser.Parser().parsestr(archive.read(names[0]).decode("utf-8"))
        except UnicodeDecodeError:
            raise Failure(f"{wheel.name}: its METADATA is not UTF-8")


def sources(settings, lock_file):
    """Where the wheels come from: the settings' index or folder, else the
    indexes that the lock names, else the public index."""
    ca = {"index_ca": settings["index_ca"]}
    if settings["find_links"] or settings["index_url"]:
        return {"find_links": settings["find_links"], "index_url": settings["index_url"], **ca}
    return {
        "index_url": lock_file.index_url,
        "extra_index_urls": lock_file.extra_index_urls,
        **ca,
    }


def index_page(where, name):
    """The package's page on the public index, for a maker whose metadata
    gives no way to reach them; none for a package from a private index,
    whose address may hold a secret and reaches no one outside: the SBOM
    then names the publisher, who took it from there."""
    index = where.get("index_url")
    if index and urllib.parse.urlsplit(index).hostname != fetch.PUBLIC_HOST:
        return ""
    return PUBLIC_PROJECT_PAGE.format(canonicalize_name(name))


def install_packages(settings, zip_path, version, work, output):
    """The lock's wheels for the target, installed into work's
    site-packages; returns the facts of each, and the lines that their .pth
    files add to the search path."""
    environment = target.environment(version)
    locked = lock.read(settings["requirements"], environment)
    where = sources(settings, locked)
    wheels = output / "wheels"
    shutil.rmtree(wheels, ignore_errors=True)
    wheels.mkdir()
    found = fetch.wheels(
        locked.pins, where, version, wheels, output / "pip.log", settings["download_cache"]
    )
    metadata = {name: wheel_metadata(wheel) for name, wheel in found.items()}
    depends = target.dependencies(locked.pins, metadata, environment, version)
    site = work / "Lib/site-packages"
    records = {name: install.install(found[name], site) for name in sorted(found)}
    if settings["compiler"]:
        bytecode.check(zip_path, settings["compiler"])
        bytecode.compile_site(settings["compiler"], site)
    distributions, owners = [], {}
    for name, record in records.items():
        files = install.recorded_files(record)
        owners.update({f: metadata[name]["Name"] for f in files if f.endswith(".pth")})
        d = facts.distribution(
            name, found[name], metadata[name], files, depends[name], index_page(where, name)
        )
        if not d["license_files"] and not d["parts"]:
            install.warn(f"{found[name].name} ships no licence file")
        unknown = [b for b in d["bundled"] if b["license"]["concluded"] == facts.UNKNOWN]
        if unknown:
            install.warn(
                f"{found[name].name} bundles {', '.join(b['name'] + ' ' + b['version'] for b in unknown)} "
                "with no licence text or metadata of their own: their licences are unknown, "
                "so the SBOMs conclude none for it and the notices cannot carry them"
            )
        distributions.append(d)
    return distributions, install.pth_paths(site, owners)


def assemble(settings, output):
    for key in ("embed", "index_url", "find_links"):
        if fetch.is_url(settings[key]):
            refuse_credentials(f"QUILLMESH_PYTHON_{key.upper()}", settings[key])
    zip_path = fetch.embeddable_zip(
        settings["embed"], settings["embed_sha256"], output / "downloads"
    )
    zip_sha256 = settings["embed_sha256"].lower()
    if settings["python_sbom"]:
        check_distributor_sbom(settings["python_sbom"], zip_path.name, zip_sha256)

    work = output / "py.new"
    shutil.rmtree(work, ignore_errors=True)
    dll, version = unpack_embeddable(zip_path, work)
    (output / "pip.log").write_text("")
    distributions, package_paths = [], []
    if settings["requirements"]:
        distributions, package_paths = install_packages(settings, zip_path, version, work, output)
    install.write_search_path(work / (dll[: -len(".dll")] + "._pth"), package_paths)
    windows_names.check(work, settings["product"])

    stamp = int(settings["time"])
    for path in [work, *work.rglob("*")]:
        os.utime(path, (stamp, stamp), follow_symlinks=False)
    shutil.rmtree(output / "py", ignore_errors=True)
    work.rename(output / "py")
    python = {
        "embed": {
            "name": zip_path.name,
            "sha256": zip_sha256,
            "sha512": hashlib.sha512(zip_path.read_bytes()).hexdigest(),
        },
        "version": version,
        "distributions": distributions,
    }
    (output / "python.json").write_text(json.dumps(python, indent=2, sort_keys=True) + "\n")


def stopped(signum, frame):
    """A signal (a cancelled CI job, Ctrl+C) ends the assembly as a failure
    does: pip is ended, and the netrc file with the token is removed."""
    raise Failure(f"stopped by {signal.Signals(signum).name}")


def main(settings_file, output):
    settings = json.loads(pathlib.Path(settings_file).read_text(encoding="utf-8"))
    output = pathlib.Path(output)
    # What a failed run leaves must not pass for a result.
    shutil.rmtree(output / "py", ignore_errors=True)
    (output / "python.json").unlink(missing_ok=True)
    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(signum, stopped)
    try:
        fetch.take_credentials()
        assemble(settings, output)
    except Failure as failure:
        raise SystemExit(f"Could not assemble py\\ from the pinned inputs: {failure}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
