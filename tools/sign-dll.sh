#!/bin/bash
# Signs a Windows DLL with Authenticode (SHA-256) using osslsigncode:
#   sign-dll.sh UNSIGNED.dll SIGNED.dll
# The unsigned file is left as it is; the signed copy is written to
# SIGNED.dll (its folder is made when missing).
#
# The builder supplies the certificate and key, and the password never
# appears on a command line:
#   ZENTOR_SIGN_PKCS12         the PKCS#12 file (certificate, key, chain)
#   ZENTOR_SIGN_PASSWORD_FILE  a file whose first line is its password, or
#   ZENTOR_SIGN_PASSWORD       the password itself (the file wins when both are set)
#   ZENTOR_SIGN_TIMESTAMP_URL  optional: an RFC 3161 time-stamp server
#   ZENTOR_SIGN_CAFILE         optional: CA certificates (PEM) to verify the
#                              signed copy against before it is kept
#   OSSLSIGNCODE               optional: the osslsigncode program
# Before the signed copy is kept, removing its signature must give back the
# unsigned file byte for byte.
set -euo pipefail

usage() {
  echo "usage: $0 UNSIGNED.dll SIGNED.dll (with ZENTOR_SIGN_PKCS12 and" \
       "ZENTOR_SIGN_PASSWORD_FILE or ZENTOR_SIGN_PASSWORD set)" >&2
  exit 2
}
[ $# -eq 2 ] || usage
unsigned=$1
signed=$2
tool=${OSSLSIGNCODE:-osslsigncode}
if [ -z "${ZENTOR_SIGN_PKCS12:-}" ]; then
  echo "$0: ZENTOR_SIGN_PKCS12 names no PKCS#12 file" >&2
  usage
fi
if [ ! -r "$ZENTOR_SIGN_PKCS12" ]; then
  echo "$0: cannot read $ZENTOR_SIGN_PKCS12" >&2
  exit 1
fi
if [ -z "${ZENTOR_SIGN_PASSWORD_FILE:-}" ] && [ -z "${ZENTOR_SIGN_PASSWORD+set}" ]; then
  echo "$0: set ZENTOR_SIGN_PASSWORD_FILE or ZENTOR_SIGN_PASSWORD" >&2
  usage
fi

folder=$(dirname "$signed")
mkdir -p "$folder"
scratch=$(mktemp -d "$folder/.sign.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

arguments=(sign -pkcs12 "$ZENTOR_SIGN_PKCS12" -h sha256 -n ZentorAppInfo)
if [ -n "${ZENTOR_SIGN_TIMESTAMP_URL:-}" ]; then
  arguments+=(-ts "$ZENTOR_SIGN_TIMESTAMP_URL")
fi
arguments+=(-in "$unsigned" -out "$scratch/signed.dll")

# osslsigncode reads the password from a file it is named; a password from
# the environment reaches it through a pipe, written by the shell itself.
if [ -n "${ZENTOR_SIGN_PASSWORD_FILE:-}" ]; then
  env -u ZENTOR_SIGN_PASSWORD "$tool" "${arguments[@]}" -readpass "$ZENTOR_SIGN_PASSWORD_FILE" \
    > "$scratch/sign.log" 2>&1 || { cat "$scratch/sign.log" >&2; exit 1; }
else
  env -u ZENTOR_SIGN_PASSWORD "$tool" "${arguments[@]}" -readpass /dev/fd/3 \
    3< <(printf '%s' "$ZENTOR_SIGN_PASSWORD") \
    > "$scratch/sign.log" 2>&1 || { cat "$scratch/sign.log" >&2; exit 1; }
fi

"$tool" remove-signature -in "$scratch/signed.dll" -out "$scratch/removed.dll" \
  > "$scratch/remove.log" 2>&1 || { cat "$scratch/remove.log" >&2; exit 1; }
if ! cmp -s "$unsigned" "$scratch/removed.dll"; then
  echo "$0: $signed without its signature is not $unsigned byte for byte" >&2
  exit 1
fi
if [ -n "${ZENTOR_SIGN_CAFILE:-}" ]; then
  "$tool" verify -CAfile "$ZENTOR_SIGN_CAFILE" -in "$scratch/signed.dll" \
    > "$scratch/verify.log" 2>&1 || { cat "$scratch/verify.log" >&2; exit 1; }
fi
mv -f "$scratch/signed.dll" "$signed"
echo "signed $signed (from $unsigned)"
