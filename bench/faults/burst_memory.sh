#!/usr/bin/env bash
# Memory after a burst of pages whose connections stay open: BURST clients ask the demo shop's
# product page at once (the real binary with at most 64 database connections, its other settings
# the defaults), then keep their connections open for HOLD seconds; the server's RSS before,
# while they are held, and after they closed.
#
#   bench/faults/burst_memory.sh [BUILD_DIR]   (env: BURST=10000 HOLD=30 KEEP=1)
source "$(dirname "$0")/../http/lib.sh"

BURST=${BURST:-10000}
HOLD=${HOLD:-30}
bench_servers "${1:-}"
bench_require curl
bench_init
ulimit -n $((BURST + 2048))
export DB_MAX_OPEN_CONNS=64 MAX_CONNECTIONS=$((BURST + 1024))
port=$(free_port)
start_tessary tessary "$BIN" "$port" http://127.0.0.1:1 ""
wait_port "$port" tessary
path=$("$BUILD/demo/tessary-demo-data" urls | awk '$1 == "product" {print $2}')
curl -sf -o /dev/null "http://127.0.0.1:$port$path" || { echo "the product page $path does not answer" >&2; exit 1; }
echo "server: $BIN; $BURST connections ask $path at once" >&2
python3 "$(dirname "$0")/client_load.py" burst "$port" "$path" "$BURST" "${PID[tessary]}" "$HOLD"
