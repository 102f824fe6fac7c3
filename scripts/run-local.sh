#!/usr/bin/env bash
# Starts a local edge node from examples/config.toml; every file it writes
# goes under ./run/. Usage: scripts/run-local.sh <build-dir>
# The agent rewrites its configuration file when a change is accepted, so it
# runs on a copy, run/config.toml, made from the example on the first run.
# Stop it with Ctrl-C; re-read the configuration with SIGUSR1.
set -euo pipefail

if (($# != 1)); then
  echo "usage: $0 <build-dir>" >&2
  exit 2
fi
build_dir=$1
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

node_bin="$build_dir/cmd/node/node"
if [[ ! -x $node_bin ]]; then
  echo "run-local: $node_bin is missing; build first (make build)" >&2
  exit 1
fi

mkdir -p run/log run/pipes run/store run/leveldb
# The log gripper's byte-count file, which defaults to a path under /opt/ats.
export corvane_qx_log_stats_path=${corvane_qx_log_stats_path:-run/log/log_count.log}
[[ -f run/config.toml ]] || cp examples/config.toml run/config.toml
exec "$node_bin" -c run/config.toml
