#!/usr/bin/env bash
# Installs what the fuzz targets need on top of scripts/install-deps.sh:
# clang 15 and its libFuzzer, both from Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

packages=(clang-15 libfuzzer-15-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
