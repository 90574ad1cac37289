#!/usr/bin/env bash
# Installs every Debian package the build, the unit tests, the page tests and the e2e suite need.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake pkg-config ninja-build git ca-certificates \
  libwebkit2gtk-4.1-dev libgtk-3-dev libsoup-3.0-dev libglib2.0-dev libfontconfig-dev \
  libdbusmenu-glib-dev libdbusmenu-gtk3-dev nlohmann-json3-dev libsodium-dev libarchive-dev libgtest-dev libgmock-dev \
  xvfb xauth openbox dbus dbus-x11 dunst xfce4-panel minisign xdotool weston x11-utils imagemagick \
  openssl python3 python3-gi gir1.2-webkit2-4.1 gir1.2-gtk-3.0 \
  chromium fonts-dejavu-core \
  at-spi2-core librsvg2-common \
  wmctrl iproute2 util-linux libnss3-tools pulseaudio gstreamer1.0-pulseaudio \
  dpkg-dev desktop-file-utils appstream lintian devscripts man-db file reprepro gnupg \
  libproxy1-plugin-webkit dconf-gsettings-backend dconf-cli libsecret-1-dev gnome-keyring libsecret-tools \
  libgnutls28-dev softhsm2 gnutls-bin p11-kit \
  clang-19 libclang-rt-19-dev clang-format
# Node.js for the page tests: the machine's own when present, Debian's otherwise.
if ! command -v node >/dev/null 2>&1; then
  $SUDO apt-get install -y --no-install-recommends nodejs npm
fi
