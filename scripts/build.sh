#!/usr/bin/env bash
# Builds everything (release), makes the default machine and runs the command-line tool on two
# example scripts, the second drawing a page into build/out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root"/scripts/setup.sh
cmake -S "$root" -B "$root"/build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DPF_BUILD_TESTS=OFF -DPF_BUILD_FUZZ=OFF
cmake --build "$root"/build/release
"$root"/scripts/make-machine.sh
"$root"/build/release/tools/pfrun "$root"/examples/hello.pf
# A page that draws: written as build/out/shapes1.png.
mkdir -p "$root"/build/out
(cd "$root"/build/out && "$root"/build/release/tools/pfrun "$root"/examples/shapes.pf)
