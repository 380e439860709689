#!/bin/sh
# Benchmarks python.org's real CPython for Windows under Wine, side by side in
# one run (see bench/README.md): the connector started through the launcher
# against python.exe started directly, and the shipped bytecode against none.
# Needs the public index (tools/real_python.py). Prints one Markdown table.
#
# usage: bench/real-python.sh [ROUNDS]   (default 30 rounds, after 3 of warm-up)
set -eu
cd "$(dirname "$0")/.."
rounds=${1:-30}
tools/install-deps.sh >&2

work="$PWD/build/mingw/bench/real-python"
mkdir -p "$work"
found=$(python3 tools/real_python.py "$work/cache")
pin=${found%% *} zip=${found#* }

# The connector imports pip's install command (some 350 modules), from
# Debian's pip wheel, pinned by its hash.
wheels=/usr/share/python-wheels
wheel=$(ls "$wheels"/pip-*.whl)
version=$(basename "$wheel" | cut -d- -f2)
printf 'pip==%s --hash=sha256:%s\n' "$version" "$(sha256sum "$wheel" | cut -d' ' -f1)" \
    >"$work/requirements.txt"
echo "import pip._internal.commands.install" >"$work/quillmesh-connector.py"

# Two install folders: with the bytecode a release ships, and without.
for bytecode in ON OFF; do
    build="$work/build-$bytecode"
    cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
        -DBUILD_TESTING=OFF -DQUILLMESH_PYTHON_EMBED="$zip" -DQUILLMESH_PYTHON_EMBED_SHA256="$pin" \
        -DQUILLMESH_PYTHON_REQUIREMENTS="$work/requirements.txt" \
        -DQUILLMESH_PYTHON_FIND_LINKS="$wheels" -DQUILLMESH_PYTHON_BYTECODE="$bytecode" \
        -DQUILLMESH_CONNECTOR_SCRIPT="$work/quillmesh-connector.py" >"$build.log" 2>&1
    cmake --build "$build" --parallel 2 >>"$build.log" 2>&1
    rm -rf "$work/install-$bytecode"
    cmake --install "$build" --prefix "$work/install-$bytecode" >>"$build.log" 2>&1
done
. "$work/build-ON/product.env"

# One persistent Wine server with the prefix booted: no run pays for them.
python3 tools/wine.py start "$work/wine-prefix"
trap 'python3 tools/wine.py stop "$work/wine-prefix"' EXIT
eval "$(python3 tools/wine.py env "$work/wine-prefix")"

python3 bench/real_python.py "$rounds" 3 "$work/install-ON" "$work/install-OFF" "$LAUNCHER"
