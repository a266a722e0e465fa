#!/usr/bin/env bash
# Installs what the build, the tests and the examples need on a fresh Debian
# machine (run as root): the compiler, CMake, Ninja and GoogleTest from apt,
# then the virtual environment .venv (see venv.sh) with the tools pinned in
# constraints.txt, and the Python modules built and installed into it.
# Sourced by test.sh and examples.sh; safe to run again. Afterwards $PYTHON
# is the environment's interpreter.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

source scripts/venv.sh
apt_install cmake ninja-build g++ libgtest-dev

# Built against the pinned build tools rather than in an isolated build
# environment, whose versions pip would pick anew on every machine.
"${pip_install[@]}" scikit-build-core pybind11
echo "setup: building and installing the Python modules (release)"
# The sharded tree's extra needs Python 3.10 or newer; on 3.9 its tests skip.
extras=test
if "$PYTHON" -c 'import sys; sys.exit(sys.version_info < (3, 10))'; then extras=test,distributed; fi
"${pip_install[@]}" --no-build-isolation ".[$extras]"
