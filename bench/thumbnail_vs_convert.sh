#!/usr/bin/env bash
# `Tinctorel thumbnail` of a package whose base colour output is a
# 2048 x 2048 checker, against `convert -sample 256x256` of the same picture
# as a PNG file, both pinned to one idle core.
#
# Our engine draws the picture inside the Tinctorel process; that share is
# the engine's (its computation times, which it logs to DOVAVAVAD_TEST_LOG),
# printed apart as engine_seconds. Tinctorel's own work is the rest of the
# process (start, loading the archive, reading the description, linking,
# scaling, writing the PNG); the ratio compares it with convert's whole
# process (start, decoding the PNG, sampling, writing the PNG). Goal: a ratio
# of at most 1. Both thumbnails are checked: 256 x 256, cells of 16 pixels.
# Usage: bench/thumbnail_vs_convert.sh [build-dir] [runs]   (CORE=n picks the core)
set -euo pipefail
build=${1:-build}
runs=${2:-9}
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

# The core that was idle longest over half a second, unless CORE says.
pick_core() {
  local a b
  a=$(grep '^cpu[0-9]' /proc/stat)
  sleep 0.5
  b=$(grep '^cpu[0-9]' /proc/stat)
  paste <(echo "$a") <(echo "$b") | awk '{n = NF / 2; idle = ($(n + 5) + $(n + 6)) - ($5 + $6);
    if (idle > best) { best = idle; core = substr($1, 4) } } END { print core + 0 }'
}
core=${CORE:-$(pick_core)}

now() { date +%s%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.6f\n", (b - a) / 1e9}'; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

total=(); engine=(); own=(); ref=()
for _ in $(seq "$runs"); do
  rm -f "$dir/engine.log"
  s=$(now)
  DOVAVAVAD_TEST_LOG="$dir/engine.log" taskset -c "$core" "$bin" thumbnail "$dir/big.dvvar" "$dir/ours.png" > "$dir/out.txt"
  e=$(now)
  grep -qx '\$done:0' "$dir/out.txt" || { echo "Tinctorel failed: $(cat "$dir/out.txt")" >&2; exit 1; }
  t=$(seconds "$s" "$e")
  g=$(awk '$1 == "start" {s += $2} END {printf "%.6f\n", s}' "$dir/engine.log")
  total+=("$t"); engine+=("$g"); own+=("$(awk -v t="$t" -v g="$g" 'BEGIN {printf "%.6f\n", t - g}')")
  s=$(now)
  taskset -c "$core" "$convert" "$dir/big.png" -sample 256x256 "$dir/ref.png"
  e=$(now)
  ref+=("$(seconds "$s" "$e")")
done

# Both thumbnails: 256 x 256, and the checker's colours at sampled pixels
# (cells of 16 pixels; red where the cell coordinates add up to an even
# number, blue elsewhere).
/usr/bin/python3 - "$dir/ours.png" "$dir/ref.png" <<'PY'
import sys
from PIL import Image
for path in sys.argv[1:]:
    img = Image.open(path).convert("RGBA")
    if img.size != (256, 256):
        sys.exit(f"{path}: {img.size[0]} x {img.size[1]}, not 256 x 256")
    for y in range(0, 256, 5):
        for x in range(0, 256, 7):
            want = (255, 0, 0, 255) if (x // 16 + y // 16) % 2 == 0 else (0, 0, 255, 255)
            if img.getpixel((x, y)) != want:
                sys.exit(f"{path}: pixel {x},{y} is {img.getpixel((x, y))}, not {want}")
PY

mt=$(printf '%s\n' "${total[@]}" | median)
me=$(printf '%s\n' "${engine[@]}" | median)
mo=$(printf '%s\n' "${own[@]}" | median)
mr=$(printf '%s\n' "${ref[@]}" | median)
printf 'core: %s\nruns: %s\n' "$core" "$runs"
printf 'tinctorel_total_seconds: %.4f\nengine_seconds: %.4f\n' "$mt" "$me"
printf 'tinctorel_own_seconds: %.4f\nconvert_sample_seconds: %.4f\n' "$mo" "$mr"
printf 'ratio: %.2f\n' "$(awk -v a="$mo" -v b="$mr" 'BEGIN {print a / b}')"
