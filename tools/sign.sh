#!/bin/sh
# Signs a Windows executable or installer package in place: Authenticode,
# SHA-256, with the certificate chain and key that the build's signing.env
# names. The key is a PEM file, or a pkcs11: URI of a key on a token; the
# token's PIN comes from QUILLMESH_SIGN_PIN and reaches osslsigncode through a
# pipe, never on a command line or in a file.
#
# With a timestamp server, the signature carries an RFC 3161 timestamp from
# it, so it stays valid after the certificate expires. Without one, the
# signing time is SOURCE_DATE_EPOCH when set, else the time of the last
# commit, so a signed build can be reproduced byte for byte. The server is
# asked first for a timestamp of our own (tools/sign-data.sh timestamp), which
# must verify; a timestamp that fails is one line: which server, and why.
#
# A file that cannot be signed is removed, so that nothing unsigned ships by
# mistake and the next build makes it again; the reason goes to stderr.
#
# usage: tools/sign.sh FILE SIGNING_ENV
set -eu
file=$1 settings=$2
cert= key= module= timestamp= name=
case $settings in */*) ;; *) settings=./$settings ;; esac # '.' searches PATH otherwise
# shellcheck disable=SC1090
. "$settings"

fail() {
    echo "Could not sign $file: $1" >&2
    rm -f "$file" "$file.signed" "$file.sign.log"
    exit 1
}

if [ -n "$timestamp" ]; then
    when="-ts $timestamp"
    # osslsigncode takes whatever the server answers, and says why it failed
    # only among OpenSSL's other messages: the server's own reply, checked,
    # tells first.
    probe=$(mktemp "${TMPDIR:-/tmp}/quillmesh-timestamp-XXXXXX")
    sh "$(dirname "$0")/sign-data.sh" timestamp "$file" "$probe" "$settings" 2>"$probe.log" || {
        why=$(cat "$probe.log")
        rm -f "$probe" "$probe.log"
        fail "${why#"Could not sign $file: "}"
    }
    rm -f "$probe" "$probe.log"
else
    when="-time ${SOURCE_DATE_EPOCH:-$(git -C "$(dirname "$0")" log -1 --format=%ct)}"
fi
# An MSI carries its metadata in the signature too (MsiDigitalSignatureEx).
case $file in *.msi) msi=-add-msi-dse ;; *) msi= ;; esac

case $key in
pkcs11:*)
    set -- -pkcs11module "$module" -key "$key"
    if [ -n "${QUILLMESH_SIGN_PIN+set}" ]; then
        set -- "$@" -readpass /dev/stdin
    elif ! (: </dev/tty) 2>/dev/null; then
        # osslsigncode would wait for the PIN on a terminal that is not there.
        fail "the key is on a token and QUILLMESH_SIGN_PIN is not set (no terminal to ask on)"
    fi
    ;;
*) set -- -key "$key" ;;
esac

rm -f "$file.signed"
# printf is the shell's own: the PIN is on no process's command line.
# shellcheck disable=SC2086
printf '%s' "${QUILLMESH_SIGN_PIN:-}" |
    osslsigncode sign -certs "$cert" "$@" -n "$name" -h sha256 $msi $when \
        -in "$file" -out "$file.signed" >"$file.sign.log" 2>&1 || {
    if grep -q 'timestamping failed' "$file.sign.log"; then
        # The server failed since it answered the check: its reason alone.
        code=$(sed -n 's/.*received error:.*code=\([0-9]*\).*/\1/p' "$file.sign.log" | head -n 1)
        fail "no timestamp from $timestamp: ${code:+the server answered HTTP $code}${code:-$(grep -m 1 -i 'fail' "$file.sign.log")}"
    fi
    fail "osslsigncode failed:
$(cat "$file.sign.log")"
}
mv -f "$file.signed" "$file"
rm -f "$file.sign.log"
