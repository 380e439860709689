"""Writes the release metadata beside the packages, from the packages as
built (after any signing): a winget multi-file manifest and a Scoop
manifest (seal-release.py then writes SHA256SUMS over them). Run by cpack
(packaging/msi/cpack-msi.cmake) once all three packages exist, when the
build has QUILLMESH_RELEASE_URL.

usage: write-release-metadata.py PACKAGE_FOLDER MSI SETTINGS.json
SETTINGS (written by cpack-msi.cmake) holds, among the package's facts:
name, version, publisher, description, launcher, edition, release_url (may
hold "<version>"), license, homepage, file_stem (the packages' name before
their ending).
"""

import hashlib
import json
import pathlib
import re
import shutil
import subprocess
import sys

import yaml

MANIFEST_VERSION = "1.12.0"
SCHEMA = "https://aka.ms/winget-manifest.{}.1.12.0.schema.json"
# The setup program's statuses (packaging/nsis/NSIS.template.in) as winget
# names them. The MSI's are Windows Installer's own, which winget knows.
SETUP_RETURN_CODES = (
    (1602, "cancelledByUser"),  # the user cancelled
    (1603, "contactSupport"),  # failed: the log in TEMP says why
    (1618, "packageInUse"),  # the connector runs, or another setup does: retry later
    (1638, "downgrade"),  # a newer version, or the MSI for all users, is installed
)


def sha256(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def msi_property(msi, name):
    table = subprocess.run(
        ["msiinfo", "export", str(msi), "Property"], check=True, capture_output=True, text=True
    ).stdout
    for row in table.splitlines():
        key, _, value = row.partition("\t")
        if key == name:
            return value
    raise SystemExit(f"{msi} has no {name}")


def manifest(kind, fields):
    """A winget manifest: YAML, with the schema named for editors."""
    header = f"# yaml-language-server: $schema={SCHEMA.format(kind)}\n"
    return header + yaml.safe_dump(fields, sort_keys=False, allow_unicode=True, width=1000)


def main(package_folder, msi, settings_file):
    folder, msi = pathlib.Path(package_folder), pathlib.Path(msi)
    s = json.loads(pathlib.Path(settings_file).read_text(encoding="utf-8"))
    version, edition, stem = s["version"], s["edition"], s["file_stem"]
    # Without a home page of its own, the release address's site stands in.
    homepage = s["homepage"] or re.match(r"[A-Za-z]+://[^/]+", s["release_url"]).group() + "/"
    base = s["release_url"].replace("<version>", version)
    if not base.endswith("/"):
        base += "/"
    packages = {
        "zip": folder / f"{stem}.zip",
        "setup": folder / f"{stem}-setup.exe",
        "msi": msi,
    }
    for path in packages.values():
        if not path.is_file():
            raise SystemExit(f"no {path.name}: the release metadata needs all three packages")
    hashes = {kind: sha256(path) for kind, path in packages.items()}

    # winget: the publisher without spaces, then the product; a demo build's
    # identifier says so, and cannot be taken for the product's.
    identifier = re.sub(r"\s+", "", s["publisher"]) + "." + re.sub(r"\s+", "", s["name"]) + edition
    # Only this release's manifests: those of an earlier build in this
    # package folder (another version's, another edition's) go first.
    for top in ("winget", "scoop"):
        shutil.rmtree(folder / top, ignore_errors=True)
    common = {"PackageIdentifier": identifier, "PackageVersion": version}
    manifests = folder / "winget" / identifier / version
    manifests.mkdir(parents=True, exist_ok=True)
    (manifests / f"{identifier}.yaml").write_text(
        manifest(
            "version",
            {
                **common,
                "DefaultLocale": "en-US",
                "ManifestType": "version",
                "ManifestVersion": MANIFEST_VERSION,
            },
        ),
        encoding="utf-8",
    )
    setup = {
        "Architecture": "x64",
        "InstallerType": "nullsoft",
        "Scope": "user",
        "InstallerUrl": base + packages["setup"].name,
        "InstallerSha256": hashes["setup"].upper(),
        # The key of the uninstall entry that the setup program writes.
        "ProductCode": s["name"],
        # Its statuses other than 0 (the deploying guide's table), in
        # winget's words, so that winget tells the user what happened.
        "ExpectedReturnCodes": [
            {"InstallerReturnCode": code, "ReturnResponse": response}
            for code, response in SETUP_RETURN_CODES
        ],
    }
    machine = {
        "Architecture": "x64",
        "InstallerType": "wix",
        "Scope": "machine",
        "InstallerUrl": base + packages["msi"].name,
        "InstallerSha256": hashes["msi"].upper(),
        "ProductCode": msi_property(msi, "ProductCode"),
        # winget's own default for MSI is TARGETDIR, which this package does
        # not use.
        "InstallerSwitches": {"InstallLocation": 'INSTALLDIR="<INSTALLPATH>"'},
        "AppsAndFeaturesEntries": [{"UpgradeCode": msi_property(msi, "UpgradeCode")}],
    }
    (manifests / f"{identifier}.installer.yaml").write_text(
        manifest(
            "installer",
            {
                **common,
                "Installers": [setup, machine],
                "ManifestType": "installer",
                "ManifestVersion": MANIFEST_VERSION,
            },
        ),
        encoding="utf-8",
    )
    (manifests / f"{identifier}.locale.en-US.yaml").write_text(
        manifest(
            "defaultLocale",
            {
                **common,
                "PackageLocale": "en-US",
                "Publisher": s["publisher"],
                "PublisherUrl": homepage,
                **({"PublisherSupportUrl": s["support_url"]} if s["support_url"] else {}),
                "PackageName": s["name"],
                "PackageUrl": homepage,
                "License": s["license"],
                "ShortDescription": s["description"],
                "ManifestType": "defaultLocale",
                "ManifestVersion": MANIFEST_VERSION,
            },
        ),
        encoding="utf-8",
    )

    # Scoop: the zip, unpacked into its top folder.
    pattern = s["release_url"].replace("<version>", "$version")
    pattern += "" if pattern.endswith("/") else "/"
    zip_pattern = pattern + packages["zip"].name.replace(version, "$version")
    if "<version>" in s["release_url"]:
        listing = s["release_url"].split("<version>")[0]
        checkver = {"url": listing, "regex": r"(\d+\.\d+\.\d+)/"}
    else:
        checkver = {
            "url": base,
            "regex": re.escape(packages["zip"].name).replace(re.escape(version), r"([\d.]+)"),
        }
    top = s["name"]
    scoop = {
        "version": version,
        "description": s["description"],
        "homepage": homepage,
        "license": s["license"],
        "architecture": {
            "64bit": {
                "url": base + packages["zip"].name,
                "hash": hashes["zip"],
                "extract_dir": top,
            }
        },
        "shortcuts": [[s["launcher"], s["name"]]],
        "checkver": checkver,
        "autoupdate": {"architecture": {"64bit": {"url": zip_pattern, "extract_dir": top}}},
    }
    scoop_name = re.sub(r"\s+", "-", s["name"].lower()) + edition
    (folder / "scoop").mkdir(exist_ok=True)
    (folder / "scoop" / f"{scoop_name}.json").write_text(
        json.dumps(scoop, indent=4) + "\n", encoding="utf-8"
    )
    print(f"release metadata for {identifier} {version} written to {folder}")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
