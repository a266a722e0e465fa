#!/usr/bin/env bash
# Installs what the build, the tests and the examples need on a fresh Debian
# machine (run as root), then builds and installs the Python modules.
# Sourced by test.sh and examples.sh; safe to run again.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
PYTHON=${PYTHON:-python3}

apt_packages=(cmake ninja-build g++ libgtest-dev)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]} from apt"
  if [ "$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

"$PYTHON" -m pip install --quiet "pytest>=7" numpy pywavelets rapidfuzz
# The [distributed] extra's pins, so that the sharded tree's tests run too.
"$PYTHON" -m pip install --quiet "dask==2026.11.0" "distributed==2026.11.0"
echo "setup: building and installing the Python modules (release)"
"$PYTHON" -m pip install --quiet --force-reinstall --no-deps .
