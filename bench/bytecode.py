"""The start of the connector's packages, with and without the bytecode
that a pinned build ships, measured side by side in rounds.

Debian's own pip wheel stands for a realistic set of packages: it is
installed by the build's own code (packaging/python) three times into a
folder laid out as py\\Lib\\site-packages, and the host's CPython 3.11, the
version that the bytecode is for, imports pip's install command (some 350
modules) from each, writing no bytecode, as a user who cannot write to
Program Files runs it:
  a  no bytecode: every module compiled from source at every start
  b  the bytecode the build ships (checked-hash, compiled at build time)
  c  the cache that Python wrote itself on an earlier start (the warm
     start, the best any start can be)
The order of a, b and c turns every round. Each ratio is taken within its
round and summarised by its median and quartiles. Prints a Markdown table.

usage: /usr/bin/python3 bytecode.py ROUNDS WORK_FOLDER
"""

import datetime
import os
import pathlib
import resource
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "packaging/python"))
import bytecode  # noqa: E402
import install  # noqa: E402

PYTHON = "/usr/bin/python3.11"
WHEEL = next(pathlib.Path("/usr/share/python-wheels").glob("pip-*.whl"))
IMPORT = "import sys; sys.path.insert(0, sys.argv[1]); import pip._internal.commands.install"


def site_packages(work, name):
    site = work / name / "Lib/site-packages"
    if (work / name).exists():
        subprocess.run(["chmod", "-R", "u+w", str(work / name)], check=True)
        shutil.rmtree(work / name)
    site.mkdir(parents=True)
    install.install(WHEEL, site)
    return site


def start(site, write=False):
    """One start: (CPU seconds, wall seconds) of the import."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    began = time.perf_counter()
    flags = ["-I", "-S"] + ([] if write else ["-B"])
    subprocess.run([PYTHON, *flags, "-c", IMPORT, str(site)], check=True)
    wall = time.perf_counter() - began
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime, wall


def summary(values):
    q1, median, q3 = statistics.quantiles(values, n=4)
    return {"median": round(median, 3), "q1": round(q1, 3), "q3": round(q3, 3)}


def main(rounds, work):
    work = pathlib.Path(work)
    sites = {kind: site_packages(work, kind) for kind in "abc"}
    bytecode.compile_site(PYTHON, sites["b"])
    start(sites["c"], write=True)  # Python writes its own cache
    for site in sites.values():
        for path in site.rglob("*"):
            path.chmod(path.stat().st_mode & ~0o222)
    times = {kind: [] for kind in "abc"}
    for n in range(int(rounds)):
        order = "abc"[n % 3 :] + "abc"[: n % 3]
        for kind in order:
            times[kind].append(start(sites[kind]))
    cpu = {kind: [t[0] for t in times[kind]] for kind in "abc"}
    wall = {kind: [t[1] for t in times[kind]] for kind in "abc"}
    modules = len(list(sites["a"].rglob("*.py")))
    print(f"Run on {datetime.date.today()}, {os.cpu_count()} cores: {rounds} rounds, importing")
    print(f"pip's install command from Debian's {WHEEL.name} ({modules} modules in the")
    print("folder), read-only, with Python 3.11. Medians, with quartiles in brackets.\n")
    print("| Measure | CPU | Wall |")
    print("|---|---|---|")
    for kind, what in (
        ("a", "(a) no bytecode, s"),
        ("b", "(b) the shipped bytecode, s"),
        ("c", "(c) Python's own cache (warm start), s"),
    ):
        print(f"| {what} | {spread(summary(cpu[kind]))} | {spread(summary(wall[kind]))} |")
    for name, (x, y) in (("b/a", "ba"), ("b/c (goal at most 1.05)", "bc")):
        ratios = [summary([p / q for p, q in zip(m[x], m[y])]) for m in (cpu, wall)]
        print(f"| {name} | {spread(ratios[0])} | {spread(ratios[1])} |")


def spread(s):
    return f"{s['median']:.3f} ({s['q1']:.3f} to {s['q3']:.3f})"


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
