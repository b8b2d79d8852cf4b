#!/usr/bin/env bash
# Builds the benchmarks in release and runs each beside its peer, then prints one table: a row
# per comparison with our rate, the peer's and their ratio (above 1: ours is faster).  Rates are
# per second in each benchmark's own unit (items, bytes, pixels, calls); see the program's output
# for which.  Arguments name benchmark programs to run (default: all), e.g. scripts/bench.sh pool.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root"/build/bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPF_BUILD_BENCH=ON \
      -DPF_BUILD_TESTS=OFF -DPF_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-4}" >/dev/null
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
    for f in "$root"/bench/*.cpp; do
        programs+=("$(basename "$f" .cpp)")
    done
fi
log=$(mktemp)
# Benchmarks that start the library (hwops_rows, the whole-job one) need a machine directory: a
# machine of their own, made here, unless PLENFOLD_MACHINE names one.
machine=
if [ -z "${PLENFOLD_MACHINE:-}" ]; then
    machine=$(mktemp -d)
    "$root"/scripts/make-machine.sh "$machine" >/dev/null
    export PLENFOLD_MACHINE="$machine"
fi
trap 'rm -f "$log"; [ -z "$machine" ] || rm -rf "$machine"' EXIT
for p in "${programs[@]}"; do
    echo "running $p" >&2
    # From the build folder, where the paths compiled into a program (its traces) lead.
    if ! (cd "$build" && ./bench/bench_"$p") >"$log.out" 2>&1; then
        echo "$p: failed (output in $log.out)" >&2
        continue
    fi
    # "ratio <ours> / <peer> = <r> (<ours rate> vs <peer rate> per second)" from the ratio
    # reporter; "<page> page: ours <a> MP/s, <peer> <b> MP/s, ratio <r>" from the colour
    # benchmark; "memory <ours> / <peer> = <r> (<ours MB> vs <peer MB> MB)" from the whole-job
    # benchmark (its rates columns then hold megabytes, and above 1 ours is smaller).
    # Colour codes (written even into a file when TERM names a colour terminal) are cut first, or
    # the line they start would not match.
    sed 's/\x1b\[[0-9;]*m//g' "$log.out" | awk -v prog="$p" '
        /^(ratio|memory) .* \/ .* = / {
            gsub(/[()]/, ""); gsub(/\/repeats:[0-9]+/, ""); gsub(/(^| )BM_/, " ")
            print prog, $2, $4, $7, $9, $6
        }
        / page: ours .* ratio / { gsub(/,/, ""); print prog, $1 "-page", $6, $4 * 1e6, $7 * 1e6, $10 }
    ' >>"$log"
    rm -f "$log.out"
done
printf '%-14s %-30s %-30s %12s %12s %7s\n' program ours peer "ours/s" "peer/s" ratio
awk '{ printf "%-14s %-30s %-30s %12.4g %12.4g %7s\n", $1, $2, $3, $4, $5, $6 }' "$log"
