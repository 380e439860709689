#!/bin/sh
# Measures the zip, the setup program and the MSI against the number of files
# in py\ (see bench/README.md). Prints one Markdown table.
#
# usage: bench/packages.sh [SIZE...]   (default 100 1000 5000 files)
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh >&2
cmake --preset mingw >/dev/null
cmake --build --preset mingw --target stand-in-python >/dev/null
[ $# -gt 0 ] || set -- 100 1000 5000
python3 bench/packages.py "$PWD/build/mingw/bench/packages" \
    "$PWD/build/mingw/packaging/demo/py/python.exe" "$@"
