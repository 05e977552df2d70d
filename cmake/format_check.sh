#!/usr/bin/env bash
# Fails when a C or C++ file of the tree is not as clang-format writes it
# with the tree's .clang-format, and names each such file. With --fix it
# formats them in place instead.
# Which files: those git tracks or would track (untracked but not ignored);
# outside a git checkout, every such file below the source folder but the
# build folders.
# Usage: format_check.sh [--fix] SOURCE-DIR
set -euo pipefail
fix=0
if [ "${1:-}" = --fix ]; then fix=1; shift; fi
[ $# -eq 1 ] || { echo "usage: format_check.sh [--fix] SOURCE-DIR" >&2; exit 2; }
cd "$1"
command -v clang-format >/dev/null ||
  { echo "format_check.sh: clang-format is not installed (./setup.sh installs it)" >&2; exit 1; }
[ -f .clang-format ] || { echo "format_check.sh: no .clang-format in $PWD" >&2; exit 1; }

files=()
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r -d '' f; do
    [ -f "$f" ] && files+=("$f")
  done < <(git ls-files -z --cached --others --exclude-standard -- '*.cc' '*.cpp' '*.h' '*.hpp')
else
  while IFS= read -r -d '' f; do files+=("$f"); done < <(
    find . -mindepth 1 \( -name 'build*' -o -name '.*' \) -prune -o -type f \
      \( -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print0)
fi
[ ${#files[@]} -gt 0 ] || { echo "format_check.sh: no C or C++ file found in $PWD" >&2; exit 1; }

if [ $fix -eq 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" clang-format -i --style=file
  exit 0
fi
# One line per file whose formatted text differs; clang-format's own
# messages (one per changed line) go to a log shown when asked.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
printf '%s\0' "${files[@]}" |
  xargs -0 -n 50 -P "$(nproc)" clang-format --dry-run --style=file >"$log" 2>&1 || true
bad=$(grep -oE '^[^:]+:[0-9]+:[0-9]+: (warning|error):' "$log" | cut -d: -f1 | sort -u || true)
if grep -q -E '^[^:]+:[0-9]+:[0-9]+: error:' "$log"; then
  grep -E 'error:' "$log" >&2
  exit 1
fi
if [ -n "$bad" ]; then
  echo "format_check.sh: these files are not formatted (clang-format -i FILE, or cmake/format_check.sh --fix .):" >&2
  sed 's/^/  /' <<<"$bad" >&2
  exit 1
fi
echo "format_check.sh: all ${#files[@]} files are formatted"
