#!/usr/bin/env bash
# Builds the stand-in test programs (tests/platform/*), the card driver's (tests/vrant), the card
# layer's (tests/pfvra/si), the copier link's (tests/pfvra/ipu2), the inkjet engine "wemb"'s
# (tests/pfvra/inkjet/wemb: its status thread allocates card memory beside the render thread),
# the pool's (tests/pfvra/sqm: a pool shared by threads) and the file devices' (tests/pfvra/images:
# a page file's flusher thread) with ThreadSanitizer in build/tsan and runs them.  Quick: only
# those programs are built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root"/build/tsan
jobs=${JOBS:-4}
# The configure step's output goes to a log, shown whole when it fails or leaves no build file
# (a full disk has done that), so the failure names its cause.
configure() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPF_TSAN=ON -DPF_BUILD_TESTS=ON \
        -DPF_BUILD_FUZZ=OFF -DPF_BUILD_BENCH=OFF > "$log" 2>&1 && [ -f "$build"/build.ninja ]
}
mkdir -p "$build"
log="$build"/configure.log
if ! configure; then
  echo "test-tsan: configuring $build failed once; trying again from a clean cache"
  cat "$log"; df -h "$root" || true
  rm -rf "$build"; mkdir -p "$build"
  configure || { cat "$log"; echo "test-tsan: configuring $build failed"; exit 1; }
fi
targets=$(cmake --build "$build" --target help | sed -n 's/^\(test_platform_[A-Za-z0-9_]*\|test_vrant[A-Za-z0-9_]*\|test_pfvra_si\|test_pfvra_ipu2\|test_pfvra_inkjet_wemb\|test_pfvra_sqm\|test_pfvra_images\):.*/\1/p' | sort -u)
[ -n "$targets" ] || { echo "no stand-in test programs"; exit 1; }
cmake --build "$build" -j "$jobs" --target $targets
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# Kernels with wide address randomisation break ThreadSanitizer's memory layout; run without it
# when setarch can.
run=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
# The programs run $jobs at a time, the longest ("wemb"'s, then the card layer's) first; each one's output is
# shown whole, in order, once all have ended.
logs="$build"/logs
rm -rf "$logs"; mkdir -p "$logs"
run_one() {
  "${run[@]}" "$build"/tests/"$1" --gtest_brief=1 --gtest_shuffle > "$logs/$1.log" 2>&1
  echo $? > "$logs/$1.rc"
}
running=0
first="test_pfvra_inkjet_wemb test_pfvra_si"
for t in $(printf '%s\n' $first $targets | grep -x "$(printf '%s\n' $targets)" | awk '!seen[$0]++'); do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait
status=0
for t in $targets; do
  echo "== $t"
  cat "$logs/$t.log"
  [ "$(cat "$logs/$t.rc" 2>/dev/null)" = 0 ] || status=1
done
exit $status
