#!/bin/sh
# Renders the console windows a user sees after a double-click (a normal
# start, a start failure, a connector that ends with an error) to
# docs/screenshots/, as the README shows them.
# The pictures are made by this script only, never retouched by hand.
set -eu
cd "$(dirname "$0")/.."

work="$PWD/build/mingw/screenshots"
install="$work/install folder"
tools/lay-out.sh "$install"
. build/mingw/product.env
python3 tools/screenshots.py "$install" docs/screenshots "$work" "$PRODUCT" "$LAUNCHER"
