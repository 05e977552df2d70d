"""Decodes a DDS file with Pillow and writes what it saw: a first line
"MODE WIDTH HEIGHT", then level 0's pixels as raw bytes in that mode.

Usage: dds_read.py IN.dds OUT
"""
import sys

from PIL import Image


def main() -> int:
    source, target = sys.argv[1], sys.argv[2]
    with Image.open(source) as image:
        if image.format != "DDS":
            print(f"{source}: read as {image.format}", file=sys.stderr)
            return 1
        image.load()
        with open(target, "wb") as out:
            out.write(f"{image.mode} {image.width} {image.height}\n".encode())
            out.write(image.tobytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())
