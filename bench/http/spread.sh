#!/usr/bin/env bash
# How evenly the event loops share connections and requests: the bare server (loop_server) with
# 4 loops on cores 0-3, wrk -t4 -c64 on cores 4-7, for each way of accepting (one listening
# socket per loop with SO_REUSEPORT, or one acceptor handing connections out in turn), on idle
# cores and with two busy-loop processes on cores 0 and 1.
#   bench/http/spread.sh [BUILD_DIR] [SECONDS]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-5}
server=$build/bench/http/loop_server
[[ -x $server ]] || { echo "no $server (build the loop_server target)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
(( $(nproc) >= 8 )) || { echo "needs 8 cores" >&2; exit 1; }

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

run() {  # mode load
  local mode=$1 load=$2 port hogs=()
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  local out; out=$(mktemp)
  taskset -c 0-3 "$server" "$port" 4 "$mode" peers >"$out" &
  local spid=$!
  pids+=("$spid")
  for _ in $(seq 1 50); do curl -fs "http://127.0.0.1:$port/" >/dev/null 2>&1 && break; sleep 0.1; done
  if [[ $load == loaded ]]; then
    for c in 0 1; do taskset -c $c sh -c 'while :; do :; done' & hogs+=($!); pids+=($!); done
  fi
  local rps
  rps=$(taskset -c 4-7 wrk -t4 -c64 -d"${seconds}s" "http://127.0.0.1:$port/" | awk '/Requests\/sec/ {print $2}')
  for h in "${hogs[@]}"; do kill "$h"; wait "$h" 2>/dev/null || true; done
  kill -TERM "$spid"; wait "$spid" || true
  awk -v mode="$mode" -v busy="$load" -v rps="$rps" '
    /^loop/ { c[NR]=$3; r[NR]=$5; n++ }
    END {
      cmin=1e18; cmax=0; rmin=1e18; rmax=0
      for (i in c) { if (c[i]<cmin) cmin=c[i]; if (c[i]>cmax) cmax=c[i];
                     if (r[i]<rmin) rmin=r[i]; if (r[i]>rmax) rmax=r[i] }
      line=""; for (i=1;i<=n;i++) line=line sprintf(" %d/%d", c[i], r[i])
      printf "%-10s %-7s %9s req/s  conns/requests per loop:%s  requests max/min %.2f\n",
             mode, busy, rps, line, (rmin>0 ? rmax/rmin : 0)
    }' "$out"
  rm -f "$out"
}

for load in idle loaded; do
  for mode in reuseport roundrobin; do
    run "$mode" "$load"
  done
done
