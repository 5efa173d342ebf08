#!/usr/bin/env bash
# Installs the dependencies, builds everything with the ci preset (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset ci
cmake --build --preset ci
cd build/ci
ctest --output-on-failure --no-tests=error -j "$(nproc)"
