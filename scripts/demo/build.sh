# The build the demo runs, shared by scripts/run.sh and scripts/soak.sh, which source this file
# from the source folder: with NORVS_DEMO_BUILD unset, installs the packages and builds the demo
# preset's agent and library, whose machine root is build/demo/root; otherwise uses that build
# as it is, with the root NORVS_ROOT, which such a build reads. Sets build, root and exe (the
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
  root=${NORVS_ROOT:?NORVS_ROOT names the root folder of a run in a build made already}
fi
exe=$build/ETWMonitorCommon/norvs_hva
