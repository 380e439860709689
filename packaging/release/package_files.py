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


# The names of devices, which Windows opens in place of a file of that name,
# in any case, whatever extension follows.
DEVICES = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"} | {
    kind + digit for kind in ("COM", "LPT") for digit in "0123456789\u00b9\u00b2\u00b3"
}
# What Windows refuses in a file name (':' aside: it names a stream).
FORBIDDEN = '<>"|?*\\/'


def windows_name_problem(part):
    """What Windows would make of the file name `part` (one part of a path)
    other than that name: "" for a name it keeps as it is, else why not."""
    if any(ord(c) < 32 for c in part):
        return "holds a control character, which Windows refuses"
    if ":" in part:
        return "holds ':', which Windows reads as a drive or a stream"
    refused = sorted(set(part) & set(FORBIDDEN))
    if refused:
        return f"holds {refused[0]!r}, which Windows refuses in a name"
    if part != part.rstrip(". "):
        return "ends in a dot or a space, which Windows drops"
    if part.split(".")[0].rstrip(" ").upper() in DEVICES:
        return "is a device's name on Windows"
    return ""


def windows_key(name):
    """`name` as Windows compares names: without case (each letter by its
    one-letter upper case, as NTFS does)."""
    return "".join(c.upper() if len(c.upper()) == 1 else c for c in name)


def ends_with(name, *endings):
    """Whether `name` ends in one of `endings`, compared as Windows does."""
    return windows_key(name).endswith(tuple(windows_key(e) for e in endings))


def windows_relative(name):
    """The path that Windows makes of an entry's name, '/'-separated: '\\'
    and '/' both separate, '.' is dropped and '..' goes up. Raises
    UnsafeEntry for a name that leaves the folder it is unpacked into, is
    absolute, names a drive or a stream, or has a part that Windows would
    change or refuse (windows_name_problem)."""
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
        elif windows_name_problem(part):
            raise UnsafeEntry(f"{name!r}: {part!r} {windows_name_problem(part)}")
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
            # The name as the zip holds it: zipfile cuts it at a NUL.
            relative = windows_relative(info.orig_filename)
            if windows_key(relative) in seen:
                raise UnsafeEntry(f"{info.orig_filename!r}: the zip holds {relative} twice")
            seen.add(windows_key(relative))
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
    if ends_with(package.name, ".zip"):
        unzip(package, into)
    elif ends_with(package.name, ".msi"):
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
