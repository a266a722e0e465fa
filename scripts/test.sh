#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ tests under AddressSanitizer
# and UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer,
# then a C++ program built against the installed package, and the Python
# tests against the modules installed in .venv.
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

echo "== C++ package: a plain install, and a program that finds it with find_package(dravik)"
rm -rf build/package build/consumer
cmake -S . -B build/package -G Ninja >/dev/null
cmake --install build/package --prefix build/package/installed >/dev/null
cmake -S tests/consumer -B build/consumer -G Ninja -DCMAKE_PREFIX_PATH="$PWD/build/package/installed" >/dev/null
cmake --build build/consumer
ctest --test-dir build/consumer --output-on-failure --no-tests=error

echo "== Python tests"
"$PYTHON" -m pytest tests/python
