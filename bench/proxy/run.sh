#!/usr/bin/env bash
# The reverse proxy beside nginx's proxy_pass (keep-alive to the same upstream, access log on a
# file, as tessary's log is): a 512-byte and a 1 MiB answer from a private nginx upstream serving
# static files, at each connection count, on all cores and pinned to two cores (nginx with as many
# workers; wrk and the upstream on the other cores), each run REPEAT times; CPU per request and
# syscalls per request for both. Prints one markdown table.
#
#   bench/proxy/run.sh [BUILD_DIR]     (settings: bench/http/lib.sh; QUICK=1 for a smoke run;
#                                       PERF=1 or PERF=dwarf samples tessary during its first
#                                       512-byte run into DIR/perf.data, with KEEP=1)
source "$(dirname "$0")/../http/lib.sh"

bench_servers "${1:-}"
bench_require wrk nginx curl taskset
bench_init

mkdir -p "$DIR/www"
head -c 512 /dev/zero | tr '\0' 's' >"$DIR/www/small.txt"
head -c 1048576 /dev/urandom >"$DIR/www/big.bin"
chmod -R a+rX "$DIR/www"
SIZES=("small.txt 512B" "big.bin 1MiB")

for placement in $PLACEMENTS; do
  placement_cpus "$placement"
  start_proxy_servers "$DIR/www"
  for s in "${SERVERS[@]}"; do
    wait_port "${PORT[$s]}" "$s"
    curl -sf -o /dev/null "http://127.0.0.1:${PORT[$s]}/big.bin" || { echo "$s does not proxy" >&2; tail -n 20 "$DIR"/logs/* >&2; exit 1; }
    (pinned "$client_cpus" wrk -t2 -c64 -d1s "http://127.0.0.1:${PORT[$s]}/small.txt" >/dev/null)  # warm-up
  done
  echo "placement $placement: servers on ${server_cpus:-all $ALL_CORES cores}, wrk and upstream on ${client_cpus:-all cores}" >&2
  for size in "${SIZES[@]}"; do
    read -r file label <<<"$size"
    for conns in $CONNS; do
      for ((rep = 1; rep <= REPEAT; rep++)); do
        for s in "${SERVERS[@]}"; do
          if [[ -n ${PERF:-} && $s == tessary && $file == small.txt && ! -e $DIR/perf.data ]]; then
            # PERF=dwarf records user stacks too (the build keeps no frame pointers).
            graph=-g
            [[ $PERF != dwarf ]] || graph="--call-graph dwarf,8192"
            perf record -q -F 997 $graph -p "${PID[tessary]}" -o "$DIR/perf.data" -- sleep 2 >/dev/null 2>&1 &
          fi
          measure "proxy_${label}_c${conns}_${placement}" "$s" "http://127.0.0.1:${PORT[$s]}/$file" \
            "$conns" "$client_cpus" "${PID[$s]}"
        done
      done
    done
  done
  if [[ $placement == "${PLACEMENTS%% *}" ]]; then
    for s in "${SERVERS[@]}"; do
      syscall_count "proxy_512B_c64_${placement}" "$s" "http://127.0.0.1:${PORT[$s]}/small.txt" "${PID[$s]}"
    done
  fi
  bench_stop_servers
done
wait  # perf

print_table "Reverse proxy: tessary beside nginx proxy_pass ($(nproc) cores, wrk -d$DURATION, $REPEAT runs each)" "${SERVERS[@]}"
