#!/usr/bin/env bash
# Writes the seed inputs of fuzz/card_jpeg.cpp: small baseline streams (2 x 1 and 1 x 1 sampling,
# grey with restart markers, made for the picture's own Huffman tables) behind the target's three
# control bytes; the same streams for the host decoding step (flag bit 4), at scales 1, 4 and 8.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/corpus/card_jpeg
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
convert -size 40x24 gradient:red-blue -sampling-factor 2x1 -quality 80 "$tmp/s21.jpg"
convert -size 24x16 gradient:white-black -colorspace gray -quality 70 -define jpeg:restart-interval=2 "$tmp/grey.jpg"
convert -size 24x16 plasma:fractal -sampling-factor 1x1 -quality 90 -define jpeg:optimize-coding=true "$tmp/s11.jpg"
put() {   # name flags width height file
    { printf "\\x$(printf %02x "$2")\\x$(printf %02x $(($3 - 1)))\\x$(printf %02x $(($4 - 1)))"; cat "$5"; } > "$out/$1"
}
put sampled_2x1 10 40 24 "$tmp/s21.jpg"
put grey_restart 0 24 16 "$tmp/grey.jpg"
put optimized 3 24 16 "$tmp/s11.jpg"
put host_sampled 26 40 24 "$tmp/s21.jpg"
put host_grey_scaled 80 24 16 "$tmp/grey.jpg"
put host_scaled 122 40 24 "$tmp/s21.jpg"
