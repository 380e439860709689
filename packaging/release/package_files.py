"""Unpacks a package as a user gets its files: the zip as it is, the setup
program with 7z, the MSI with msiextract. Shared by the SBOM writer and the
release check (tools/check-release.py)."""

import shutil
import subprocess
import zipfile

# Where the setup program lays out the install before it moves it into place
# (STAGE_FOLDER in packaging/nsis/NSIS.template.in): its files are those of
# the install folder.
SETUP_STAGING = "~setup-new"


class UnsafeEntry(ValueError):
    """A package entry whose name Windows would write elsewhere than it
    seems to say, or that the package holds twice."""


def windows_relative(name):
    """The path that Windows makes of an entry's name, '/'-separated: '\\'
    and '/' both separate, '.' is dropped and '..' goes up. Raises
    UnsafeEntry for a name that leaves the folder it is unpacked into, is
    absolute, names a drive or a stream, or has a part that Windows would
    shorten to nothing."""
    if name.startswith(("/", "\\")) or ":" in name:
        raise UnsafeEntry(f"{name!r} is an absolute path, a drive or a stream")
    parts = []
    for part in name.replace("\\", "/").split("/"):
        if part in ("", "."):
            continue
        if part == "..":
            if not parts:
                raise UnsafeEntry(f"{name!r} leaves the folder it is unpacked into")
            parts.pop()
        elif not part.rstrip(". "):
            raise UnsafeEntry(f"{name!r} has a part that Windows reads as no name")
        else:
            parts.append(part)
    if not parts:
        raise UnsafeEntry(f"{name!r} names no file")
    return "/".join(parts)


def unzip(package, into):
    """Unpacks the zip as Windows does, each entry by windows_relative's
    name; an entry that leaves the folder, or a second one of a name that
    differs only in case, raises UnsafeEntry."""
    seen = set()
    with zipfile.ZipFile(package) as archive:
        for info in archive.infolist():
            relative = windows_relative(info.filename)
            if relative.lower() in seen:
                raise UnsafeEntry(f"{info.filename!r}: the zip holds {relative} twice")
            seen.add(relative.lower())
            target = into / relative
            if info.is_dir():
                target.mkdir(parents=True, exist_ok=True)
                continue
            target.parent.mkdir(parents=True, exist_ok=True)
            with archive.open(info) as source, open(target, "wb") as copy:
                shutil.copyfileobj(source, copy, 1 << 20)


def unpack(package, into):
    """Unpacks `package` into the new folder `into`; returns {path relative
    to `into`: its path}. The zip and the MSI hold the install folder by its
    name; the setup program, its files and its plug-ins at the top."""
    into.mkdir(parents=True)
    if package.suffix == ".zip":
        unzip(package, into)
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
