#!/usr/bin/env bash
# Builds the card, kernel and Win32 stand-in tests with ThreadSanitizer (in build/tsan) and runs
# them.  Extra arguments are ctest arguments (for example -R Board).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${PF_JOBS:-4}
cmake -S "$root" -B "$root"/build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DPF_TSAN=ON -DPF_POOL_MALLOC=ON -DPF_BUILD_TESTS=ON -DPF_BUILD_FUZZ=OFF
cmake --build "$root"/build/tsan -j "$jobs" --target test_platform_board test_platform_nt test_platform_win32
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cd "$root"/build/tsan
ctest -j "$jobs" --output-on-failure --timeout 300 -R '^(Board|Nt|toy|machine)' "$@"
