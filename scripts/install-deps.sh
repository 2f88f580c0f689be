#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those
# that are missing: a machine that has them all is left untouched.
set -euo pipefail

packages=(
  build-essential cmake ninja-build
  libasio-dev libfmt-dev libgtest-dev libgmock-dev
  python3 python3-pytest
  clang libclang-rt-dev
  iproute2
  dpkg-dev file groff-base
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
