"""Writes an SBOM beside each package, once every package is final (signed):
<package file>.cdx.json, CycloneDX 1.6 JSON with the fields that the BSI's
TR-03183-2 (version 2.1.0) requires of an SBOM and of each component.

An SBOM lists the package itself as its primary component; every executable
(programs, DLLs, scripts) and archive file inside it, read from the package
as it ships; what the linker put into our programs (from the build's
third-party facts); the NSIS stub and plug-ins in the setup program; the
bundled Python and what its distributor's SBOM lists, in a release; and
Windows, whose DLLs the programs import. Its time is the package time and
its serial number follows from the package's hash, so the same package
always gets the same SBOM.

usage: write-sboms.py PACKAGE_FOLDER MSI SETTINGS.json THIRD_PARTY.json
"""

import hashlib
import json
import pathlib
import re
import sys
import tempfile
import time
import urllib.parse
import uuid

from package_files import unpack

EXECUTABLE = {".exe", ".dll", ".pyd", ".bat", ".cmd", ".py", ".ps1"}
ARCHIVE = {".zip"}
SCRIPT = {".bat", ".cmd", ".py", ".ps1"}
BINARY = {".exe", ".dll", ".pyd"}
SITE = "py/Lib/site-packages"  # where the Python packages are installed
NAMESPACE = uuid.UUID("7f0f6f55-3b8e-4b59-9a4e-4f3c2a0e6d11")  # of our SBOMs' serial numbers


def sha512(data):
    return hashlib.sha512(data).hexdigest()


def contents(package):
    """Every file a package installs (and, for the setup program, the plug-ins
    and the uninstaller it carries): {path relative to the install folder:
    bytes}."""
    with tempfile.TemporaryDirectory(prefix="sbom-") as work:
        files = unpack(package, pathlib.Path(work) / "x")
        if package.suffix != ".exe":  # both hold the install folder by its name
            files = {p.split("/", 1)[1]: path for p, path in files.items()}
        return {p: files[p].read_bytes() for p in sorted(files)}


def properties(filename, executable, archive, structured=True):
    return [
        {"name": "bsi:component:filename", "value": filename},
        {
            "name": "bsi:component:executable",
            "value": "executable" if executable else "non-executable",
        },
        {"name": "bsi:component:archive", "value": "archive" if archive else "no archive"},
        {
            "name": "bsi:component:structured",
            "value": "structured" if structured else "unstructured",
        },
    ]


def licenses(expression):
    if expression == "NOASSERTION":  # unknown: no SPDX expression to give
        return [{"license": {"name": expression, "acknowledgement": "concluded"}}]
    return [{"expression": expression, "acknowledgement": "concluded"}]


def manufacturer(name, contact):
    """An organisation, reachable by URL or e-mail as the TR wants."""
    entity = {"name": name}
    if "@" in contact and "://" not in contact:
        entity["contact"] = [{"email": contact.removeprefix("mailto:")}]
    elif contact:
        entity["url"] = [contact]
    return entity


def file_hash(digest, where):
    """The SHA-512 of a file, on the component and where the TR looks for
    it: an external reference of type distribution."""
    hashes = [{"alg": "SHA-512", "content": digest}]
    return {
        "hashes": hashes,
        "externalReferences": [{"type": "distribution", "url": where, "hashes": hashes}],
    }


class Bom:
    """The components of an SBOM, their dependencies, and which of those are
    known to be complete and which not."""

    def __init__(self):
        self.components, self.dependencies = [], {}
        self.complete, self.unknown = ["package"], []

    def add(self, component, depends_on=None, known=None):
        """Adds a component; `known` True: its dependencies are complete,
        False: they are unknown, None: says neither."""
        self.components.append(component)
        ref = component["bom-ref"]
        if depends_on is not None:
            self.dependencies[ref] = depends_on
        if known is not None:
            (self.complete if known else self.unknown).append(ref)
        return ref

    def needs(self, ref, *refs):
        self.dependencies.setdefault(ref, []).extend(refs)


def file_component(path, content, who, license, version):
    suffix = pathlib.PurePosixPath(path).suffix.lower()
    return {
        "type": "application"
        if suffix == ".exe"
        else "library"
        if suffix in (".dll", ".pyd")
        else "file",
        "bom-ref": "file:" + path,
        "name": path,
        "version": version,
        "manufacturer": who,
        "licenses": license,
        **file_hash(sha512(content), urllib.parse.quote(path)),
        "properties": properties(
            pathlib.PurePosixPath(path).name,
            suffix in EXECUTABLE,
            suffix in ARCHIVE,
            suffix not in SCRIPT,
        ),
    }


def add_files(bom, files, facts, ours, license, version):
    """Every executable and archive file of the package, by who made it: NSIS
    (the setup program's plug-ins), a Python package (its binaries, by its
    RECORD; its scripts are the package's own component), Python (the rest
    of py/, in a release), or the publisher. Returns the files of each
    Python package, as {its bom-ref: [file components]}."""
    python, nsis, programs = facts["python"], facts["nsis"], facts["programs"]
    owners = {
        f"{SITE}/{path}": d for d in (python or {}).get("distributions", []) for path in d["files"]
    }
    parts = {}
    for path, content in files.items():
        suffix = pathlib.PurePosixPath(path).suffix.lower()
        if suffix not in EXECUTABLE | ARCHIVE:
            continue
        ref = "file:" + path
        if path in owners:
            if suffix in BINARY:
                d = owners[path]
                component = file_component(
                    path, content, distribution_maker(d), distribution_license(d), d["version"]
                )
                parts.setdefault(distribution_ref(d), []).append(component)
            continue
        if path.startswith("$PLUGINSDIR/"):
            who, what, owner = manufacturer("NSIS", nsis["manufacturer"]), "Zlib", nsis["version"]
            known = False
        elif path.startswith("py/") and python:
            who, what, owner = (
                manufacturer("Python", python["manufacturer"]),
                python["license"],
                python["version"],
            )
            known = False
        else:
            who, what, owner, known = ours, license, version, None
        bom.add(file_component(path, content, who, licenses(what), owner), known=known)
        bom.needs("package", ref)
        name = pathlib.PurePosixPath(path).name
        if programs.get(path):
            bom.needs(ref, *["toolchain:" + r for r in programs[path]], "windows")
            bom.complete.append(ref)
        elif name == "Uninstall.exe":
            bom.needs(ref, "nsis-stub")
            bom.complete.append(ref)
        elif python and path.startswith("py/"):
            bom.needs(ref, "python")
        elif suffix in SCRIPT:
            bom.complete.append(ref)
    return parts


def add_toolchain(bom, files, facts):
    """What the linker put into our programs, from the Debian packages, and
    Windows, whose DLLs they import."""
    programs = facts["programs"]
    used = sorted({r for path in files for r in programs.get(path, [])})
    for ref in used:
        t = facts["toolchain"][ref]
        component = {
            "type": "library",
            "bom-ref": "toolchain:" + ref,
            "group": t["group"],
            "name": t["name"],
            "version": t["version"],
            "manufacturer": manufacturer(t["group"], t["manufacturer"]),
            "licenses": licenses(t["license"]),
            "purl": t["purl"],
            **file_hash(t["sha512"], t["purl"]),
            "properties": properties(t["name"], False, t["name"].endswith(".a"))
            + [{"name": "quillmesh:debian-package", "value": t["package"]}],
        }
        bom.add(component, [], known=True)
    if used:
        windows = {
            "type": "operating-system",
            "bom-ref": "windows",
            "name": "Windows",
            "version": "10.0",
            "description": "The system DLLs that the programs import; Windows 10 or 11",
            "manufacturer": manufacturer("Microsoft", "https://www.microsoft.com/"),
            "licenses": licenses("LicenseRef-Microsoft-Windows"),
            "properties": properties("kernel32.dll", True, False),
        }
        bom.add(windows, known=False)


def add_nsis(bom, nsis):
    """The setup program's own code: the NSIS stub."""
    stub = {
        "type": "application",
        "bom-ref": "nsis-stub",
        "group": "nsis",
        "name": "NSIS stub " + nsis["stub"]["name"],
        "version": nsis["version"],
        "description": "The code of the setup program and its uninstaller, "
        "with the LZMA decoder",
        "manufacturer": manufacturer("NSIS", nsis["manufacturer"]),
        "licenses": licenses("Zlib AND CPL-1.0"),
        "purl": nsis["purl"],
        **file_hash(nsis["stub"]["sha512"], nsis["purl"]),
        "properties": properties(nsis["stub"]["name"], True, False),
    }
    bom.add(stub, known=False)
    bom.needs("package", "nsis-stub")


def add_python(bom, files, python):
    """Python: by the zip it was assembled from, when it was; else by its
    DLL. Then what its distributor's SBOM lists."""
    embed = python.get("embed")
    if embed:
        identity = {
            "hashes": [
                {"alg": "SHA-512", "content": embed["sha512"]},
                {"alg": "SHA-256", "content": embed["sha256"]},
            ],
            "properties": properties(embed["name"], False, True),
        }
        identity["externalReferences"] = [
            # By name, as the wheels: where it was fetched from is the
            # builder's affair, and the hashes say which zip it is.
            {"type": "distribution", "url": embed["name"], "hashes": identity["hashes"]}
        ]
    else:
        dll = next(p for p in files if re.fullmatch(r"py/python3\d+\.dll", p))
        identity = {
            **file_hash(sha512(files[dll]), urllib.parse.quote(dll)),
            "properties": properties(pathlib.PurePosixPath(dll).name, True, False),
        }
    component = {
        "type": "framework",
        "bom-ref": "python",
        "name": "Python",
        "version": python["version"],
        "manufacturer": manufacturer("Python Software Foundation", python["manufacturer"]),
        "licenses": licenses(python["license"]),
        "purl": python["purl"],
        "cpe": python["cpe"],
        **identity,
    }
    bom.add(component, [], known=bool(python["packages"]))
    for p in python["packages"]:
        ref = "python-sbom:" + p["spdx_id"]
        component = {"type": "library", "bom-ref": ref, "name": p["name"]}
        if p["version"]:
            component["version"] = p["version"]
        if p["supplier"] and p["supplier"] != "NOASSERTION":
            component["supplier"] = {"name": re.sub(r"^\w+:\s*", "", p["supplier"])}
        if p["license"] and p["license"] not in ("NOASSERTION", "NONE"):
            component["licenses"] = licenses(p["license"])
        algorithms = {"SHA1": "SHA-1", "SHA256": "SHA-256", "SHA512": "SHA-512"}
        hashes = [
            {"alg": algorithms[a], "content": v.lower()}
            for a, v in sorted(p["checksums"].items())
            if a in algorithms
        ]
        if hashes:
            component["hashes"] = hashes
        for key in ("purl", "cpe"):
            if p[key]:
                component[key] = p[key]
        bom.add(component, [])
        bom.needs("python", ref)


def distribution_ref(d):
    return "pypi:" + d["canonical_name"]


def distribution_maker(d):
    return manufacturer(d["supplier"] or d["name"], d["contact"])


def distribution_license(d):
    """The concluded licence: an SPDX expression where the metadata makes it
    certain, else a LicenseRef- to the package's licence files."""
    return licenses(d["license"]["concluded"])


def declared_license(d):
    """The licence as the metadata declares it, as evidence beside the
    concluded one (CycloneDX takes one expression per list)."""
    declared = d["license"]["declared"]
    if not declared:
        return {}
    if "expression" in declared:
        said = {"expression": declared["expression"], "acknowledgement": "declared"}
    else:
        said = {"license": {"name": declared["name"], "acknowledgement": "declared"}}
    return {"evidence": {"licenses": [said]}}


def bundled_components(d, ref, hashes):
    """What a wheel bundles, each under its own licence: the projects (by
    their metadata, else their vendor list's pin) and the folders that carry
    licence files of their own. They ship inside the wheel, so the wheel's
    name and hashes identify them."""
    wheel = urllib.parse.quote(d["wheel"])
    shipped = {
        "hashes": hashes,
        "externalReferences": [{"type": "distribution", "url": wheel, "hashes": hashes}],
        "properties": properties(d["wheel"], False, True),
    }
    found = []
    for b in d.get("bundled", []):
        found.append(
            {
                "type": "library",
                "bom-ref": f"{ref}/{b['folder']}/{b['canonical_name']}",
                "name": b["name"],
                "version": b["version"],
                "description": f"Bundled in {d['name']} {d['version']}, in {b['folder']}",
                "manufacturer": manufacturer(b["supplier"], b["contact"]),
                "licenses": licenses(b["license"]["concluded"]),
                **declared_license(b),
                "purl": b["purl"],
                **shipped,
            }
        )
    for part in d.get("parts", []):
        found.append(
            {
                "type": "library",
                "bom-ref": f"{ref}/{part['folder']}",
                "name": f"{d['name']}: {part['folder']}",
                "version": d["version"],
                "description": f"The files of {d['name']} under {part['folder']}, "
                "with a licence file of their own",
                "manufacturer": distribution_maker(d),
                "licenses": licenses(part["license"]["concluded"]),
                **shipped,
            }
        )
    return found


def add_distributions(bom, python, parts):
    """Each Python package installed into py/ from a wheel: its wheel's name
    and hashes (the lock's SHA-256, and SHA-512), its licence and maker from
    its metadata, the binaries it ships (by its RECORD), and the packages it
    requires on the target."""
    for d in python["distributions"]:
        ref = distribution_ref(d)
        hashes = [
            {"alg": "SHA-512", "content": d["sha512"]},
            {"alg": "SHA-256", "content": d["sha256"]},
        ]
        component = {
            "type": "library",
            "bom-ref": ref,
            "name": d["name"],
            "version": d["version"],
            "manufacturer": distribution_maker(d),
            "supplier": distribution_maker(d),
            "licenses": distribution_license(d),
            **declared_license(d),
            "purl": d["purl"],
            "hashes": hashes,
            "externalReferences": [
                {"type": "distribution", "url": urllib.parse.quote(d["wheel"]), "hashes": hashes}
            ],
            "properties": properties(d["wheel"], False, True),
        }
        inside = parts.get(ref, []) + bundled_components(d, ref, hashes)
        if inside:
            component["components"] = inside
            for part in inside:
                bom.dependencies[part["bom-ref"]] = []
        # Each required package by its normalised name, as in its purl.
        requires = ["pypi:" + name for name in d["requires"]]
        bom.add(component, requires + ["python"], known=True)
        bom.needs("package", ref)


def write(folder, package, kind, s, facts):
    product, version, publisher = s["name"], s["version"], s["publisher"]
    license = s["license"]
    if license.lower() == "proprietary":
        license = "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", publisher) + "-Proprietary"
    ours = manufacturer(publisher, s["contact"])
    python = facts["python"]
    data = package.read_bytes()
    digest = sha512(data)
    base = s["release_url"].replace("<version>", version)
    if base and not base.endswith("/"):
        base += "/"

    bom = Bom()
    files = contents(package)
    parts = add_files(bom, files, facts, ours, license, version)
    add_toolchain(bom, files, facts)
    if kind == "setup":
        add_nsis(bom, facts["nsis"])
    if python:
        add_python(bom, files, python)
        add_distributions(bom, python, parts)
    for ref in bom.unknown + [c["bom-ref"] for c in bom.components]:
        bom.dependencies.setdefault(ref, [])

    executable = kind == "setup"
    primary = {
        "type": "application" if executable else "file",
        "bom-ref": "package",
        "name": product,
        "version": version,
        "manufacturer": ours,
        "licenses": licenses(license),
        **file_hash(
            digest,
            base + urllib.parse.quote(package.name) if base else urllib.parse.quote(package.name),
        ),
        "properties": properties(package.name, executable, True),
    }
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(s["time"])))
    sbom = {
        "$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "serialNumber": f"urn:uuid:{uuid.uuid5(NAMESPACE, digest)}",
        "version": 1,
        "metadata": {
            "timestamp": stamp,
            "manufacturer": ours,
            "component": primary,
        },
        "components": bom.components,
        "dependencies": [{"ref": r, "dependsOn": d} for r, d in bom.dependencies.items()],
        "compositions": [
            {"aggregate": "complete", "dependencies": bom.complete},
            {"aggregate": "unknown", "dependencies": bom.unknown},
        ],
    }
    target = folder / f"{package.name}.cdx.json"
    target.write_text(json.dumps(sbom, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    return target


def main(package_folder, msi, settings_file, facts_file):
    folder = pathlib.Path(package_folder)
    s = json.loads(pathlib.Path(settings_file).read_text(encoding="utf-8"))
    facts = json.loads(pathlib.Path(facts_file).read_text(encoding="utf-8"))
    stem = s["file_stem"]
    # Who made the SBOM: the setting for it, else the home page, else the
    # release address's site.
    site = re.match(r"[A-Za-z]+://[^/]+", s["release_url"])
    s["contact"] = s["sbom_contact"] or s["homepage"] or (site.group() + "/" if site else "")
    if not s["contact"]:
        print(
            "write-sboms: no QUILLMESH_SBOM_CONTACT, QUILLMESH_HOMEPAGE or QUILLMESH_RELEASE_URL: "
            "the SBOMs name their maker without a URL or e-mail, which TR-03183-2 asks for",
            file=sys.stderr,
        )
    for d in (facts.get("python") or {}).get("distributions", []):
        if not d["contact"]:
            # From a private index, with no way to reach its makers: the
            # publisher, who took it from there, answers for it.
            d["supplier"], d["contact"] = s["publisher"], s["contact"]
    packages = [("zip", folder / f"{stem}.zip"), ("setup", folder / f"{stem}-setup.exe")]
    packages.append(("msi", pathlib.Path(msi)))
    for kind, package in packages:
        if package.is_file():
            print(write(folder, package, kind, s, facts))


if __name__ == "__main__":
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
