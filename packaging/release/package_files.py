"""Unpacks a package as a user gets its files: the zip as it is, the setup
program with 7z, the MSI with msiextract. Shared by the SBOM writer and the
release check (tools/check-release.py)."""

import subprocess
import zipfile


def unpack(package, into):
    """Unpacks `package` into the new folder `into`; returns {path relative
    to `into`: its path}. The zip and the MSI hold the install folder by its
    name; the setup program, its files and its plug-ins at the top."""
    into.mkdir(parents=True)
    if package.suffix == ".zip":
        with zipfile.ZipFile(package) as archive:
            archive.extractall(into)
    elif package.suffix == ".msi":
        subprocess.run(
            ["msiextract", "-C", str(into), str(package)], check=True, capture_output=True
        )
    else:
        subprocess.run(
            ["7z", "x", "-y", f"-o{into}", str(package)], check=True, capture_output=True
        )
    return {str(p.relative_to(into)): p for p in into.rglob("*") if p.is_file()}
