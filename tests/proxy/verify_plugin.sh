#!/bin/bash
# Checks that a plug-in module loads into the real proxy: every symbol it
# needs resolves (the proxy's TS* ones, our shared library through $ORIGIN).
# Runs the proxy's own verifier under a throw-away runroot; TSPluginInit is
# not called.
# usage: verify_plugin.sh <traffic_server> <absolute path of the .so>
set -euo pipefail
ts=$1
plugin=$2
root=$(mktemp -d "${TMPDIR:-/tmp}/corvane-verify-XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{etc,run,log,var,cache,plugins}
cat > "$root/runroot.yaml" <<YAML
prefix: $root
exec_prefix: /usr
bindir: /usr/bin
sbindir: /usr/sbin
sysconfdir: $root/etc
datadir: $root/var
includedir: /usr/include
libdir: /usr/lib/trafficserver
libexecdir: $root/plugins
localstatedir: $root/var
runtimedir: $root/run
logdir: $root/log
cachedir: $root/cache
YAML
cat > "$root/etc/records.config" <<RECORDS
CONFIG proxy.config.admin.user_id STRING #-1
CONFIG proxy.config.crash_log_helper STRING NULL
RECORDS
echo "$root/cache 16M" > "$root/etc/storage.config"
out=$(TS_RUNROOT="$root/runroot.yaml" "$ts" -C "verify_global_plugin $plugin" 2>&1) || {
  echo "$out"
  exit 1
}
echo "$out"
grep -q "verifying plugin '$plugin' Success" <<<"$out"
