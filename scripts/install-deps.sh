#!/usr/bin/env bash
# Installs every Debian 12 package the project builds, tests and runs with.
# Idempotent: packages already present are left alone; runs as root or through sudo.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkgconf git ccache
  clang-16 libclang-rt-16-dev lld-16
  # libraries
  libssl-dev openssl libcurl4-openssl-dev nlohmann-json3-dev uuid-dev libabsl-dev liburiparser-dev
  libplist-dev libicu-dev libfmt-dev libsystemd-dev libasio-dev
  libqrencode-dev libzxing-dev
  # Qt 6 and QCoro
  qt6-base-dev qt6-declarative-dev qt6-websockets-dev qt6-httpserver-dev qcoro-qt6-dev
  qml6-module-qtquick qml6-module-qtqml-workerscript qml6-module-qtquick-templates
  qml6-module-qtquick-controls qml6-module-qtquick-shapes qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qt5compat-graphicaleffects
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libwolfssl-dev
  curl gnutls-bin python3 python3-cryptography xvfb
  # the house style, checked by CI
  clang-format
  # the netfilter flow source: its queue library, and the rule tools it runs
  libnetfilter-queue-dev libmnl-dev nftables iptables
  # the network namespaces of the filter's tests, and their TLS sites; ethtool turns segmentation
  # offload off on a test link, so that the queue sees every segment
  iproute2 openssl ethtool
  # real QUIC clients and a QUIC server for the tests of the QUIC Initial reader, and a real
  # browser for the hello and QUIC tests
  ngtcp2-client ngtcp2-server chromium
  # the application on Wayland: weston on Xvfb, Qt's Wayland platform, a private session bus
  weston qt6-wayland dbus dbus-bin xdotool
  # the application on X11: a window manager and a tray that embeds icons
  openbox trayer
  # the Debian package: its dependencies, its unit's check, and a Debian 12 container to boot it in
  dpkg-dev file systemd debootstrap systemd-container
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

as_root=()
if ((EUID != 0)); then as_root=(sudo); fi
echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
