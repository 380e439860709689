#!/bin/sh
# Signs a data file with the build's signing key (the one in signing.env that
# tools/sign.sh signs the programs with), for what Authenticode cannot hold:
#
#   cms  a detached CMS (PKCS#7) signature, DER, with the whole certificate
#        chain; with a timestamp server in signing.env, that server's RFC 3161
#        timestamp over the signature is written beside it as OUTPUT.tsr.
#   raw  the bare signature of the key over the file's SHA-256 (PKCS#1 v1.5
#        for RSA), as a DSSE envelope carries it.
#
# The key is a PEM file, or a pkcs11: URI of a key on a token; the token's
# PIN reaches openssl from QUILLMESH_SIGN_PIN by name (-passin env:), never on
# a command line or in a file. A file that cannot be made is removed, and the
# reason goes to stderr.
#
# usage: tools/sign-data.sh cms|raw INPUT OUTPUT SIGNING_ENV
set -eu
kind=$1 input=$2 output=$3 settings=$4
cert= key= module= timestamp= name=
case $settings in */*) ;; *) settings=./$settings ;; esac # '.' searches PATH otherwise
# shellcheck disable=SC1090
. "$settings"

work=$(mktemp -d "${TMPDIR:-/tmp}/quillmesh-sign-data-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "Could not sign $input: $1" >&2
    rm -f "$output" "$output.tsr"
    exit 1
}

case $key in
pkcs11:*)
    # openssl reaches the token through libp11's engine, told the module by
    # a configuration of its own.
    printf 'openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n[pkcs11]\nMODULE_PATH = %s\n' \
        "$module" >"$work/openssl.cnf"
    export OPENSSL_CONF="$work/openssl.cnf"
    set -- -engine pkcs11 -keyform engine
    if [ -n "${QUILLMESH_SIGN_PIN+set}" ]; then
        set -- "$@" -passin env:QUILLMESH_SIGN_PIN
    elif ! (: </dev/tty) 2>/dev/null; then
        fail "the key is on a token and QUILLMESH_SIGN_PIN is not set (no terminal to ask on)"
    fi
    ;;
*) set -- ;;
esac

rm -f "$output" "$output.tsr"
case $kind in
cms)
    # The certificate file holds the signer, then its intermediates: openssl
    # takes the signer from it, and the intermediates apart.
    awk '/-BEGIN CERTIFICATE-/ { n++ } n > 1' "$cert" >"$work/intermediates.pem"
    [ -s "$work/intermediates.pem" ] && set -- "$@" -certfile "$work/intermediates.pem"
    openssl cms -sign -binary -md sha256 -nosmimecap -in "$input" -signer "$cert" \
        -inkey "$key" "$@" -outform DER -out "$output" \
        >"$work/log" 2>&1 </dev/null || fail "openssl cms failed:
$(cat "$work/log")"
    ;;
raw)
    openssl dgst -sha256 -sign "$key" "$@" -out "$output" "$input" \
        >"$work/log" 2>&1 </dev/null || fail "openssl dgst failed:
$(cat "$work/log")"
    ;;
*) fail "unknown kind of signature: $kind" ;;
esac

[ "$kind" = cms ] && [ -n "$timestamp" ] || exit 0
# The timestamp covers the signature's bytes: it proves the signature was
# made while the certificate was valid.
unset OPENSSL_CONF
openssl ts -query -data "$output" -sha256 -cert -out "$work/query.tsq" >"$work/log" 2>&1 ||
    fail "openssl ts -query failed: $(cat "$work/log")"
curl --silent --show-error --fail --max-time 120 -H 'Content-Type: application/timestamp-query' \
    --data-binary "@$work/query.tsq" -o "$work/reply.tsr" "$timestamp" >"$work/log" 2>&1 ||
    fail "the timestamp server $timestamp did not answer: $(cat "$work/log")"
openssl ts -reply -in "$work/reply.tsr" -text 2>/dev/null | grep -q "^Status: Granted" ||
    fail "the timestamp server $timestamp refused: $(openssl ts -reply -in "$work/reply.tsr" -text 2>&1 | head -5)"
mv "$work/reply.tsr" "$output.tsr"
