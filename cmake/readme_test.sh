#!/usr/bin/env bash
# Runs the shell blocks of the READMEs a first-time user follows, as they
# stand, so that no command shown there drifts from the programs.
#
# Which blocks run: every block fenced as ```sh. A block whose opening fence
# reads ```sh not-run is skipped (the marker shows in the README itself):
# commands that build, test or install the tree, or that hold a
# placeholder. Command blocks fenced as bash, shell or console are refused,
# so that each one is either run or marked.
#
# How: the blocks of one README run in order in one shell (bash -euo
# pipefail), one README after the other, all in one private folder that
# stands for the top of the checkout: at first it holds only links, `build`
# to the build folder and one to each top-level entry of the source tree.
# HOME, XDG_CONFIG_HOME and TMPDIR are private too: the daemon's default
# root, the library's home and every file the blocks write are in there. A failing command fails the test. Afterwards no program of the
# build folder may still run with that HOME (the READMEs say how to stop
# what they start); whatever does is killed by its PID and fails the test.
# Usage: readme_test.sh BUILD-DIR README...
set -euo pipefail
build=$(realpath "$1")
shift
source_dir=$(realpath "$(dirname "$0")/..")
[ $# -gt 0 ] || { echo "usage: readme_test.sh BUILD-DIR README..." >&2; exit 2; }
unset LD_LIBRARY_PATH PYTHONPATH TOLMARE_HOME QV_EMAIL

# Short: the daemon's Unix socket lives below it.
work=$(mktemp -d /tmp/qvr.XXXXXX)
home=$work/home
mkdir -m 700 "$home" "$work/tmp"
for entry in "$source_dir"/*; do
  case ${entry##*/} in build*) continue ;; esac
  ln -s "$entry" "$work/${entry##*/}"
done
ln -s "$build" "$work/build"

# Processes of the build folder's programs that run with the private HOME.
started() {
  local exe pid
  for exe in $(find /proc/[0-9]*/exe -maxdepth 0 -lname "$build/*" 2>/dev/null); do
    pid=${exe#/proc/}
    pid=${pid%/exe}
    grep -qzxF "HOME=$home" "/proc/$pid/environ" 2>/dev/null && echo "$pid"
  done
  return 0
}

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

cleanup() {
  local pids
  pids=$(started)
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The blocks of README $1 to run, as one script; exits 1 when it has none
# or when a command block is fenced otherwise.
extract() {
  awk -v file="$1" '
    BEGIN { inside = 0; run = 0; blocks = 0; bad = 0 }
    !inside && /^ *```/ {
      indent = match($0, /[^ ]/) - 1
      info = substr($0, indent + 4)
      if (info ~ /^(bash|shell|console)( |$)/) {
        printf "%s:%d: fence command blocks as sh (or sh not-run)\n", file, NR > "/dev/stderr"
        bad = 1
      }
      inside = 1
      run = (info ~ /^sh( |$)/ && info !~ /(^| )not-run( |$)/)
      if (run) { blocks++; printf "# %s:%d\n", file, NR }
      next
    }
    inside && /^ *```$/ { inside = 0; next }
    inside && run {
      line = $0
      for (i = 0; i < indent && substr(line, 1, 1) == " "; i++) line = substr(line, 2)
      print line
    }
    END { if (bad || blocks == 0) exit 1 }
  ' "$1"
}

for readme in "$@"; do
  if ! script=$(extract "$readme"); then
    fail "$readme: no block to run, or a block fenced otherwise"
    continue
  fi
  echo "== $readme"
  script="trap 'echo \"README command failed (status \$?): \$BASH_COMMAND\" >&2' ERR"$'\n'$script
  if ! (cd "$work" && HOME=$home XDG_CONFIG_HOME=$home/.config TMPDIR=$work/tmp timeout 240 bash -euo pipefail -c "$script"); then
    fail "a command of $readme failed (the output above ends with it)"
  fi
done

# What the READMEs started, they stop; a daemon asked to stop ends shortly.
for _ in $(seq 50); do
  [ -z "$(started)" ] && break
  sleep 0.2
done
left=$(started)
[ -z "$left" ] || fail "still running after the READMEs' steps: $(for p in $left; do echo -n "$p ($(cat /proc/$p/comm 2>/dev/null)) "; done)"

echo "readme_test: $((failures == 0 ? 1 : 0)) passed, $((failures == 0 ? 0 : 1)) failed"
[ "$failures" -eq 0 ]
