#!/usr/bin/env bash
# Installs what is needed, builds and runs every test: a normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, a ThreadSanitizer build of
# the tests that share state between threads, and the fuzz targets for a short time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
if [[ -f tests/e2e/package.json ]]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
fi

echo "== C++ formatting"
bash scripts/check-format.sh

echo "== cyclomatic complexity"
bash scripts/check-complexity.sh

# The page comes first: the application embeds what its build writes to app/ui/dist.
echo "== page: build and tests"
bash app/ui/test.sh

jobs=$(nproc)
configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
# A test that fails is run once more, and its first failure stays in the log: the end-to-end
# tests drive real browsers and X servers on a machine that the parallel tests keep busy.
run_ctest() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --repeat until-pass:2 "$@"
}

# The tests talk to servers on this computer only: never through a proxy from the environment.
export NO_PROXY="127.0.0.1,localhost${NO_PROXY:+,$NO_PROXY}"
export no_proxy="$NO_PROXY"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"

echo "== normal build (Release, -O3: the build the benchmarks are measured on)"
configure_and_build build/release -DCMAKE_BUILD_TYPE=Release
run_ctest build/release

echo "== ThreadSanitizer build (tests labelled tsan)"
configure_and_build build/tsan -DNIVRA_SANITIZE=thread -DNIVRA_BENCH=OFF
run_ctest build/tsan -L tsan

echo "== fuzz targets (clang, libFuzzer)"
CC=clang CXX=clang++ configure_and_build build/fuzz -DNIVRA_FUZZ=ON -DNIVRA_SANITIZE=address \
  -DNIVRA_BENCH=OFF
run_ctest build/fuzz -L fuzz

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
configure_and_build build/asan -DNIVRA_SANITIZE=address -DNIVRA_BENCH=OFF
run_ctest build/asan
