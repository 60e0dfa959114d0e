#!/usr/bin/env bash
# Slow clients through the proxy: BODIES clients send a POST body at 1 byte/s (the proxy passes
# it on to a stand-in shop as it comes), READERS clients ask a 1 GiB answer and never read it,
# while another client asks /healthz every 0.2 s. Every 5 s: the server's client connections
# and its connections to the shop. The server runs with its default timeouts unless the
# environment sets them (CLIENT_BODY_TIMEOUT, SEND_TIMEOUT, CLIENT_MIN_RATE).
#
#   bench/faults/slow_clients.sh [BUILD_DIR]   (env: BODIES=200 READERS=20 SECONDS_HELD=75 KEEP=1)
source "$(dirname "$0")/../http/lib.sh"

BODIES=${BODIES:-200}
READERS=${READERS:-20}
HELD=${SECONDS_HELD:-75}
bench_servers "${1:-}"
bench_require curl ss
bench_init
load=$(dirname "$0")/client_load.py
up=$(free_port)
python3 "$load" upstream "$up" &
BENCH_PIDS+=("$!")
port=$(free_port)
start_tessary tessary "$BIN" "$port" "http://127.0.0.1:$up" ""
wait_port "$up" shop
wait_port "$port" tessary
echo "server: $BIN; $BODIES slow bodies, $READERS slow readers for $HELD s" >&2
established() {  # PORT: established connections whose local port is PORT
  ss -Htn state established "( sport = :$1 )" | wc -l
}
status=0
python3 "$load" slowbody "$port" "$BODIES" "$HELD" >"$DIR/bodies.out" &
bodies=$!
python3 "$load" slowread "$port" /big "$READERS" "$HELD" >"$DIR/readers.out" &
readers=$!
python3 "$load" probe "$port" "$HELD" >"$DIR/probe.out" &
probe=$!
start=$(date +%s)
while kill -0 "$bodies" 2>/dev/null || kill -0 "$readers" 2>/dev/null; do
  echo "  $(($(date +%s) - start)) s: $(established "$port") client connections, $(established "$up") to the shop" >&2
  sleep 5
done
wait "$bodies" || true
wait "$readers" || true
wait "$probe" || status=1
cat "$DIR/bodies.out" "$DIR/readers.out" "$DIR/probe.out" >&2
exit $status
