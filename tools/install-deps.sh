#!/bin/sh
# Installs what building and testing the launcher needs on Debian 12, as root,
# without prompts. Does nothing when everything is already there.
set -eu

PACKAGES="cmake make g++ git curl libgtest-dev python3 python3-yaml python3-pip python3-venv python3-packaging python3-installer
python3-pip-whl python3-setuptools-whl python3-wheel-whl locales tmux black clang-format wixl msitools
libengine-pkcs11-openssl softhsm2 opensc python3-jsonschema python3-asn1crypto
nlohmann-json3-dev faketime dpkg-dev autoconf automake libtool g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64 wine wine64
xvfb xdotool imagemagick twm xfonts-base nsis osslsigncode openssl p7zip-full"

missing=""
# The updater's Ed25519 comes from Debian's libsodium source package, which
# apt fetches and checks against Debian's signed lists: it needs deb-src
# entries for the suites that the deb entries name.
need_sources=""
apt-get source --print-uris libsodium >/dev/null 2>&1 || need_sources=yes
# The SBOM tests take the CycloneDX schemas from the npm registry.
command -v npm >/dev/null || missing=" npm"
for package in $PACKAGES "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
        missing="$missing $package"
done
if [ -n "$missing$need_sources" ]; then
    echo "Installing:$missing${need_sources:+ (and Debian's source lists)}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "Run as root to install the packages above." >&2
        exit 1
    fi
    if [ -n "$need_sources" ]; then
        for list in /etc/apt/sources.list.d/*.sources; do
            [ -f "$list" ] && grep -q '^Types:.*\bdeb\b' "$list" || continue
            sed 's/^Types:.*/Types: deb-src/' "$list" \
                >"/etc/apt/sources.list.d/quillmesh-src-$(basename "$list")"
        done
        if [ -f /etc/apt/sources.list ]; then
            sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list \
                >/etc/apt/sources.list.d/quillmesh-src.list
        fi
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing
fi

# The release tools read timestamps and certificates with asn1crypto: Debian's
# package serves Debian's Python; another python3 first on the PATH (pyenv, a
# venv) gets the same version from the package index, by its pinned hash.
if ! python3 -c 'import asn1crypto' 2>/dev/null; then
    pin=$(mktemp)
    echo 'asn1crypto==1.5.1 --hash=sha256:db4e40728b728508912cbb3d44f19ce188f218e9eba635821bb4b68564f8fd67' >"$pin"
    python3 -m pip install --quiet --no-deps --require-hashes --root-user-action=ignore -r "$pin"
    rm -f "$pin"
fi
