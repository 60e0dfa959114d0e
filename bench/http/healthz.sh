#!/usr/bin/env bash
# Requests per second for GET /healthz through the whole middleware chain of the real binary,
# with wrk on loopback at 1 and 64 connections. Starts a private MariaDB for the two databases.
#   bench/http/healthz.sh [BUILD_DIR] [SECONDS]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-5}
binary=$build/src/app/tessary
[[ -x $binary ]] || { echo "no server binary at $binary (build the tessary target)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

work=$(mktemp -d)
dbdir=$work/db
server_pid=
cleanup() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"
    wait "$server_pid" || true
  fi
  "$root/scripts/db" stop "$dbdir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/db" start "$dbdir" >/dev/null
# shellcheck disable=SC1091
source "$dbdir/env"
mysql -uroot -S "$TESSARY_TEST_DB_SOCKET" -e "CREATE DATABASE bench_app; CREATE DATABASE bench_presta"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
key=$(python3 -c "import json; print(json.load(open('$root/tests/data/vectors/php_encryption.json'))['key'])")
(
  cd "$work"
  exec env -i PATH="$PATH" \
    APP_ADDR="127.0.0.1:$port" \
    APP_DB_DSN="root@unix($TESSARY_TEST_DB_SOCKET)/bench_app" \
    PRESTASHOP_DB_DSN="root@unix($TESSARY_TEST_DB_SOCKET)/bench_presta" \
    PRESTASHOP_COOKIE_KEY="$key" PRESTASHOP_COOKIE_IV=bench \
    PRESTASHOP_PROXY_TARGET="http://127.0.0.1:1" \
    "$binary" >/dev/null
) &
server_pid=$!
up=
for _ in $(seq 1 100); do
  if curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1; then
    up=1
    break
  fi
  sleep 0.1
done
[[ -n $up ]] || { echo "the server did not come up on port $port" >&2; exit 1; }

echo "GET /healthz, $(nproc) cores, ${seconds}s per run"
for conns in 1 64; do
  threads=$(( conns < $(nproc) ? conns : $(nproc) ))
  rps=$(wrk -t"$threads" -c"$conns" -d"${seconds}s" "http://127.0.0.1:$port/healthz" |
        awk '/Requests\/sec/ {print $2}')
  printf '%3d connections: %s requests/s\n' "$conns" "$rps"
done
