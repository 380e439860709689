#!/bin/sh
# Benchmarks the launcher under Wine against the least any launcher can do,
# side by side in one run (see bench/README.md). Prints one Markdown table.
#
# usage: bench/run.sh [ROUNDS]   (default 100 rounds, after 10 of warm-up)
set -eu
cd "$(dirname "$0")/.."
rounds=${1:-100}

work="$PWD/build/mingw/bench"
folder="$work/Bench Install"
tools/lay-out.sh "$folder"

# The reference launcher and the null programs (bench/CMakeLists.txt), built
# into $work with the project's toolchain.
cmake --build --preset mingw --target bench-programs >/dev/null
cp "$work/reference-launcher.exe" "$folder/"
. build/mingw/product.env

# One persistent Wine server with the prefix booted: no run pays for them.
python3 tools/wine.py start "$work/wine-prefix"
trap 'python3 tools/wine.py stop "$work/wine-prefix"' EXIT
eval "$(python3 tools/wine.py env "$work/wine-prefix")"

python3 bench/paired.py "$rounds" 10 "$folder" "$LAUNCHER" "$work/null-program.exe" \
    "$work/null-program-crt.exe" >"$work/paired.json"
python3 bench/wait_cost.py "$WINE_LOADER" "$folder/$LAUNCHER" 5 >"$work/wait.json"
python3 bench/table.py "$work/paired.json" "$work/wait.json" \
    "build/mingw/launcher/$LAUNCHER" \
    "build/mingw/launcher/without-icon/launcher-without-icon.exe" "$work/reference-launcher.exe"
