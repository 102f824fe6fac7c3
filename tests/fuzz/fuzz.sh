#!/usr/bin/env bash
# Builds and runs the libFuzzer harnesses of the pipe record parsers.
#
#   fuzz.sh build <source-dir> <fuzz-build-dir>       clang tree with the three targets
#   fuzz.sh run <fuzz-build-dir> <raw|realflow|waf> <seed-corpus> <seconds>
#   fuzz.sh long [seconds-per-parser] [source-dir]    build, then fuzz each parser (default 600 s)
#
# A run works on a corpus folder of its own, so the checked-in seeds change only
# when someone copies new findings back on purpose. Crashes are kept in
# <fuzz-build-dir>/crashes and make the run fail.
set -euo pipefail
work=

build() {
  local src=$1 dir=$2
  mkdir -p "$dir"
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
    -DCORVANE_FUZZ=ON -DCORVANE_SANITIZE=OFF -DCORVANE_BENCH=OFF >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; return 1; }
  cmake --build "$dir" -j "${FUZZ_JOBS:-4}" --target loggrips_raw_fuzz loggrips_realflow_fuzz loggrips_waf_fuzz
}

run() {
  local dir=$1 name=$2 seeds=$3 seconds=$4
  local bin
  bin=$(find "$dir/tests/fuzz" -type f -name "loggrips_${name}_fuzz" -perm -u+x | head -n 1)
  [[ -n $bin ]] || { echo "fuzz: loggrips_${name}_fuzz was not built in $dir" >&2; return 1; }
  bin=$(realpath "$bin")
  seeds=$(realpath "$seeds")
  local crashes
  crashes=$(realpath "$dir")/crashes
  mkdir -p "$crashes"
  work=$(mktemp -d "${TMPDIR:-/tmp}/loggrips_${name}_fuzz.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  "$bin" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$crashes/${name}-" "$work" "$seeds"
  rm -rf "$work"
}

case ${1:-} in
  build) build "$2" "$3" ;;
  run) run "$2" "$3" "$4" "$5" ;;
  long)
    here=$(cd "$(dirname "$0")" && pwd)
    src=${3:-$(cd "$here/../.." && pwd)}
    dir=$src/build-fuzz
    build "$src" "$dir"
    for name in raw realflow waf; do
      echo "== $name"
      run "$dir" "$name" "$here/corpus/$name" "${2:-600}"
    done
    ;;
  *)
    sed -n '2,10p' "$0" >&2
    exit 2
    ;;
esac
