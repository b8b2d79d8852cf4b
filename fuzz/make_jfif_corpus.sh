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
# An Exif segment with 300 dots per inch and a JPEG thumbnail in IFD1.
convert -size 40x24 gradient:yellow-navy -quality 60 "jpg:$out/main.tmp"
convert -size 16x10 gradient:yellow-navy -quality 60 "jpg:$out/thumb.tmp"
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
main = open(out + "/main.tmp", "rb").read()
thumb = open(out + "/thumb.tmp", "rb").read()
ifd1 = 8 + 2 + 36 + 4
rat = ifd1 + 2 + 36 + 4
data = rat + 16
t = b"MM\0\x2a" + struct.pack(">I", 8)
t += struct.pack(">H", 3) + struct.pack(">HHII", 282, 5, 1, rat) + struct.pack(">HHII", 283, 5, 1, rat + 8)
t += struct.pack(">HHIHH", 296, 3, 1, 2, 0) + struct.pack(">I", ifd1)
t += struct.pack(">H", 3) + struct.pack(">HHIHH", 259, 3, 1, 6, 0) + struct.pack(">HHII", 513, 4, 1, data)
t += struct.pack(">HHII", 514, 4, 1, len(thumb)) + struct.pack(">I", 0)
t += struct.pack(">IIII", 300, 1, 300, 1) + thumb
app1 = b"Exif\0\0" + t
open(out + "/exif.jpg", "wb").write(main[:2] + b"\xff\xe1" + struct.pack(">H", len(app1) + 2) + app1 + main[2:])
PY
rm -f "$out/main.tmp" "$out/thumb.tmp"
