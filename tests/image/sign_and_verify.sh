#!/bin/sh
# usage: sign_and_verify.sh IMAGE KEY CERT SIGNED_OUT
# KEY may be protected by the passphrase "snakeoil" (Debian's OVMF test key).
# The unsigned image must not verify, the signed one must, and signing
# keeps every byte of the image up to its trailer apart from the fields a
# signer owns (CheckSum at 0x98, the certificate directory at 0xE8; awk
# counts lines from 1).
set -u
image=$1 key=$2 cert=$3 signed=$4
openssl rsa -in "$key" -passin pass:snakeoil -out "$signed.key" 2>/dev/null || cp "$key" "$signed.key"
key=$signed.key
if sbverify --cert "$cert" "$image" >/dev/null 2>&1; then
  echo "FAIL: the unsigned image verifies"; exit 1
fi
sbsign --key "$key" --cert "$cert" --output "$signed" "$image" || { echo "FAIL: sbsign"; exit 1; }
sbverify --cert "$cert" "$signed" || { echo "FAIL: sbverify refuses the signed image"; exit 1; }
size=$(stat -c %s "$image")
strip() { # the file without CheckSum (0x98) and the certificate directory (0xE8)
  head -c "$size" "$1" | od -An -v -tx1 -w1 | awk 'NR <= 152 || (NR > 156 && NR <= 232) || NR > 240'
}
strip "$image" > "$signed.a"; strip "$signed" > "$signed.b"
cmp -s "$signed.a" "$signed.b" || { echo "FAIL: signing changed the image beyond the signer's fields"; exit 1; }
rm -f "$signed.a" "$signed.b" "$signed.key"
echo "signed image verifies, unsigned image refused"
