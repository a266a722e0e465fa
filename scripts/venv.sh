#!/usr/bin/env bash
# Creates (or repairs) the virtual environment .venv at the root, with the pip
# pinned in constraints.txt. Sourced by setup.sh and format.sh; afterwards
# $PYTHON is the environment's interpreter and "${pip_install[@]}" installs
# into it under the pins.
#
# The environment keeps the system interpreter untouched (Debian refuses pip
# installs into it) and keeps our top-level modules `space`, `distance` and
# `transform` apart from unrelated packages of the same names. PYTHON, when
# set, names the interpreter to build the environment from.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

export PIP_DISABLE_PIP_VERSION_CHECK=1
base_python=${PYTHON:-python3}
venv=.venv
PYTHON=$venv/bin/python
pip_install=("$PYTHON" -m pip install --quiet -c constraints.txt)

# Installs the Debian packages named that are missing.
apt_install() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "setup: installing ${missing[*]} from apt"
  if [ "$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
}

version_of() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true; }

# An environment made from another Python version, or a broken one, is made anew.
wanted=$(version_of "$base_python")
[ -n "$wanted" ] || { echo "setup: no Python interpreter '$base_python'" >&2; exit 1; }
if [ "$(version_of "$PYTHON")" != "$wanted" ]; then
  rm -rf "$venv"
  echo "setup: creating $venv with $("$base_python" -c 'import sys; print(sys.executable)') ($wanted)"
  # Debian's interpreter has no ensurepip until python3-venv is installed.
  if ! "$base_python" -m venv "$venv" >/dev/null 2>&1; then
    rm -rf "$venv"
    apt_install python3-venv "python$wanted-venv"
    "$base_python" -m venv "$venv"
  fi
fi
"${pip_install[@]}" pip
