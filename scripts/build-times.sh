#!/usr/bin/env bash
# Prints the twenty slowest compile steps of a build folder and the total time
# spent compiling, from Ninja's log (.ninja_log). Run it after a clean build:
# Ninja records wall time per step, so on an otherwise idle machine the total
# is the compile CPU time.
#
#   scripts/build-times.sh [build-folder] [how-many]
set -euo pipefail
dir=${1:-build}
top=${2:-20}
log=$dir/.ninja_log
if [[ ! -f $log ]]; then
  echo "build-times: no $log (build the folder first)" >&2
  exit 1
fi
# Ninja appends a line per step each time it runs one; keep the newest line of
# every output, so a rebuilt file counts once.
awk -F '\t' -v top="$top" '
  /^#/ { next }
  { dur[$4] = ($2 - $1) / 1000.0 }
  END {
    for (o in dur) {
      if (o ~ /\.(o|gch|pch)$/) { total += dur[o]; n++ } else { other += dur[o] }
      printf "%10.1f  %s\n", dur[o], o | "sort -rn | head -" top
    }
    close("sort -rn | head -" top)
    printf "\ncompile steps: %d, %.1f s (%.1f min); link and other steps: %.1f s\n", n, total, total / 60, other
  }' "$log"
