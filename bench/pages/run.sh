#!/bin/sh
# Load run of the server's own pages on a generated large shop (1,000 categories, 100,000
# products, 5 languages, 30 countries): requests/s and p50/p99 latency of a product page and a
# category page through the tessary binary at 1 and 64 connections (wrk), beside the database
# floor: the same page's statements run back to back by a bare client on one connection per
# client (bench/pages/floor.cpp), in the same run. The binary runs twice, with the navigation
# cache (NAV_CACHE_TTL=30s, "nav") and without it ("nonav"), each with at most 64 database
# connections, as many as the floor uses at 64 clients. Prints each result and the ratios
# page / floor.
#
#   bench/pages/run.sh [BUILD_DIR]      (env: DURATION=10 KEEP=1)
set -eu

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-build}
BIN=$BUILD/src/app/tessary
FLOOR=$BUILD/bench/pages/pages_floor
SHOP_SQL=$BUILD/bench/pages/pages_shop_sql
DURATION=${DURATION:-10}
for b in "$BIN" "$FLOOR" "$SHOP_SQL"; do
  [ -x "$b" ] || { echo "build $b first (ninja -C $BUILD tessary pages_floor pages_shop_sql)" >&2; exit 1; }
done
BIN=$(cd "$(dirname "$BIN")" && pwd)/tessary
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

DIR=$(mktemp -d)
PIDS=""
DB_STARTED=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$DB_STARTED" ] || "$ROOT/scripts/db" stop "$DIR/db" >/dev/null 2>&1 || true
  if [ -n "${KEEP:-}" ]; then echo "kept $DIR" >&2; else rm -rf "$DIR"; fi
}
trap cleanup EXIT INT TERM
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
NAV=$(free_port)
NONAV=$(free_port)
SHOP=$(free_port)  # nothing listens: every page of the run must be ours
mkdir -p "$DIR/logs"

"$ROOT/scripts/db" start "$DIR/db" >"$DIR/logs/db.out"
DB_STARTED=1
SOCKET=$(sed -n 's/^TESSARY_TEST_DB_SOCKET=//p' "$DIR/db/env")
mariadb --no-defaults -S "$SOCKET" -uroot -e "CREATE DATABASE bench_app_nav; CREATE DATABASE bench_app_nonav; CREATE DATABASE bench_shop"
echo "generating the large shop..." >&2
"$SHOP_SQL" | mariadb --no-defaults -S "$SOCKET" -uroot bench_shop
DSN="root@unix($SOCKET)/bench_shop"

KEY=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["key"])' \
  "$ROOT/tests/data/vectors/php_encryption.json")
start() {  # PORT NAME NAV_CACHE_TTL
  (cd "$DIR" && exec env APP_ADDR="127.0.0.1:$1" \
    APP_DB_DSN="root@unix($SOCKET)/bench_app_$2" PRESTASHOP_DB_DSN="$DSN" \
    PRESTASHOP_COOKIE_KEY="$KEY" PRESTASHOP_COOKIE_IV=bench-iv \
    PRESTASHOP_PROXY_TARGET="http://127.0.0.1:$SHOP" DB_MAX_OPEN_CONNS=64 DB_MAX_IDLE_CONNS=64 \
    NAV_CACHE_TTL="$3" METRICS_ADDR="127.0.0.1:$(free_port)" "$BIN" >"$DIR/logs/$2.log" \
    2>"$DIR/logs/$2.stderr") &
  PIDS="$PIDS $!"
}
start "$NAV" nav 30s
start "$NONAV" nonav 0
for port in "$NAV" "$NONAV"; do
  i=0
  until python3 -c "import socket; socket.create_connection(('127.0.0.1',$port),1)" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "the server never listened" >&2; cat "$DIR"/logs/* >&2; exit 1; }; sleep 0.1
  done
done

# A product in the middle of the catalog and a category of the last level (about 100 products,
# so a full grid of 48), both in English under its prefix.
PRODUCT_ID=54321
CATEGORY_ID=900
PRODUCT_PATH="/en/$PRODUCT_ID-product-$PRODUCT_ID-en.html"
CATEGORY_PATH="/en/$CATEGORY_ID-category-$CATEGORY_ID-en"
for port in "$NAV" "$NONAV"; do
  for path in "$PRODUCT_PATH" "$CATEGORY_PATH"; do
    code=$(curl -s -o "$DIR/page.html" -w '%{http_code}' "http://127.0.0.1:$port$path")
    [ "$code" = 200 ] || { echo "$path answered $code" >&2; cat "$DIR/page.html" >&2; exit 1; }
  done
done

ms() {  # wrk's latency text (us, ms or s) in ms
  awk '{v=$1; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}'
}
page() {  # NAME PATH CONNECTIONS PORT KIND
  threads=4; [ "$3" -ge 4 ] || threads=$3
  out=$(wrk -t"$threads" -c"$3" -d"${DURATION}s" --latency "http://127.0.0.1:$4$2")
  rps=$(echo "$out" | awk '/^Requests\/sec/ {print $2}')
  p50=$(echo "$out" | awk '/^ +50%/ {print $2}' | ms)
  p99=$(echo "$out" | awk '/^ +99%/ {print $2}' | ms)
  errs=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ')
  printf '%-5s %-8s c=%-3s %10s req/s  p50 %8s ms  p99 %8s ms  %s\n' "$5" "$1" "$3" "$rps" "$p50" "$p99" "$errs"
  echo "$5 $1 $3 $rps $p50 $p99" >>"$DIR/results"
}
floor() {  # NAME PATH ID CLIENTS
  # The SQL layer reports slow statements on the same output; the result is the "floor" line.
  line=$("$FLOOR" "$DSN" "$1" "$2" "$3" "$4" "$DURATION" | grep "^floor ") || true
  [ -n "$line" ] || { echo "floor $1 c=$4 failed (see $DIR/db/mariadbd.log; KEEP=1 keeps it)" >&2; return 0; }
  set -- $line
  printf 'floor %-8s c=%-3s %10s req/s  p50 %8s ms  p99 %8s ms  (mean %s ms)\n' "$2" "$3" "$4" "$6" "$7" "$5"
  echo "floor $2 $3 $4 $6 $7" >>"$DIR/results"
}

echo "cores=$(nproc) duration=${DURATION}s"
for c in 1 64; do
  page product "$PRODUCT_PATH" $c "$NAV" nav
  page product "$PRODUCT_PATH" $c "$NONAV" nonav
  floor product "$PRODUCT_PATH" $PRODUCT_ID $c
  page category "$CATEGORY_PATH" $c "$NAV" nav
  page category "$CATEGORY_PATH" $c "$NONAV" nonav
  floor category "$CATEGORY_PATH" $CATEGORY_ID $c
done

echo
awk '
  { key = $2 " " $3; rps[$1 " " key] = $4; p50[$1 " " key] = $5; p99[$1 " " key] = $6 }
  END {
    split("product category", pages, " ")
    for (i = 1; i <= 2; i++) for (c = 1; c <= 64; c += 63) for (n = 1; n <= 2; n++) {
      kind = n == 1 ? "nav" : "nonav"
      k = pages[i] " " c; f = "floor " k; p = kind " " k
      if (!(f in rps) || !(p in rps) || rps[f] == 0 || p50[f] == 0) continue
      printf "%-8s c=%-3d %-5s page/floor: p50 latency %.2f  p99 latency %.2f  throughput %.2f\n",
        pages[i], c, kind, p50[p] / p50[f], p99[p] / p99[f], rps[p] / rps[f]
    }
  }' "$DIR/results"
