#!/usr/bin/env bash
# Makes the TIFF reader's fixtures in the folder given as $1 with the TIFF library's tools and
# ImageMagick, and beside each fixture NAME.tif the pixels ImageMagick reads from it: NAME.rgba
# (8-bit RGBA rows), or for CIELab data NAME.lab (L, then a* and b* offset by 128; ImageMagick's
# raw RGB writer turns any other colour space into sRGB first, hence the colour space set to sRGB
# before writing).  Deterministic: the pictures come from fixed seeds.
# ImageMagick runs twice in all (every fixture it makes, then every reference), since starting it
# costs more than its work here.
set -euo pipefail
out=${1:?usage: make_fixtures.sh DIR}
mkdir -p "$out"
cd "$out"
im=convert
[ -x /usr/bin/convert-im6.q16 ] && im=/usr/bin/convert-im6.q16
export MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1

# Base pictures: 37 x 23 (odd sizes), 70 x 45 for tiles, 400 x 400 for a JPEG strip large enough
# for the sequential path; two of them with a patterned alpha.
make=()
add() { make+=('(' "$2" "${@:3}" -write "$1.tif" +delete ')'); }
base() { make+=('(' -size "$2" -seed "$3" "plasma:$4" -depth 8 -write "$1" +delete ')'); }
base base.ppm 37x23 3 red-blue
base wide.ppm 70x45 5 green-yellow
base big.ppm 400x400 7 orange-navy
$im -respect-parentheses "${make[@]}" \
    '(' base.ppm -alpha set -channel A -fx '(i+j)%11/10' +channel -write alpha.png +delete ')' \
    '(' wide.ppm -alpha set -channel A -fx '(i*3+j)%7/6' +channel -write widealpha.png +delete ')' xc: null:

make=()
add rgb8 base.ppm -compress None -define tiff:rows-per-strip=7
add grey8 base.ppm -colorspace Gray -depth 8 -compress None -define tiff:rows-per-strip=5
add grey1_g4 base.ppm -colorspace Gray -threshold 50% -depth 1 -compress Group4
add grey1_black base.ppm -colorspace Gray -threshold 50% -depth 1 -compress None -define quantum:polarity=min-is-black
add grey2 base.ppm -colorspace Gray -depth 2 -compress None
add grey4_tiles wide.ppm -colorspace Gray -depth 4 -compress None -define tiff:tile-geometry=16x16
add grey4_packbits base.ppm -colorspace Gray -depth 4 -compress RLE
add grey16_lzw base.ppm -colorspace Gray -depth 16 -compress LZW -define tiff:predictor=2
add rgb16_zip base.ppm -depth 16 -compress Zip -define tiff:predictor=2
add rgb8_separate base.ppm -compress None -interlace Plane -define tiff:rows-per-strip=4
add rgb16_separate base.ppm -depth 16 -compress LZW -interlace Plane
add rgb8_tiles wide.ppm -compress None -define tiff:tile-geometry=16x16
add rgb8_tiles_zip wide.ppm -compress Zip -define tiff:tile-geometry=32x16
add rgba_unassoc alpha.png -depth 8 -compress None -define tiff:alpha=unassociated
add rgba_assoc alpha.png -depth 8 -compress None -define tiff:alpha=associated
add rgba_tiles_assoc widealpha.png -depth 8 -compress LZW -define tiff:alpha=associated -define tiff:tile-geometry=16x16
add greya widealpha.png -colorspace Gray -depth 8 -compress None -define tiff:alpha=unassociated
add palette8 base.ppm -type Palette -colors 50 -depth 8 -compress None
add palette4 base.ppm -type Palette -colors 12 -depth 4 -compress LZW
add palette1 base.ppm -type Palette -colors 2 -depth 1 -compress None
add cmyk8 base.ppm -colorspace CMYK -depth 8 -compress None
add cmyk8_tiles wide.ppm -colorspace CMYK -depth 8 -compress Zip -define tiff:tile-geometry=16x16
add lab8 base.ppm -colorspace Lab -depth 8 -compress None
add jpeg_rgb base.ppm -compress JPEG -quality 90
add jpeg_grey base.ppm -colorspace Gray -depth 8 -compress JPEG -quality 90
add big_grey big.ppm -colorspace Gray -depth 8 -compress None
$im -respect-parentheses "${make[@]}" xc: null:

tiffcp -c g3:2d grey1_g4.tif grey1_g3.tif
tiffcp -c lzw:2 rgb8.tif rgb8_lzw_pred.tif
tiffcp -t -w 16 -l 32 -p separate rgb8_tiles.tif rgb8_tiles_separate.tif
tiffcp -p separate rgba_assoc.tif rgba_assoc_separate.tif
tiffcp -p separate cmyk8_tiles.tif cmyk8_separate_tiles.tif
tiffcp -c jpeg:90 -r 16 rgb8.tif jpeg_ycc.tif
tiffcp -c jpeg:90 -t -w 16 -l 16 rgb8_tiles.tif jpeg_ycc_tiles.tif
tiffcp -c jpeg:90 -r 400 big_grey.tif jpeg_big_grey.tif
rm -f big_grey.tif base.ppm wide.ppm big.ppm alpha.png widealpha.png

# The pixels ImageMagick reads.
refs=()
for f in *.tif; do
  n=${f%.tif}
  case $n in
    lab*) refs+=('(' "$f" -set colorspace sRGB -depth 8 -write "rgb:$n.lab" +delete ')') ;;
    *) refs+=('(' "$f" -depth 8 -write "rgba:$n.rgba" +delete ')') ;;
  esac
done
$im -respect-parentheses "${refs[@]}" xc: null:
