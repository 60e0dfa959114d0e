#!/usr/bin/env bash
# GET /healthz through the whole middleware chain of the real binary (its log on a file) beside
# nginx answering `return 200` with the same body (its access log on a file), at each connection
# count, on all cores and pinned to two cores (nginx with as many workers), each run REPEAT
# times; CPU per request and syscalls per request for both. Prints one markdown table.
#
#   bench/http/healthz.sh [BUILD_DIR]     (settings: bench/http/lib.sh; QUICK=1 for a smoke run)
source "$(dirname "$0")/lib.sh"

bench_servers "${1:-}"
bench_require wrk nginx curl taskset
bench_init

for placement in $PLACEMENTS; do
  placement_cpus "$placement"
  declare -A PORT=()
  for s in "${SERVERS[@]}"; do PORT[$s]=$(free_port); done
  start_tessary tessary "$BIN" "${PORT[tessary]}" http://127.0.0.1:1 "$server_cpus"
  start_before "${PORT[before]:-}" http://127.0.0.1:1 "$server_cpus"
  nginx_conf nginx "$workers" on "server { listen 127.0.0.1:${PORT[nginx]};
    location = /healthz { default_type application/json; return 200 '{\"status\":\"ok\"}\n'; } }"
  start_nginx nginx "$server_cpus"
  for s in "${SERVERS[@]}"; do
    wait_port "${PORT[$s]}" "$s"
    curl -sf -o /dev/null "http://127.0.0.1:${PORT[$s]}/healthz" || { echo "$s does not answer /healthz" >&2; exit 1; }
    (pinned "$client_cpus" wrk -t2 -c64 -d1s "http://127.0.0.1:${PORT[$s]}/healthz" >/dev/null)  # warm-up
  done
  echo "placement $placement: servers on ${server_cpus:-all $ALL_CORES cores}, wrk on ${client_cpus:-all cores}" >&2
  for conns in $CONNS; do
    for ((rep = 1; rep <= REPEAT; rep++)); do
      for s in "${SERVERS[@]}"; do
        measure "healthz_c${conns}_${placement}" "$s" "http://127.0.0.1:${PORT[$s]}/healthz" \
          "$conns" "$client_cpus" "${PID[$s]}"
      done
    done
  done
  if [[ $placement == "${PLACEMENTS%% *}" ]]; then
    for s in "${SERVERS[@]}"; do
      syscall_count "healthz_c64_${placement}" "$s" "http://127.0.0.1:${PORT[$s]}/healthz" "${PID[$s]}"
    done
  fi
  bench_stop_servers
done

print_table "GET /healthz: tessary beside nginx \`return 200\` ($(nproc) cores, wrk -d$DURATION, $REPEAT runs each)" "${SERVERS[@]}"
