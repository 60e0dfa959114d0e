#!/usr/bin/env bash
# Every side-by-side figure in one run on this machine, printed as one markdown table:
#   /healthz of the server            vs nginx answering `return 200` itself
#   a small answer through the proxy  vs nginx proxy_pass to the same upstream (an nginx)
#   a product page of the demo shop   vs the same page from Varnish's cache (hits only)
#   product and category pages        vs the database floor (bench/pages/run.sh, when present)
# each at 1 and 64 connections (wrk on loopback).
#
#   bench/compare.sh [BUILD_DIR]     (default build-release; env DURATION=5s, KEEP=1, NGINX_LOG)
#
# Columns: requests/s of ours and theirs, ours/theirs, and p50 / p99 latency of ours and theirs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/http/nginx.sh"
build=$(cd "${1:-$root/build-release}" && pwd)
duration=${DURATION:-5s}
binary=$build/src/app/tessary
demo_data=$build/demo/tessary-demo-data
for f in "$binary" "$demo_data"; do
  [[ -x $f ]] || { echo "missing $f (cmake --build --preset release)" >&2; exit 1; }
done
for tool in wrk nginx varnishd curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
db_started=""
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ -z $db_started ]] || "$root/scripts/db" stop "$work/db" >/dev/null 2>&1 || true
  if [[ -n ${KEEP:-} ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_http() {  # URL
  local i
  for i in $(seq 1 150); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "nothing answers $1" >&2
  cat "$work"/logs/*.stderr >&2 2>/dev/null || true
  exit 1
}
cores=$(nproc)
up=$(free_port) ngx=$(free_port) ours=$(free_port) cache=$(free_port)

# The upstream: nginx serving a small static file.
mkdir -p "$work/www" "$work/logs"
head -c 512 /dev/zero | tr '\0' 's' >"$work/www/small.txt"
chmod -R a+rX "$work"
# nginx as the yardstick logs every request to a file, as we do (NGINX_LOG: which line); the
# upstream stands for the shop and logs nothing.
DIR=$work
nginx_conf upstream "$cores" off "server { listen 127.0.0.1:$up reuseport; root $work/www; sendfile on; }"
nginx_conf front "$cores" on "upstream shop { server 127.0.0.1:$up; keepalive 256; }
  server { listen 127.0.0.1:$ngx;
    location = /healthz { default_type application/json; return 200 '{\"status\":\"ok\"}'; }
    location / { proxy_pass http://shop; proxy_http_version 1.1;
                 proxy_set_header Connection \"\"; proxy_set_header Host \$host; } }"
nginx -e "$work/logs/upstream.stderr" -p "$work" -c "$work/upstream.conf" &
pids+=($!)
nginx -e "$work/logs/front.stderr" -p "$work" -c "$work/front.conf" &
pids+=($!)

# The server as an operator runs it, on the demo shop, its log on a file; the upstream serves
# what it proxies.
"$root/scripts/db" start "$work/db" >"$work/logs/db.out"
db_started=1
sock=$(sed -n 's/^TESSARY_TEST_DB_SOCKET=//p' "$work/db/env")
mariadb --no-defaults -S "$sock" -uroot -e "CREATE DATABASE bench_app; CREATE DATABASE bench_shop"
"$demo_data" sql | mariadb --no-defaults -S "$sock" -uroot bench_shop
(
  cd "$root"
  exec env -i PATH="$PATH" APP_ADDR="127.0.0.1:$ours" \
    APP_DB_DSN="root@unix($sock)/bench_app" PRESTASHOP_DB_DSN="root@unix($sock)/bench_shop" \
    PRESTASHOP_COOKIE_KEY="$("$demo_data" key)" PRESTASHOP_COOKIE_IV=bench-iv \
    PRESTASHOP_VERSION=8.2.1 PRESTASHOP_PROXY_TARGET="http://127.0.0.1:$up" \
    METRICS_ADDR="127.0.0.1:$(free_port)" \
    "$binary" >"$work/logs/tessary.log" 2>"$work/logs/tessary.stderr"
) &
pids+=($!)

# Varnish in front of the server, keeping every page: the cookie is not part of the key and no
# Set-Cookie is stored.
cat >"$work/cache.vcl" <<EOF
vcl 4.1;
backend tessary { .host = "127.0.0.1"; .port = "$ours"; }
sub vcl_recv { unset req.http.Cookie; return (hash); }
sub vcl_backend_response {
  unset beresp.http.Set-Cookie;
  set beresp.ttl = 1h;
  set beresp.uncacheable = false;
  return (deliver);
}
EOF
mkdir -p "$work/varnish"
varnishd -F -n "$work/varnish" -a "127.0.0.1:$cache" -f "$work/cache.vcl" -s malloc,256m \
  -p "thread_pool_min=$((cores * 4))" >"$work/logs/varnish.stderr" 2>&1 &
pids+=($!)

wait_http "http://127.0.0.1:$up/small.txt"
wait_http "http://127.0.0.1:$ngx/healthz"
wait_http "http://127.0.0.1:$ours/readyz"

# A returning visitor: a browser's cookie from a first visit, sent on every later request.
browser="Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0"
product=$("$demo_data" urls | awk '$1 == "product" {print $2}')
status=$(curl -s -o /dev/null -w '%{http_code}' -A "$browser" -c "$work/jar" \
  "http://127.0.0.1:$ours$product")
[[ $status == 200 ]] || { echo "the product page answers $status, not 200" >&2; exit 1; }
# curl's jar marks HttpOnly cookies with a "#HttpOnly_" prefix; other "#" lines are comments.
cookie=$(awk '{sub(/^#HttpOnly_/, "")} !/^#/ && NF >= 7 {printf "%s%s=%s", sep, $6, $7; sep="; "}' \
  "$work/jar")
[[ -n $cookie ]] || { echo "the first visit got no cookie" >&2; exit 1; }
if curl -s -o /dev/null -D - -A "$browser" -H "Cookie: $cookie" "http://127.0.0.1:$ours$product" |
    grep -qi '^set-cookie:'; then
  echo "a returning visit still gets a new cookie; the figures would be first visits" >&2
  exit 1
fi
wait_http "http://127.0.0.1:$cache$product"  # the one miss: Varnish fetches and keeps the page

# One wrk run: "req/s p50_ms p99_ms errors".
measure() {  # URL CONNECTIONS [wrk args...]
  local url=$1 conns=$2 threads out
  shift 2
  threads=$(( conns < 4 ? conns : 4 ))
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" --latency "$@" "$url")
  echo "$out" | awk '
    function ms(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v + 0 }
      if (v ~ /s$/)  { sub(/s$/, "", v); return v * 1000 }
      return v
    }
    /^Requests\/sec/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    /Non-2xx|Socket errors/ { err = err $0 " " }
    END { printf "%s %s %s %s\n", rps, p50, p99, (err == "" ? "-" : "errors") }'
}

rows=()
compare() {  # LABEL OURS_URL THEIRS_URL [wrk args...]
  local label=$1 a=$2 b=$3 conns o t
  shift 3
  for conns in 1 64; do
    o=$(measure "$a" "$conns" "$@")
    t=$(measure "$b" "$conns" "$@")
    rows+=("| $label | $conns | $(echo "$o $t" | awk '{
      note = ($4 != "-" || $8 != "-") ? " (errors: see the logs with KEEP=1)" : ""
      printf "%.0f | %.0f | %.2f | %.2f / %.2f | %.2f / %.2f |%s",
        $1, $5, $1 / $5, $2, $6, $3, $7, note }')")
    echo "  done: $label at $conns connection(s)" >&2
  done
}

echo "measuring ($duration per run, $cores cores)..." >&2
compare "/healthz vs nginx \`return 200\`" \
  "http://127.0.0.1:$ours/healthz" "http://127.0.0.1:$ngx/healthz"
compare "proxy, 512-byte answer, vs nginx proxy_pass" \
  "http://127.0.0.1:$ours/small.txt" "http://127.0.0.1:$ngx/small.txt"
hits_before=$(varnishstat -n "$work/varnish" -1 -f MAIN.cache_hit 2>/dev/null | awk '{print $2}')
misses_before=$(varnishstat -n "$work/varnish" -1 -f MAIN.cache_miss 2>/dev/null | awk '{print $2}')
compare "product page vs Varnish cache hit" \
  "http://127.0.0.1:$ours$product" "http://127.0.0.1:$cache$product" \
  -H "User-Agent: $browser" -H "Cookie: $cookie"
misses_after=$(varnishstat -n "$work/varnish" -1 -f MAIN.cache_miss 2>/dev/null | awk '{print $2}')
hits_after=$(varnishstat -n "$work/varnish" -1 -f MAIN.cache_hit 2>/dev/null | awk '{print $2}')

# The pages against the database floor: bench/pages/run.sh measures both on its large shop; its
# "page NAME c=N RPS req/s p50 X ms p99 Y ms" and "floor ..." lines become rows here.
if [[ -x $root/bench/pages/run.sh ]]; then
  echo "  running bench/pages/run.sh (the large shop and its database floor)..." >&2
  if DURATION=${duration%s} "$root/bench/pages/run.sh" "$build" >"$work/pages.out" 2>"$work/pages.err"; then
    while IFS= read -r row; do
      rows+=("$row")
    done < <(awk '
      # "nav" lines are pages with the navigation cache, "nonav" without it, "floor" the queries.
      $1 == "nav" || $1 == "nonav" || $1 == "floor" {
        c = $3; sub(/^c=/, "", c); key = $2 " " c
        rps[$1, key] = $4; p50[$1, key] = $7; p99[$1, key] = $10
        if ($1 != "floor" && !(($1, key) in seen)) { seen[$1, key] = 1; order[++n] = $1 " " key }
      }
      END {
        for (i = 1; i <= n; i++) {
          split(order[i], part, " "); kind = part[1]; k = part[2] " " part[3]
          if (!(("floor", k) in rps)) continue
          cache = kind == "nav" ? "navigation cache on" : "navigation cache off"
          printf "| %s page (%s) vs its queries back to back (database floor, large shop) | %d | %.0f | %.0f | %.2f | %.2f / %.2f | %.2f / %.2f |\n",
            part[2], cache, part[3], rps[kind, k], rps["floor", k], rps[kind, k] / rps["floor", k],
            p50[kind, k], p50["floor", k], p99[kind, k], p99["floor", k]
        }
      }' "$work/pages.out")
  else
    echo "bench/pages/run.sh failed:" >&2
    tail -20 "$work/pages.err" >&2
  fi
fi

echo
echo "$(date -u +%Y-%m-%d), $cores cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), wrk $duration per run on loopback"
echo
echo "| comparison | connections | ours req/s | theirs req/s | ours/theirs | p50 ms ours / theirs | p99 ms ours / theirs |"
echo "|---|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${rows[@]}"
echo
echo "Varnish during its runs: $((hits_after - hits_before)) cache hits, $((misses_after - misses_before)) misses."
