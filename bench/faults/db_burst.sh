#!/usr/bin/env bash
# A burst of page requests against the database pool: the demo shop (its catalogue, its stand-in
# for the PrestaShop application, a private MariaDB started like the demo's) behind the server on
# its default settings, then 2,000 connections at once on the demo's product page (wrk, for a
# bounded time). Prints what wrk counted (requests, non-2xx answers, socket errors), the statuses
# the server logged as failed answers, the database errors it logged, and the most
# connections MariaDB saw at once. Stops everything it started.
#
#   bench/faults/db_burst.sh [BUILD_DIR]     (default build-release; needs the targets tessary,
#                                             tessary-demo-data, tessary-demo-shop)
# Settings (environment):
#   CONNECTIONS=2000   wrk connections, all opened at once
#   DURATION=10        seconds of load
#   WRK_THREADS=8      wrk threads
#   BASELINE=DIR       also runs the binary DIR/src/app/tessary first ("before"), on the same
#                      database and shop
#   SERVER_ENV="K=V"   extra settings for the server (e.g. DB_MAX_OPEN_CONNS=0), both runs
#   KEEP=1             keeps the work folder (logs)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build-release}" && pwd)
CONNECTIONS=${CONNECTIONS:-2000}
DURATION=${DURATION:-10}
WRK_THREADS=${WRK_THREADS:-8}
DEMO_DATA=$BUILD/demo/tessary-demo-data
DEMO_SHOP=$BUILD/demo/tessary-demo-shop
BINS=()
NAMES=()
if [[ -n ${BASELINE:-} ]]; then
  BINS+=("$(cd "$BASELINE" && pwd)/src/app/tessary")
  NAMES+=(before)
fi
BINS+=("$BUILD/src/app/tessary")
NAMES+=(after)
for b in "${BINS[@]}" "$DEMO_DATA" "$DEMO_SHOP"; do
  [[ -x $b ]] || { echo "build $b first (cmake --build --preset release --target tessary tessary-demo-data tessary-demo-shop)" >&2; exit 1; }
done
for tool in wrk curl mariadb python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup)" >&2; exit 1; }
done

# wrk holds every connection, the server as many again plus its database sessions.
want=$((CONNECTIONS * 2 + 4096))
if (($(ulimit -n) < want)); then
  ulimit -n "$want" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi
(($(ulimit -n) > CONNECTIONS + 256)) || {
  echo "the descriptor limit $(ulimit -n) is too low for $CONNECTIONS connections" >&2
  exit 1
}

DIR=$(mktemp -d)
PIDS=()
DB_STARTED=""
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ -z $DB_STARTED ]] || "$ROOT/scripts/db" stop "$DIR/db" >/dev/null 2>&1 || true
  if [[ -n ${KEEP:-} ]]; then echo "kept $DIR" >&2; else rm -rf "$DIR"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
mkdir -p "$DIR/logs"

"$ROOT/scripts/db" start "$DIR/db" >"$DIR/logs/db.out"
DB_STARTED=1
SOCKET=$(sed -n 's/^TESSARY_TEST_DB_SOCKET=//p' "$DIR/db/env")
sql() { mariadb --no-defaults --protocol=socket --socket="$SOCKET" -uroot "$@"; }
sql -e 'CREATE DATABASE tessary_demo CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;'
"$DEMO_DATA" sql | sql tessary_demo
MAX_CONNECTIONS=$(sql -N -e 'SELECT @@max_connections')
PRODUCT=$("$DEMO_DATA" urls | awk '$1 == "product" {print $2}')
KEY=$("$DEMO_DATA" key)
IV=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

APP=$(free_port)
SHOP=$(free_port)
"$DEMO_SHOP" "127.0.0.1:$SHOP" "http://127.0.0.1:$APP" >"$DIR/logs/shop.log" 2>&1 &
PIDS+=($!)

# One run: a fresh app database, the server on defaults (plus SERVER_ENV), the burst, the counts.
burst() {  # NAME BINARY
  local name=$1 bin=$2 pid i code out
  sql -e "DROP DATABASE IF EXISTS tessary_app_$name; CREATE DATABASE tessary_app_$name;"
  sql -e 'FLUSH STATUS'  # Max_used_connections counts from here
  # shellcheck disable=SC2086
  (cd "$DIR" && exec env -i PATH="$PATH" APP_ADDR="127.0.0.1:$APP" \
    PRESTASHOP_DB_DSN="root@unix($SOCKET)/tessary_demo" \
    APP_DB_DSN="root@unix($SOCKET)/tessary_app_$name" \
    PRESTASHOP_PROXY_TARGET="http://127.0.0.1:$SHOP" PRESTASHOP_VERSION=8.2.1 \
    PRESTASHOP_COOKIE_KEY="$KEY" PRESTASHOP_COOKIE_IV="$IV" ${SERVER_ENV:-} \
    "$bin" >"$DIR/logs/$name.log" 2>"$DIR/logs/$name.stderr") &
  pid=$!
  PIDS+=("$pid")
  for i in $(seq 1 300); do
    curl -fsS -o /dev/null "http://127.0.0.1:$APP/readyz" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  code=$(curl -s -o "$DIR/page.html" -w '%{http_code}' "http://127.0.0.1:$APP$PRODUCT" || true)
  [[ $code == 200 ]] || {
    echo "$name: $PRODUCT answered $code" >&2
    tail -5 "$DIR/logs/$name.log" "$DIR/logs/$name.stderr" >&2
    exit 1
  }

  out=$(wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --timeout 10s \
    "http://127.0.0.1:$APP$PRODUCT")
  echo "$out" >"$DIR/logs/$name.wrk"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true

  local requests non2xx sockets used
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  non2xx=$(echo "$out" | awk -F': ' '/Non-2xx/ {print $2}')
  sockets=$(echo "$out" | awk '/Socket errors/ {sub(/^ *Socket errors: /, ""); print}')
  used=$(sql -N -e "SHOW GLOBAL STATUS LIKE 'Max_used_connections'" | awk '{print $2}')
  echo "== $name: $CONNECTIONS connections for ${DURATION}s on $PRODUCT (${SERVER_ENV:-default settings})"
  echo "   wrk: $requests requests, non-2xx ${non2xx:-0}, socket errors: ${sockets:-none}"
  # The access line is written before the error handler answers, so it says 200 for a failed
  # request: the error handler's own "request failed" lines carry the status sent.
  echo "   answers logged as failed: $(grep '"msg":"request failed"' "$DIR/logs/$name.log" |
    sed -n 's/.*"status":\([0-9]*\).*/\1/p' | sort | uniq -c | awk '{printf "%s x%s  ", $2, $1}')"
  echo "   database errors logged: $(grep -c -E 'Error 1040|Error 1203|Error 1226|Error 2013|Error 2002|Error 2006' \
    "$DIR/logs/$name.log" || true) (1040: $(grep -c 'Error 1040' "$DIR/logs/$name.log" || true), 2013: $(grep -c 'Error 2013' "$DIR/logs/$name.log" || true))"
  echo "   most MariaDB connections at once: $used (max_connections $MAX_CONNECTIONS)"
}

echo "cores=$(nproc) descriptors=$(ulimit -n)"
for i in "${!BINS[@]}"; do
  burst "${NAMES[$i]}" "${BINS[$i]}"
done
