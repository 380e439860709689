"""Measures the three packages against the size of py\\: for each number of
files, a release build whose QUILLMESH_PYTHON_DIR is a fake interpreter
(tools/fake_python.py) with that many files in all, most of them small
modules in Lib\\site-packages. It times each cpack generator (the MSI's
includes the three SBOMs), takes each package's size, and under Wine times a
silent install, an upgrade over it (the same files as the next version) and
an uninstall, of the setup program and of the MSI. Prints a Markdown table.

usage: packages.py WORK_FOLDER STAND_IN_EXE SIZE...   (bench/packages.sh runs it)
"""

import datetime
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

SOURCE = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "tools"))
import fake_python  # noqa: E402
import wine  # noqa: E402

TOOLCHAIN = SOURCE / "cmake/mingw-w64-x86_64.cmake"
NEXT_VERSION = [
    *["-D", "CPACK_PACKAGE_VERSION=9.8.7", "-D", "CPACK_PACKAGE_VERSION_MAJOR=9"],
    *["-D", "CPACK_PACKAGE_VERSION_MINOR=8", "-D", "CPACK_PACKAGE_VERSION_PATCH=7"],
    *["-D", "CPACK_PACKAGE_FILE_NAME=next"],
]
GENERATORS = {"zip": "ZIP", "setup": "NSIS", "msi": "External"}


def timed(command, log, **options):
    """Runs the command; its wall time in seconds. Fails on a non-zero status."""
    started = time.monotonic()
    with open(log, "ab") as out:
        subprocess.run(
            command, stdout=out, stderr=out, stdin=subprocess.DEVNULL, check=True, **options
        )
    return time.monotonic() - started


def release_build(work, size, stand_in):
    """Configures and builds a release whose py\\ holds `size` files."""
    python = work / "py"
    fake_python.interpreter_folder(
        python, stand_in, "x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-windres"
    )
    fake_python.add_modules(python, size - sum(1 for p in python.rglob("*") if p.is_file()))
    (work / "connector.py").write_text("print('connector')\n")
    build = work / "build"
    for command in (
        ["cmake", "-S", str(SOURCE), "-B", str(build), f"-DCMAKE_TOOLCHAIN_FILE={TOOLCHAIN}"]
        + ["-DBUILD_TESTING=OFF", f"-DQUILLMESH_PYTHON_DIR={python}"]
        + [f"-DQUILLMESH_CONNECTOR_SCRIPT={work / 'connector.py'}"],
        ["cmake", "--build", str(build), "--parallel", "2"],
    ):
        timed(command, work / "build.log")
    return build


def measure_size(work, size, stand_in, environment):
    build = release_build(work, size, stand_in)
    cpack = ["cpack", "--config", str(build / "CPackConfig.cmake")]
    packages, next_packages = work / "packages", work / "next"
    result = {"files": size, "make": {}, "bytes": {}, "wine": {}}
    for name, generator in GENERATORS.items():  # the MSI's step needs the other two
        result["make"][name] = timed(
            cpack + ["-G", generator, "-B", str(packages)], work / "cpack.log"
        )
    for package in packages.glob("Quillmesh-Connector-*"):
        for name, suffix in (("zip", ".zip"), ("setup", "-setup.exe"), ("msi", ".msi")):
            if package.name.endswith(suffix):
                result["bytes"][name] = package.stat().st_size
    timed(
        cpack + ["-G", "NSIS;External", "-B", str(next_packages), *NEXT_VERSION], work / "cpack.log"
    )

    def run(*command):
        return timed([wine.LOADER, *command], work / "wine.log", env=environment)

    run("cmd", "/c", "exit")  # the prefix's first start is nobody's cost
    windows = lambda path: wine.windows_path(path)
    folder = f"C:\\bench\\{size}"
    result["wine"]["setup"] = {
        "install": run(windows(next(packages.glob("*-setup.exe"))), "/S", f"/D={folder}"),
        "upgrade": run(windows(next_packages / "next-setup.exe"), "/S"),
        "uninstall": run(f"{folder}\\Uninstall.exe", "/S", f"_?={folder}"),
    }
    msi = next(packages.glob("*.msi"))
    result["wine"]["msi"] = {
        "install": run("msiexec", "/i", windows(msi), "/qn"),
        "upgrade": run("msiexec", "/i", windows(next_packages / "next.msi"), "/qn"),
        "uninstall": run("msiexec", "/x", windows(next_packages / "next.msi"), "/qn"),
    }
    return result


def growth(results, pick):
    """How a measure grows from the smallest size to the largest, against
    how the number of files grows."""
    first, last = results[0], results[-1]
    return f"×{pick(last) / pick(first):.1f} for ×{last['files'] / first['files']:.0f} files"


def table(results):
    sizes = " | ".join(f"{r['files']:,} files" for r in results)
    print(f"Run on {datetime.date.today()}, {os.cpu_count()} cores; seconds, and bytes.\n")
    print(f"| Measure | {sizes} | Growth |")
    print("|---" * (len(results) + 2) + "|")
    rows = [
        (f"make the {n} (cpack -G {g})", lambda r, n=n: r["make"][n]) for n, g in GENERATORS.items()
    ]
    rows.append(("make all three, with their SBOMs", lambda r: sum(r["make"].values())))
    rows += [(f"size of the {n}", lambda r, n=n: r["bytes"][n]) for n in GENERATORS]
    for package in ("setup", "msi"):
        for step in ("install", "upgrade", "uninstall"):
            rows.append(
                (
                    f"{package}: silent {step} under Wine",
                    lambda r, p=package, s=step: r["wine"][p][s],
                )
            )
    for name, pick in rows:
        cells = " | ".join(
            f"{pick(r):,}" if isinstance(pick(r), int) else f"{pick(r):.1f}" for r in results
        )
        print(f"| {name} | {cells} | {growth(results, pick)} |")


def main(work, stand_in, *sizes):
    work = pathlib.Path(work)
    results = []
    for size in map(int, sizes):
        folder = work / f"{size} files"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        prefix = folder / "wine-prefix"
        wine.start(prefix)
        try:
            results.append(measure_size(folder, size, stand_in, wine.environment(prefix)))
        finally:
            wine.stop(prefix)
        print(json.dumps(results[-1]), file=sys.stderr)
    table(results)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
