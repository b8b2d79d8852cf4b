#!/usr/bin/env bash
# Writes the seed inputs of fuzz/png_read.cpp, fuzz/gif_read.cpp and fuzz/bmp_read.cpp: a few small
# files of each reader's test fixtures (made by the fixture scripts in tests/pfvra/<format>).  The
# GIF target's inputs start with the byte that names the image wanted.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for f in png gif bmp; do
  python3 "$root/tests/pfvra/$f/make_fixtures.py" "$tmp/$f" > /dev/null
  rm -rf "$root/fuzz/corpus/${f}_read"
  mkdir -p "$root/fuzz/corpus/${f}_read"
done
for n in palette2_alpha_i_7x5 rgb16_i_7x5 greykey_n rgbkey16_i rgb8_parts greyalpha8_n_7x5 grey1_i_17x13 \
         rgba8_1x1_i netpbm_transparent; do
  cp "$tmp/png/$n.png" "$root/fuzz/corpus/png_read/"
done
for n in plain small_table interlaced_h10 transparent three_images comments literal_cut netpbm_transparent; do
  (printf '\x01'; cat "$tmp/gif/$n.gif") > "$root/fuzz/corpus/gif_read/$n"
done
(printf '\x02'; cat "$tmp/gif/three_images.gif") > "$root/fuzz/corpus/gif_read/three_images_2"
for n in netpbm_windows_1 netpbm_os2_4 magick_rle8 bits16_565 bits32_v4_masks top_down_8 short_table_8 \
         core_24_array rle8_deltas rle4_deltas v5_embedded; do
  cp "$tmp/bmp/$n.bmp" "$root/fuzz/corpus/bmp_read/"
done
ls -l "$root"/fuzz/corpus/{png,gif,bmp}_read | wc -l
