#!/bin/sh
# Signs a data file with the build's signing key (the one in signing.env that
# tools/sign.sh signs the programs with), for what Authenticode cannot hold:
#
#   cms  a detached CMS (PKCS#7) signature, DER, with the whole certificate
#        chain; with a timestamp server in signing.env, that server's RFC 3161
#        timestamp over the signature is written beside it as OUTPUT.tsr.
#   raw  the bare signature of the key over the file's SHA-256 (PKCS#1 v1.5
#        for RSA), as a DSSE envelope carries it.
#   timestamp  no signature: the timestamp server's RFC 3161 timestamp over
#        the file, as OUTPUT (tools/sign.sh checks the server with it first).
#
# A timestamp is taken only once its reply verifies: granted, and signed by
# the certificate it carries over what was asked (a check of the reply, not
# of whether its TSA is trusted; that is the reader's). A timestamp that
# fails is one line: which server, and why.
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

# The reason in the last of OpenSSL's error lines
# (...:error:CODE:library:function:reason:file:line:...), else its last line.
openssl_reason() {
    reason=$(sed -n 's/^[^:]*:error:[^:]*:[^:]*:[^:]*:\([^:]*\):.*/\1/p' "$1" | tail -n 1)
    [ -n "$reason" ] || reason=$(grep -v '^Using configuration' "$1" | tail -n 1)
    echo "${reason:-no reason given}"
}

# timestamp DATA REPLY: the server's timestamp over DATA, checked, in REPLY.
timestamp() {
    without="no timestamp from $timestamp"
    openssl ts -query -data "$1" -sha256 -cert -out "$work/query.tsq" 2>"$work/log" ||
        fail "$without: the query cannot be made: $(openssl_reason "$work/log")"
    status=0
    code=$(curl --silent --show-error --max-time 120 -H 'Content-Type: application/timestamp-query' \
        --data-binary "@$work/query.tsq" -o "$work/reply.tsr" -w '%{http_code}' "$timestamp" \
        2>"$work/log") || status=$?
    case $status in
    0) ;;
    6) fail "$without: the host is unknown" ;;
    7) fail "$without: nothing answers there (the connection was refused)" ;;
    28) fail "$without: no answer within 120 seconds" ;;
    *) fail "$without: $(sed -n '1s/^curl: ([0-9]*) //p' "$work/log")" ;;
    esac
    [ "$code" = 200 ] || fail "$without: the server answered HTTP $code"
    openssl ts -reply -in "$work/reply.tsr" -text >"$work/reply.txt" 2>"$work/log" ||
        fail "$without: its reply is no RFC 3161 timestamp reply"
    grep -q '^Status: Granted' "$work/reply.txt" ||
        fail "$without: it refused: $(grep -m 1 '^Status' "$work/reply.txt" | tr -d '\n')"
    # Checked against the certificate it carries: that it signed this reply
    # over this query.
    openssl ts -reply -in "$work/reply.tsr" -token_out -out "$work/token.der" 2>"$work/log" &&
        openssl pkcs7 -inform DER -in "$work/token.der" -print_certs -out "$work/tsa.pem" \
            2>"$work/log" && grep -q 'BEGIN CERTIFICATE' "$work/tsa.pem" ||
        fail "$without: its reply carries no certificate to check it by"
    openssl ts -verify -queryfile "$work/query.tsq" -in "$work/reply.tsr" \
        -CAfile "$work/tsa.pem" -partial_chain >"$work/log" 2>&1 ||
        fail "$without: its reply does not verify ($(openssl_reason "$work/log"))"
    mv "$work/reply.tsr" "$2"
}

if [ "$kind" = timestamp ]; then
    rm -f "$output"
    [ -n "$timestamp" ] || fail "no timestamp server in $settings"
    timestamp "$input" "$output"
    exit 0
fi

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
timestamp "$output" "$output.tsr"
