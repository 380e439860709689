"""Says, at build time, what third-party code ships in the install folder:
THIRD-PARTY-NOTICES.txt for the folder itself, and a JSON file of the same
facts for the SBOMs that cpack writes beside each package.

Everything is read from the build machine: the objects and archive members
the linker put into each program (from its map file), the Debian package
each came from and its version (dpkg), the copyright notices and licence
texts (the packages' own /usr/share/doc/<package>/copyright), and, in a
release, the bundled Python's version from its DLL's version resource.

usage: make-third-party.py NOTICES.txt FACTS.json SETTINGS.json
SETTINGS holds: product, version, programs ({name in the install folder:
its linker map}), built_in ({name in the install folder: libraries built
from source or header-only, each {name, path, and for one built from a
Debian source package: package, version, copyright}}), nsis_template,
python_dir, python_facts (what the assembly of py\\ from pinned inputs
found) and python_sbom (each empty when not given).
"""

import functools
import hashlib
import json
import os
import pathlib
import re
import subprocess
import sys
from urllib.parse import quote

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))
import windows_dll  # noqa: E402

COPYRIGHT = "/usr/share/doc/{}/copyright"
# The DEP-5 paragraphs of the MinGW-w64 copyright file that cover the runtime
# linked into a program: the project's own licence, the public-domain
# start-up code, and gdtoa (number formatting), Lucent's and David Gay's.
MINGW_RUNTIME_FILES = (
    "*",
    "mingw-w64-crt/crt/*",
    "mingw-w64-crt/gdtoa/*",
    "mingw-w64-crt/gdtoa/qnan.c",
)
NSIS_FILES = {"*": "NSIS", "Source/7zip/*": "LZMA"}
GCC_UPSTREAM = "https://gcc.gnu.org/"
PYTHON_UPSTREAM = "https://www.python.org/"


# Copyright files of Debian source packages built here, by package name.
SOURCE_COPYRIGHT = {}
# DEP-5 licence names as SPDX has them.
SPDX_NAMES = {"Expat": "MIT", "ISC": "ISC"}


def copyright_file(package):
    return SOURCE_COPYRIGHT.get(package) or COPYRIGHT.format(package)


def fail(message):
    raise SystemExit(f"make-third-party: {message}")


@functools.cache  # both programs link the same files
def dpkg(path):
    """The Debian package that holds `path`, its version and architecture."""
    found = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
    if found.returncode != 0:
        fail(f"no Debian package holds {path}: cannot say where it comes from")
    package = found.stdout.split(":")[0].strip()
    version, arch = subprocess.run(
        ["dpkg-query", "-W", "-f=${Version} ${Architecture}", package],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split()
    return package, version, arch


def linked_files(map_file):
    """The system files a program was linked from: the objects always
    loaded, and the archives that gave it at least one member."""
    text = pathlib.Path(map_file).read_text(errors="replace")
    files = set()
    for line in text.splitlines():
        loaded = re.match(r"LOAD (/\S+\.o)$", line)
        member = re.match(r"(/\S+\.a)\(", line)
        if loaded or member:
            path = os.path.realpath((loaded or member).group(1))
            if path.startswith("/usr/"):
                files.add(path)
    if not files:
        fail(f"{map_file} names no linked file")
    return sorted(files)


@functools.cache  # read for each notice, and for each file's maker
def dep5(package):
    """The paragraphs of a machine-readable copyright file, as dicts (the
    first line of a field is its value; the rest is under key + '-text')."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", pathlib.Path(copyright_file(package)).read_text()):
        fields, key = {}, None
        for line in block.splitlines():
            if line.startswith((" ", "\t")) and key:
                fields[key + "-text"] = fields.get(key + "-text", "") + line.strip() + "\n"
            elif ":" in line:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def license_text(paragraphs, name):
    for fields in paragraphs:
        if fields.get("License") == name and fields.get("License-text"):
            return fields["License-text"]
    fail(f"no text for the licence {name} in the copyright file")


def files_paragraph(paragraphs, pattern, package):
    for fields in paragraphs:
        files = (fields.get("Files", "") + " " + fields.get("Files-text", "")).split()
        if pattern in files:
            return fields
    fail(f"{copyright_file(package)} has no paragraph for {pattern}")


def dep5_notice(package, pattern):
    """Copyright lines and licence text of one Files paragraph."""
    paragraphs = dep5(package)
    fields = files_paragraph(paragraphs, pattern, package)
    copyright = "\n".join(
        ["Copyright " + fields.get("Copyright", "")]
        + ["          " + c for c in fields.get("Copyright-text", "").splitlines()]
    ).rstrip()
    name = fields.get("License", "")
    text = "" if name == "public-domain" else license_text(paragraphs, name)
    body = re.sub(r"(?m)^\.$", "", text)
    if name == "public-domain":
        return f"Placed in the public domain by its authors ({pattern}).\n"
    return f"{copyright if fields.get('Copyright') else ''}\nLicence ({name}):\n\n{body}"


def gcc_exception(package):
    """The GCC Runtime Library Exception, as the gcc copyright file has it."""
    text = pathlib.Path(COPYRIGHT.format(package)).read_text()
    start = text.find("GCC RUNTIME LIBRARY EXCEPTION")
    end = text.find("2. No Weakening of GCC Copyleft.", start)
    end = text.find("\n\n\n", end)
    if start < 0 or end < 0:
        fail(f"{COPYRIGHT.format(package)} no longer holds the GCC Runtime Library Exception")
    return text[start:end].strip() + "\n"


def upstream(package):
    """Where the package's upstream lives, by its copyright file's header."""
    return dep5(package)[0].get("Source", "")


def sha512(path):
    return hashlib.sha512(pathlib.Path(path).read_bytes()).hexdigest()


def python_cpe(version):
    """The CPE of a Python version: a pre-release (3.13.0rc2) in the update
    field, as the NVD names them (rc2, beta1, alpha1)."""
    release, level, serial = re.fullmatch(r"(\d+\.\d+\.\d+)(a|b|rc)?(\d*)", version).groups()
    update = {"a": "alpha", "b": "beta", "rc": "rc", None: ""}[level] + serial or "*"
    return f"cpe:2.3:a:python:python:{release}:{update}:*:*:*:*:*:*"


def python_facts(folder, sbom, assembled):
    """Python's facts: from its DLL and its distributor's SBOM; for a py\\
    assembled from pinned inputs, also the zip it came from and the packages
    installed into it (`assembled`, the assembly's facts)."""
    try:
        _, version = windows_dll.python_dll(folder)
    except windows_dll.NotAPython as error:
        fail(f"{error}: check QUILLMESH_PYTHON_DIR")
    facts = {
        "version": version,
        "license": "PSF-2.0",
        "manufacturer": PYTHON_UPSTREAM,
        "purl": f"pkg:generic/python@{version}",
        "cpe": python_cpe(version),
        "license_file": (pathlib.Path(folder) / "LICENSE.txt").is_file(),
        "packages": [],
        "embed": None,
        "distributions": [],
    }
    if assembled:
        assembled = json.loads(pathlib.Path(assembled).read_text(encoding="utf-8"))
        facts["embed"] = assembled["embed"]
        facts["distributions"] = assembled["distributions"]
    if sbom:
        spdx = json.loads(pathlib.Path(sbom).read_text(encoding="utf-8"))
        for package in spdx.get("packages", []):
            refs = {
                r.get("referenceType"): r.get("referenceLocator")
                for r in package.get("externalRefs", [])
            }
            facts["packages"].append(
                {
                    "spdx_id": package["SPDXID"],
                    "name": package["name"],
                    "version": package.get("versionInfo", ""),
                    "license": package.get("licenseConcluded")
                    or package.get("licenseDeclared")
                    or "",
                    "supplier": package.get("supplier", ""),
                    "purl": refs.get("purl", ""),
                    "cpe": refs.get("cpe23Type", ""),
                    "checksums": {
                        c["algorithm"]: c["checksumValue"] for c in package.get("checksums", [])
                    },
                }
            )
    return facts


def said(project):
    """A Python package's licence, as its metadata declares it."""
    declared = project["license"]["declared"] or {"name": "not declared in its metadata"}
    return declared.get("expression") or declared["name"]


def site_path(path):
    """A path of site-packages as the install folder has it."""
    return "py\\Lib\\site-packages\\" + path.replace("/", "\\")


def shipped(files, indent=3):
    """Paths of site-packages, one a line."""
    return "".join(f"\n{' ' * indent}{site_path(f)}" for f in files)


def main(notices_path, facts_path, settings_path):
    settings = json.loads(pathlib.Path(settings_path).read_text(encoding="utf-8"))
    toolchain, programs = {}, {}
    for program, map_file in settings["programs"].items():
        programs[program] = []
        for path in linked_files(map_file):
            package, version, arch = dpkg(path)
            runtime = package.startswith("mingw-w64")
            ref = f"{package}/{pathlib.Path(path).name}"
            programs[program].append(ref)
            toolchain[ref] = {
                "group": "mingw-w64" if runtime else "gcc",
                "name": pathlib.Path(path).name,
                "version": version,
                "package": package,
                "purl": f"pkg:deb/debian/{package}@{quote(version)}?arch={arch}",
                "license": (
                    "ZPL-2.1 AND LicenseRef-Lucent-gdtoa"
                    if runtime
                    else "GPL-3.0-or-later WITH GCC-exception-3.1"
                ),
                "manufacturer": upstream(package) if runtime else GCC_UPSTREAM,
                "sha512": sha512(path),
            }
    packages = {t["package"]: t["version"] for t in toolchain.values()}
    runtime = next(p for p in packages if p.startswith("mingw-w64"))
    gcc = sorted(p for p in packages if not p.startswith("mingw-w64"))
    built_in = []  # (name, Debian package, its version, programs)
    for program, libraries in settings.get("built_in", {}).items():
        for library in libraries:
            path = library["path"]
            if library.get("package"):
                package, version, arch = library["package"], library["version"], "source"
                SOURCE_COPYRIGHT[package] = library["copyright"]
            else:
                package, version, arch = dpkg(path)
            ref = f"{package}/{pathlib.Path(path).name}"
            programs[program].append(ref)
            licence = files_paragraph(dep5(package), "*", package).get("License", "")
            toolchain[ref] = {
                "group": library["name"],
                "name": pathlib.Path(path).name,
                "version": version,
                "package": package,
                "purl": f"pkg:deb/debian/{package}@{quote(version)}?arch={arch}",
                "license": SPDX_NAMES.get(licence)
                or fail(f"{package}: no SPDX name for {licence}"),
                "manufacturer": upstream(package),
                "sha512": sha512(path),
            }
            built_in.append((library["name"], package, version, program, arch == "source"))
    nsis_version = dpkg("/usr/bin/makensis")[1]
    template = pathlib.Path(settings["nsis_template"]).read_text()
    target = re.search(r"(?m)^Target (\S+)", template).group(1)
    compressor = re.search(r"(?m)^SetCompressor (/SOLID )?(\w+)", template)
    stub = pathlib.Path("/usr/share/nsis/Stubs") / (
        compressor.group(2) + ("_solid" if compressor.group(1) else "") + "-" + target
    )
    python = (
        python_facts(settings["python_dir"], settings["python_sbom"], settings["python_facts"])
        if settings["python_dir"]
        else None
    )

    facts = {
        "toolchain": toolchain,
        "programs": programs,
        "nsis": {
            "version": nsis_version.split("-")[0],
            "package_version": nsis_version,
            "manufacturer": upstream("nsis"),
            "purl": f"pkg:deb/debian/nsis@{quote(nsis_version)}?arch=amd64",
            "stub": {"name": stub.name, "sha512": sha512(stub)},
        },
        "python": python,
    }
    pathlib.Path(facts_path).write_text(json.dumps(facts, indent=2, sort_keys=True) + "\n")

    product = settings["product"]
    linked = " and ".join(sorted(p.replace("/", "\\") for p in programs))
    rule = "=" * 76
    sections = [
        f"{product} {settings['version']}: third-party software\n\n"
        f"The programs of {product} contain software written by others, listed\n"
        "below with its version, its notices and its licence, as the build\n"
        "machine's own packages give them (Debian's /usr/share/doc/<package>/copyright).\n",
        f"{rule}\nMinGW-w64 runtime {packages[runtime].split('-')[0]} (Debian package {runtime} "
        f"{packages[runtime]})\n   Linked into: {linked}\n{rule}\n\n"
        + "\n".join(dep5_notice(runtime, pattern) for pattern in MINGW_RUNTIME_FILES),
        f"{rule}\nlibgcc and libstdc++, GCC {packages[gcc[0]].split('-')[0]} ("
        + "; ".join(f"Debian package {p} {packages[p]}" for p in gcc)
        + f")\n   Linked into: {linked}\n{rule}\n\n"
        "For information: libgcc and libstdc++ are licensed under the GNU General\n"
        "Public License, version 3 or later, with the GCC Runtime Library Exception,\n"
        "version 3.1, which lets programs compiled with GCC be distributed under\n"
        "terms of their own choice:\n\n" + gcc_exception("gcc-mingw-w64-base"),
    ]
    for name, package, version, program, from_source in built_in:
        origin = ", built from its source" if from_source else ""
        sections.append(
            f"{rule}\n{name} {version.split('-')[0]} (Debian package {package} {version}{origin})\n"
            f"   Built into: {program}\n{rule}\n\n" + dep5_notice(package, "*")
        )
    sections += [
        f"{rule}\nNSIS {facts['nsis']['version']} (Debian package nsis {nsis_version})\n"
        f"   In the setup program (...-setup.exe) and its Uninstall.exe\n{rule}\n\n"
        + dep5_notice("nsis", "*"),
        f"{rule}\nThe LZMA decoder of NSIS {facts['nsis']['version']}\n"
        f"   In the setup program (...-setup.exe)\n{rule}\n\n"
        "The LZMA decoder is distributed in object code under the terms of this\n"
        "notice. Its contributors disclaim, on their behalf, all warranties and\n"
        "conditions, express and implied, including warranties or conditions of\n"
        "title and non-infringement and implied warranties or conditions of\n"
        "merchantability and fitness for a particular purpose, and exclude all\n"
        "liability for damages, including direct, indirect, special, incidental\n"
        "and consequential damages, such as lost profits. Any provisions that\n"
        "differ from the Common Public License 1.0 are offered by the publisher of\n"
        f"{product} alone. Its source code is available, as part of NSIS\n"
        f"{facts['nsis']['version']}, from {facts['nsis']['manufacturer']} and\n"
        f"from Debian's source package nsis {nsis_version}.\n\n"
        + dep5_notice("nsis", "Source/7zip/*"),
    ]
    if python:
        where = (
            "Its own licence and the notices of what it contains are in py\\LICENSE.txt."
            if python["license_file"]
            else "Its licence is the Python Software Foundation License Version 2."
        )
        sections.append(f"{rule}\nPython {python['version']} (the folder py)\n{rule}\n\n{where}\n")
        for d in python["distributions"]:
            parts = [f for p in d.get("parts", []) for f in p["license_files"]]
            where = (
                f"Its licence and notices are in:{shipped(d['license_files'])}\n"
                if d["license_files"]
                else "Its .dist-info holds no licence file.\n"
                if parts
                else "It ships no licence file of its own.\n"
            )
            if parts:
                where += f"\nFolders of it with a licence of their own, in:{shipped(parts)}\n"
            bundled = [
                f"\n{b['name']} {b['version']}, in {site_path(b['folder'])}\n"
                + (
                    f"   Licence: {said(b)}\n   Its licence is in:{shipped(b['license_files'], 6)}\n"
                    if b["license_files"]
                    else f"   Licence: {said(b)}\n"
                    if b["license"]["declared"]
                    else "   Licence: unknown: the package carries no licence text or metadata of it\n"
                )
                for b in d.get("bundled", [])
            ]
            if bundled:
                where += "\nIt bundles, each under its own licence:\n" + "".join(bundled)
            sections.append(
                f"{rule}\n{d['name']} {d['version']} (Python package, in py\\Lib\\site-packages)\n"
                f"   Licence: {said(d)}{' (its own code)' if bundled or parts else ''}\n"
                f"{rule}\n\n{where}"
            )
    else:
        sections.append(
            f"{rule}\npy\\python.exe\n{rule}\n\n"
            "This demo ships a stand-in for Python, not Python: it is built with the\n"
            "MinGW-w64 runtime and libgcc above.\n"
        )
    pathlib.Path(notices_path).write_bytes(
        ("\n".join(sections)).replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")
    )


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
