#!/usr/bin/env bash
# Runs every benchmark program of an uninstrumented build (the programs named
# *_bench under bench/, built by the "benchmarks" target) and prints their
# figures. Usage: scripts/bench.sh <build-dir>
set -euo pipefail
build_dir=${1:?usage: $0 <build-dir>}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
mapfile -t programs < <(find "$build_dir/bench" -type f -name '*_bench' -perm -u+x | sort)
if ((${#programs[@]} == 0)); then
  echo "bench: no benchmark program in $build_dir/bench" >&2
  exit 1
fi
for bin in "${programs[@]}"; do
  bench=$(basename "$bin")
  echo "== $bench"
  case $bench in
    proxy_hit_bench)
      # Cache hits through a private proxy, with and without the edge plug-in.
      "$bin" "$build_dir/plugins/tavrel_plugin.so" || status=1 ;;
    *)
      "$bin" || status=1 ;;
  esac
done
# Start-to-serving time and idle memory of the agent (the proxy excluded).
echo "== node start and idle"
python3 "$root/bench/node/start_and_idle.py" "$build_dir/cmd/node/node" "$root/examples/config.toml" || status=1
exit $status
