#!/usr/bin/env bash
# Idle keep-alive connections against the descriptor limit: the server (the real binary on the
# demo shop) runs under `ulimit -n NOFILE`; IDLE clients each ask /healthz once and stay
# connected, then NEW clients ask /healthz one after another. Prints how many new clients were
# answered, their latency, how many idle connections the server closed to make room, the
# server's open descriptors and its "Too many open files" lines.
#
#   bench/faults/idle_limit.sh [BUILD_DIR]    (env: NOFILE=1024 IDLE=954 NEW=20 KEEP=1, and any
#                                              server setting, e.g. MAX_CONNECTIONS)
source "$(dirname "$0")/../http/lib.sh"

NOFILE=${NOFILE:-1024}
IDLE=${IDLE:-954}
NEW=${NEW:-20}
bench_servers "${1:-}"
bench_require curl
bench_init
# The binary under the descriptor limit, as a service started with LimitNOFILE=NOFILE runs.
printf '#!/bin/sh\nulimit -n %s\nexec "%s"\n' "$NOFILE" "$BIN" >"$DIR/limited"
chmod +x "$DIR/limited"
port=$(free_port)
start_tessary tessary "$DIR/limited" "$port" http://127.0.0.1:1 ""
wait_port "$port" tessary
pid=$(pgrep -P "${PID[tessary]}" -x tessary || echo "${PID[tessary]}")
echo "server: $BIN, ulimit -n $NOFILE ($(awk '/Max open files/ {print $4}' /proc/$pid/limits) in /proc), $IDLE idle then $NEW new clients" >&2
ulimit -n $((IDLE + NEW + 1024))
status=0
python3 "$(dirname "$0")/client_load.py" idle "$port" "$IDLE" "$NEW" &
client=$!
sleep 1
peak=0
while kill -0 "$client" 2>/dev/null; do
  n=$(ls /proc/$pid/fd 2>/dev/null | wc -l)
  ((n > peak)) && peak=$n
  sleep 0.2
done
wait "$client" || status=$?
echo "server descriptors: at most $peak of $NOFILE while the clients ran" >&2
echo "server lines naming the descriptor limit: $(grep -c 'Too many open files' "$DIR/logs/tessary.log" || true)" >&2
exit $status
