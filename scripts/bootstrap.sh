#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and `make run` need,
# and only those that are missing. Safe to run again: with nothing missing it
# touches neither apt's lists nor the network.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  clang  # libFuzzer harnesses of the pipe parsers (tests/fuzz)
  libgtest-dev libgmock-dev libbenchmark-dev
  # agent
  protobuf-compiler libprotobuf-dev libtomlplusplus-dev libspdlog-dev libfmt-dev
  liblmdb-dev libleveldb-dev libsqlite3-dev librabbitmq-dev libcpp-httplib-dev
  libcurl4-openssl-dev libarchive-dev uuid-dev nlohmann-json3-dev
  libssl-dev zlib1g-dev libbrotli-dev
  # plug-ins
  trafficserver trafficserver-dev liblua5.4-dev libpcap-dev libboost-dev libre2-dev
  # test peers and tools
  rabbitmq-server curl wrk python3 iproute2 util-linux procps
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "bootstrap: installing ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# The broker's and the proxy's packages would start system services; nothing here
# wants them running (tests start private instances), so keep policy-rc.d quiet.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  created_policy=1
fi
trap '[[ $created_policy == 1 ]] && $SUDO rm -f "$policy"' EXIT
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
