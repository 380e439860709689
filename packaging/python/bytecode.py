"""The packages' bytecode, compiled at build time by a CPython of the
target's own minor version on the build machine: bytecode is the same on
every platform for one magic number, so it is checked that the compiler's
magic number is the target's (that of the bytecode in the zip's standard
library) before it is trusted. Modules that do not compile ship without
bytecode, named in a warning, as pip does.

usage: bytecode.py check EMBED SHA256 DOWNLOADS [COMPILER]
  run when configuring: fetches the zip (once, by its pin), finds the
  compiler (COMPILER, else python3.XY on PATH), checks it, and prints it.
"""

import csv
import glob
import io
import os
import pathlib
import re
import shutil
import subprocess
import sys
import zipfile

import fetch
from failure import Failure
from install import warn

COMPILE = pathlib.Path(__file__).with_name("compile-site-packages.py")
# The compiler's magic number and version, as it reports them itself.
REPORT = (
    "import importlib.util, sys; print(importlib.util.MAGIC_NUMBER.hex(), "
    "'%d.%d.%d' % sys.version_info[:3], sys.executable)"
)


def target_bytecode(zip_path):
    """(X.Y, magic number) of the target: its DLL's name, and the first
    four bytes of a .pyc in its standard library zip."""
    with zipfile.ZipFile(zip_path) as embed:
        (library,) = [n for n in embed.namelist() if re.fullmatch(r"python3\d+\.zip", n)] or [None]
        if library is None:
            raise Failure(f"{zip_path.name} holds no python3XY.zip")
        with zipfile.ZipFile(io.BytesIO(embed.read(library))) as standard_library:
            pyc = next((n for n in standard_library.namelist() if n.endswith(".pyc")), None)
            if pyc is None:
                raise Failure(f"{zip_path.name}: {library} holds no bytecode to compare with")
            magic = standard_library.read(pyc)[:4]
    return f"3.{library[len('python3'):-len('.zip')]}", magic.hex()


def compiler_environment():
    """The compiler's environment: none of Python's settings, and no index
    credentials, which it has no use for."""
    return {
        k: v
        for k, v in os.environ.items()
        if not k.startswith(("PYTHON", "QUILLMESH_PYTHON_INDEX_"))
    }


def report(compiler):
    """(magic, X.Y.Z, the interpreter itself) of a compiler (which may be a
    wrapper, such as a version manager's), or None when it does not run."""
    try:
        done = subprocess.run(
            [compiler, "-I", "-c", REPORT],
            capture_output=True,
            text=True,
            timeout=60,
            env=compiler_environment(),
        )
    except OSError:
        return None
    words = done.stdout.strip().split(" ", 2)
    return tuple(words) if done.returncode == 0 and len(words) == 3 else None


def check(zip_path, compiler):
    """The compiler to trust for this zip's Python, as an absolute path."""
    minor, magic = target_bytecode(zip_path)
    ways_out = (
        f"install CPython {minor} on this machine (any build of that version), or name one "
        f"with QUILLMESH_PYTHON_COMPILER; or set QUILLMESH_PYTHON_BYTECODE=OFF to ship the "
        "packages without bytecode"
    )
    found = shutil.which(compiler) if compiler else shutil.which(f"python{minor}")
    facts = report(found) if found else None
    if facts is None:
        named = f"QUILLMESH_PYTHON_COMPILER ({compiler})" if compiler else f"python{minor} on PATH"
        raise Failure(
            f"The packages' bytecode needs a CPython {minor} to compile it, and {named} "
            f"{'does not run' if found else 'is not there'}: {ways_out}"
        )
    if facts[0] != magic:
        raise Failure(
            f"{found} is CPython {facts[1]}, whose bytecode (magic number {number(facts[0])}) "
            f"is not that of the target, CPython {minor} (magic number {number(magic)}): "
            f"{ways_out}"
        )
    return facts[2]


def number(magic):
    """A magic number as CPython's sources write it."""
    return int.from_bytes(bytes.fromhex(magic)[:2], "little")


def compile_site(compiler, site):
    """Compiles every module in site, and lists the bytecode in the RECORD
    of the package that holds its source."""
    modules = sorted(p.relative_to(site).as_posix() for p in site.rglob("*.py"))
    env = compiler_environment()
    done = subprocess.run(
        [compiler, "-s", "-S", "-B", str(COMPILE), str(site)],
        input="\n".join(modules),
        capture_output=True,
        text=True,
        env=dict(env, PYTHONHASHSEED="0"),
    )
    if done.returncode != 0:
        raise Failure(f"{compiler} could not compile the packages:\n{done.stderr.strip()}")
    for line in done.stdout.splitlines():
        module, _, reason = line.partition("\t")
        warn(f"{module} does not compile ({reason}); it ships without bytecode")
    for record in sorted(site.glob("*.dist-info/RECORD")):
        add_to_record(record, site)


def add_to_record(record, site):
    """Lists in `record` the bytecode of each of its modules as it now is:
    a row added for a new file, and the row of one that the wheel shipped
    itself, and that the compiler wrote anew, made to match."""
    rows = list(csv.reader(record.read_text(encoding="utf-8").splitlines()))
    at = {row[0]: i for i, row in enumerate(rows) if row}
    added = []
    for path in (row[0] for row in rows if row and row[0].endswith(".py")):
        folder, name = path.rpartition("/")[::2]
        # The module's name as it is: [, ] and * are no pattern here.
        pattern = f"{glob.escape(name[:-3])}.cpython-*.pyc"
        for pyc in sorted((site / folder / "__pycache__").glob(pattern)):
            relative = pyc.relative_to(site).as_posix()
            data = pyc.read_bytes()
            row = [relative, fetch.record_hash(data), str(len(data))]
            if relative in at:
                rows[at[relative]] = row
            else:
                added.append(row)
    own = [row for row in rows if row and row[0] == record.relative_to(site).as_posix()]
    rows = [row for row in rows if row not in own] + added + own
    text = io.StringIO()
    csv.writer(text, lineterminator="\n").writerows(rows)
    record.write_text(text.getvalue(), encoding="utf-8")


def main(command, embed, pin, downloads, compiler=""):
    if command != "check":
        raise SystemExit(__doc__)
    try:
        zip_path = fetch.embeddable_zip(embed, pin, pathlib.Path(downloads))
        print(check(zip_path, compiler), end="")
    except Failure as failure:
        raise SystemExit(str(failure))


if __name__ == "__main__":
    if len(sys.argv) not in (5, 6):
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
