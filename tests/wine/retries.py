"""The log of every start that the Wine tests made once more, because Wine
failed to start a program that it starts every other time (see
docs/developing.md). One line per retry: the test module, the program, the
condition and the attempt that failed. A start that fails so a second time
fails the test. CTest clears the log before a run and prints its summary
after it:

  python3 retries.py reset|summary LOG
"""

import collections
import os
import pathlib
import sys


def log_file():
    return pathlib.Path(os.environ["TEST_RETRY_LOG"])


def record(program, condition, attempt):
    """Writes down that the start of `program` failed with `condition` on
    `attempt`; on the second attempt, the test fails."""
    module = pathlib.Path(os.environ.get("TEST_WORK_DIR", "?")).name
    with open(log_file(), "a", encoding="utf-8") as log:
        log.write(f"{module}\t{program}\t{condition}\tattempt {attempt}\n")
    if attempt > 1:
        raise AssertionError(f"{program}: {condition}, at every attempt (see {log_file()})")
    print(f"[{program}: {condition}; starting it once more]", file=sys.stderr)


def summary(log):
    rows = (
        [line.split("\t") for line in log.read_text(encoding="utf-8").splitlines()]
        if log.exists()
        else []
    )
    if not rows:
        return "Wine start retries in this run: none"
    counts = collections.Counter((module, condition) for module, _, condition, _ in rows)
    lines = [f"Wine start retries in this run: {len(rows)} (each in {log})"]
    lines += [
        f"  {n} x {condition} ({module})" for (module, condition), n in sorted(counts.items())
    ]
    return "\n".join(lines)


if __name__ == "__main__":
    action, path = sys.argv[1], pathlib.Path(sys.argv[2])
    if action == "reset":
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("")
    else:
        print(summary(path))
