#!/usr/bin/env bash
# A private RabbitMQ broker for tests: loopback only, free ports, everything
# under a temporary folder, one broker per test run.
#
#   rabbitmq_broker.sh start ENV_FILE   start epmd and the broker, wait until AMQP accepts
#                                       connections, write ENV_FILE (see below)
#   rabbitmq_broker.sh stop  ENV_FILE   stop both, remove the temporary folder and ENV_FILE
#                                       (without ENV_FILE there is nothing to stop: success)
#   rabbitmq_broker.sh down  ENV_FILE   stop the broker only (epmd, ports and data stay)
#   rabbitmq_broker.sh up    ENV_FILE   start the broker again after "down", same ports and data
#                                       (durable queues and exchanges survive)
#
# ENV_FILE holds KEY=VALUE lines (shell-sourceable):
#   RABBITMQ_TEST_URL         amqp://guest:guest@127.0.0.1:<port>/   the address to dial
#   RABBITMQ_TEST_AMQP_PORT, RABBITMQ_TEST_DIST_PORT, RABBITMQ_TEST_EPMD_PORT
#   RABBITMQ_TEST_DIR         the temporary folder (mnesia, logs, HOME with the Erlang cookie)
#   RABBITMQ_TEST_NODENAME    the Erlang node name (for rabbitmqctl -n, run with the same HOME
#                             and ERL_EPMD_PORT)
#   RABBITMQ_TEST_EPMD_PID, RABBITMQ_TEST_BROKER_PID
#   RABBITMQ_TEST_SCRIPT      this script, for "down"/"up" from a test
#
# CTest: tests/support/CMakeLists.txt registers "rabbitmq_broker_start" (FIXTURES_SETUP
# rabbitmq_broker) and "rabbitmq_broker_stop" (FIXTURES_CLEANUP rabbitmq_broker) with ENV_FILE
# = <build>/tests/support/rabbitmq_broker.env. A test that needs the broker sets
# FIXTURES_REQUIRED rabbitmq_broker, RESOURCE_LOCK rabbitmq_broker and the environment variable
# CORVANE_RABBITMQ_BROKER_ENV=<that file>; corvane_broker_test() in RabbitmqBroker.cmake does
# all of that, and tests/support/rabbitmq_broker.h reads the file from C++.
# By hand:  tests/support/rabbitmq_broker.sh start /tmp/b.env && . /tmp/b.env && ...;
#           tests/support/rabbitmq_broker.sh stop /tmp/b.env
#
# The servers are started in their own session with every descriptor redirected, so the
# calling test (and CTest) does not wait for them; they are stopped by PID only (SIGTERM,
# then wait; never by name). PID 1 here may reap orphans late, so a zombie counts as gone.
set -euo pipefail

readonly RMQ_BIN=/usr/lib/rabbitmq/bin/rabbitmq-server
readonly START_TIMEOUT=90
readonly STOP_TIMEOUT=30

die() { echo "rabbitmq_broker: $*" >&2; exit 1; }

# True while PID runs (a zombie or a missing process does not).
alive() {
  local pid=$1 state
  [[ -n "$pid" && -r /proc/$pid/stat ]] || return 1
  state=$(sed -E 's/^[0-9]+ \(.*\) ([A-Za-z]).*/\1/' "/proc/$pid/stat" 2>/dev/null) || return 1
  [[ "$state" != Z && "$state" != X ]]
}

# True when PID is alive and its command line mentions WORD (guards against reused PIDs).
alive_as() {
  local pid=$1 word=$2
  alive "$pid" || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$word"
}

port_free() {
  local port=$1
  [[ -z "$(ss -Hltn "sport = :$port" 2>/dev/null)" ]] || return 1
  ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
}

# A free port below the ephemeral range, different from the ones given.
pick_port() {
  local p tries=0
  while ((tries++ < 200)); do
    p=$((20000 + RANDOM % 12000))
    [[ " $* " == *" $p "* ]] && continue
    port_free "$p" && { echo "$p"; return 0; }
  done
  die "no free port found"
}

# Starts "$@" in a new session with all descriptors redirected; prints its PID. The inner
# shell records its own PID and then execs, so the PID is the server's whatever setsid does.
spawn() {
  local log=$1 pidfile=$2
  shift 2
  rm -f "$pidfile"
  setsid bash -c 'echo $$ >"$0"; exec "$@"' "$pidfile" "$@" </dev/null >>"$log" 2>&1 &
  local i
  for ((i = 0; i < 100; i++)); do
    [[ -s "$pidfile" ]] && { cat "$pidfile"; return 0; }
    sleep 0.05
  done
  die "could not start $1"
}

# SIGTERM to PID, wait up to STOP_TIMEOUT seconds, then SIGKILL.
stop_pid() {
  local pid=$1 word=$2 i
  alive_as "$pid" "$word" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < STOP_TIMEOUT * 10; i++)); do
    alive "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

broker_env() {
  export HOME="$RABBITMQ_TEST_DIR/home"
  export RABBITMQ_NODENAME="$RABBITMQ_TEST_NODENAME"
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT="$RABBITMQ_TEST_AMQP_PORT"
  export RABBITMQ_DIST_PORT="$RABBITMQ_TEST_DIST_PORT"
  export ERL_EPMD_ADDRESS=127.0.0.1
  export ERL_EPMD_PORT="$RABBITMQ_TEST_EPMD_PORT"
  export RABBITMQ_MNESIA_BASE="$RABBITMQ_TEST_DIR/mnesia"
  export RABBITMQ_LOG_BASE="$RABBITMQ_TEST_DIR/log"
  export RABBITMQ_LOGS="$RABBITMQ_TEST_DIR/log/rabbit.log"
  export RABBITMQ_CONFIG_FILE="$RABBITMQ_TEST_DIR/rabbitmq.conf"
  export RABBITMQ_ADVANCED_CONFIG_FILE="$RABBITMQ_TEST_DIR/advanced.config"
  export RABBITMQ_CONF_ENV_FILE="$RABBITMQ_TEST_DIR/rabbitmq-env.conf"
  export RABBITMQ_ENABLED_PLUGINS_FILE="$RABBITMQ_TEST_DIR/enabled_plugins"
  export RABBITMQ_PID_FILE="$RABBITMQ_TEST_DIR/rabbit.pid"
  export RABBITMQ_PLUGINS_DIR="$RABBITMQ_TEST_DIR/plugins"
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
}

write_env() {
  local tmp="$ENV_FILE.tmp"
  cat >"$tmp" <<EOF
RABBITMQ_TEST_URL=amqp://guest:guest@127.0.0.1:$RABBITMQ_TEST_AMQP_PORT/
RABBITMQ_TEST_AMQP_PORT=$RABBITMQ_TEST_AMQP_PORT
RABBITMQ_TEST_DIST_PORT=$RABBITMQ_TEST_DIST_PORT
RABBITMQ_TEST_EPMD_PORT=$RABBITMQ_TEST_EPMD_PORT
RABBITMQ_TEST_DIR=$RABBITMQ_TEST_DIR
RABBITMQ_TEST_NODENAME=$RABBITMQ_TEST_NODENAME
RABBITMQ_TEST_EPMD_PID=$RABBITMQ_TEST_EPMD_PID
RABBITMQ_TEST_BROKER_PID=${RABBITMQ_TEST_BROKER_PID:-}
RABBITMQ_TEST_SCRIPT=$SCRIPT
EOF
  mv "$tmp" "$ENV_FILE"
}

load_env() {
  [[ -r "$ENV_FILE" ]] || die "no broker described in $ENV_FILE"
  # shellcheck disable=SC1090
  . "$ENV_FILE"
}

# Starts the broker with the loaded settings and waits until AMQP accepts connections.
start_broker() {
  broker_env
  local started=$SECONDS
  RABBITMQ_TEST_BROKER_PID=$(spawn "$RABBITMQ_TEST_DIR/log/server.out" "$RABBITMQ_TEST_DIR/server.pid" "$RMQ_BIN")
  write_env
  while ! (exec 3<>"/dev/tcp/127.0.0.1/$RABBITMQ_TEST_AMQP_PORT") 2>/dev/null; do
    if ! alive "$RABBITMQ_TEST_BROKER_PID"; then
      tail -n 40 "$RABBITMQ_TEST_DIR/log/server.out" "$RABBITMQ_LOGS" >&2 2>/dev/null || true
      die "the broker ended during start-up"
    fi
    ((SECONDS - started < START_TIMEOUT)) || {
      tail -n 40 "$RABBITMQ_LOGS" >&2 2>/dev/null || true
      die "the broker did not accept connections within ${START_TIMEOUT}s"
    }
    sleep 0.1
  done
  echo "rabbitmq_broker: ready at 127.0.0.1:$RABBITMQ_TEST_AMQP_PORT after $((SECONDS - started))s (dir $RABBITMQ_TEST_DIR)"
}

stop_broker() {
  if [[ -n "${RABBITMQ_TEST_BROKER_PID:-}" ]]; then
    stop_pid "$RABBITMQ_TEST_BROKER_PID" rabbitmq
    # The Erlang VM normally leaves with its wrapper; make sure.
    local beam
    beam=$(cat "$RABBITMQ_TEST_DIR/rabbit.pid" 2>/dev/null || true)
    [[ -n "$beam" ]] && stop_pid "$beam" beam
  fi
  RABBITMQ_TEST_BROKER_PID=
}

cmd_start() {
  if [[ -e "$ENV_FILE" ]]; then
    echo "rabbitmq_broker: stopping a broker left over from an earlier run" >&2
    cmd_stop || true
  fi
  [[ -x "$RMQ_BIN" ]] || die "$RMQ_BIN not found (Debian package rabbitmq-server)"
  mkdir -p "$(dirname "$ENV_FILE")"

  RABBITMQ_TEST_DIR=$(mktemp -d "${TMPDIR:-/tmp}/corvane-rabbitmq.XXXXXX")
  RABBITMQ_TEST_AMQP_PORT=$(pick_port)
  RABBITMQ_TEST_DIST_PORT=$(pick_port "$RABBITMQ_TEST_AMQP_PORT")
  RABBITMQ_TEST_EPMD_PORT=$(pick_port "$RABBITMQ_TEST_AMQP_PORT" "$RABBITMQ_TEST_DIST_PORT")
  RABBITMQ_TEST_NODENAME="corvane-test-$RABBITMQ_TEST_AMQP_PORT@localhost"
  RABBITMQ_TEST_EPMD_PID=
  RABBITMQ_TEST_BROKER_PID=

  local d=$RABBITMQ_TEST_DIR
  mkdir -p "$d/home" "$d/mnesia" "$d/log" "$d/plugins"
  chmod 700 "$d/home"
  cat >"$d/rabbitmq.conf" <<EOF
listeners.tcp.default = 127.0.0.1:$RABBITMQ_TEST_AMQP_PORT
loopback_users = none
disk_free_limit.absolute = 10MB
log.console = false
log.file.level = info
EOF
  echo '[].' >"$d/advanced.config"
  echo '[].' >"$d/enabled_plugins"
  : >"$d/rabbitmq-env.conf"
  # Only the applications the broker itself needs: loading fewer saves seconds.
  local plugins app found
  plugins=$(ls -d /usr/lib/rabbitmq/lib/rabbitmq_server-*/plugins 2>/dev/null | head -n 1)
  [[ -d "$plugins" ]] || die "rabbitmq plugins folder not found"
  for app in amqp10_common aten credentials_obfuscation cuttlefish enough gen_batch_server getopt jsx \
    observer_cli osiris ra rabbit rabbit_common rabbitmq_prelaunch ranch recon seshat stdout_formatter \
    syslog sysmon_handler systemd; do
    found=$(ls -d "$plugins/$app"-[0-9]* 2>/dev/null | head -n 1)
    [[ -n "$found" ]] || die "broker application $app not found in $plugins"
    ln -s "$found" "$d/plugins/"
  done

  write_env
  # Our own epmd: one that erl starts by itself would outlive the broker.
  RABBITMQ_TEST_EPMD_PID=$(spawn "$d/log/epmd.out" "$d/epmd.pid" epmd -port "$RABBITMQ_TEST_EPMD_PORT" -address 127.0.0.1)
  write_env
  local i
  for ((i = 0; i < 100; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$RABBITMQ_TEST_EPMD_PORT") 2>/dev/null && break
    alive "$RABBITMQ_TEST_EPMD_PID" || die "epmd ended during start-up"
    sleep 0.05
  done
  start_broker
}

cmd_stop() {
  # Nothing described: nothing runs (a cleanup that CTest repeats, or a second stop).
  if [[ ! -e "$ENV_FILE" ]]; then
    echo "rabbitmq_broker: no broker described in $ENV_FILE, nothing to stop"
    return 0
  fi
  load_env
  stop_broker
  [[ -n "${RABBITMQ_TEST_EPMD_PID:-}" ]] && stop_pid "$RABBITMQ_TEST_EPMD_PID" epmd
  case "${RABBITMQ_TEST_DIR:-}" in
    */corvane-rabbitmq.*) rm -rf "$RABBITMQ_TEST_DIR" ;;
  esac
  rm -f "$ENV_FILE"
}

cmd_down() {
  load_env
  stop_broker
  write_env
}

cmd_up() {
  load_env
  if [[ -n "${RABBITMQ_TEST_BROKER_PID:-}" ]] && alive "$RABBITMQ_TEST_BROKER_PID"; then
    die "the broker is already running"
  fi
  start_broker
}

SCRIPT=$(readlink -f "$0")
[[ $# -eq 2 ]] || die "usage: $0 start|stop|down|up ENV_FILE"
ENV_FILE=$2
case "$1" in
  start) cmd_start ;;
  stop) cmd_stop ;;
  down) cmd_down ;;
  up) cmd_up ;;
  *) die "unknown command $1" ;;
esac
