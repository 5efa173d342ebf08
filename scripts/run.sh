#!/usr/bin/env bash
# Installs the dependencies, builds the agent with the release preset and runs it.
# Arguments are passed to norvs_hva; without any, it shows its version and help.
# The preset is configured as it stands (benchmarks and tests included, so that the README's
# benchmark command shares this build folder), but only the agent itself is built.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target norvs_hva
exe=build/release/ETWMonitorCommon/norvs_hva
if [ $# -gt 0 ]; then
  exec "$exe" "$@"
fi
"$exe" --version
"$exe" --help
