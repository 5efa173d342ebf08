# The build the demo runs, shared by scripts/run.sh and scripts/soak.sh, which source this file
# from the source folder: with NORVS_DEMO_BUILD unset, installs the packages and builds the demo
# preset's agent and library, whose machine root is build/demo/root; otherwise uses that build
# as it is, with the root NORVS_ROOT, which a build with tests reads (a build without them runs
# at the root it was built with, the default of NORVS_ROOT then). Sets build, root and exe (the
# build's norvs_hva).
build=${NORVS_DEMO_BUILD:-}
if [ -z "$build" ]; then
  bash scripts/install-deps.sh
  cmake --preset demo >/dev/null
  . scripts/demo/build_quietly.sh
  build_quietly "${0##*/}" build/demo/build-output.log --preset demo --target norvs_hva wardhook
  build=$PWD/build/demo
  root=$PWD/build/demo/root  # the demo preset's NORVS_DEFAULT_ROOT
else
  build=$(cd "$build" && pwd)
  # A build without tests (the demo preset's) ignores NORVS_ROOT: it runs at the root it was
  # built with, so only that one will do.
  built_root=$(sed -n 's/^NORVS_DEFAULT_ROOT:[A-Z]*=//p' "$build/CMakeCache.txt")
  if grep -q '^NORVS_BUILD_TESTS:BOOL=OFF$' "$build/CMakeCache.txt"; then
    root=${NORVS_ROOT:-$built_root}
    if [ "$(realpath -m "$root")" != "$(realpath -m "$built_root")" ]; then
      echo "${0##*/}: $build runs at $built_root only (its NORVS_DEFAULT_ROOT), not at" \
        "NORVS_ROOT=$root" >&2
      exit 1
    fi
  else
    root=${NORVS_ROOT:?NORVS_ROOT names the root folder of a run in a build made already}
  fi
fi
exe=$build/ETWMonitorCommon/norvs_hva
