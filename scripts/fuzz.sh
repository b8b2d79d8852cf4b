#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer in build/fuzz (the library and the stand-ins
# instrumented for coverage, AddressSanitizer and UndefinedBehaviorSanitizer on, every pool block
# from malloc) and runs each target for a given time on a working copy of its corpus.
#
# A target keeps running after a finding: libFuzzer runs it in fork mode, one child process at a
# time, and a child that crashes, leaks, runs out of memory or times out only ends that child.
# Every input kept that way is run again alone and sorted by its signature (the kind of fault and
# the first frames of its stack, scripts/fuzz_findings.py): build/fuzz/findings/<target>/ keeps one
# input and its report per distinct finding, and findings.tsv counts how often each was seen.
# Inputs slower than 10 s (inside the time-out) go to findings/<target>/slow/ and are counted
# apart: they show where a target loses its pace, and are no fault.  New inputs that widen
# coverage stay in build/fuzz/corpus/<target>/ for the next run.  A summary gives each target's
# inputs per second (all inputs of the run over its time), coverage (edges and features), corpus
# size and distinct findings; the distinct findings are listed below it, and the script fails
# when anything was found.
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
    *) sed -n '2,26p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

"$root"/scripts/setup.sh
build="$root"/build/fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPF_SANITIZE=ON -DPF_POOL_MALLOC=ON -DPF_LIBFUZZER=ON -DPF_BUILD_FUZZ=ON \
  -DPF_BUILD_TESTS=OFF -DPF_BUILD_BENCH=OFF \
  -DCMAKE_EXE_LINKER_FLAGS=-Wl,--compress-debug-sections=zlib > /dev/null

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

# One target: its working corpus (seeded from fuzz/corpus/<target>), its findings, its log.  The
# inputs of this run's findings land in findings/<target>/new/ and are sorted from there.  A
# target may keep what every one of its processes would make alike in PF_FUZZ_RUN_DIR.
run_one() {
  local t=$1
  local corpus="$build"/corpus/$t findings="$build"/findings/$t log="$build"/logs/$t.log
  local new="$build"/findings/$t/new tmp="$build"/tmp/$t
  rm -rf "$new" "$tmp"
  mkdir -p "$corpus" "$new" "$tmp" "$build"/logs
  local seeds=()
  [ -d "$root"/fuzz/corpus/$t ] && seeds=("$root"/fuzz/corpus/$t)
  TMPDIR="$tmp" PF_FUZZ_RUN_DIR="$tmp" "$build"/fuzz/fuzz_$t "$corpus" "${seeds[@]}" -fork=1 -ignore_crashes=1 \
    -ignore_ooms=1 -ignore_timeouts=1 -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
    -artifact_prefix="$new"/ -close_fd_mask=1 > "$log" 2>&1 || true
  "$root"/scripts/fuzz_findings.py "$build"/fuzz/fuzz_$t "$findings" "$new" 20 \
    > "$build"/logs/$t.findings 2>> "$log" || true
  rm -rf "$new" "$tmp"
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
printf '%-16s %10s %8s %8s %8s %9s %5s\n' target inputs/s edges features corpus findings slow
for t in "${targets[@]}"; do
  log="$build"/logs/$t.log
  # The fork-mode parent's last status line: "#N: cov: E ft: F corp: C exec/s X ... time: Ts".
  last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 || true)
  runs=$(sed -n 's/^#\([0-9]*\):.*/\1/p' <<< "$last")
  secs=$(sed -n 's/.* time: \([0-9]*\)s.*/\1/p' <<< "$last")
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<< "$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<< "$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<< "$last")
  rate=-
  [ -n "$runs" ] && [ "${secs:-0}" -gt 0 ] && rate=$((runs / secs))
  found=$(grep -c . "$build"/logs/$t.findings 2>/dev/null || true)
  slow=$( (find "$build"/findings/$t/slow -type f 2>/dev/null || true) | wc -l)
  # A run that never reached its first status line is a finding of its own (it could not start).
  if [ -z "$last" ]; then
    found=$((found > 0 ? found : 1))
  fi
  [ "${found:-0}" -gt 0 ] && status=1
  printf '%-16s %10s %8s %8s %8s %9s %5s\n' "$t" "$rate" "${cov:--}" "${ft:--}" "${corp:--}" "${found:-0}" "$slow"
done
for t in "${targets[@]}"; do
  [ -s "$build"/logs/$t.findings ] && sed "s|^|$t: |" "$build"/logs/$t.findings
done
[ "$status" -eq 0 ] || echo "fuzz: findings kept in $build/findings (logs in $build/logs)"
exit $status
