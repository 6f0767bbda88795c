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
  python3 console-setup-linux
  nodejs
)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The meter's own target: Debian's cross compiler, the armhf builds of the
# libraries, and qemu to run what it builds.
armhf_packages=(
  g++-arm-linux-gnueabihf qemu-user-static
  libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf
  libkissfft-dev:armhf libpng-dev:armhf libpaho-mqtt-dev:armhf libssl-dev:armhf
)
armhf_missing=()
for p in "${armhf_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || armhf_missing+=("$p")
done
if [ ${#armhf_missing[@]} -gt 0 ]; then
  echo "setup: installing ${armhf_missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  dpkg --print-foreign-architectures | grep -qx armhf || $sudo dpkg --add-architecture armhf
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${armhf_missing[@]}"
fi

if [ -x tools/hub-sim/setup.sh ]; then
  tools/hub-sim/setup.sh
fi
