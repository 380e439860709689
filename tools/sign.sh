#!/bin/sh
# Signs a Windows executable or installer package in place: Authenticode,
# SHA-256. With a timestamp server, the signature carries an RFC 3161
# timestamp from it, so it stays valid after the certificate expires.
# Without one, the signing time is SOURCE_DATE_EPOCH when set, else the time
# of the last commit, so a signed build can be reproduced byte for byte.
#
# usage: tools/sign.sh FILE CERT_PEM KEY_PEM PRODUCT_NAME [TIMESTAMP_URL]
set -eu
file=$1 cert=$2 key=$3 name=$4 timestamp=${5:-}
if [ -n "$timestamp" ]; then
    when="-ts $timestamp"
else
    when="-time ${SOURCE_DATE_EPOCH:-$(git -C "$(dirname "$0")" log -1 --format=%ct)}"
fi
# An MSI carries its metadata in the signature too (MsiDigitalSignatureEx).
case $file in *.msi) msi=-add-msi-dse ;; *) msi= ;; esac
rm -f "$file.signed"
# shellcheck disable=SC2086
osslsigncode sign -certs "$cert" -key "$key" -n "$name" -h sha256 $msi $when \
    -in "$file" -out "$file.signed" >"$file.sign.log" 2>&1 ||
    { cat "$file.sign.log" >&2; rm -f "$file.signed"; exit 1; }
mv -f "$file.signed" "$file"
rm -f "$file.sign.log"
