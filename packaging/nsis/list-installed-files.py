"""Lists what the setup program installs from a staged install folder, as
data that the setup program and its uninstaller read at run time, so that
neither carries code for each file:

STAGED.installed.lst (UTF-16LE, one entry a line, CRLF), in this order:
  "F path"     each file, as the setup checks it before it replaces anything
               and the uninstaller removes it;
  "C pattern"  the bytecode that Python writes beside each installed module
               (__pycache__\\module.cpython-*.pyc, the optimised ones too);
  "D folder"   each folder, and each __pycache__ beside a module, deepest
               first: removed when that leaves it empty.
STAGED.installed.nsh defines INSTALLED_LIST (that file) and INSTALLED_KB
(the installed size, as installed apps counts it).

Paths are relative to the install folder, with backslashes.

usage: list-installed-files.py STAGED_FOLDER
"""

import pathlib
import sys


def main(staged):
    staged = pathlib.Path(staged)
    files, folders, caches = [], set(), []
    kilobytes = 0
    for path in sorted(staged.rglob("*"), key=lambda p: p.relative_to(staged).as_posix()):
        relative = path.relative_to(staged)
        if path.is_dir():
            folders.add(relative)
            continue
        files.append(relative)
        kilobytes += (path.stat().st_size + 1023) // 1024
        if path.suffix == ".py":
            cache = relative.parent / "__pycache__"
            caches.append(cache / f"{path.stem}.cpython-*.pyc")
            folders.add(cache)
    # Deepest first: a folder sorts after every folder it holds.
    deepest_first = sorted(folders, key=lambda p: p.as_posix(), reverse=True)
    windows = lambda p: str(p).replace("/", "\\")
    lines = (
        [f"F {windows(p)}" for p in files]
        + [f"C {windows(p)}" for p in caches]
        + [f"D {windows(p)}" for p in deepest_first]
    )
    listing = pathlib.Path(f"{staged}.installed.lst")
    listing.write_bytes("".join(line + "\r\n" for line in lines).encode("utf-16-le"))
    pathlib.Path(f"{staged}.installed.nsh").write_text(
        f'!define INSTALLED_LIST "{listing}"\n!define INSTALLED_KB {kilobytes}\n', encoding="utf-8"
    )


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    main(sys.argv[1])
