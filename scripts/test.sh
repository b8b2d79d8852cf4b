#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer (the library pool passing
# every block to malloc so the sanitizers see it) and runs them all, each program's cases in a
# shuffled order (the seed is in each program's output); the stand-ins' concurrency tests run a
# second time under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root"/scripts/setup.sh
jobs=$(nproc)
JOBS=$jobs "$root"/scripts/test-tsan.sh
cmake -S "$root" -B "$root"/build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DPF_SANITIZE=ON -DPF_POOL_MALLOC=ON -DPF_BUILD_TESTS=ON -DPF_BUILD_FUZZ=ON -DPF_TEST_SHUFFLE=ON
cmake --build "$root"/build/test -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$root"/build/test
ctest -j "$jobs" --output-on-failure --timeout 600
