#!/usr/bin/env bash
# Checks that every C++ file of the repository follows .clang-format. Prints the files that
# differ and exits non-zero when there are any; `clang-format -i FILE` mends one.
set -euo pipefail
cd "$(dirname "$0")/.."
bad=()
while IFS= read -r -d '' f; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done < <(git ls-files -z '*.cpp' '*.h')
if ((${#bad[@]})); then
  echo "These files differ from .clang-format (clang-format -i FILE mends them):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "C++ formatting: every file follows .clang-format"
