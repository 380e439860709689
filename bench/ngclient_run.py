"""Run by the real CPython for Windows under Wine: python-tuf's ngclient does
what the updater's download command does, for the benchmark.

usage: ngclient_run.py ROOT METADATA_DIR METADATA_URL TARGET_URL TARGET_DIR NAME...

ROOT, the first trusted root, is handed in as bytes: python-tuf 7 keeps its
root.json as a symbolic link, which it cannot make under Wine."""

import sys

from tuf.ngclient import Updater

root, metadata_dir, metadata_url, target_url, target_dir, *names = sys.argv[1:]
with open(root, "rb") as file:
    bootstrap = file.read()
updater = Updater(metadata_dir, metadata_url, target_dir, target_url, bootstrap=bootstrap)
updater.refresh()
for name in names:
    info = updater.get_targetinfo(name)
    if info is None:
        raise SystemExit(f"no target {name}")
    if updater.find_cached_target(info) is None:
        updater.download_target(info)
