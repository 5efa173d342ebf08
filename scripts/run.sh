#!/usr/bin/env bash
# Installs the dependencies, builds the agent with the release preset and runs it.
# Arguments are passed to norvs_hva; without any, it shows its version and help.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release -DNORVS_BUILD_TESTS=OFF >/dev/null
cmake --build --preset release --target norvs_hva
exe=build/release/ETWMonitorCommon/norvs_hva
if [ $# -gt 0 ]; then
  exec "$exe" "$@"
fi
"$exe" --version
"$exe" --help
