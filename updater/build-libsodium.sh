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
# copyright (which the notices quote). Does nothing when they are there.
set -eu

folder=$1
cc=$2
VERSION=$3
DSC_SHA256=$4
[ -f "$folder/install/lib/libsodium.a" ] && [ -f "$folder/built-$VERSION" ] && exit 0
rm -rf "$folder"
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
