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


def write(folder, package, kind, s, facts):
    product, version, publisher = s["name"], s["version"], s["publisher"]
    contact = s["contact"]
    license = s["license"]
    if license.lower() == "proprietary":
        license = "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", publisher) + "-Proprietary"
    ours = manufacturer(publisher, contact)
    python = facts["python"]
    nsis = facts["nsis"]
    data = package.read_bytes()
    digest = sha512(data)
    base = s["release_url"].replace("<version>", version)
    if base and not base.endswith("/"):
        base += "/"

    components, dependencies, complete, unknown = [], {}, ["package"], []
    files = contents(package)
    programs = facts["programs"]
    for path, content in files.items():
        suffix = pathlib.PurePosixPath(path).suffix.lower()
        if suffix not in EXECUTABLE | ARCHIVE:
            continue
        ref = "file:" + path
        name = pathlib.PurePosixPath(path).name
        if path.startswith("$PLUGINSDIR/"):
            who, what, owner = manufacturer("NSIS", nsis["manufacturer"]), "Zlib", nsis["version"]
            unknown.append(ref)
        elif path.startswith("py/") and python:
            who, what, owner = (
                manufacturer("Python", python["manufacturer"]),
                python["license"],
                python["version"],
            )
            unknown.append(ref)
        else:
            who, what, owner = ours, license, version
        component = {
            "type": "application"
            if suffix == ".exe"
            else "library"
            if suffix in (".dll", ".pyd")
            else "file",
            "bom-ref": ref,
            "name": path,
            "version": owner,
            "manufacturer": who,
            "licenses": licenses(what),
            **file_hash(sha512(content), urllib.parse.quote(path)),
            "properties": properties(
                name, suffix in EXECUTABLE, suffix in ARCHIVE, suffix not in SCRIPT
            ),
        }
        components.append(component)
        dependencies.setdefault("package", []).append(ref)
        linked = programs.get(path, [])
        if linked:
            dependencies[ref] = ["toolchain:" + r for r in linked] + ["windows"]
            complete.append(ref)
        elif name == "Uninstall.exe":
            dependencies[ref] = ["nsis-stub"]
            complete.append(ref)
        elif python and path.startswith("py/"):
            dependencies[ref] = ["python"]
        elif suffix in SCRIPT:
            complete.append(ref)

    # What the linker put into our programs, from the Debian packages.
    used = sorted({r for path in files for r in programs.get(path, [])})
    for ref in used:
        t = facts["toolchain"][ref]
        components.append(
            {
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
        )
        dependencies["toolchain:" + ref] = []
        complete.append("toolchain:" + ref)
    if used:
        components.append(
            {
                "type": "operating-system",
                "bom-ref": "windows",
                "name": "Windows",
                "version": "10.0",
                "description": "The system DLLs that the programs import; Windows 10 or 11",
                "manufacturer": manufacturer("Microsoft", "https://www.microsoft.com/"),
                "licenses": licenses("LicenseRef-Microsoft-Windows"),
                "properties": properties("kernel32.dll", True, False),
            }
        )
        unknown.append("windows")
    if kind == "setup":
        components.append(
            {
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
        )
        dependencies["package"].append("nsis-stub")
        unknown.append("nsis-stub")
    if python:
        dll = next(p for p in files if re.fullmatch(r"py/python3\d+\.dll", p))
        components.append(
            {
                "type": "framework",
                "bom-ref": "python",
                "name": "Python",
                "version": python["version"],
                "manufacturer": manufacturer("Python Software Foundation", python["manufacturer"]),
                "licenses": licenses(python["license"]),
                "purl": python["purl"],
                "cpe": python["cpe"],
                **file_hash(sha512(files[dll]), urllib.parse.quote(dll)),
                "properties": properties(pathlib.PurePosixPath(dll).name, True, False),
            }
        )
        dependencies["python"] = []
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
            components.append(component)
            dependencies["python"].append(ref)
            dependencies[ref] = []
        (complete if python["packages"] else unknown).append("python")
    for ref in unknown + [c["bom-ref"] for c in components]:
        dependencies.setdefault(ref, [])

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
    bom = {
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
        "components": components,
        "dependencies": [{"ref": r, "dependsOn": d} for r, d in dependencies.items()],
        "compositions": [
            {"aggregate": "complete", "dependencies": complete},
            {"aggregate": "unknown", "dependencies": unknown},
        ],
    }
    target = folder / f"{package.name}.cdx.json"
    target.write_text(json.dumps(bom, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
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
    packages = [("zip", folder / f"{stem}.zip"), ("setup", folder / f"{stem}-setup.exe")]
    packages.append(("msi", pathlib.Path(msi)))
    for kind, package in packages:
        if package.is_file():
            print(write(folder, package, kind, s, facts))


if __name__ == "__main__":
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
