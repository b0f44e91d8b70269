#!/usr/bin/env bash
# Installs the Debian packages of the given lists (default
# scripts/packages.txt; one package a line) that are missing, and tries the
# Python packages that Debian does not carry (can-isotp, for the tests' ECU
# built on it): where their registry cannot be reached in a short time the
# tests that need them are skipped, and the set-up goes on.
#   scripts/setup-deps.sh [list...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
(($#)) || set -- "$here/packages.txt"
missing=()
for list in "$@"; do
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done < "$list"
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if ! python3 -c "import isotp" 2>/dev/null; then
  timeout 60 python3 -m pip install --quiet --disable-pip-version-check --timeout 10 --retries 0 can-isotp \
    >/dev/null 2>&1 || echo "can-isotp not installed (its registry was not reached): the tests of an ECU built on it are skipped"
fi
