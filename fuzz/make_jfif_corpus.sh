#!/usr/bin/env bash
# Writes the seed inputs of fuzz/jfif_read.cpp that ImageMagick makes: baseline, grey, progressive,
# 2x2-sampled and restart-interval files of a small picture.  strips.jpg (a page written by the
# "jfif" device, with its strip directory and thumbnail) is kept in the corpus as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/fuzz/corpus/jfif_read"
mkdir -p "$out"
pic="-size 37x21 gradient:red-blue -swirl 90"
convert $pic -quality 70 "$out/plain.jpg"
convert $pic -colorspace Gray -quality 60 "$out/grey.jpg"
convert $pic -interlace JPEG -quality 60 "$out/progressive.jpg"
convert $pic -sampling-factor 2x2 -quality 60 "$out/sub22.jpg"
convert $pic -define jpeg:restart-interval=1 -quality 60 "$out/restart.jpg"
