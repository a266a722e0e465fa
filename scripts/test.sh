#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ tests under AddressSanitizer
# and UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer,
# then the Python tests against the installed modules.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/setup.sh
jobs=$(nproc)

echo "== C++ tests (address, undefined)"
cmake -S . -B build/test-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDRAVIK_WERROR=ON \
      -DDRAVIK_BUILD_PYTHON=OFF -DDRAVIK_SANITIZE=address,undefined >/dev/null
cmake --build build/test-asan -j "$jobs"
ctest --test-dir build/test-asan -j "$jobs" --output-on-failure --no-tests=error

thread_tests=$(cd tests/cpp && ls test_*threads*.cpp 2>/dev/null | sed 's/\.cpp$//' || true)
if [ -n "$thread_tests" ]; then
  echo "== C++ concurrency tests (thread)"
  cmake -S . -B build/test-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVIK_WERROR=ON \
        -DDRAVIK_BUILD_PYTHON=OFF -DDRAVIK_SANITIZE=thread >/dev/null
  cmake --build build/test-tsan -j "$jobs" --target $thread_tests
  ctest --test-dir build/test-tsan --output-on-failure --no-tests=error -L "^($(echo $thread_tests | tr ' ' '|'))\$"
fi

echo "== Python tests"
"$PYTHON" -m pytest tests/python
