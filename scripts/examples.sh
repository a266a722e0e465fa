#!/usr/bin/env bash
# Sets everything up and runs the examples: the Python ones against the
# installed modules, the C++ ones built against the headers.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/setup.sh

for example in examples/*.py; do
  echo "== $example"
  "$PYTHON" "$example"
done

cmake -S . -B build/examples -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVIK_BUILD_TESTS=OFF \
      -DDRAVIK_BUILD_PYTHON=OFF -DDRAVIK_BUILD_EXAMPLES=ON >/dev/null
cmake --build build/examples
for example in build/examples/examples/example_*; do
  [ -x "$example" ] || continue
  echo "== $example"
  "$example"
done
