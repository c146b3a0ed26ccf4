#!/usr/bin/env bash
# Installs the Debian packages Lantern needs that are missing. Idempotent.
#   tools/install-deps.sh run    what building and running the demo needs
#   tools/install-deps.sh test   that, plus what the test suite needs
set -euo pipefail

run_packages=(g++ cmake ninja-build pkg-config libsdl2-dev libfreetype-dev libfontconfig-dev libasmjit-dev
              libpng-dev libjpeg-dev libstb-dev fonts-ipafont-gothic imagemagick)
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth xdotool x11-utils x11-apps
               strace clang libclang-rt-14-dev openbox wmctrl libx11-dev)

packages=("${run_packages[@]}")
if [ "${1:-run}" = "test" ]; then packages+=("${test_packages[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi

echo "Installing missing Debian packages: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
