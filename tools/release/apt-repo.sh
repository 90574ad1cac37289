#!/usr/bin/env bash
# Publishes Debian packages in a signed apt repository, for a fleet of desks to install and
# upgrade the program with apt:
#
#   KV_APT_SIGNING_KEY="$(gpg --armor --export-secret-keys KEY)" tools/release/apt-repo.sh OUTDIR DEB...
#
# OUTDIR becomes (or stays) a reprepro repository with one suite, "stable", component "main":
# serve OUTDIR as it is (dists/ and pool/ are the repository; conf/ and db/ are reprepro's own).
# A package of a newer version replaces the older one. The public key goes to
# OUTDIR/kestrava-archive-keyring.gpg; a desk adds the repository with it, for example
#
#   /etc/apt/sources.list.d/kestrava.sources:
#     Types: deb
#     URIs: https://apt.kestrava.example/zozavo
#     Suites: stable
#     Components: main
#     Signed-By: /usr/share/keyrings/kestrava-archive-keyring.gpg
#
# The signing key comes from the environment only, never from the project: KV_APT_SIGNING_KEY
# holds the ASCII-armoured secret key (without a passphrase; CI makes a throw-away one). It is
# imported into a temporary keyring that is gone when the script ends.
set -euo pipefail

fail() { echo "apt-repo: $*" >&2; exit 1; }
[ $# -ge 2 ] || fail "usage: KV_APT_SIGNING_KEY=... $0 OUTDIR DEB..."
out=$1
shift
[ -n "${KV_APT_SIGNING_KEY:-}" ] || fail "KV_APT_SIGNING_KEY (an ASCII-armoured secret key) is not set"
for tool in reprepro gpg dpkg-deb; do
  command -v "$tool" >/dev/null || fail "$tool is missing (Debian packages reprepro, gnupg, dpkg)"
done
for deb in "$@"; do
  [ -f "$deb" ] && [[ "$deb" == *.deb ]] || fail "$deb is no .deb file"
done

GNUPGHOME=$(mktemp -d /tmp/kv-apt-repo-gnupg.XXXXXX)
export GNUPGHOME
cleanup() {
  gpgconf --kill all >/dev/null 2>&1 || true
  rm -rf "$GNUPGHOME"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

gpg --batch --quiet --import <<<"$KV_APT_SIGNING_KEY" 2>/dev/null || fail "KV_APT_SIGNING_KEY could not be imported"
fingerprint=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" {print $10; exit}')
[ -n "$fingerprint" ] || fail "KV_APT_SIGNING_KEY holds no secret key"

mkdir -p "$out/conf"
architectures=$(for deb in "$@"; do dpkg-deb -f "$deb" Architecture; done | sort -u | tr '\n' ' ')
cat >"$out/conf/distributions" <<CONF
Origin: Kestrava
Label: Kestrava Zozavo
Suite: stable
Codename: stable
Architectures: ${architectures% }
Components: main
Description: Kestrava Zozavo for fleets of operator desks
SignWith: $fingerprint
CONF
cat >"$out/conf/options" <<CONF
basedir $out
CONF

for deb in "$@"; do
  reprepro --silent -b "$out" includedeb stable "$deb" || fail "reprepro could not publish $deb"
done
# The index is signed again with the key given now, also when nothing new came in.
reprepro --silent -b "$out" export stable || fail "reprepro could not sign the index"

gpg --batch --export "$fingerprint" >"$out/kestrava-archive-keyring.gpg.new"
mv "$out/kestrava-archive-keyring.gpg.new" "$out/kestrava-archive-keyring.gpg"
echo "apt-repo: $out signed by $fingerprint: $(reprepro -b "$out" list stable | tr '\n' ';')"
