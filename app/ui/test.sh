#!/usr/bin/env bash
# Builds the page and runs its tests: npm ci, the format check (Prettier), the lint (ESLint),
# the build, the component tests (Vitest) and the end-to-end tests in Debian's Chromium.
# Exits non-zero when any step fails. `npm run format` rewrites the files the check finds.
set -uo pipefail
cd "$(dirname "$0")"

results=()
failed=0
step() {
  local name=$1
  shift
  echo "== page: $name"
  if "$@"; then
    results+=("PASS  $name")
  else
    results+=("FAIL  $name")
    failed=1
    return 1
  fi
}

step "npm ci" npm ci --no-audit --no-fund --loglevel=error
built=0
if [[ $failed -eq 0 ]]; then
  # The checks report and let the build and the tests run: a style finding hides no test result.
  step "format check" npx prettier --check .
  step "lint" npx eslint .
  step "build" npm run build && built=1
fi
if [[ $built -eq 1 ]]; then
  step "component tests (vitest)" npx vitest run
  # The tests talk to a server on 127.0.0.1 only: never through a proxy.
  NO_PROXY="127.0.0.1,localhost${NO_PROXY:+,$NO_PROXY}" no_proxy="127.0.0.1,localhost" \
    step "end-to-end tests (chromium)" node --test --test-concurrency=1 e2e/
fi

echo "== page: summary"
printf '   %s\n' "${results[@]}"
if [[ $failed -ne 0 ]]; then
  echo "page tests FAILED"
  exit 1
fi
echo "page tests passed (screenshots in app/ui/test-results/)"
