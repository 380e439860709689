"""Times python.org's real CPython for Windows under Wine, side by side, in
rounds. The connector imports pip's install command. Each round runs, in an
order that turns every round:
  l  the launcher, starting python.exe on the connector (shipped bytecode)
  d  python.exe started directly on the connector, in the install folder,
     as the launcher starts it (shipped bytecode)
  n  the same as d in an install folder without bytecode; what Python
     writes there on a start is removed before the next one, as on a
     Program Files that a user cannot write to
Python's output goes through a pipe: under Wine it cannot start with a
standard stream that is a regular file. Each ratio is taken within its
round and summarised by its median and quartiles. Prints a Markdown table.

usage: real_python.py ROUNDS WARMUP INSTALL_WITH_BYTECODE INSTALL_WITHOUT LAUNCHER
(run with the Wine environment of a booted prefix, as bench/real-python.sh
does)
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

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import wine  # noqa: E402

SCRIPT = "quillmesh-connector.py"


def timed(command, folder):
    """Runs `command` in `folder` once: (CPU seconds, wall seconds). Wine's
    loader becomes the Windows process, so its CPU time is a child's (not
    that of a Windows process it starts in turn)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    began = time.perf_counter()
    done = subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True)
    wall = time.perf_counter() - began
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0 or done.stderr:
        raise SystemExit(f"{command} failed: {done.returncode} {done.stderr[-2000:]!r}")
    return after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime, wall


def without_written_bytecode(folder):
    for cache in (folder / "py").rglob("__pycache__"):
        shutil.rmtree(cache)


def summary(values):
    q1, median, q3 = statistics.quantiles(values, n=4)
    return f"{median:.3f} ({q1:.3f} to {q3:.3f})"


def main(rounds, warmup, shipped, bare, launcher):
    shipped, bare = pathlib.Path(shipped), pathlib.Path(bare)
    python = lambda folder: [wine.LOADER, str(folder / "py/python.exe"), str(folder / SCRIPT)]
    runs = {
        "l": lambda: timed([wine.LOADER, str(shipped / launcher)], shipped),
        "d": lambda: timed(python(shipped), shipped),
        "n": lambda: timed(python(bare), bare),
    }
    times = []
    for number in range(warmup + rounds):
        order = "ldn"[number % 3 :] + "ldn"[: number % 3]
        without_written_bytecode(bare)
        times.append({name: runs[name]() for name in order})
    times = times[warmup:]
    modules = len(list((shipped / "py/Lib/site-packages").rglob("*.py")))
    print(f"Run on {datetime.date.today()}, {os.cpu_count()} cores: {rounds} rounds under Wine,")
    print(f"python.org's CPython for Windows importing pip's install command ({modules}")
    print("modules in its site-packages). CPU (user and system) and wall seconds, and")
    print("their ratios: medians, with quartiles in brackets.\n")
    # The launcher's child runs outside its process tree under Wine: only
    # d and n have a CPU time of Python's start.
    cpu = lambda name: summary([t[name][0] for t in times]) if name != "l" else "n/a"
    print("| Measure | CPU | Wall |")
    print("|---|---|---|")
    for name, what in (
        ("l", "(l) through the launcher, shipped bytecode, s"),
        ("d", "(d) python.exe directly, shipped bytecode, s"),
        ("n", "(n) python.exe directly, no bytecode, s"),
    ):
        print(f"| {what} | {cpu(name)} | {summary([t[name][1] for t in times])} |")
    print(
        f"| l/d, the launcher's share | n/a | {summary([t['l'][1] / t['d'][1] for t in times])} |"
    )
    bytecode = [summary([t["d"][i] / t["n"][i] for t in times]) for i in (0, 1)]
    print(f"| d/n, shipped bytecode against none | {bytecode[0]} | {bytecode[1]} |")


if __name__ == "__main__":
    if len(sys.argv) != 6:
        raise SystemExit(__doc__)
    main(int(sys.argv[1]), int(sys.argv[2]), *sys.argv[3:])
