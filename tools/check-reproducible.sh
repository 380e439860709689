#!/bin/sh
# Builds the launcher and its packages twice, from two clones of this
# repository in different folders with different build folders, and checks
# that the exe, the zip, the setup program, the MSI, their SBOMs and the
# release metadata (when a release address is given) are byte-identical
# (SHA-256), and so is a signed build's provenance statement.
# Changes not yet committed are carried into both clones. CMake options
# given after the work folder (a certificate, say) go to both builds.
# With --against, the first build is one already made, from any folder,
# with those options: configured, built and packaged into BUILD_DIR/package.
#
# usage: tools/check-reproducible.sh [WORK_DIR [--against BUILD_DIR] [CMAKE_OPTION...]]
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d)}
[ $# -gt 0 ] && shift
against=
if [ "${1:-}" = --against ]; then
    against=$(cd "$2" && pwd)
    shift 2
fi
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
    shipped "$dir"
}

shipped() {  # shipped BUILD_DIR: prints the SHA-256 of what ships
    dir=$1
    (cd "$dir" && . ./product.env && sha256sum "launcher/$LAUNCHER" package/*.zip \
        package/*-setup.exe package/*.msi package/*.cdx.json &&
        # The release folder's metadata, when the build writes it.
        cd package && { [ ! -d release ] || cd release; } &&
        find winget scoop -type f 2>/dev/null | LC_ALL=C sort |
        while read -r f; do sha256sum "$f"; done
        # A signed build's provenance statement, its signature aside (an
        # ECDSA signature differs each time), and the sums but for its line.
        if [ -f provenance.intoto.jsonl ]; then
            python3 -c 'import base64, json, sys
sys.stdout.buffer.write(base64.b64decode(json.load(sys.stdin)["payload"]))' \
                <provenance.intoto.jsonl | sha256sum | sed 's/-$/provenance statement/'
        fi
        if [ -f SHA256SUMS ]; then
            grep -v '  provenance.intoto.jsonl$' SHA256SUMS | sha256sum | sed 's/-$/SHA256SUMS/'
        fi)
}

if [ -n "$against" ]; then
    first=$(shipped "$against")
else
    first=$(build "$work/a/src" "$work/a/build" "$@")
fi
second=$(build "$work/second copy/of the sources" "$work/b" "$@")
echo "build 1:"; echo "$first"
echo "build 2:"; echo "$second"
if [ "$first" != "$second" ]; then
    echo "NOT reproducible: the two builds differ." >&2
    exit 1
fi
echo "reproducible: exe, zip, setup program, MSI, SBOMs and any release metadata and provenance statement are byte-identical in both builds"
