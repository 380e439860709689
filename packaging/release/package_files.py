"""Unpacks a package as a user gets its files: the zip as it is, the setup
program with 7z, the MSI with msiextract. Shared by the SBOM writer and the
release check (tools/check-release.py)."""

import subprocess
import zipfile

# Where the setup program lays out the install before it moves it into place
# (STAGE_FOLDER in packaging/nsis/NSIS.template.in): its files are those of
# the install folder.
SETUP_STAGING = "~setup-new"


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
        staged = into / SETUP_STAGING
        for path in list(staged.iterdir()) if staged.is_dir() else []:
            path.rename(into / path.name)
        if staged.is_dir():
            staged.rmdir()
    return {str(p.relative_to(into)): p for p in into.rglob("*") if p.is_file()}
