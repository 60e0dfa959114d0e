#!/usr/bin/env bash
# GET /healthz through the real binary: requests/s with wrk -t4 -c64 (3 runs: min/median/max)
# and system calls per request (strace -c -f during a wrk run), for this build and, with
# BASELINE=BUILD_DIR, for another build's binary in the same run.
#   bench/http/syscalls.sh [BUILD_DIR] [SECONDS]
#   env: BASELINE=BUILD_DIR, APP_THREADS=N, SERVER_CPUS=0,1 (the server pinned with taskset)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-5}
for tool in wrk strace curl python3; do
  command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
binaries=("$build/src/app/tessary")
names=(this)
if [[ -n ${BASELINE:-} ]]; then
  binaries+=("$(cd "$BASELINE" && pwd)/src/app/tessary")
  names+=(baseline)
fi
for b in "${binaries[@]}"; do [[ -x $b ]] || { echo "no server binary at $b" >&2; exit 1; }; done

work=$(mktemp -d)
dbdir=$work/db
server_pid=
cleanup() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"; wait "$server_pid" || true
  fi
  "$root/scripts/db" stop "$dbdir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
"$root/scripts/db" start "$dbdir" >/dev/null
# shellcheck disable=SC1091
source "$dbdir/env"
mysql -uroot -S "$TESSARY_TEST_DB_SOCKET" -e "CREATE DATABASE bench_app; CREATE DATABASE bench_presta;
  CREATE TABLE bench_presta.ps_configuration (id_configuration INT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    id_shop_group INT UNSIGNED NULL, id_shop INT UNSIGNED NULL, name VARCHAR(254) NOT NULL,
    value MEDIUMTEXT, date_add DATETIME NOT NULL, date_upd DATETIME NOT NULL, KEY name (name))"
key=$(python3 -c "import json; print(json.load(open('$root/tests/data/vectors/php_encryption.json'))['key'])")

start() {  # binary port
  (
    cd "$work"
    exec env -i PATH="$PATH" APP_ADDR="127.0.0.1:$2" ${APP_THREADS:+APP_THREADS=$APP_THREADS} \
      APP_DB_DSN="root@unix($TESSARY_TEST_DB_SOCKET)/bench_app" \
      PRESTASHOP_DB_DSN="root@unix($TESSARY_TEST_DB_SOCKET)/bench_presta" \
      PRESTASHOP_COOKIE_KEY="$key" PRESTASHOP_COOKIE_IV=bench \
      PRESTASHOP_PROXY_TARGET="http://127.0.0.1:1" ${SERVER_CPUS:+taskset -c $SERVER_CPUS} "$1" >/dev/null
  ) &
  server_pid=$!
  for _ in $(seq 1 100); do
    curl -fs "http://127.0.0.1:$2/healthz" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "the server did not come up" >&2; exit 1
}
stop() { kill -TERM "$server_pid"; wait "$server_pid" || true; server_pid=; }

echo "GET /healthz, wrk -t4 -c64 -d${seconds}s, $(nproc) cores${SERVER_CPUS:+, server on CPUs $SERVER_CPUS}${APP_THREADS:+, APP_THREADS=$APP_THREADS}"
for i in "${!binaries[@]}"; do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  start "${binaries[$i]}" "$port"
  runs=()
  for _ in 1 2 3; do
    runs+=("$(wrk -t4 -c64 -d"${seconds}s" "http://127.0.0.1:$port/healthz" | awk '/Requests\/sec/ {print $2}')")
  done
  sorted=$(printf '%s\n' "${runs[@]}" | sort -n | tr '\n' ' ')
  # System calls per request: strace every thread during one wrk run, divide by its requests.
  strace -c -f -q -p "$server_pid" -o "$work/strace.$i" &
  tracer=$!
  sleep 1
  requests=$(wrk -t4 -c64 -d"${seconds}s" "http://127.0.0.1:$port/healthz" | awk '/requests in/ {print $1}')
  kill -INT "$tracer"; wait "$tracer" || true
  calls=$(awk 'NR>2 && $NF!="total" && $4+0>0 {n+=$4} END {print n}' "$work/strace.$i")
  printf '%-8s requests/s min/median/max: %s  syscalls/request: %s (%s calls / %s requests)\n' \
    "${names[$i]}" "$sorted" "$(python3 -c "print(round($calls/$requests, 2))")" "$calls" "$requests"
  awk 'NR>2 && $NF!="total" && $4+0>0 {printf "    %-16s %s\n", $NF, $4}' "$work/strace.$i" | sort -k2 -nr | head -8
  stop
done
