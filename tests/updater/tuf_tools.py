"""Makes the virtual environment with python-tuf that the updater's tests
and benchmark run in, from tools/tuf-requirements.txt (pinned by hash); does
nothing when it is already there.

usage: tuf_tools.py FOLDER"""

import pathlib
import shutil
import subprocess
import sys

folder = pathlib.Path(sys.argv[1])
requirements = pathlib.Path(__file__).resolve().parents[2] / "tools/tuf-requirements.txt"
stamp = folder / "requirements.txt"
if not (stamp.exists() and stamp.read_bytes() == requirements.read_bytes()):
    shutil.rmtree(folder, ignore_errors=True)
    subprocess.run(["/usr/bin/python3", "-m", "venv", str(folder)], check=True)
    pip = [str(folder / "bin/python"), "-m", "pip", "install", "-q", "--no-deps"]
    subprocess.run([*pip, "--require-hashes", "-r", str(requirements)], check=True, timeout=600)
    shutil.copyfile(requirements, stamp)
