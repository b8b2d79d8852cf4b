#!/usr/bin/env bash
# Writes the seed inputs of fuzz/tiff_reader.cpp: small TIFF files of many kinds made with the TIFF
# library's tools and ImageMagick from one 13 x 7 picture.  Each input starts with the target's
# control byte (alternating between in-order and any-order reading, some with blocks read whole).
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/corpus/tiff_reader
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
im=convert
[ -x /usr/bin/convert-im6.q16 ] && im=/usr/bin/convert-im6.q16
$im -size 13x7 -seed 2 plasma:red-blue -depth 8 base.ppm
$im base.ppm -alpha set -channel A -fx '(i+j)%5/4' +channel alpha.png
$im base.ppm -compress None rgb.tif
$im base.ppm -colorspace Gray -depth 8 -compress None grey.tif
$im base.ppm -colorspace Gray -threshold 50% -depth 1 -compress Group4 g4.tif
$im base.ppm -colorspace Gray -depth 4 -compress RLE grey4.tif
$im base.ppm -depth 16 -compress LZW -define tiff:predictor=2 rgb16.tif
$im base.ppm -type Palette -colors 9 -depth 4 -compress None palette.tif
$im base.ppm -colorspace CMYK -depth 8 -compress Zip cmyk.tif
$im base.ppm -colorspace Lab -depth 8 -compress None lab.tif
$im alpha.png -depth 8 -compress None -define tiff:alpha=associated assoc.tif
tiffcp -t -w 16 -l 16 -p separate rgb.tif tiles.tif
tiffcp -c jpeg:50 -r 16 rgb.tif jpeg.tif
tiffcp -c jpeg:50 -t -w 16 -l 16 grey.tif jpegtiles.tif
tiffcp -c g3 g4.tif g3.tif
mkdir -p "$out"
i=0
for f in rgb grey g4 grey4 rgb16 palette cmyk lab assoc tiles jpeg jpegtiles g3; do
  printf "\\x$(printf %02x $(( (i % 2) | (i % 3 == 2 ? 8 : 0) )))" > "$out/$f"
  cat "$f.tif" >> "$out/$f"
  i=$((i + 1))
done
