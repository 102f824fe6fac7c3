#!/usr/bin/env bash
# Runs every benchmark program of an uninstrumented build (the programs named
# *_bench under bench/, built by the "benchmarks" target) and prints their
# figures. Usage: scripts/bench.sh <build-dir>
set -euo pipefail
build_dir=${1:?usage: $0 <build-dir>}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
# The per-request figures of the plug-in libraries' own benchmarks, which
# proxy_hit_bench prints beside its ratios.
micro_dir=$(mktemp -d)
trap 'rm -rf "$micro_dir"' EXIT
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
      # Cache hits through a private proxy: no plug-in, the floor plug-in,
      # the edge plug-in, and the three plug-ins of a node.
      # PROXY_HIT_BENCH_CPUS=<proxy>,<wrk> pins them to CPUs of their own.
      PROXY_HIT_BENCH_MICRO=$micro_dir "$bin" "$build_dir/plugins/tavrel_plugin.so" || status=1 ;;
    rules_bench | site_features_bench | waf_bench | ddos_bench)
      "$bin" --benchmark_out="$micro_dir/$bench.json" --benchmark_out_format=json || status=1 ;;
    *)
      "$bin" || status=1 ;;
  esac
done
# Start-to-serving time and idle memory of the agent (the proxy excluded).
echo "== node start and idle"
python3 "$root/bench/node/start_and_idle.py" "$build_dir/cmd/node/node" "$root/examples/config.toml" || status=1
# The memory of expired uploads goes back to the system (lifetime shortened).
echo "== node upload store memory"
python3 "$root/bench/node/upload_flood.py" "$build_dir/cmd/node/node" "$root/examples/config.toml" || status=1
exit $status
