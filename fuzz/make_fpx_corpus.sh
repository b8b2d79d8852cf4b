#!/usr/bin/env bash
# Writes the seed inputs of fuzz/fpx_read.cpp and fuzz/cfb_read.cpp: small FlashPix files of each
# colour space and a compound file of streams, storages and property sets, made by the FlashPix
# test program (build it first: ninja -C <build> test_pfvra_fpx).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/dev}
rm -rf "$root/fuzz/corpus/fpx_read" "$root/fuzz/corpus/cfb_read"
mkdir -p "$root/fuzz/corpus/fpx_read" "$root/fuzz/corpus/cfb_read"
PF_WRITE_CORPUS="$root/fuzz/corpus" "$build/tests/test_pfvra_fpx" --gtest_filter='*seed_file*' > /dev/null
ls -l "$root"/fuzz/corpus/{fpx,cfb}_read | wc -l
