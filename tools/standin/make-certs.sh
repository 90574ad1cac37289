#!/usr/bin/env bash
# Creates a throw-away certificate authority for one run of the console stand-in and signs two
# server certificates with it: the console (localhost, 127.0.0.1) and an "other site"
# (127.0.0.1 only). The authority's private key is deleted once both are signed, so trusting
# this authority lets nobody mint further certificates.
#
#   make-certs.sh DIR      writes DIR/ca.pem, DIR/console.{pem,key}, DIR/other.{pem,key}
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
chmod 644 ca.pem console.pem other.pem
echo "certificates in $dir"
