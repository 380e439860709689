"""Checks released packages against an unsigned build of the same commit:
that signing (with a timestamp, whose signatures differ from build to build
by nature) changed nothing but the signatures.

For each package of the unsigned build (the zip, the setup program, the
MSI), the released one of the same name must:
  - be there;
  - carry intact signatures: the setup program and the MSI themselves, and
    every program of ours inside each package (all but Python's in py\ and
    the setup program's plug-ins), signed, each digest that a signature
    covers the digest of the bytes; a file without a signature that should
    have one fails, as a broken one does;
  - unpack to exactly the same files, byte for byte, each program with its
    signature removed on both sides (osslsigncode remove-signature: a
    third-party program, such as python.org's in py\, carries its maker's
    signature in both builds; set aside too: the PE checksum and the few
    bytes of padding that signing adds); the uninstaller inside the setup
    program carries the plug-ins, which a release signs, so where its bytes
    differ the files it unpacks to are compared in the same way;
  - for the MSI, hold the same tables, but for what follows from the
    programs' signed sizes and hashes (File sizes, MsiFileHash) and the
    package code.
What it cannot see: the setup program's own code outside the files it
installs (and the uninstaller's, outside the files it carries), and the
MSI's summary, which differ wherever a signed file inside differs.

With EARLIER_FOLDER, the packages of a release already published: each
package there of the same name (so of the same version) must hold the same
files and tables as well, signatures aside. A version is never shipped
twice with other content: Windows Installer would take the new MSI for the
product already installed, and users would keep the old files.

usage: check-release.py RELEASED_FOLDER UNSIGNED_FOLDER [EARLIER_FOLDER]
Needs osslsigncode, 7z (p7zip-full) and msitools. Prints what it checked;
ends with status 1 on the first difference.
"""

import pathlib
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "packaging/release"))
# Shared with the SBOM writer and the release's verifier.
from authenticode import is_program, must_be_signed, signature_intact  # noqa: E402
from package_files import unpack  # noqa: E402


def fail(message):
    print(f"FAILED: {message}")
    raise SystemExit(1)


def without_signature(path, work):
    """The file's bytes with its signature removed; as they are if unsigned."""
    stripped = pathlib.Path(work) / "stripped"
    stripped.unlink(missing_ok=True)
    done = subprocess.run(
        ["osslsigncode", "remove-signature", "-in", str(path), "-out", str(stripped)],
        capture_output=True,
    )
    return (
        stripped.read_bytes() if done.returncode == 0 and stripped.exists() else path.read_bytes()
    )


def same_program(stripped, unsigned):
    """Whether a program with its signature removed is the unsigned one.
    Signing also recomputes the PE checksum and pads the file to 8 bytes
    before the signature; removing it leaves both, so those two, and only
    those, are set aside."""
    if stripped == unsigned:
        return True
    if stripped[:2] != b"MZ" or len(stripped) < 0x40:
        return False
    checksum = int.from_bytes(stripped[0x3C:0x40], "little") + 0x58

    def normal(data):
        return data[:checksum] + b"\0\0\0\0" + data[checksum + 4 :]

    padding = stripped[len(unsigned) :]
    if len(padding) < 8 and padding.strip(b"\0") == b"":
        stripped = stripped[: len(unsigned)]
    return normal(stripped) == normal(unsigned)


def same_unpacked(mine, theirs, work):
    """Whether two NSIS programs (the uninstaller inside the setup program,
    which carries the plug-ins that a release signs) unpack to the same
    files, each with its signature removed; False where 7z cannot unpack."""
    folder = pathlib.Path(tempfile.mkdtemp(dir=work))
    sides = []
    for side, path in (("mine", mine), ("theirs", theirs)):
        # Only as NSIS: 7z would also take any program apart by its sections.
        listed = subprocess.run(["7z", "l", "-slt", str(path)], capture_output=True, text=True)
        if "\nType = Nsis\n" not in listed.stdout:
            return False
        done = subprocess.run(
            ["7z", "x", "-tNsis", "-y", f"-o{folder / side}", str(path)], capture_output=True
        )
        if done.returncode != 0:
            return False
        files = (folder / side).rglob("*")
        sides.append({str(p.relative_to(folder / side)): p for p in files if p.is_file()})
    if sorted(sides[0]) != sorted(sides[1]):
        return False
    return all(
        sides[0][r].read_bytes() == sides[1][r].read_bytes()
        or same_program(without_signature(sides[0][r], work), without_signature(sides[1][r], work))
        for r in sides[0]
    )


def msi_tables(package, work):
    """Every table of the MSI as text, less what follows from signed files."""
    dump = pathlib.Path(work) / f"tables-{package.stem}-{len(list(pathlib.Path(work).iterdir()))}"
    dump.mkdir()
    subprocess.run(
        ["msidump", "-t", str(package.absolute())], cwd=dump, check=True, capture_output=True
    )
    tables = {}
    for idt in dump.glob("*.idt"):
        if idt.stem in ("MsiFileHash", "_SummaryInformation"):
            continue
        rows = idt.read_text(errors="replace").splitlines()
        if idt.stem == "File":  # FileSize is the fourth column
            rows = rows[:3] + ["\t".join(r.split("\t")[:3] + r.split("\t")[4:]) for r in rows[3:]]
        tables[idt.stem] = rows
    return tables


def unpacked(package, into, which):
    """The package's files, unpacked; a package that cannot be unpacked (a
    damaged archive) fails the check, named."""
    try:
        return unpack(package, into)
    except (subprocess.CalledProcessError, zipfile.BadZipFile, OSError, ValueError) as error:
        if isinstance(error, subprocess.CalledProcessError):
            said = f"{pathlib.Path(error.cmd[0]).name} ended with status {error.returncode}"
        else:
            said = str(error).splitlines()[0] if str(error) else type(error).__name__
        fail(f"{package.name}: {which} cannot be unpacked ({said})")


def check(released, unsigned, work, theirs_is="the unsigned build's"):
    name = unsigned.name
    intact = signature_intact(released)
    if intact is None and not name.endswith(".zip"):
        fail(f"{name} carries no signature")
    if intact is False:
        fail(f"{name}: its signature does not cover its bytes")
    mine = unpacked(released, work / "released", "the released package")
    theirs = unpacked(unsigned, work / "unsigned", f"{theirs_is} package")
    if sorted(mine) != sorted(theirs):
        added, removed = sorted(set(mine) - set(theirs)), sorted(set(theirs) - set(mine))
        fail(f"{name}: other files inside than in {theirs_is}: added {added}, removed {removed}")
    signed = 0
    for relative in sorted(mine):
        intact = signature_intact(mine[relative])
        if intact is False:
            fail(f"{name}: {relative}: its signature does not cover its bytes")
        if intact is None and is_program(mine[relative]) and must_be_signed(name, relative):
            fail(f"{name}: {relative} carries no signature")
        signed += intact is True
        # Both sides alike: a program that a third party signed (python.org's
        # in py\\) carries that signature in the unsigned build too. Files
        # that are already the same bytes need no signature removed.
        if (
            mine[relative].read_bytes() != theirs[relative].read_bytes()
            and not same_program(
                without_signature(mine[relative], work), without_signature(theirs[relative], work)
            )
            and not same_unpacked(mine[relative], theirs[relative], work)
        ):
            fail(f"{name}: {relative} differs from {theirs_is}")
    if released.suffix == ".msi" and msi_tables(released, work) != msi_tables(unsigned, work):
        fail(f"{name}: its tables differ from {theirs_is}")
    print(f"ok: {name}: {len(mine)} files identical but for signatures ({signed} signed)")


def main(released_folder, unsigned_folder, earlier_folder=None):
    released_folder, unsigned_folder = pathlib.Path(released_folder), pathlib.Path(unsigned_folder)
    packages = []
    for ending in (".zip", "-setup.exe", ".msi"):
        found = sorted(p for p in unsigned_folder.glob(f"*{ending}") if p.is_file())
        if len(found) != 1:
            fail(f"{unsigned_folder} holds {len(found)} packages named *{ending}, not one")
        packages += found
    for unsigned in packages:
        released = released_folder / unsigned.name
        if not released.exists():
            fail(f"{unsigned.name} is missing from {released_folder}")
        with tempfile.TemporaryDirectory(prefix="release-check-") as work:
            check(released, unsigned, pathlib.Path(work))
        earlier = pathlib.Path(earlier_folder or unsigned_folder) / unsigned.name
        if earlier_folder and earlier.exists():
            with tempfile.TemporaryDirectory(prefix="release-check-") as work:
                published = f"the release of this version already published ({earlier}): give this one a new version"
                check(earlier, unsigned, pathlib.Path(work), published)
    print("release check passed")


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
