"""The updater against python-tuf's ngclient under Wine, side by side on one
repository: ratios from one run, and the updater's peak memory while it
downloads a large target. Run by bench/updater.sh in the tests' python-tuf
environment.

usage: updater.py UPDATER_EXE WORK_DIR [ROUNDS]"""

import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tests/updater"))
import wine  # noqa: E402

from repository import Repository, Server  # noqa: E402

ROLES, PER_ROLE = 100, 10
BIG = 200 * 1000 * 1000


def windows_python(work):
    """python.org's embeddable CPython with ngclient's wheels in site-packages."""
    folder = work / "python"
    if (folder / "site-packages/tuf").is_dir():
        return folder / "python.exe"
    shutil.rmtree(folder, ignore_errors=True)
    found = subprocess.run(
        [sys.executable, ROOT / "tools/real_python.py", work / "python-cache"],
        capture_output=True,
        text=True,
    )
    if found.returncode:
        raise SystemExit(found.stdout + found.stderr)
    with zipfile.ZipFile(found.stdout.split()[1]) as archive:
        archive.extractall(folder)
    wheels = work / "wheels"
    subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "download",
            "-q",
            "--no-deps",
            "--only-binary=:all:",
            "--platform",
            "win_amd64",
            "--python-version",
            "3.11",
            "--implementation",
            "cp",
            "--require-hashes",
            "-r",
            pathlib.Path(__file__).with_name("ngclient-requirements.txt"),
            "-d",
            wheels,
        ],
        check=True,
    )
    for wheel in wheels.glob("*.whl"):
        with zipfile.ZipFile(wheel) as archive:
            archive.extractall(folder / "site-packages")
    pth = next(folder.glob("python3*._pth"))
    pth.write_text(pth.read_text().replace(".\n", ".\nsite-packages\n", 1))
    return folder / "python.exe"


def timed(command, env, retried=False):
    """Seconds, and the peak resident memory (KiB) of the process: Wine runs
    a Windows program as one Linux process, whose VmHWM is polled."""
    start = time.perf_counter()
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peak = 0
    while process.poll() is None:
        try:
            status = pathlib.Path(f"/proc/{process.pid}/status").read_text()
            peak = max(peak, int(status.split("VmHWM:")[1].split()[0]))
        except (OSError, IndexError):
            pass
        time.sleep(0.02)
    elapsed = time.perf_counter() - start
    out, err = process.communicate()
    if process.returncode == 1 and not out and not err and not retried:
        # Wine now and then fails to start a program (docs/developing.md).
        return timed(command, env, retried=True)
    if process.returncode:
        raise SystemExit(
            f"{command[1:]} failed ({process.returncode}): {out.decode()}{err.decode()}"
        )
    return elapsed, peak


def main(updater, work, rounds):
    work = pathlib.Path(work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    python = windows_python(work)
    prefix = work / "wine-prefix"
    wine.start(prefix)
    env = wine.environment(prefix)
    repo = Repository(work / "repository")
    names = []
    for role in range(ROLES):
        name = f"team{role:03}"
        repo.delegate("targets", name, paths=[f"{name}/*"])
        for n in range(PER_ROLE):
            repo.add_target(f"{name}/file{n}.txt", os.urandom(1024), role=name)
        names.append(f"{name}/file0.txt")
    repo.add_target("big.bin", os.urandom(BIG))
    repo.publish()
    server = Server(work / "repository")
    root = work / "repository/metadata/1.root.json"

    def ours(metadata, targets, wanted):
        options = [a for n in wanted for a in ("--target-name", n)]
        return [
            wine.LOADER,
            str(updater),
            "--metadata-dir",
            wine.windows_path(metadata),
            "--metadata-url",
            server.url + "/metadata",
            *options,
            "--target-base-url",
            server.url + "/targets",
            "--target-dir",
            wine.windows_path(targets),
            "download",
        ]

    def reference(metadata, targets, wanted):
        return [
            wine.LOADER,
            str(python),
            wine.windows_path(ROOT / "bench/ngclient_run.py"),
            wine.windows_path(root),
            wine.windows_path(metadata),
            server.url + "/metadata/",
            server.url + "/targets/",
            wine.windows_path(targets),
            *wanted,
        ]

    def fresh(kind):
        metadata, targets = work / f"{kind}-metadata", work / f"{kind}-targets"
        for folder in (metadata, targets):
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
        shutil.copyfile(root, metadata / "root.json")
        return metadata, targets

    results = {}
    for case, wanted, count in (("refresh", names, rounds), ("download", ["big.bin"], 3)):
        times = {"updater": [], "ngclient": []}
        peaks = {"updater": [], "ngclient": []}
        for round_ in range(count + 1):  # the first round warms up
            order = [("updater", ours), ("ngclient", reference)]
            for kind, command in order if round_ % 2 else order[::-1]:
                metadata, targets = fresh(kind)
                if case == "download":  # metadata already trusted: the download alone
                    timed(command(metadata, targets, names[:1]), env)
                seconds, peak = timed(command(metadata, targets, wanted), env)
                if round_:
                    times[kind].append(seconds)
                    peaks[kind].append(peak)
        results[case] = times, peaks
    server.close()
    wine.stop(prefix)

    print("| measure | updater | ngclient | updater / ngclient |")
    print("|---|---|---|---|")
    for case, label in (
        (
            "refresh",
            f"refresh and {ROLES} targets through {ROLES} delegated roles "
            f"({ROLES * PER_ROLE} targets)",
        ),
        ("download", f"download of a {BIG // 1000000} MB target"),
    ):
        times, peaks = results[case]
        ratios = [a / b for a, b in zip(times["updater"], times["ngclient"])]
        ours_s, theirs_s = statistics.median(times["updater"]), statistics.median(times["ngclient"])
        print(
            f"| {label}, median of {len(ratios)} | {ours_s:.2f} s | {theirs_s:.2f} s | "
            f"{statistics.median(ratios):.2f} |"
        )
        print(
            f"| peak memory, {label.split(',')[0]} | {max(peaks['updater']) / 1024:.1f} MiB | "
            f"{max(peaks['ngclient']) / 1024:.1f} MiB | "
            f"{max(peaks['updater']) / max(peaks['ngclient']):.2f} |"
        )


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 5)
