#!/usr/bin/env bash
# Installs what building, running and testing orvex needs on Debian 12:
# the Debian packages that are missing, then hub-sim's npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake g++ ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libkissfft-dev nlohmann-json3-dev libpng-dev libpaho-mqtt-dev libssl-dev openssl
  colord-data
  clang libclang-rt-14-dev
  python3 console-setup-linux
  nodejs
)
command -v npm >/dev/null 2>&1 || packages+=(npm)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# Installs those of the named packages that are not installed yet.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "setup: installing ${missing[*]}"
  case " ${missing[*]}" in
    *:armhf*) dpkg --print-foreign-architectures | grep -qx armhf || $sudo dpkg --add-architecture armhf ;;
  esac
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

install_missing "${packages[@]}"

# The meter's own target: Debian's cross compiler, the armhf builds of the
# libraries, and qemu to run what it builds.
install_missing \
  g++-arm-linux-gnueabihf qemu-user-static \
  libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf \
  libkissfft-dev:armhf libpng-dev:armhf libpaho-mqtt-dev:armhf libssl-dev:armhf

if [ -x tools/hub-sim/setup.sh ]; then
  tools/hub-sim/setup.sh
fi
