#!/usr/bin/env bash
# Starts a complete local edge node and keeps it in the foreground:
#   - a loopback origin (python3's http.server on 127.0.0.2, serving run/origin),
#   - the agent `node` with run/edge-node.toml (a copy of examples/edge-node.toml
#     made on the first run; the agent rewrites it when a change is applied),
#   - the proxy, Traffic Server 9.2 from the Debian package, with tavrel_plugin,
#     grellin_plugin and pulvane_plugin from the build tree; the agent starts,
#     reloads and restarts it through the launch script written below,
#   - an example site, www.example.test on HTTP and HTTPS (a self-signed
#     certificate made on the first run) with a page rule that caches every
#     file, ordered through the control API.
# Usage: scripts/run-local.sh <build-dir>. Ctrl-C stops every process it
# started, each by its process id.
#
# The proxy's home is /opt/ats. Everything runs in a private mount namespace
# in which ./run/ats is mounted on /opt/ats, so nothing is written outside
# ./run/. That and the ports 80 and 443 need root. The generated
# records.config is left as the agent writes it; the launch script binds every
# port it names to 127.0.0.1 through the proxy's environment override
# PROXY_CONFIG_HTTP_SERVER_PORTS.
set -euo pipefail

if (($# != 1)); then
  echo "usage: $0 <build-dir>" >&2
  exit 2
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(cd "$1" && pwd)
cd "$repo"

node_bin="$build_dir/cmd/node/node"
plugins=(pulvane_plugin tavrel_plugin grellin_plugin)
for f in "$node_bin" "${plugins[@]/#/$build_dir/plugins/}"; do
  [[ $f == *_plugin ]] && f+=.so
  if [[ ! -e $f ]]; then
    echo "run-local: $f is missing; build first (make build)" >&2
    exit 1
  fi
done
for tool in traffic_manager traffic_server traffic_ctl unshare python3 curl openssl; do
  if ! command -v "$tool" >/dev/null; then
    echo "run-local: $tool is missing; run scripts/bootstrap.sh" >&2
    exit 1
  fi
done

ats=/opt/ats
if [[ -z ${CORVANE_RUN_LOCAL_NAMESPACE:-} ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "run-local: needs root (a private mount namespace for $ats and the ports 80 and 443)" >&2
    exit 1
  fi
  mkdir -p run/ats
  export CORVANE_RUN_LOCAL_NAMESPACE=1
  exec unshare --mount --propagation private -- bash "$0" "$build_dir"
fi

# --- Inside the private mount namespace -------------------------------------

if [[ ! -d $ats ]]; then
  # A tmpfs over the parent gives a place for the mount point; the machine's
  # own folder is untouched (and hidden only in this namespace).
  mount -t tmpfs -o mode=0755 tmpfs "$(dirname "$ats")"
  mkdir "$ats"
fi
mount --bind "$repo/run/ats" "$ats"

mkdir -p run/log run/store run/leveldb run/ipdata run/origin run/tls \
  "$ats"/{bin,etc/trafficserver,libexec/trafficserver,var/log/trafficserver,var/trafficserver,var/cache}

cat >"$ats/runroot.yaml" <<EOF
prefix: $ats
exec_prefix: /usr
bindir: /usr/bin
sbindir: /usr/sbin
sysconfdir: $ats/etc/trafficserver
datadir: $ats/share/trafficserver
includedir: /usr/include
libdir: /usr/lib/trafficserver
libexecdir: $ats/libexec/trafficserver
localstatedir: $ats/var
runtimedir: $ats/var/trafficserver
logdir: $ats/var/log/trafficserver
cachedir: $ats/var/trafficserver
EOF

# The plug-ins the generated plugin.config names, straight from the build tree.
for p in "${plugins[@]}" libtavrel_shared; do
  ln -sfn "$build_dir/plugins/$p.so" "$ats/libexec/trafficserver/$p.so"
done

# The launch script the agent runs: start, stop, restart traffic_manager.
cat >"$ats/bin/trafficserver" <<'EOF'
#!/usr/bin/env bash
# Launch script of the local edge node (written by scripts/run-local.sh).
set -u
export TS_RUNROOT=/opt/ats/runroot.yaml
pidfile=/opt/ats/var/trafficserver/manager.pid
records=/opt/ats/etc/trafficserver/records.config
alive() { [[ -n ${1:-} && -r /proc/$1/stat && $(awk '{print $3}' "/proc/$1/stat") != Z ]]; }
# Every port of the generated records.config, bound to 127.0.0.1.
loopback_ports() {
  local out=() p
  for p in $(awk '$2 == "proxy.config.http.server_ports" { for (i = 4; i <= NF; i++) print $i }' "$records"); do
    out+=("$p:ipv4:ip-in=127.0.0.1")
  done
  echo "${out[*]}"
}
halt() {
  local m s
  m=$(cat "$pidfile" 2>/dev/null)
  s=$(cat /opt/ats/var/trafficserver/server.lock 2>/dev/null)
  [[ -n $m ]] && kill -TERM "$m" 2>/dev/null
  for _ in $(seq 100); do alive "$m" || alive "$s" || break; sleep 0.1; done
  alive "$s" && kill -KILL "$s" 2>/dev/null
  rm -f "$pidfile"
  return 0
}
begin() {
  alive "$(cat "$pidfile" 2>/dev/null)" && return 0
  PROXY_CONFIG_HTTP_SERVER_PORTS=$(loopback_ports)
  export PROXY_CONFIG_HTTP_SERVER_PORTS
  # Run as root, the proxy refuses to start unless told to keep root's id.
  if [[ $(id -u) -eq 0 ]]; then export PROXY_CONFIG_ADMIN_USER_ID='#-1'; fi
  setsid /usr/bin/traffic_manager --nosyslog >>/opt/ats/var/log/trafficserver/manager.out 2>&1 </dev/null &
  echo $! >"$pidfile"
}
case "${1:-}" in
  start) begin ;;
  stop) halt ;;
  restart) halt; begin ;;
  *) echo "usage: $0 start|stop|restart" >&2; exit 2 ;;
esac
EOF
cat >"$ats/bin/traffic_ctl" <<'EOF'
#!/usr/bin/env bash
export TS_RUNROOT=/opt/ats/runroot.yaml
exec /usr/bin/traffic_ctl "$@"
EOF
chmod 0755 "$ats/bin/trafficserver" "$ats/bin/traffic_ctl"

# The example site's origin content and certificate.
[[ -f run/origin/index.html ]] || echo "hello from the local origin" >run/origin/index.html
if [[ ! -f run/tls/example.test.key ]]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=www.example.test" \
    -addext "subjectAltName=DNS:www.example.test,DNS:example.test" \
    -keyout run/tls/example.test.key -out run/tls/example.test.crt 2>/dev/null
fi

[[ -f run/edge-node.toml ]] || cp examples/edge-node.toml run/edge-node.toml
api=http://127.0.0.1:18800
token=local-dev-token
# Not 127.0.0.1: the proxy's loop detection takes a parent at one of the
# machine's own addresses for itself and marks it down.
origin_ip=127.0.0.2
origin_port=18880

agent_pid=
origin_pid=
alive() { [[ -n ${1:-} && -r /proc/$1/stat && $(awk '{print $3}' "/proc/$1/stat") != Z ]]; }
# After a graceful upgrade (SIGHUP) the agent is a new copy, which writes its
# pid into the pid file once it is ready.
current_agent() {
  local p
  p=$(cat run/node.pid 2>/dev/null || true)
  if alive "$p"; then echo "$p"; else echo "$agent_pid"; fi
}
stop_all() {
  trap - INT TERM EXIT
  set +e  # stop everything whatever one step says
  echo "run-local: stopping"
  local a
  for a in "$(current_agent)" "$agent_pid"; do
    alive "$a" || continue
    kill -TERM "$a" 2>/dev/null || true
    for _ in $(seq 300); do alive "$a" || break; sleep 0.1; done
  done
  [[ -n $agent_pid ]] && wait "$agent_pid" 2>/dev/null
  # The proxy is the agent's child's child: stopped by the pids in its run folder.
  "$ats/bin/trafficserver" stop
  if [[ -n $origin_pid ]]; then
    kill -TERM "$origin_pid" 2>/dev/null || true
    wait "$origin_pid" 2>/dev/null || true
  fi
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap stop_all EXIT

# Each child in a session of its own: Ctrl-C reaches only this script, which
# stops them in order.
setsid python3 -m http.server --bind "$origin_ip" --directory run/origin "$origin_port" \
  >run/log/origin.log 2>&1 </dev/null &
origin_pid=$!

# The switches keep the agent off the host's kernel settings (local port
# range, BBR) and open every order to the token holder.
setsid env corvane_qx_allow_call_reject_method=true \
  corvane-qx-zorvik-disable-apply-sys-dial-port-range=true \
  corvane-qx-disable-bbr=true \
  corvane_qx_log_stats_path=run/log/log_count.log \
  "$node_bin" -c run/edge-node.toml -pidfile run/node.pid >run/log/node.out 2>&1 </dev/null &
agent_pid=$!

order() {  # verb path body
  local status
  status=$(curl -sS -o run/log/last-order.json -w '%{http_code}' -X "$1" -H "Authorization: $token" \
    -H 'Content-Type: application/json' --data-binary "$3" "$api$2")
  if [[ $status != 200 ]]; then
    echo "run-local: $1 $2 answered $status: $(cat run/log/last-order.json)" >&2
    return 1
  fi
}

for _ in $(seq 300); do
  curl -s -o /dev/null "$api/" && break
  alive "$agent_pid" || { echo "run-local: the agent ended; see run/log/node.out" >&2; exit 1; }
  sleep 0.1
done

order PUT /config '{"id": "local-node", "memoryUsage": 100, "diskPath": "/opt/ats/var/cache",
  "diskRatio": 1, "maxSingleFileCacheInDisk": 104857600, "maxSingleFileCacheInMemory": 1048576,
  "publicIpArray": ["127.0.0.1"], "portBegin": 10000, "portEnd": 60000}'
order POST /conf/tls "$(python3 -c 'import json, sys
print(json.dumps({"domain": "example.test", "cert": open(sys.argv[1]).read(), "key": open(sys.argv[2]).read()}))' \
  run/tls/example.test.crt run/tls/example.test.key)"
order POST /site '{"data": {"id": "example", "domain": "example.test", "version": 1, "userId": "local",
  "regionId": "local", "protocolConfig": {"ty": "ProtocolHTTPOrHTTPS"},
  "securitySetting": {"level": "Low"}, "antiStealingLinkConfig": {"emptyRefererStrategy": 1},
  "cacheConfig": {"cacheLevel": 2},
  "pageRuleConfig": {"data": [{"property": 1, "url": "www.example.test/*", "isEnabled": true,
    "options": [{"edgeCacheTtl": 600}]}]},
  "subdomain": {"data": [{"_type": "A", "name": "www", "value": "'"$origin_ip"'",
    "originProtocol": {"protocol": "http", "port": '"$origin_port"'}}]}}}'

# The start order; while the agent is itself (re)starting the proxy it
# refuses a second start, so ask until the site answers through the proxy.
try_http="curl -sS --resolve www.example.test:80:127.0.0.1 http://www.example.test/"
try_https="curl -sS --cacert run/tls/example.test.crt --resolve www.example.test:443:127.0.0.1 https://www.example.test/"
for _ in $(seq 120); do
  status=$(curl -s -o run/log/last-order.json -w '%{http_code}' -X POST -H "Authorization: $token" \
    -H 'Content-Type: application/json' -d '{}' "$api/start")
  [[ $status == 403 ]] || break
  sleep 0.5
done
served=
for _ in $(seq 120); do
  if $try_http 2>/dev/null | grep -q "local origin"; then served=1; break; fi
  sleep 0.5
done
[[ -n $served ]] || echo "run-local: the site does not answer yet; see $repo/run/ats/var/log/trafficserver" >&2

# The site's page rule keeps every file 600 s in the cache: after the first
# answer is stored, the same request is a hit. The object is written while
# the first answer goes out, so ask a few times.
try_cache="curl -sS -o /dev/null -D - --resolve www.example.test:80:127.0.0.1 http://www.example.test/"
cache_status() { $try_cache 2>/dev/null | tr -d '\r' | awk -F': ' 'tolower($1) == "x-cache-status" { print $2 }'; }
cached=
if [[ -n $served ]]; then
  for _ in $(seq 40); do
    cached=$(cache_status)
    [[ $cached == HIT* ]] && break
    sleep 0.25
  done
  echo "run-local: the second request for http://www.example.test/ answered X-Cache-Status: ${cached:-none}"
fi

cat <<EOF

Local edge node: agent on $api (token "$token"), proxy on 127.0.0.1:80 and :443,
origin on $origin_ip:$origin_port, logs under run/log and $repo/run/ats/var/log/trafficserver.
Try the example site:
  $try_http
  $try_https
Its page rule caches every file for 600 s; the X-Cache-Status header says MISS on
the first request for a path and HIT_FRESH once the answer is in the cache:
  $try_cache | grep -i x-cache-status
Ctrl-C stops everything.
EOF

while alive "$(current_agent)"; do sleep 1; done
echo "run-local: the agent ended; see run/log/node.out" >&2
