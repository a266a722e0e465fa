#!/bin/sh
# Regenerates the type stubs in stubs/ from the installed modules.
# Usage: scripts/stubs.sh [python]   (the interpreter that has the modules and pybind11-stubgen 3.0.0)
set -e
python=${1:-python3}
cd "$(dirname "$0")/.."
out=$(mktemp -d)
"$python" -m pybind11_stubgen distance space transform -o "$out"
cp "$out"/space.pyi "$out"/distance.pyi "$out"/transform.pyi stubs/
rm -r "$out"
