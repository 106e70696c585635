#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the app need.
# Idempotent: packages already present are left alone.
set -euo pipefail

PKGS=(
  cmake ninja-build g++ clang pkg-config ccache
  qt6-base-dev qt6-svg-dev libqt6svg6 qt6-qpa-plugins libgl-dev qt6-translations-l10n
  libplist-dev libplist++-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-apps imagemagick fonts-wqy-microhei xdotool
  procps iproute2 libclang-rt-14-dev
  udev systemd
  libbpf-dev bpftool libelf-dev zlib1g-dev strace
  libnetfilter-queue-dev libmnl-dev libnetfilter-conntrack-dev iptables
  binutils
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq -o DPkg::Lock::Timeout=600
  $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
fi
