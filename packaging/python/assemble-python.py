"""Assembles the install folder's py\\ from pinned inputs, at build time: the
Windows embeddable Python zip, checked against its SHA-256 before anything
is read from it, and the connector's packages, as wheels only, each checked
against the hashes of a hash-locked requirements file, installed with pip
for the target (the zip's Python on Windows AMD64), never for this machine.

Writes OUTPUT/py (made whole, then moved into place: a failed assembly
leaves none) and OUTPUT/python.json, the facts that the notices and the SBOMs
read: the zip, the Python version, and each installed distribution with its
wheel, hashes, licence, supplier, dependencies and files.

usage: assemble-python.py SETTINGS.json OUTPUT_FOLDER
SETTINGS holds embed (a path or an http(s):// or file:// URL), embed_sha256,
requirements (a file, or empty), index_url, find_links (at most one of them),
python_sbom (the distributor's SPDX document of the zip, or empty) and time
(seconds since 1970, for every file's time).
"""

import base64
import email.parser
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import urllib.parse
import urllib.request
import zipfile

from packaging.markers import Marker
from packaging.requirements import InvalidRequirement, Requirement
from packaging.specifiers import SpecifierSet
from packaging.utils import canonicalize_name, parse_wheel_filename
from packaging.version import Version

import windows_dll

# Debian's own interpreter and pip: not whichever python3 is first on PATH.
PIP = ["/usr/bin/python3", "-m", "pip"]
# Licence names that say exactly one SPDX licence: the trove classifiers,
# and the ids themselves in the older License field. Any other name is kept
# as a name, never guessed into an id.
CERTAIN_LICENSES = {
    "MIT License": "MIT",
    "ISC License (ISCL)": "ISC",
    "Mozilla Public License 2.0 (MPL 2.0)": "MPL-2.0",
    "The Unlicense (Unlicense)": "Unlicense",
    "Zero-Clause BSD (0BSD)": "0BSD",
    "Boost Software License 1.0 (BSL-1.0)": "BSL-1.0",
    "Zope Public License": "ZPL-2.1",
    **{
        spdx: spdx
        for spdx in (
            "MIT",
            "ISC",
            "Apache-2.0",
            "BSD-2-Clause",
            "BSD-3-Clause",
            "MPL-2.0",
            "PSF-2.0",
            "Unlicense",
            "0BSD",
            "BSL-1.0",
            "LGPL-2.1-only",
            "LGPL-2.1-or-later",
            "LGPL-3.0-only",
            "LGPL-3.0-or-later",
            "GPL-2.0-only",
            "GPL-2.0-or-later",
            "GPL-3.0-only",
            "GPL-3.0-or-later",
            "Zlib",
        )
    },
}
LICENSE_FILE = re.compile(r"(LICEN[CS]E|COPYING|NOTICE|AUTHORS)[^/]*$", re.IGNORECASE)


class Failure(Exception):
    pass


def sha256(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def fetch(source, into):
    """The zip, copied or downloaded into `into` once: a copy already there
    with the pinned hash is used as it is."""
    name = urllib.parse.unquote(pathlib.PurePosixPath(urllib.parse.urlparse(source).path).name)
    target = into / name
    if re.match(r"(https?|file)://", source):
        if not target.exists():
            partial = target.with_name(name + ".part")
            try:
                with urllib.request.urlopen(source, timeout=120) as answer:
                    partial.write_bytes(answer.read())
            except OSError as error:
                raise Failure(f"Could not download {source}: {error}")
            partial.replace(target)
    else:
        if not pathlib.Path(source).is_file():
            raise Failure(f"QUILLMESH_PYTHON_EMBED: no such file: {source}")
        shutil.copyfile(source, target)
    return target


def check_pin(zip_path, expected):
    actual = sha256(zip_path)
    if actual != expected.lower():
        zip_path.unlink()  # the next build fetches it again
        raise Failure(
            f"{zip_path.name} is not the pinned Python: its SHA-256 is {actual}, "
            f"QUILLMESH_PYTHON_EMBED_SHA256 is {expected.lower()}. Nothing was read from it."
        )
    return actual


def unpack_embeddable(zip_path, py):
    """Unpacks the zip into `py` after checking that it is a Windows
    embeddable Python: python.exe, one python3XY.dll, and the python3XY.zip
    and python3XY._pth of that version. Returns (dll name, X.Y.Z)."""
    with zipfile.ZipFile(zip_path) as archive:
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


def target_environment(version):
    """The marker environment of the target: CPython X.Y.Z, 64-bit Windows."""
    return {
        "implementation_name": "cpython",
        "implementation_version": version,
        "os_name": "nt",
        "platform_machine": "AMD64",
        "platform_python_implementation": "CPython",
        "platform_release": "",
        "platform_system": "Windows",
        "platform_version": "",
        "python_full_version": version,
        "python_version": ".".join(version.split(".")[:2]),
        "sys_platform": "win32",
    }


def read_requirements(path, environment):
    """The pinned requirements that hold on the target: {canonical name:
    (Requirement, version, [sha256, ...])}. Every requirement must be pinned
    with == and carry at least one sha256 hash, whatever its marker."""
    text = pathlib.Path(path).read_text(encoding="utf-8")
    text = re.sub(r"\\\r?\n", " ", text)
    pinned = {}
    for number, line in enumerate(text.splitlines(), 1):
        line = re.sub(r"(^|\s)#.*", "", line).strip()
        if not line:
            continue
        hashes = re.findall(r"--hash[=\s]+sha256:([0-9a-fA-F]{64})\b", line)
        stated = re.sub(r"--hash[=\s]+\S+", "", line).strip()
        where = f"{path}, line {number}"
        if stated.startswith("-"):
            raise Failure(
                f"{where}: options are not taken from the requirements ({stated.split()[0]}); "
                "the index comes from QUILLMESH_PYTHON_INDEX_URL or QUILLMESH_PYTHON_FIND_LINKS"
            )
        try:
            requirement = Requirement(stated)
        except InvalidRequirement as error:
            raise Failure(f"{where}: not a requirement: {stated} ({error})")
        pins = list(requirement.specifier)
        if (
            requirement.url
            or len(pins) != 1
            or pins[0].operator not in ("==", "===")
            or "*" in pins[0].version
        ):
            raise Failure(
                f"{where}: {stated} is not pinned: every requirement must name one version "
                "with == (as pip-compile --generate-hashes writes them)"
            )
        if not hashes:
            raise Failure(
                f"{where}: {requirement.name}{requirement.specifier} has no --hash=sha256:"
            )
        if requirement.marker and not requirement.marker.evaluate({**environment, "extra": ""}):
            continue
        name = canonicalize_name(requirement.name)
        if name in pinned:
            raise Failure(f"{where}: {requirement.name} is pinned twice")
        pinned[name] = (requirement, pins[0].version, [h.lower() for h in hashes])
    return pinned


def pip_target_options(version):
    major_minor = "".join(version.split(".")[:2])
    return [
        *["--platform", "win_amd64", "--python-version", major_minor, "--implementation", "cp"],
        *["--abi", f"cp{major_minor}", "--abi", "abi3", "--abi", "none"],
        "--only-binary=:all:",
    ]


def pip(*arguments, log):
    """Runs Debian's pip with no configuration but ours: --isolated ignores
    PIP_* variables and configuration files."""
    done = subprocess.run(
        [*PIP, "--isolated", "--no-cache-dir", "--disable-pip-version-check", *arguments],
        capture_output=True,
        text=True,
        env={k: v for k, v in os.environ.items() if not k.startswith("PYTHON")},
    )
    with open(log, "a", encoding="utf-8") as out:
        out.write(f"$ pip {' '.join(arguments)}\n{done.stdout}{done.stderr}\n")
    return done


def download(pinned, settings, version, wheels, log):
    """Downloads one wheel for the target for each requirement, with pip
    checking its hashes, and checks them once more here."""
    locked = wheels / "locked-requirements.txt"
    locked.write_text(
        "".join(
            f"{r.name}=={v}" + "".join(f" --hash=sha256:{h}" for h in hashes) + "\n"
            for r, v, hashes in pinned.values()
        )
    )
    source = (
        ["--no-index", "--find-links", settings["find_links"]]
        if settings["find_links"]
        else ["--index-url", settings["index_url"] or "https://pypi.org/simple"]
    )
    done = pip(
        "download",
        "--no-deps",
        "--require-hashes",
        *pip_target_options(version),
        *source,
        "--dest",
        str(wheels),
        "-r",
        str(locked),
        log=log,
    )
    target = f"CPython {version} on 64-bit Windows (win_amd64)"
    if done.returncode != 0:
        missing = re.search(r"No matching distribution found for (\S+)", done.stderr)
        if missing:
            raise Failure(f"No wheel of {missing.group(1)} for {target}: {source[-1]} has none")
        python = re.search(
            r"Package '(\S+)' requires a different Python: \S+ not in '([^']*)'", done.stderr
        )
        if python:
            name = python.group(1)
            pinned_version = pinned[canonicalize_name(name)][1]
            raise Failure(
                f"{name} {pinned_version} requires Python {python.group(2)}, "
                f"not the target's {version}"
            )
        if "DO NOT MATCH THE HASHES" in done.stderr:
            raise Failure(
                "A wheel does not match the hashes of QUILLMESH_PYTHON_REQUIREMENTS:\n"
                + done.stderr[done.stderr.index("THESE PACKAGES") :].strip()
            )
        raise Failure(f"pip could not download the wheels for {target}:\n{done.stderr.strip()}")
    found = {}
    for wheel in wheels.glob("*.whl"):
        name, wheel_version, _, _ = parse_wheel_filename(wheel.name)
        found[canonicalize_name(name)] = (wheel, wheel_version)
    for name, (requirement, pinned_version, hashes) in pinned.items():
        if name not in found or found[name][1] != Version(pinned_version):
            raise Failure(f"No wheel of {requirement.name}=={pinned_version} for {target}")
        actual = sha256(found[name][0])
        if actual not in hashes:
            raise Failure(
                f"{found[name][0].name}: SHA-256 {actual} is not among "
                f"those of {requirement.name}=={pinned_version}: {', '.join(hashes)}"
            )
    return {name: wheel for name, (wheel, _) in found.items()}


def wheel_metadata(wheel):
    with zipfile.ZipFile(wheel) as archive:
        name = next(n for n in archive.namelist() if re.fullmatch(r"[^/]+\.dist-info/METADATA", n))
        return email.parser.Parser().parsestr(archive.read(name).decode("utf-8"))


def check_dependencies(pinned, metadata, environment, version):
    """Every Requires-Dist that holds on the target (with the extras asked
    for) is satisfied by a pinned requirement, and every wheel takes the
    target's Python; returns {name: [names it depends on]}."""
    extras = {name: set(r.extras) for name, (r, _, _) in pinned.items()}
    depends = {name: set() for name in pinned}
    changed = True
    while changed:
        changed = False
        for name, meta in metadata.items():
            who = f"{meta['Name']} {meta['Version']}"
            requires_python = meta.get("Requires-Python")
            if requires_python and not SpecifierSet(requires_python).contains(
                version, prereleases=True
            ):
                raise Failure(
                    f"{who} requires Python {requires_python}, not the target's {version}"
                )
            for line in meta.get_all("Requires-Dist") or []:
                dependency = Requirement(line)
                if dependency.marker and not any(
                    dependency.marker.evaluate({**environment, "extra": extra})
                    for extra in sorted(extras[name]) or [""]
                ):
                    continue
                wanted = canonicalize_name(dependency.name)
                if wanted not in pinned or not dependency.specifier.contains(
                    pinned[wanted][1], prereleases=True
                ):
                    have = f" (pinned: {pinned[wanted][1]})" if wanted in pinned else ""
                    raise Failure(
                        f"{who} requires {dependency} on the target, which "
                        f"QUILLMESH_PYTHON_REQUIREMENTS does not satisfy{have}"
                    )
                depends[name].add(wanted)
                if not dependency.extras <= extras[wanted]:
                    extras[wanted] |= dependency.extras
                    changed = True
    return {name: sorted(d) for name, d in depends.items()}


def install(wheels, site, version, log):
    """Installs the wheels with pip into site, then takes out what pip
    writes for a Linux installation or for this build: scripts and data
    outside site-packages (bin/, share/, ...), and direct_url.json, which
    names the build's own folders."""
    done = pip(
        "install",
        "--no-index",
        "--no-deps",
        "--no-compile",
        "--upgrade",
        *pip_target_options(version),
        "--target",
        str(site),
        *map(str, sorted(wheels)),
        log=log,
    )
    if done.returncode != 0:
        raise Failure(f"pip could not install the wheels:\n{done.stderr.strip()}")
    strays = set()
    for record in site.glob("*.dist-info/RECORD"):
        kept = []
        for line in record.read_text(encoding="utf-8").splitlines():
            path = line.rsplit(",", 2)[0]
            if path.startswith("../"):  # under --target: in bin/, share/, ...
                strays.add(re.sub(r"^(\.\./)+", "", path).split("/")[0])
            elif pathlib.PurePosixPath(path).name == "direct_url.json":
                (site / path).unlink()
            else:
                kept.append(line)
        record.write_text("\n".join(kept) + "\n", encoding="utf-8")
    for top in strays:
        shutil.rmtree(site / top, ignore_errors=True)


def distribution_facts(site, name, wheel, meta, depends):
    """What the notices and the SBOMs say of an installed distribution."""
    (record,) = [
        r
        for r in site.glob("*.dist-info/RECORD")
        if canonicalize_name(r.parent.name.split("-")[0]) == name
    ]
    files = [line.rsplit(",", 2)[0] for line in record.read_text(encoding="utf-8").splitlines()]
    files = sorted(f for f in files if f and (site / f).is_file())
    license_files = [f for f in files if LICENSE_FILE.search(f)]
    # License-Expression first; then the older License field and the
    # classifiers, as an SPDX id where that is certain, else by name.
    named = (meta.get("License") or "").strip()
    named = named if named and "\n" not in named and len(named) < 100 else ""
    classifiers = [
        c.split("::")[-1].strip()
        for c in meta.get_all("Classifier") or []
        if c.startswith("License ::") and c.strip() != "License :: OSI Approved"
    ]
    said = [named] if named else classifiers
    certain = {CERTAIN_LICENSES.get(n) for n in said}
    if meta.get("License-Expression"):
        license = {"expression": meta["License-Expression"].strip()}
    elif said and len(certain) == 1 and None not in certain:
        license = {"expression": certain.pop()}
    else:
        fallback = f"as in {', '.join(license_files)}" if license_files else "not declared"
        license = {"name": " / ".join(said) if said else fallback}
    # Who made it, and how to reach them: its home page, else an address.
    supplier = meta.get("Author") or meta.get("Maintainer") or ""
    emails = [meta[f] for f in ("Author-email", "Maintainer-email") if meta.get(f)]
    if not supplier and emails:
        supplier = re.sub(r"\s*<[^>]*>", "", emails[0]).strip() or emails[0]
    urls = dict(u.split(",", 1) for u in (meta.get_all("Project-URL") or []) if "," in u)
    homepage = meta.get("Home-page") or next(iter(urls.values()), "").strip()
    address = re.search(r"[\w.+-]+@[\w-]+(\.[\w-]+)+", " ".join(emails))
    contact = homepage.strip() or (address.group() if address else "")
    return {
        "name": meta["Name"],
        "version": meta["Version"],
        "purl": f"pkg:pypi/{name}@{meta['Version']}",
        "wheel": wheel.name,
        "sha256": sha256(wheel),
        "sha512": hashlib.sha512(wheel.read_bytes()).hexdigest(),
        "license": license,
        "license_files": license_files,
        "supplier": supplier.strip(),
        "contact": contact,
        "requires": depends,
        "files": files,
    }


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


def add_search_paths(pth):
    """The installed packages join the interpreter's path, and so does the
    install folder, where the connector's script and its own modules are;
    `import site` stays off, so the user's site-packages and PYTHONPATH do
    not reach it."""
    lines = pth.read_text(encoding="utf-8").splitlines()
    lines = [line for line in lines if line.strip() not in ("Lib\\site-packages", "..")]
    lines += [
        "# The connector's packages, then the install folder (its script's own).",
        "Lib\\site-packages",
        "..",
    ]
    pth.write_bytes(("\r\n".join(lines) + "\r\n").encode("utf-8"))


def assemble(settings, output):
    downloads = output / "downloads"
    downloads.mkdir(parents=True, exist_ok=True)
    zip_path = fetch(settings["embed"], downloads)
    zip_sha256 = check_pin(zip_path, settings["embed_sha256"])
    if settings["python_sbom"]:
        check_distributor_sbom(settings["python_sbom"], zip_path.name, zip_sha256)

    work = output / "py.new"
    shutil.rmtree(work, ignore_errors=True)
    dll, version = unpack_embeddable(zip_path, work)
    environment = target_environment(version)
    log = output / "pip.log"
    log.write_text("")
    distributions = []
    if settings["requirements"]:
        pinned = read_requirements(settings["requirements"], environment)
        wheels = output / "wheels"
        shutil.rmtree(wheels, ignore_errors=True)
        wheels.mkdir()
        found = download(pinned, settings, version, wheels, log)
        metadata = {name: wheel_metadata(wheel) for name, wheel in found.items()}
        depends = check_dependencies(pinned, metadata, environment, version)
        site = work / "Lib/site-packages"
        install(found.values(), site, version, log)
        distributions = [
            distribution_facts(site, name, found[name], metadata[name], depends[name])
            for name in sorted(found)
        ]
    add_search_paths(work / (dll[: -len(".dll")] + "._pth"))

    stamp = int(settings["time"])
    for path in [work, *work.rglob("*")]:
        os.utime(path, (stamp, stamp), follow_symlinks=False)
    shutil.rmtree(output / "py", ignore_errors=True)
    work.rename(output / "py")
    facts = {
        "embed": {
            "name": zip_path.name,
            "sha256": zip_sha256,
            "sha512": hashlib.sha512(zip_path.read_bytes()).hexdigest(),
            "source": settings["embed"],
        },
        "version": version,
        "distributions": distributions,
    }
    (output / "python.json").write_text(json.dumps(facts, indent=2, sort_keys=True) + "\n")


def main(settings_file, output):
    settings = json.loads(pathlib.Path(settings_file).read_text(encoding="utf-8"))
    output = pathlib.Path(output)
    # What a failed run leaves must not pass for a result.
    shutil.rmtree(output / "py", ignore_errors=True)
    (output / "python.json").unlink(missing_ok=True)
    try:
        assemble(settings, output)
    except Failure as failure:
        raise SystemExit(f"Could not assemble py\\ from the pinned inputs: {failure}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
