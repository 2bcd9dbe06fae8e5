#!/usr/bin/env bash
# Installs what the fuzz targets need on top of scripts/install-deps.sh --tests:
# clang 15 and its libFuzzer, both from Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh --tests clang-15 libfuzzer-15-dev
