#!/bin/sh
# Builds the launcher and its packages twice, from two clones of this
# repository in different folders with different build folders, and checks
# that the exe, the zip, the setup program, the MSI, their SBOMs and the
# release metadata (when a release address is given) are byte-identical
# (SHA-256).
# Changes not yet committed are carried into both clones. CMake options
# given after the work folder (a certificate, say) go to both builds.
#
# usage: tools/check-reproducible.sh [WORK_DIR [CMAKE_OPTION...]]
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d)}
[ $# -gt 0 ] && shift
rm -rf "$work"
mkdir -p "$work"

build() {  # build CLONE BUILD_DIR [CMAKE_OPTION...]: prints the SHA-256 of what ships
    clone=$1 dir=$2
    shift 2
    git clone -q --no-local "$source_dir" "$clone"
    (cd "$source_dir" && git ls-files -z --modified --others --exclude-standard) |
        (cd "$source_dir" && xargs -0 -r sh -c \
            'dest=$0; for f; do if [ -e "$f" ]; then cp --parents "$f" "$dest"; else rm -f "$dest/$f"; fi; done' "$clone")
    cmake -S "$clone" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$clone/cmake/mingw-w64-x86_64.cmake" \
        -DBUILD_TESTING=OFF "$@" >"$dir.log" 2>&1
    cmake --build "$dir" --parallel 2 >>"$dir.log" 2>&1
    # The publishing guide's own package command, with nothing set by hand.
    (cd "$dir" && cpack --config CPackConfig.cmake -B package) >>"$dir.log" 2>&1
    (cd "$dir" && . ./product.env && sha256sum "launcher/$LAUNCHER" package/*.zip \
        package/*-setup.exe package/*.msi package/*.cdx.json &&
        # The release metadata, when the build writes it.
        cd package && find SHA256SUMS winget scoop -type f 2>/dev/null | LC_ALL=C sort |
        while read -r f; do sha256sum "$f"; done)
}

first=$(build "$work/a/src" "$work/a/build" "$@")
second=$(build "$work/second copy/of the sources" "$work/b" "$@")
echo "build 1:"; echo "$first"
echo "build 2:"; echo "$second"
if [ "$first" != "$second" ]; then
    echo "NOT reproducible: the two builds differ." >&2
    exit 1
fi
echo "reproducible: exe, zip, setup program, MSI and SBOMs are byte-identical in both builds"
