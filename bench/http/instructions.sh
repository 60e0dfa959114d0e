#!/usr/bin/env bash
# Instructions per request under callgrind: one event loop, N keep-alive requests on one
# connection, counted from the first request to the last. Unlike wrk's rates, the count hardly
# moves with what else the machine is doing, so it shows what a change to the request path
# costs or saves even on a busy machine. Five cases: GET /healthz and a proxied 512-byte GET
# (from a private nginx upstream), each with wrk's two request fields and with a browser's
# thirteen, and the proxied one once more with the shop's visitor cookie among the browser's.
# Prints one markdown table.
#
#   bench/http/instructions.sh [BUILD_DIR]    (BASELINE=OTHER_BUILD_DIR adds that build's
#                                              binary and the ratios; N=2000 requests per case)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/http/lib.sh
command -v valgrind >/dev/null || { echo "needs valgrind (scripts/setup installs it)" >&2; exit 1; }
bench_servers "${1:-}"
bench_init
N=${N:-2000}

UP=$(free_port)
mkdir -p "$DIR/www"
head -c 512 /dev/zero | tr '\0' 's' >"$DIR/www/small.txt"
chmod -R a+rX "$DIR/www"
nginx_conf upstream 1 off "server { listen 127.0.0.1:$UP; root $DIR/www; keepalive_requests 1000000; }"
start_nginx upstream ""
wait_port "$UP"

BROWSER=$'Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\nAccept-Language: fr-FR,fr;q=0.9,en-US;q=0.8,en;q=0.7\r\nAccept-Encoding: gzip, deflate, br\r\nReferer: http://shop.example/fr/3-vetements\r\nCookie: _ga=GA1.1.123456789.1700000000; _gid=GA1.1.987654321.1700000000; consent=yes\r\nSec-Fetch-Dest: document\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: same-origin\r\nUpgrade-Insecure-Requests: 1\r\nCache-Control: max-age=0\r\nConnection: keep-alive\r\n'

# count BINARY PATH EXTRA_FIELDS: instructions per request.
count() {
  local binary=$1 path=$2 extra=$3 port out
  port=$(free_port)
  out=$DIR/callgrind.$port
  (
    cd "$BENCH_ROOT"
    export APP_ADDR="127.0.0.1:$port" APP_DB_DSN="root@unix($DB_SOCKET)/bench_app" \
      PRESTASHOP_DB_DSN="root@unix($DB_SOCKET)/bench_shop" PRESTASHOP_COOKIE_KEY="$COOKIE_KEY" \
      PRESTASHOP_COOKIE_IV=bench-iv PRESTASHOP_PROXY_TARGET="http://127.0.0.1:$UP" APP_THREADS=1 \
      METRICS_ADDR="127.0.0.1:$(free_port)"
    exec valgrind --tool=callgrind --callgrind-out-file="$out" "$binary" \
      >"$DIR/logs/cg.$port.log" 2>"$DIR/logs/cg.$port.stderr"
  ) &
  local pid=$!
  BENCH_PIDS+=("$pid")
  local i
  for i in $(seq 300); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/healthz" && break
    sleep 0.2
  done
  # A first request through the path warms what it builds once (the upstream connection).
  curl -sf -o /dev/null "http://127.0.0.1:$port$path" || true
  callgrind_control -z "$pid" >/dev/null 2>&1
  EXTRA=$extra python3 - "$port" "$path" "$N" <<'PY'
import os, socket, sys
port, path, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
req = (f"GET {path} HTTP/1.1\r\nHost: shop.example\r\nUser-Agent: wrk\r\n" + os.environ["EXTRA"] +
       "\r\n").encode()
s = socket.create_connection(("127.0.0.1", port))
for _ in range(n):
    s.sendall(req)
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = int([l.split(b":")[1] for l in head.split(b"\r\n")
                  if l.lower().startswith(b"content-length")][0])
    while len(rest) < length:
        rest += s.recv(65536)
PY
  callgrind_control -d "$pid" >/dev/null 2>&1
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  local total
  total=$(callgrind_annotate "$out.1" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  echo $((total / N))
}

# A returning visitor's browser also sends the shop's own cookie with every asset of a page.
VISITOR=$(printf '%s' '{"entries": [["date_add", "2026-12-21 10:00:00"], ["id_lang", "1"],
    ["id_currency", "1"], ["id_guest", "12"], ["id_connections", "40"], ["id_cart", "5"],
    ["iso_code_country", "FR"]]}' |
  PRESTASHOP_PROXY_TARGET=http://127.0.0.1:1 PRESTASHOP_DB_DSN="root@unix($DB_SOCKET)/bench_shop" \
    PRESTASHOP_COOKIE_KEY="$COOKIE_KEY" PRESTASHOP_COOKIE_IV=bench-iv "$BIN" cookie encode)
SHOPPER=${BROWSER/consent=yes/consent=yes; PrestaShop-bench=$VISITOR}

PATHS=(/healthz /healthz /small.txt /small.txt /small.txt)
LABELS=("wrk's 2 fields" "a browser's 13 fields" "wrk's 2 fields" "a browser's 13 fields"
  "a browser's 13 fields and the shop's cookie")
EXTRAS=("" "$BROWSER" "" "$BROWSER" "$SHOPPER")
echo "### Instructions per request (callgrind, one loop, $N keep-alive requests)"
echo
if [[ -n $BEFORE_BIN ]]; then
  echo "| request | fields | tessary | before | tessary/before |"
  echo "|---|---|---:|---:|---:|"
else
  echo "| request | fields | tessary |"
  echo "|---|---|---:|"
fi
for i in "${!PATHS[@]}"; do
  path=${PATHS[$i]} label=${LABELS[$i]} extra=${EXTRAS[$i]}
  what="GET $path"
  [[ $path == /small.txt ]] && what="GET $path through the proxy (512 B)"
  ours=$(count "$BIN" "$path" "$extra")
  if [[ -n $BEFORE_BIN ]]; then
    theirs=$(count "$BEFORE_BIN" "$path" "$extra")
    ratio=$(python3 -c "print(f'{$ours / $theirs:.2f}')")
    echo "| $what | $label | $ours | $theirs | $ratio |"
  else
    echo "| $what | $label | $ours |"
  fi
done
