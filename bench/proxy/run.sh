#!/bin/sh
# Load run on loopback: requests/s and latency of a small and a 1 MiB answer from the same upstream
# (a private nginx serving static files), fetched directly, through the tessary binary (full
# middleware chain, its log on a file) and through nginx's proxy_pass with a keep-alive upstream.
# Prints each wrk result and the ratios tessary / nginx.
#
#   bench/proxy/run.sh [BUILD_DIR]      (env: DURATION=10s CONNECTIONS=64 WRK_THREADS=4 KEEP=1 PERF=1)
#
# BASELINE=OTHER_BUILD_DIR runs that build's binary too ("before"), against the same upstream and
# databases in the same run, so a change can be judged by before/nginx against tessary/nginx.
set -eu

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-build}
BIN=$BUILD/src/app/tessary
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
CORES=$(nproc)
WRK_THREADS=${WRK_THREADS:-4}
[ -x "$BIN" ] || { echo "build $BIN first (ninja -C $BUILD tessary)" >&2; exit 1; }
BIN=$(cd "$(dirname "$BIN")" && pwd)/tessary
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 1; }

DIR=$(mktemp -d)
PIDS=""
DB_STARTED=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$DB_STARTED" ] || "$ROOT/scripts/db" stop "$DIR/db" >/dev/null 2>&1 || true
  # KEEP=1 leaves the server's log and the wrk output for a look afterwards.
  if [ -n "${KEEP:-}" ]; then echo "kept $DIR" >&2; else rm -rf "$DIR"; fi
}
trap cleanup EXIT INT TERM
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
UP=$(free_port)
NGX=$(free_port)
OURS=$(free_port)

mkdir -p "$DIR/www" "$DIR/logs"
head -c 512 /dev/zero | tr '\0' 's' >"$DIR/www/small.txt"
head -c 1048576 /dev/urandom >"$DIR/www/big.bin"
# nginx workers drop to an unprivileged user when started as root.
chmod -R a+rX "$DIR"

# One nginx process tree per role so the upstream and the nginx proxy do not share workers.
nginx_conf() {
  cat <<EOF
worker_processes $CORES;
daemon off;
pid $DIR/$1.pid;
error_log $DIR/logs/$1.error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $DIR/$1.body;
  proxy_temp_path $DIR/$1.proxy;
  fastcgi_temp_path $DIR/$1.fcgi;
  uwsgi_temp_path $DIR/$1.uwsgi;
  scgi_temp_path $DIR/$1.scgi;
  keepalive_requests 1000000;
  $2
}
EOF
}
nginx_conf upstream "server { listen 127.0.0.1:$UP; root $DIR/www; sendfile on; }" \
  >"$DIR/upstream.conf"
nginx_conf proxy "upstream shop { server 127.0.0.1:$UP; keepalive 256; }
  server { listen 127.0.0.1:$NGX;
    location / { proxy_pass http://shop; proxy_http_version 1.1;
                 proxy_set_header Connection \"\"; proxy_set_header Host \$host; } }" \
  >"$DIR/proxy.conf"

nginx -e "$DIR/logs/upstream.stderr" -p "$DIR" -c "$DIR/upstream.conf" &
PIDS="$PIDS $!"
nginx -e "$DIR/logs/proxy.stderr" -p "$DIR" -c "$DIR/proxy.conf" &
PIDS="$PIDS $!"

# The binary as an operator runs it: both databases on the private MariaDB, stdout to a log file.
"$ROOT/scripts/db" start "$DIR/db" >"$DIR/logs/db.out"
DB_STARTED=1
SOCKET=$(sed -n 's/^TESSARY_TEST_DB_SOCKET=//p' "$DIR/db/env")
mariadb --no-defaults -S "$SOCKET" -uroot -e "CREATE DATABASE bench_app; CREATE DATABASE bench_shop;
  CREATE TABLE bench_shop.ps_configuration (id_configuration INT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    id_shop_group INT UNSIGNED NULL, id_shop INT UNSIGNED NULL, name VARCHAR(254) NOT NULL,
    value MEDIUMTEXT, date_add DATETIME NOT NULL, date_upd DATETIME NOT NULL, KEY name (name))"
KEY=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["key"])' \
  "$ROOT/tests/data/vectors/php_encryption.json")
start_tessary() {  # BINARY PORT NAME
  (cd "$ROOT" && exec env APP_ADDR="127.0.0.1:$2" \
    APP_DB_DSN="root@unix($SOCKET)/bench_app" PRESTASHOP_DB_DSN="root@unix($SOCKET)/bench_shop" \
    PRESTASHOP_COOKIE_KEY="$KEY" PRESTASHOP_COOKIE_IV=bench-iv \
    PRESTASHOP_PROXY_TARGET="http://127.0.0.1:$UP" \
    "$1" >"$DIR/logs/$3.log" 2>"$DIR/logs/$3.stderr") &
}
start_tessary "$BIN" "$OURS" tessary
TESSARY_PID=$!
PIDS="$PIDS $TESSARY_PID"
BEFORE=""
if [ -n "${BASELINE:-}" ]; then
  BEFORE=$(free_port)
  start_tessary "$(cd "$BASELINE/src/app" && pwd)/tessary" "$BEFORE" before
  PIDS="$PIDS $!"
fi

wait_port() {
  i=0
  until python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "port $1 never opened" >&2; exit 1; }; sleep 0.1
  done
}
wait_port "$UP"; wait_port "$NGX"; wait_port "$OURS"
[ -z "$BEFORE" ] || wait_port "$BEFORE"
for port in "$UP" "$NGX" "$OURS" $BEFORE; do
  curl -sf -o /dev/null "http://127.0.0.1:$port/big.bin" || { echo "port $port does not serve" >&2; cat "$DIR"/logs/* >&2; exit 1; }
done

# wrk's "Requests/sec" and mean latency (in ms) of one run.
run() {
  if [ -n "${PERF:-}" ] && [ "$3 $2" = "tessary small.txt" ]; then
    # PERF=1 samples the binary's stacks during this run into DIR/perf.data (use with KEEP=1).
    # PERF=dwarf records user stacks too (the build keeps no frame pointers).
    graph=-g; [ "$PERF" != dwarf ] || graph="--call-graph dwarf,8192"
    perf record -q -F 997 $graph -p "$TESSARY_PID" -o "$DIR/perf.data" -- sleep 5 >/dev/null 2>&1 &
  fi
  out=$(wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$1/$2")
  rps=$(echo "$out" | awk '/^Requests\/sec/ {print $2}')
  lat=$(echo "$out" | awk '/^ +Latency +[0-9]/ {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}')
  p99=$(echo "$out" | awk '/^ +99%/ {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}')
  errs=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ')
  printf '%-8s %-10s %12s req/s  mean %8s ms  p99 %8s ms  %s\n' "$3" "$2" "$rps" "$lat" "$p99" "$errs"
  echo "$3 $2 $rps $lat $p99" >>"$DIR/results"
}

echo "cores=$CORES wrk -t$WRK_THREADS -c$CONNECTIONS -d$DURATION"
# What the server costs answering by itself (health check through the same middleware).
run "$OURS" healthz bare
for file in small.txt big.bin; do
  run "$UP" "$file" direct
  run "$OURS" "$file" tessary
  [ -z "$BEFORE" ] || run "$BEFORE" "$file" before
  run "$NGX" "$file" nginx
done

echo
awk '
  { rps[$1 " " $2] = $3; lat[$1 " " $2] = $4; p99[$1 " " $2] = $5 }
  END {
    split("small.txt big.bin", files, " ")
    for (i = 1; i <= 2; i++) {
      f = files[i]
      printf "%-10s tessary/nginx: req/s %.2f  mean latency %.2f  p99 %.2f   (tessary/direct req/s %.2f)\n", f,
        rps["tessary " f] / rps["nginx " f], lat["tessary " f] / lat["nginx " f],
        p99["tessary " f] / p99["nginx " f], rps["tessary " f] / rps["direct " f]
    }
    if (("before " files[1]) in rps) {
      for (i = 1; i <= 2; i++) {
        f = files[i]
        printf "%-10s before/nginx:  req/s %.2f  mean latency %.2f  p99 %.2f   (tessary/before req/s %.2f)\n", f,
          rps["before " f] / rps["nginx " f], lat["before " f] / lat["nginx " f],
          p99["before " f] / p99["nginx " f], rps["tessary " f] / rps["before " f]
      }
    }
    printf "tessary answering /healthz itself: %.0f req/s (proxying a small answer: %.2f of that)\n",
      rps["bare healthz"], rps["tessary small.txt"] / rps["bare healthz"]
  }' "$DIR/results"
