#!/usr/bin/env bash
# Creates a throw-away certificate authority for one run of the console stand-in and signs two
# server certificates with it: the console (localhost, 127.0.0.1) and an "other site"
# (127.0.0.1 only); and client certificates for a console that asks for one: two operators
# ("Operator One", "Operator Two") and the test harness's own from the same authority, and
# "Operator Elsewhere" from another authority the console does not accept. Both authorities'
# private keys are deleted once all are signed, so trusting them lets nobody mint further
# certificates.
#
#   make-certs.sh DIR      writes DIR/ca.pem, DIR/console.{pem,key}, DIR/other.{pem,key},
#                          DIR/client-{one,two,harness,elsewhere}.{pem,key} (keys PKCS#8)
set -euo pipefail

dir=${1:?usage: make-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
umask 077

work=$(mktemp -d "$dir/.ca.XXXXXX")
trap 'rm -rf "$work"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -sha256 \
  -subj "/O=Kestrava test/CN=Kestrava stand-in test CA $(date -u +%Y%m%dT%H%M%S)-$$" \
  -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out ca.pem 2>/dev/null

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -sha256 \
  -subj "/O=Elsewhere test/CN=Elsewhere test CA $(date -u +%Y%m%dT%H%M%S)-$$" \
  -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/elsewhere.key" -out "$work/elsewhere.pem" 2>/dev/null

sign_client() {  # name common-name authority
  local name=$1 cn=$2 ca=$3
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/O=Kestrava test/CN=$cn" \
    -keyout "$name.key" -out "$work/$name.csr" 2>/dev/null
  printf '%s\n' \
    "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=clientAuth" > "$work/$name.ext"
  openssl x509 -req -in "$work/$name.csr" -CA "$ca.pem" -CAkey "$work/$(basename "$ca").key" -CAcreateserial \
    -CAserial "$work/$(basename "$ca").srl" -days 2 -sha256 -extfile "$work/$name.ext" -out "$name.pem" 2>/dev/null
}

sign() {  # name subject-alt-names common-name
  local name=$1 san=$2 cn=$3
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/O=Kestrava test/CN=$cn" \
    -keyout "$name.key" -out "$work/$name.csr" 2>/dev/null
  printf '%s\n' \
    "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" \
    "subjectAltName=$san" > "$work/$name.ext"
  openssl x509 -req -in "$work/$name.csr" -CA ca.pem -CAkey "$work/ca.key" -CAcreateserial \
    -CAserial "$work/ca.srl" -days 2 -sha256 -extfile "$work/$name.ext" -out "$name.pem" 2>/dev/null
}

sign console "DNS:localhost,DNS:www.localhost,IP:127.0.0.1,IP:::1" localhost
sign other "IP:127.0.0.1" "Kestrava test other site"
sign_client client-one "Operator One" ca
sign_client client-two "Operator Two" ca
sign_client client-harness "e2e harness" ca
sign_client client-elsewhere "Operator Elsewhere" "$work/elsewhere"
chmod 644 ca.pem console.pem other.pem client-*.pem
echo "certificates in $dir"
