#!/bin/sh
# The updater against python-tuf's ngclient under Wine (bench/updater.py),
# in the tests' python-tuf environment.
#
# usage: bench/updater.sh [ROUNDS]
set -eu
cd "$(dirname "$0")/.."
cmake --preset mingw >/dev/null
cmake --build --preset mingw --target quillmesh-update >/dev/null
tools=build/mingw/bench/tuf-tools
python3 tests/updater/tuf_tools.py "$tools"
exec "$tools/bin/python" bench/updater.py "build/mingw/updater/Quillmesh Update.exe" \
    build/mingw/bench/updater "${1:-5}"
