#!/usr/bin/env bash
# Runs every benchmark program of an uninstrumented build and prints its figures.
# Usage: scripts/bench.sh <build-dir>
set -euo pipefail
build_dir=${1:?usage: $0 <build-dir>}
status=0
for bench in rules_bench host_lookup_bench store_bench atscfggen_bench proxy_hit_bench held_connections_bench; do
  bin=$(find "$build_dir/bench" -type f -name "$bench" -perm -u+x | head -n 1)
  if [[ -z $bin ]]; then
    echo "bench: $bench was not built" >&2
    status=1
    continue
  fi
  echo "== $bench"
  if [[ $bench == proxy_hit_bench ]]; then
    # Cache hits through a private proxy, with and without the edge plug-in.
    "$bin" "$build_dir/plugins/tavrel_plugin.so" || status=1
  else
    "$bin" || status=1
  fi
done
# Start-to-serving time and idle memory of the agent (the proxy excluded).
echo "== node start and idle"
python3 "$(dirname "$0")/../bench/node/start_and_idle.py" "$build_dir/cmd/node/node" \
  "$(dirname "$0")/../examples/config.toml" || status=1
exit $status
