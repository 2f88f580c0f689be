#!/usr/bin/env bash
# Installs the programs the benchmark compares vantrel with, and only those
# that are missing. Their packages would start system services on install;
# a policy-rc.d that refuses every start keeps them down, and any daemon that
# came up all the same is stopped by the pid in its pid file, so nothing is
# left listening on this machine's ports.
set -euo pipefail

packages=(iperf3 socat haproxy nginx libnginx-mod-stream rinetd)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

policy=/usr/sbin/policy-rc.d
saved=""
if [ -e "$policy" ]; then
  saved=$(mktemp)
  "${sudo_cmd[@]}" cp -p "$policy" "$saved"
fi
restore_policy() {
  if [ -n "$saved" ]; then
    "${sudo_cmd[@]}" cp -p "$saved" "$policy"
    rm -f "$saved"
  else
    "${sudo_cmd[@]}" rm -f "$policy"
  fi
}
trap restore_policy EXIT
printf '#!/bin/sh\n# no service starts while the benchmark peers install\nexit 101\n' |
  "${sudo_cmd[@]}" tee "$policy" >/dev/null
"${sudo_cmd[@]}" chmod 755 "$policy"

echo "installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
# iperf3 asks whether to run as a daemon; the answer is no.
echo 'iperf3 iperf3/start_daemon boolean false' | "${sudo_cmd[@]}" debconf-set-selections 2>/dev/null || true
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
  "${missing[@]}"

# A daemon that started despite the policy is stopped by its own pid.
stop_from_pidfile() {
  local file=$1 name=$2 pid
  [ -r "$file" ] || return 0
  pid=$(tr -dc '0-9' <"$file")
  [ -n "$pid" ] || return 0
  if [ -r "/proc/$pid/comm" ] && grep -q "$name" "/proc/$pid/comm"; then
    echo "stopping $name (pid $pid) started by its package"
    "${sudo_cmd[@]}" kill "$pid" || true
  fi
}
stop_from_pidfile /run/nginx.pid nginx
stop_from_pidfile /run/haproxy.pid haproxy
stop_from_pidfile /run/rinetd.pid rinetd
stop_from_pidfile /run/iperf3.pid iperf3
