#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer in build/fuzz (the library and the stand-ins
# instrumented for coverage, AddressSanitizer and UndefinedBehaviorSanitizer on, every pool block
# from malloc) and runs each target for a given time on a working copy of its corpus.  Inputs
# that crash, leak, run out of memory or time out are kept in build/fuzz/findings/<target>/ (with
# those slower than 10 s, which are counted apart);
# new inputs that widen coverage stay in build/fuzz/corpus/<target>/ for the next run.  A summary
# gives each target's inputs per second, coverage (edges and features) and findings, and the
# script fails when anything was found.
#
#   scripts/fuzz.sh [-t SECONDS] [-j PARALLEL] [-b] [TARGET...]
#
#   -t  seconds per target (default 60)
#   -j  targets run at once (default 3)
#   -b  build only
#   TARGET  names as in fuzz/ (script, regex, ...); default every target
#
# A finding reruns alone with: build/fuzz/fuzz/fuzz_<target> build/fuzz/findings/<target>/<file>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=60
parallel=3
build_only=0
while getopts "t:j:bh" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    b) build_only=1 ;;
    *) sed -n '2,20p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

"$root"/scripts/setup.sh
build="$root"/build/fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPF_SANITIZE=ON -DPF_POOL_MALLOC=ON -DPF_LIBFUZZER=ON -DPF_BUILD_FUZZ=ON \
  -DPF_BUILD_TESTS=OFF -DPF_BUILD_BENCH=OFF > /dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in "$root"/fuzz/*.cpp; do
    targets+=("$(basename "$f" .cpp)")
  done
fi
cmake --build "$build" -j "${JOBS:-4}" --target "${targets[@]/#/fuzz_}"
[ "$build_only" = 1 ] && exit 0

# Shorter allocation stacks and a smaller quarantine than the defaults: the stand-ins and the
# colour compiler allocate a great deal per input, and the defaults nearly halve their pace.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:malloc_context_size=10:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: its working corpus (seeded from fuzz/corpus/<target>), its findings, its log.
run_one() {
  local t=$1
  local corpus="$build"/corpus/$t findings="$build"/findings/$t log="$build"/logs/$t.log
  mkdir -p "$corpus" "$findings" "$build"/logs
  local seeds=()
  [ -d "$root"/fuzz/corpus/$t ] && seeds=("$root"/fuzz/corpus/$t)
  "$build"/fuzz/fuzz_$t "$corpus" "${seeds[@]}" -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=2560 -artifact_prefix="$findings"/ -print_final_stats=1 -close_fd_mask=1 \
    > "$log" 2>&1 || true
}

running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "fuzz: $t for ${seconds}s"
  run_one "$t" &
  running=$((running + 1))
done
wait

status=0
printf '%-14s %10s %8s %8s %8s %9s %5s\n' target inputs/s edges features corpus findings slow
for t in "${targets[@]}"; do
  log="$build"/logs/$t.log
  # The last status line of libFuzzer: "#N <kind> cov: E ft: F corp: C/... exec/s: X ...".
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<< "$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<< "$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<< "$last")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  # Inputs slower than libFuzzer's report bound (10 s) but inside the timeout are listed apart:
  # they show where a target loses its pace, and are no fault.
  found=$(find "$build"/findings/$t -type f ! -name 'slow-unit-*' | wc -l)
  slow=$(find "$build"/findings/$t -type f -name 'slow-unit-*' | wc -l)
  if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|deadly signal' "$log"; then
    found=$((found > 0 ? found : 1))
  fi
  [ "$found" -gt 0 ] && status=1
  printf '%-14s %10s %8s %8s %8s %9s %5s\n' "$t" "${rate:--}" "${cov:--}" "${ft:--}" "${corp:--}" "$found" "$slow"
done
[ "$status" -eq 0 ] || echo "fuzz: findings kept in $build/findings (logs in $build/logs)"
exit $status
