# Sourced by scripts/demo/build.sh (for scripts/run.sh and scripts/soak.sh) and
# scripts/run-server-data.sh. build_quietly <name> <log> <cmake
# --build arguments...> builds with the build's output kept in <log> instead of on the
# terminal: on a terminal one line shows how far the build got, and at the end one line sums it
# up. When the build fails, what the compiler and the linker said is shown, and the caller stops.
build_quietly() {
  local name=$1 log=$2
  shift 2
  local start=$SECONDS line status steps warnings shown=""
  : >"$log"
  # ninja's progress lines start with [done/total]; every other line is a diagnostic or a
  # command that failed.
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    if [ -t 1 ] && [[ $line =~ ^\[([0-9]+/[0-9]+)\]\  ]]; then
      printf '\r%s: building, step %s' "$name" "${BASH_REMATCH[1]}"
      shown=1
    fi
  done < <(cmake --build "$@" 2>&1 && echo "build_quietly: exit 0" || echo "build_quietly: exit $?")
  [ -n "$shown" ] && printf '\r\033[K'
  status=$(sed -n 's/^build_quietly: exit \([0-9]*\)$/\1/p' "$log")
  steps=$(grep -Ec '^\[[0-9]+/[0-9]+\] ' "$log" || true)
  if [ "$status" != 0 ]; then
    grep -Ev '^\[[0-9]+/[0-9]+\] |^build_quietly: exit ' "$log" >&2 || true
    echo "$name: the build failed after $((SECONDS - start)) s (its output: $log)" >&2
    exit 1
  fi
  warnings=$(grep -c 'warning:' "$log" || true)
  if [ "$steps" -eq 0 ]; then
    echo "$name: the build is up to date"
  elif [ "$warnings" -gt 0 ]; then
    echo "$name: built in $((SECONDS - start)) s, $steps steps, $warnings lines of compiler warnings (see $log)"
  else
    echo "$name: built in $((SECONDS - start)) s, $steps steps"
  fi
}
