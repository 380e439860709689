"""A Windows Python folder as a release ships one, made of stand-ins, for the
tests and the benchmark: python.exe (the stand-in interpreter), python3XY.dll
with the version resource of the Python it stands for, a .pyd, the standard
library zip, the ._pth file and LICENSE.txt; optionally many small modules
in Lib\\site-packages. Nothing in it is Python.

usage: fake_python.py FOLDER STAND_IN_EXE CC WINDRES [MODULES]
"""

import importlib.util
import marshal
import pathlib
import re
import shutil
import subprocess
import sys
import zipfile


# CPython's bytecode magic numbers, for the versions that the tests stand in
# for without running them.
MAGIC_NUMBERS = {(3, 11): 3495, (3, 12): 3531, (3, 13): 3571}


def interpreter_folder(folder, stand_in, cc, windres, dll_name="python312.dll", version="3.12.7"):
    """Lays the folder out; returns it."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True)
    shutil.copyfile(stand_in, folder / "python.exe")
    major, minor, micro, level, serial = re.fullmatch(
        r"(\d+)\.(\d+)\.(\d+)(a|b|rc)?(\d*)", version
    ).groups()
    # As CPython numbers its builds: micro * 1000 + release level * 10 + serial.
    build = (
        int(micro) * 1000
        + {"a": 0xA, "b": 0xB, "rc": 0xC, None: 0xF}[level] * 10
        + int(serial or 0)
    )
    (folder / "version.rc").write_text(
        f"1 VERSIONINFO\nFILEVERSION {major},{minor},{build},1013\n"
        f"PRODUCTVERSION {major},{minor},{build},1013\n"
        'BEGIN\nBLOCK "StringFileInfo"\nBEGIN\nBLOCK "000004b0"\nBEGIN\n'
        f'VALUE "FileVersion", "{version}"\nEND\nEND\nEND\n'
    )
    (folder / "empty.c").write_text("int python_fake;\n")
    subprocess.run(
        [windres, str(folder / "version.rc"), "-O", "coff", "-o", str(folder / "version.o")],
        check=True,
    )
    for name in (dll_name, "_socket.pyd"):
        subprocess.run(
            [cc, "-shared", "-s", "-o", str(folder / name)]
            + [str(folder / "empty.c"), str(folder / "version.o")],
            check=True,
        )
    for leftover in ("version.rc", "version.o", "empty.c"):
        (folder / leftover).unlink()
    tag = f"python{major}{minor}"
    with zipfile.ZipFile(folder / f"{tag}.zip", "w") as archive:
        archive.writestr("os.pyc", standard_library_bytecode(int(major), int(minor)))
    # As the distributor writes it: isolated, with site off.
    (folder / f"{tag}._pth").write_text(
        f"{tag}.zip\n.\n\n# Uncomment to run site.main() automatically\n#import site\n"
    )
    (folder / "LICENSE.txt").write_text("The licence of this fake Python, and its notices.\n")
    return folder


def standard_library_bytecode(major, minor):
    """A module of the standard library as the zip holds it: bytecode with
    the magic number of that Python, compiled for real where this machine's
    Python is that version."""
    if sys.version_info[:2] == (major, minor):
        return importlib.util.MAGIC_NUMBER + bytes(12) + marshal.dumps(compile("", "os.py", "exec"))
    magic = MAGIC_NUMBERS[(major, minor)]
    return magic.to_bytes(2, "little") + b"\r\n" + bytes(12) + b"not really bytecode"


def embeddable_zip(into, stand_in, cc, windres, version="3.12.7"):
    """A Windows embeddable Python zip of stand-ins, as its distributor names
    it; returns its path."""
    major, minor = version.split(".")[:2]
    folder = interpreter_folder(
        pathlib.Path(into) / "embed", stand_in, cc, windres, f"python{major}{minor}.dll", version
    )
    archive_path = pathlib.Path(into) / f"python-{version}-embed-amd64.zip"
    with zipfile.ZipFile(archive_path, "w") as archive:
        for path in sorted(folder.iterdir()):
            archive.write(path, path.name)
    shutil.rmtree(folder)
    return archive_path


def add_modules(folder, count, per_package=50):
    """`count` small modules in Lib\\site-packages, `per_package` a package."""
    for n in range(count):
        package = pathlib.Path(folder) / "Lib/site-packages" / f"package{n // per_package}"
        package.mkdir(parents=True, exist_ok=True)
        (package / f"module{n % per_package}.py").write_text(f"# module {n}\n" + "x = 1\n" * 40)


if __name__ == "__main__":
    if len(sys.argv) not in (5, 6):
        raise SystemExit(__doc__)
    made = interpreter_folder(*sys.argv[1:5])
    if len(sys.argv) == 6:
        add_modules(made, int(sys.argv[5]))
