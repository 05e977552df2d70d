#!/usr/bin/env bash
# Times `Tinctorel thumbnail` on a package whose base colour output is a
# 2048 x 2048 checker (rendered by our engine, then scaled and written as
# PNG) against `convert -thumbnail 256x256` of the same image as a PNG file,
# both pinned to one core, and prints the medians and their ratio.
# Usage: bench/thumbnail_vs_convert.sh [build-dir] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-7}
bin="$build/dovavavad-bin/Tinctorel"
pack="$build/dovavavad-bin/dvvar-pack"
convert=/usr/bin/convert   # Debian's imagemagick, not a stand-in earlier on PATH
for f in "$bin" "$pack"; do [ -x "$f" ] || { echo "build first: $f is missing" >&2; exit 1; }; done
[ -x "$convert" ] || { echo "$convert is missing (Debian package imagemagick)" >&2; exit 1; }

dir=$(mktemp -d -p "${TMPDIR:-/tmp}" thumbnail-bench.XXXXXX)
trap 'rm -rf "$dir"' EXIT
cat > "$dir/big.graph" <<'GRAPH'
output 10 image checker a=1,0,0,1 b=0,0,1,1 cells=16 size=11,11
GRAPH
cat > "$dir/big.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<dvvdescription asmuid="1"><graphs><graph label="Big"><outputs>
  <output uid="10" identifier="basecolor"/></outputs></graph></graphs></dvvdescription>
XML
"$pack" asm -o "$dir/big.dvvasm" --graph "$dir/big.graph" >/dev/null
"$pack" archive -o "$dir/big.dvvar" --xml "$dir/big.xml" --asm "$dir/big.dvvasm" >/dev/null
# The same picture as a PNG file: 16 x 16 cells of 128 pixels.
/usr/bin/python3 - "$dir/big.png" <<'PY'
import sys
from PIL import Image
img = Image.new("RGBA", (2048, 2048), (0, 0, 255, 255))
red = Image.new("RGBA", (128, 128), (255, 0, 0, 255))
for cy in range(16):
    for cx in range(16):
        if (cx + cy) % 2 == 0:
            img.paste(red, (cx * 128, cy * 128))
img.save(sys.argv[1])
PY

core=$(( $(nproc) > 1 ? 1 : 0 ))
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
timeit() {
  local s e
  s=$(date +%s%N); "$@" > /dev/null; e=$(date +%s%N)
  awk -v a="$s" -v b="$e" 'BEGIN {printf "%.6f\n", (b - a) / 1e9}'
}
ours=(); ref=()
for _ in $(seq "$runs"); do
  ours+=("$(timeit taskset -c "$core" "$bin" thumbnail "$dir/big.dvvar" "$dir/ours.png")")
  ref+=("$(timeit taskset -c "$core" "$convert" "$dir/big.png" -thumbnail 256x256 "$dir/ref.png")")
done
grep -q . "$dir/ours.png" || { echo "Tinctorel wrote no thumbnail" >&2; exit 1; }
mo=$(printf '%s\n' "${ours[@]}" | median)
mr=$(printf '%s\n' "${ref[@]}" | median)
printf 'tinctorel_thumbnail_2048_seconds: %.3f\nconvert_thumbnail_2048_seconds: %.3f\n' "$mo" "$mr"
printf 'ratio: %.2f\n' "$(awk -v a="$mo" -v b="$mr" 'BEGIN {print a / b}')"
