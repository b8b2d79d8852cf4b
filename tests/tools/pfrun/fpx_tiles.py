# Takes the tiles of one resolution level out of a FlashPix file: python3 fpx_tiles.py FILE DIR
# [BELOW], BELOW the number of levels below the full resolution (0 unless given).  Each tile's
# JPEG data behind the file's table stream is a JPEG file of its own: written as
# DIR/tile-<row>-<column>.jpg.  Prints the full level's width and height, the level's width and
# height, and its tiles across and down.
import struct
import sys

import olefile

o = olefile.OleFileIO(sys.argv[1])
contents = o.getproperties("Data Object Store 000001/\x05Image Contents")
tables, levels = contents[0x03010001], contents[0x01000000]
below = int(sys.argv[3]) if len(sys.argv) > 3 else 0


def level(n):
    r = "Data Object Store 000001/Resolution %04d/" % n
    header = o.openstream(r + "Subimage 0000 Header").read()[28:]
    return header, o.openstream(r + "Subimage 0000 Data").read()[28:]


full_w, full_h = struct.unpack("<2I", level(levels - 1)[0][4:12])
header, data = level(levels - 1 - below)
w, h, tiles = struct.unpack("<3I", header[4:16])
across = (w + 63) // 64
for t in range(tiles):
    offset, size = struct.unpack("<2I", header[36 + 16 * t:44 + 16 * t])
    tile = data[offset:offset + size]
    with open("%s/tile-%d-%d.jpg" % (sys.argv[2], t // across, t % across), "wb") as f:
        f.write(tables[:-2] + tile[2:])
print(full_w, full_h, w, h, across, (h + 63) // 64)
