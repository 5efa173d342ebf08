#!/usr/bin/env bash
# Makes the signed-container test fixtures: the contents of update files
# (make_update_files.py) as <folder>/src/*.nup, each signed by the test RSA signer of
# ../crypto/make_pgp_fixtures.sh as <folder>/pgp/signed/<name>.nup.gpg; the signer's tag-15
# certificate (<folder>/pgp/signer-rsa.cert), the certifier's key and gpg's listing of the
# keys lie beside them. The contents of module containers (make_module_containers.py) go to
# <folder>/modules/*.dat, signed the same way as <folder>/pgp/signed/<name>.dat.gpg.
#
#   make_signed_containers.sh <folder>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$out/src"
/usr/bin/python3 "$here/make_update_files.py" "$out/src"
/usr/bin/python3 "$here/make_module_containers.py" "$out/modules"
bash "$here/../crypto/make_pgp_fixtures.sh" "$out/pgp" "$out"/src/* "$out"/modules/*
