#!/usr/bin/env bash
# Profiles vantrel under one load of the benchmark, in a private network
# namespace: syscall counts (strace -c -f), a CPU profile (perf), or
# instruction counts (callgrind, stable on a noisy machine).
#
#   bench/profile.sh strace|perf|callgrind LOAD [ARGS...]
#   e.g. bench/profile.sh strace tcp-rr --conns 64 --seconds 3
#        FORWARDER_CPUS=10 bench/profile.sh perf tcp-fair --seconds 4
#
# LOAD is a client mode of vantrel-bench (tcp-rr, tcp-connrate, udp-rr,
# tcp-fair); the targets are filled in. BUILD (default build/release) picks
# the build; FORWARDER_CPUS (a taskset list) pins vantrel, so that with one
# CPU every relay shares one event loop.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:?strace, perf or callgrind}
load=${2:?a client mode of vantrel-bench}
shift 2
build=$(realpath "${BUILD:-build/release}")
out=${OUT:-$build/profile}
mkdir -p "$out"

if [ -z "${VANTREL_PROFILE_NETNS:-}" ]; then
  exec env VANTREL_PROFILE_NETNS=1 unshare -n -- bash "$0" "$tool" "$load" "$@"
fi
ip link set lo up

bench=$build/bench/vantrel-bench
conf=$out/vantrel.conf
cat >"$conf" <<CONF
global {
    LT = 127.0.0.1:21000 -> 127.0.0.1:21001;
    LU = 127.0.0.1:21002 -> 127.0.0.1:21003;
    LT = 127.0.0.1:21004 -> 127.0.0.1:21005;
}
CONF
"$bench" tcp-echo --listen 127.0.0.1:21001 --threads 4 --max-seconds 600 >/dev/null &
echo_tcp=$!
"$bench" udp-echo --listen 127.0.0.1:21003 --threads 4 --max-seconds 600 >/dev/null &
echo_udp=$!
"$bench" tcp-sink --listen 127.0.0.1:21005 --threads 4 --max-seconds 600 >/dev/null &
sink=$!
pin=()
[ -n "${FORWARDER_CPUS:-}" ] && pin=(taskset -c "$FORWARDER_CPUS")
case $tool in
  strace) wrap=(strace ${STRACE_ARGS:--c} -f -o "$out/strace-$load.txt") ;;
  perf) wrap=(perf record -g -o "$out/perf-$load.data") ;;
  callgrind) wrap=(valgrind --tool=callgrind --callgrind-out-file="$out/callgrind-$load.out") ;;
  *) echo "unknown tool $tool" >&2; exit 2 ;;
esac
"${pin[@]}" "${wrap[@]}" "$build/src/vantrel" -c "$conf" >/dev/null 2>"$out/$tool-$load.stderr" &
wrapped=$!
cleanup() {
  # strace and valgrind pass no signal on: the traced vantrel gets it
  # (strace's child, or valgrind itself, which runs vantrel in its place).
  local target=$wrapped child
  child=$(cat /proc/"$wrapped"/task/*/children 2>/dev/null | awk '{print $1}')
  [ -n "$child" ] && target=$child
  kill -INT "$target" 2>/dev/null || true
  wait "$wrapped" 2>/dev/null || true
  kill "$echo_tcp" "$echo_udp" "$sink" 2>/dev/null || true
}
trap cleanup EXIT
# Ready once both sockets are bound (callgrind starts slowly).
for _ in $(seq 200); do
  if ss -ltn | grep -q ':21004 ' && ss -lun | grep -q ':21002 '; then break; fi
  sleep 0.1
done
targets=(--target 127.0.0.1:21000)
[ "$load" = udp-rr ] && targets=(--target 127.0.0.1:21002)
[ "$load" = tcp-fair ] && targets+=(--bulk-target 127.0.0.1:21004)
"$bench" "$load" "${targets[@]}" "$@" | tee "$out/$tool-$load.result"
cleanup
trap - EXIT
echo "written to $out"
