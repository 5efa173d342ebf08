#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the agent needs.
# This is the only place the package list lives; everything else calls this script.
# Idempotent: packages already present are left alone, and apt is asked only when
# something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache mold pkg-config git
  libboost1.81-all-dev libfmt-dev libspdlog-dev nlohmann-json3-dev
  # Boost.URL: the ECS url field set (libboost1.81-all-dev does not bring it)
  libboost-url1.81-dev
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  libssl-dev openssl zlib1g-dev libleveldb-dev libsnappy-dev libpugixml-dev
  libhttp-parser-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 locales tzdata
  # The system roots (/usr/share/ca-certificates/mozilla) that the X.509 tests parse and
  # verify, and that the ASN.1 and X.509 benchmarks decode
  ca-certificates
  # MD2 reference for regenerating tests/data/hash/hash_vectors.txt (hashlib has no MD2)
  python3-pycryptodome
  # Ed25519 signing of the loopback reputation server's replies (tests/data/cloud/cloud_peer.py)
  python3-cryptography
  # A second JSON printer and descriptor reader for the ECS record tests (tests/ecs)
  python3-protobuf
  # The JSON schema check of the ECS telemetry records (tests/data/ecs/*.schema.json)
  python3-jsonschema
  # DNS reply-code and record-type names as the reference for the ECS enumeration texts
  python3-dnspython
  # An outside leveldb reader for the event stores' tests: key order by a comparator of our name
  python3-plyvel
  # Real Mach-O executables, libraries and universal files for the Mach-O reader's tests
  # (tests/data/macho/make_fixtures.sh), and llvm-otool as their outside reader
  clang-14 lld-14 llvm-14
  # The compiler and standard library the product is built with on macOS: the compile-only
  # check that the product's code compiles with clang and libc++ (scripts/clang-check.sh)
  clang-16 libc++-16-dev libc++abi-16-dev
  # A throwaway database server on a unix socket for the SQL that translated rules send
  # (tests/support/MariaDbServer.h)
  mariadb-server mariadb-client
  # The client library of the data layer's MySQL and MariaDB connection (server/sql/mariadb)
  libmariadb-dev
  # Perl's own regular expressions (recursion included) and JSON::PP: the reference for the
  # statement file's macro expansion (tests/data/sql/expand_macros.pl)
  perl
  # getfattr and setfattr, lsattr: outside readers of the extended attributes and inode flags
  # that the platform layer writes (tests/platform, tests/legacy/platform)
  attr e2fsprogs
  # OpenPGP keys, certifications and signed files for the signed-stream tests
  # (tests/data/crypto/make_pgp_fixtures.sh), and gpg --list-packets as their outside reader
  gnupg
  # xmllint: the outside reader of the documents the legacy XML store writes (tests/legacy/xml)
  libxml2-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# apt and locale-gen print a line for every package unpacked and every locale made (about 930
# on a new machine): their output goes to a log, the terminal gets one line a step, and the
# log's tail only when a step fails.
log=${NORVS_INSTALL_LOG:-$(cd "$(dirname "$0")/.." && pwd)/build/install-deps.log}
quietly() {  # quietly <step> <command...>: runs the command into the log, sets step_seconds
  local step=$1 start=$SECONDS
  shift
  if [ -z "${log_begun:-}" ]; then mkdir -p "$(dirname "$log")" && : >"$log" && log_begun=1; fi
  if ! "$@" >>"$log" 2>&1; then
    echo "install-deps: $step failed after $(( SECONDS - start )) s; the end of $log:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
  step_seconds=$(( SECONDS - start ))
}

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt_install() {
    $SUDO apt-get update -q && $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  }
  quietly "installing ${#missing[@]} packages" apt_install
  # apt brings the packages' own dependencies too: count what it set up.
  echo "install-deps: installed ${#missing[@]} packages ($(grep -c '^Setting up ' "$log" || true)" \
    "set up with their dependencies) in $step_seconds s; apt's output is in $log"
fi

# The agent switches to en_US.UTF-8 at start-up; text conversion and case folding rely on it.
# de_DE.UTF-8 writes its decimal point as a comma: the tests check that number reading and
# writing do not follow the process locale.
locales=()
for loc in en_US de_DE; do
  if ! locale -a 2>/dev/null | grep -qi "^${loc}\.utf-\?8$"; then
    $SUDO sed -i "s/^# *\(${loc}.UTF-8 UTF-8\)/\1/" /etc/locale.gen
    grep -q "^${loc}.UTF-8 UTF-8" /etc/locale.gen || echo "${loc}.UTF-8 UTF-8" | $SUDO tee -a /etc/locale.gen >/dev/null
    locales+=("$loc.UTF-8")
  fi
done
if [ ${#locales[@]} -gt 0 ]; then
  quietly "generating ${locales[*]}" $SUDO locale-gen
  echo "install-deps: generated ${locales[*]} in $step_seconds s; the output is in $log"
fi
