#!/usr/bin/env bash
# Formats the C++ sources with clang-format (.clang-format) and the Python
# sources with ruff (pyproject.toml), at the versions pinned in
# constraints.txt. With --check it changes nothing and fails when a file
# would change.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/venv.sh
"${pip_install[@]}" clang-format ruff

mapfile -t cpp_files < <(git ls-files '*.cpp' '*.hpp')
if [ "${1:-}" = "--check" ]; then
  "$venv/bin/clang-format" --dry-run --Werror "${cpp_files[@]}"
  "$venv/bin/ruff" format --check .
else
  "$venv/bin/clang-format" -i "${cpp_files[@]}"
  "$venv/bin/ruff" format .
fi
