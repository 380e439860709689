#!/bin/sh
# Installs what is missing, builds, lays out a demo install folder (launcher,
# the bundled Python, demo script) and runs the launcher on it under Wine.
# The bundled Python is python.org's CPython for Windows where the public
# index can be reached (tools/real_python.py), else the stand-in, which is
# not Python.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh

demo="$PWD/build/mingw/demo/install folder"
if found=$(python3 tools/real_python.py "$PWD/build/mingw/demo/real-python"); then
    pin=${found%% *} zip=${found#* }
    build="$PWD/build/demo-real-python"
    echo "Building a demo install folder with python.org's CPython for Windows in $demo ..."
    cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
        -DBUILD_TESTING=OFF -DQUILLMESH_PYTHON_EMBED="$zip" -DQUILLMESH_PYTHON_EMBED_SHA256="$pin" \
        >/dev/null
    cmake --build "$build" --parallel 2 >/dev/null
    rm -rf "$demo"
    cmake --install "$build" --prefix "$demo" >/dev/null
else
    echo "Building a demo install folder with the stand-in interpreter (not Python) in $demo ..."
    build="$PWD/build/mingw"
    tools/lay-out.sh "$demo"
fi
. "$build/product.env"

prefix="$PWD/build/mingw/demo/wine-prefix"
echo "Preparing a private Wine prefix in $prefix ..."
python3 tools/wine.py start "$prefix"
trap 'python3 tools/wine.py stop "$prefix"' EXIT
eval "$(python3 tools/wine.py env "$prefix")"

echo "Running: $demo/$LAUNCHER"
echo "-------------------------------------------------------------------"
# Its output through a pipe, whatever this script's goes to: under Wine,
# python.org's Python cannot start with a regular file as its standard
# output or error (docs/developing.md), so a terminal, a pipe and a file
# all show the same run.
status_file=$(mktemp)
{
    status=0
    "$WINE_LOADER" "$demo/$LAUNCHER" 2>&1 || status=$?
    echo "$status" >"$status_file"
} | cat
status=$(cat "$status_file")
rm -f "$status_file"
echo "-------------------------------------------------------------------"
echo "Launcher exit status: $status"
exit "$status"
