#!/usr/bin/env bash
# On a fresh Debian 12 machine: installs what is missing, builds the driver
# library, the demo host and the simulated controller, starts the controller
# and runs the demo host's service road against it (connect by IP address
# through the direct transport, login, symbols, read and write variables).
set -euo pipefail
cd "$(dirname "$0")/../.."
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
PKGS=(cmake ninja-build g++ libssl-dev libexpat1-dev)
missing=()
for p in "${PKGS[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  as_root apt-get update -q
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -q "${missing[@]}"
fi
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRTS_TESTS=OFF -DRTS_BENCH=OFF >/dev/null
cmake --build build/demo --target RondelDemo SimController -j "$(nproc)"
exec tools/RondelDemo/road.sh build/demo/tools/SimController/SimController build/demo/tools/RondelDemo/RondelDemo "$@"
