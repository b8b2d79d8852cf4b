#!/usr/bin/env bash
# Builds everything (release), makes the default machine and runs the command-line tool on the
# example script.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root"/scripts/setup.sh
cmake -S "$root" -B "$root"/build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DPF_BUILD_TESTS=OFF -DPF_BUILD_FUZZ=OFF
cmake --build "$root"/build/release
"$root"/scripts/make-machine.sh
"$root"/build/release/tools/pfrun "$root"/examples/hello.pf
