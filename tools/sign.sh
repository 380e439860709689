#!/bin/sh
# Signs a Windows executable or installer package in place: Authenticode, SHA-256, offline. The
# signing time is SOURCE_DATE_EPOCH when set, else the time of the last
# commit, so a signed build can be reproduced too.
#
# usage: tools/sign.sh EXE_OR_MSI CERT_PEM KEY_PEM
set -eu
exe=$1 cert=$2 key=$3
time=${SOURCE_DATE_EPOCH:-$(git -C "$(dirname "$0")" log -1 --format=%ct)}
# An MSI carries its metadata in the signature too (MsiDigitalSignatureEx).
case $exe in *.msi) msi=-add-msi-dse ;; *) msi= ;; esac
rm -f "$exe.signed"
# shellcheck disable=SC2086
osslsigncode sign -certs "$cert" -key "$key" -n "Quillmesh Connector" -h sha256 $msi \
    -time "$time" -in "$exe" -out "$exe.signed" >"$exe.sign.log" 2>&1 ||
    { cat "$exe.sign.log" >&2; exit 1; }
mv -f "$exe.signed" "$exe"
rm -f "$exe.sign.log"
