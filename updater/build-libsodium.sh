#!/bin/sh
# Builds libsodium for the updater's Ed25519 signatures, which Windows cannot
# verify: Debian's own source package (Debian's security fixes applied),
# fetched by apt, which checks it against Debian's signed lists, and pinned
# by version and by the SHA-256 of its .dsc (which dpkg-source checks the
# tarballs against). Only what verifies signatures is built (--enable-minimal),
# as a static library for MinGW-w64.
#
# usage: build-libsodium.sh FOLDER C-COMPILER VERSION DSC-SHA256
# Leaves FOLDER/install/{include,lib/libsodium.a} and FOLDER/source/debian/
# copyright (which the notices quote). Does nothing when they are there;
# copies them from the machine's cache (QUILLMESH_BUILD_CACHE, else
# ~/.cache/quillmesh) when it holds them.
set -eu

folder=$1
cc=$2
VERSION=$3
DSC_SHA256=$4
[ -f "$folder/install/lib/libsodium.a" ] && [ -f "$folder/built-$VERSION" ] && exit 0
rm -rf "$folder"

# One build per machine, kept by everything that shapes its bytes (the
# pinned source, the compiler, this script), so that every build folder of
# the machine (the tests make many) copies it instead of building it again.
# The library is the same bytes from any folder.
key=$( (echo "$VERSION $DSC_SHA256"; "$cc" --version | head -1; cat "$0") | sha256sum | cut -c1-16)
cache="${QUILLMESH_BUILD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmesh}/libsodium-$key"
if [ -f "$cache/done" ]; then
    mkdir -p "$folder"
    cp -R "$cache/install" "$cache/source" "$folder/"
    touch "$folder/built-$VERSION"
    exit 0
fi
# libsodium's configure refuses a folder whose name holds a space, which a
# build folder may: it is built in a folder of its own, then copied.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/download"
cd "$work/download"
if ! apt-get source --download-only "libsodium=$VERSION" >apt.log 2>&1; then
    cat apt.log >&2
    echo "build-libsodium: apt could not fetch the source package libsodium $VERSION:" \
        "run tools/install-deps.sh as root (it adds Debian's deb-src lists)" >&2
    exit 1
fi
dsc="libsodium_$VERSION.dsc"
if ! echo "$DSC_SHA256  $dsc" | sha256sum -c --quiet --strict; then
    echo "build-libsodium: $dsc is not the pinned one (SHA-256 $DSC_SHA256)" >&2
    exit 1
fi
# dpkg-source checks the tarballs against the .dsc's checksums (the
# maintainer's OpenPGP signature it cannot check without Debian's keyring:
# apt's signed lists and the pin above stand for it).
dpkg-source --require-strong-checksums -x "$dsc" ../source >dpkg-source.log 2>&1 || {
    cat dpkg-source.log >&2
    exit 1
}
cd ../source
# Debian's source is upstream's git tree, without the generated configure.
autoreconf -fi >autoreconf.log 2>&1 || {
    cat autoreconf.log >&2
    exit 1
}
# Fixed flags, and the folder's name mapped away, so that the library and
# the updater that links it are the same bytes on every machine.
./configure --host=x86_64-w64-mingw32 --disable-shared --enable-minimal \
    --disable-dependency-tracking --prefix="$work/install" CC="$cc" \
    CFLAGS="-O2 -ffile-prefix-map=$work=." >configure.log 2>&1 || {
    tail -30 configure.log >&2
    exit 1
}
make -j2 >make.log 2>&1 || {
    tail -30 make.log >&2
    exit 1
}
make install >>make.log 2>&1
mkdir -p "$folder/install" "$folder/source/debian"
cp -R "$work/install/include" "$work/install/lib" "$folder/install/"
cp debian/copyright "$folder/source/debian/"
touch "$folder/built-$VERSION"
# Kept whole or not at all: another build may be looking at the same time.
mkdir -p "$(dirname "$cache")"
kept=$(mktemp -d "$cache.XXXXXX")
cp -R "$folder/install" "$folder/source" "$kept/"
touch "$kept/done"
mv -T "$kept" "$cache" 2>/dev/null || rm -rf "$kept"
