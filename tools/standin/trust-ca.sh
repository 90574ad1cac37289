#!/usr/bin/env bash
# Adds the stand-in's test authority to the system trust store, or takes it out again, the way
# a user's system trusts an authority: a file in /usr/local/share/ca-certificates and
# update-ca-certificates. The program has no switch for this and never will.
#
#   trust-ca.sh add CA.pem NAME     installs it as NAME.crt
#   trust-ca.sh remove NAME
set -euo pipefail

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
store=/usr/local/share/ca-certificates

case "${1:-}" in
  add)
    ca=${2:?CA file}; name=${3:?name}
    $sudo install -m 644 "$ca" "$store/$name.crt"
    $sudo update-ca-certificates >/dev/null 2> >(grep -v "does not contain exactly one certificate" >&2)
    ;;
  remove)
    name=${2:?name}
    if [ -e "$store/$name.crt" ]; then
      $sudo rm -f "$store/$name.crt"
      $sudo update-ca-certificates --fresh >/dev/null 2> >(grep -v "does not contain exactly one certificate" >&2)
    fi
    ;;
  *)
    echo "usage: trust-ca.sh add CA.pem NAME | remove NAME" >&2
    exit 2
    ;;
esac
