#!/bin/sh
# Renders the console windows a user sees after a double-click (a normal
# start, a start failure, a connector that ends with an error) and the setup
# program's folder page, finish page and message while the connector runs to
# docs/screenshots/, as the README and the deploying guide show them.
# The pictures are made by this script only, never retouched by hand.
set -eu
cd "$(dirname "$0")/.."

work="$PWD/build/mingw/screenshots"
install="$work/install folder"
tools/lay-out.sh "$install"
. build/mingw/product.env
cpack --config build/mingw/CPackConfig.cmake -G NSIS -B "$work/packages" >"$work/cpack.log"
setup=$(ls "$work"/packages/*-setup.exe)
python3 tools/screenshots.py "$install" "$setup" docs/screenshots "$work" "$PRODUCT" "$LAUNCHER"
