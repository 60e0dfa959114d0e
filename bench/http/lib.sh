# Shared by bench/http/healthz.sh and bench/proxy/run.sh (sourced, not run): private MariaDB,
# server start and stop with CPU placement, wrk runs with CPU per request, syscall counts with
# strace, and the markdown table. Bash.
#
# Settings (environment):
#   DURATION=2s        length of one wrk run
#   REPEAT=3           runs per case and server (min/median/max over them)
#   CONNS="1 64 256"   connection counts
#   PLACEMENTS="all pinned"   all: every allowed core; pinned: the servers on PIN_CPUS (first two
#                      allowed cores), wrk and any upstream on the other cores
#   SYSCALLS=perf      how syscalls are counted (64 connections, first placement): perf at the
#                      syscall tracepoint, or strace (strace -c slows the server and skews counts)
#   SYSCALL_REQUESTS   requests counted (100000 with perf, 10000 with strace)
#   STRACE=0           skips the syscall counts
#   BASELINE=BUILD_DIR also runs that build's binary ("before") in the same run
#   QUICK=1            smoke run: DURATION=1s REPEAT=1 CONNS=64 SYSCALL_REQUESTS=2000
#   KEEP=1             keeps the work folder (logs, wrk output, syscall summaries)
#   WRK_THREADS=4      most wrk threads (never more than connections)
#   NGINX_LOG=combined nginx's access line: its default "combined" line (about 90 bytes), or
#                      "json": the fields of our "request complete" line, as JSON (about 240
#                      bytes), so that nginx logs as much as our access line holds

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/nginx.sh"
BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [[ -n ${QUICK:-} ]]; then
  DURATION=${DURATION:-1s}
  REPEAT=${REPEAT:-1}
  CONNS=${CONNS:-64}
  SYSCALL_REQUESTS=${SYSCALL_REQUESTS:-2000}
fi
DURATION=${DURATION:-2s}
REPEAT=${REPEAT:-3}
CONNS=${CONNS:-1 64 256}
PLACEMENTS=${PLACEMENTS:-all pinned}
WRK_THREADS=${WRK_THREADS:-4}
CLK_TCK=$(getconf CLK_TCK)

# The cores this process may use, as a list; the servers' pinned set is the first two.
allowed_cpus() {
  python3 -c 'import os; print(" ".join(str(c) for c in sorted(os.sched_getaffinity(0))))'
}
read -r -a BENCH_ALLOWED <<<"$(allowed_cpus)"
((${#BENCH_ALLOWED[@]} >= 3)) || { echo "need at least 3 usable cores" >&2; exit 1; }
PIN_CPUS=${PIN_CPUS:-${BENCH_ALLOWED[0]},${BENCH_ALLOWED[1]}}
CLIENT_CPUS=$(IFS=,; echo "${BENCH_ALLOWED[*]:2}")
ALL_CORES=${#BENCH_ALLOWED[@]}

bench_require() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup)" >&2; exit 1; }
  done
}

# bench_servers [BUILD_DIR]: the binary under test (BUILD, BIN), the BASELINE build's binary
# (BEFORE_BIN, empty without BASELINE) and the servers each case runs (SERVERS).
bench_servers() {
  BUILD=$(cd "${1:-$BENCH_ROOT/build}" && pwd)
  BIN=$BUILD/src/app/tessary
  [[ -x $BIN ]] || { echo "no server binary at $BIN (build the tessary target)" >&2; exit 1; }
  BEFORE_BIN=""
  if [[ -n ${BASELINE:-} ]]; then
    BEFORE_BIN=$(cd "$BASELINE" && pwd)/src/app/tessary
    [[ -x $BEFORE_BIN ]] || { echo "no server binary at $BEFORE_BIN" >&2; exit 1; }
  fi
  SERVERS=(tessary)
  [[ -z $BEFORE_BIN ]] || SERVERS+=(before)
  SERVERS+=(nginx)
}

# bench_init: the work folder, the cleanup trap and the private MariaDB with the app database and
# a demo shop (needs BUILD set to the build folder under test).
BENCH_PIDS=()
BENCH_DB=""
bench_cleanup() {
  bench_stop_servers
  [[ -z $BENCH_DB ]] || "$BENCH_ROOT/scripts/db" stop "$DIR/db" >/dev/null 2>&1 || true
  if [[ -n ${KEEP:-} ]]; then echo "kept $DIR" >&2; else rm -rf "$DIR"; fi
}
bench_init() {
  DIR=$(mktemp -d)
  mkdir -p "$DIR/logs"
  chmod a+rx "$DIR"  # nginx workers run as an unprivileged user when started as root
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
  "$BENCH_ROOT/scripts/db" start "$DIR/db" >"$DIR/logs/db.out"
  BENCH_DB=1
  DB_SOCKET=$(sed -n 's/^TESSARY_TEST_DB_SOCKET=//p' "$DIR/db/env")
  mariadb --no-defaults -S "$DB_SOCKET" -uroot -e "CREATE DATABASE bench_app; CREATE DATABASE bench_shop"
  # The server reads the shop's rules, details and cookie settings at start: give it a whole shop
  # (the demo's, in PrestaShop's own tables), built beside the binary under test.
  local demo_data=$BUILD/demo/tessary-demo-data
  [[ -x $demo_data ]] || { echo "missing $demo_data (build the tessary-demo-data target)" >&2; exit 1; }
  "$demo_data" sql | mariadb --no-defaults -S "$DB_SOCKET" -uroot bench_shop
  COOKIE_KEY=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["key"])' \
    "$BENCH_ROOT/tests/data/vectors/php_encryption.json")
  : >"$DIR/results"
  : >"$DIR/syscalls"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wait_port PORT [NAME]: waits until PORT accepts connections; NAME says whose it is when it does not.
wait_port() {
  local i=0
  until python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; do
    i=$((i + 1))
    if ((i >= 100)); then
      echo "${2:-a server} (port $1) never opened" >&2
      # The servers' own logs: tessary writes its start-up failure there, on standard output.
      tail -n 20 "$DIR"/logs/*.stderr "$DIR"/logs/*.log >&2 || true
      exit 1
    fi
    sleep 0.1
  done
}

# pinned CPUS CMD...: runs CMD on CPUS, or anywhere when CPUS is empty.
pinned() {
  local cpus=$1
  shift
  if [[ -n $cpus ]]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi
}

# start_tessary NAME BUILD_BINARY PORT PROXY_TARGET CPUS: the binary as an operator runs it, both
# databases on the private MariaDB, its log (standard output) on a file. Sets PID[NAME].
declare -A PID
start_tessary() {
  local name=$1 binary=$2 port=$3 target=$4 cpus=$5
  (
    cd "$BENCH_ROOT"
    # Metrics on, as an operator runs it, on a port of each server's own.
    export APP_ADDR="127.0.0.1:$port" APP_DB_DSN="root@unix($DB_SOCKET)/bench_app" \
      PRESTASHOP_DB_DSN="root@unix($DB_SOCKET)/bench_shop" PRESTASHOP_COOKIE_KEY="$COOKIE_KEY" \
      PRESTASHOP_COOKIE_IV=bench-iv PRESTASHOP_PROXY_TARGET="$target" \
      METRICS_ADDR="127.0.0.1:$(free_port)"
    pinned "$cpus" "$binary" >"$DIR/logs/$name.log" 2>"$DIR/logs/$name.stderr"
  ) &
  PID[$name]=$!
  BENCH_PIDS+=("$!")
}

# start_before PORT PROXY_TARGET CPUS: the BASELINE build's binary ("before"), if any, once the
# one under test listens: a baseline from before the flags table's creation race was mended fails
# to start when it loses that race.
start_before() {
  [[ -n $BEFORE_BIN ]] || return 0
  wait_port "${PORT[tessary]}" tessary
  start_tessary before "$BEFORE_BIN" "$@"
}

# nginx_proxy_conf NAME WORKERS PORT UPSTREAM_PORT [LOCATIONS]: nginx as the proxy beside ours,
# proxy_pass with keep-alive connections to the upstream; LOCATIONS come before "/".
nginx_proxy_conf() {
  local name=$1 workers=$2 port=$3 up=$4 extra=${5:-}
  nginx_conf "$name" "$workers" on "upstream shop { server 127.0.0.1:$up; keepalive 256; }
    server { listen 127.0.0.1:$port; $extra
      location / { proxy_pass http://shop; proxy_http_version 1.1;
                   proxy_set_header Connection \"\"; proxy_set_header Host \$host; } }"
}

# placement_cpus PLACEMENT: for "all" or "pinned", sets server_cpus (the measured servers'),
# client_cpus (wrk's and any upstream's; empty: every core) and workers (nginx's).
placement_cpus() {
  server_cpus="" client_cpus="" workers=$ALL_CORES
  if [[ $1 == pinned ]]; then
    server_cpus=$PIN_CPUS client_cpus=$CLIENT_CPUS workers=2
  fi
}

# start_proxy_servers ROOT [LOCATIONS]: an nginx upstream serving the files under ROOT, then the
# server under test, the BASELINE build and nginx's proxy_pass (LOCATIONS added to it) in front of
# it, on the cores placement_cpus chose. Sets UP (the upstream's port) and PORT[server].
start_proxy_servers() {
  local root=$1 extra=${2:-} s up_workers=$ALL_CORES
  UP=$(free_port)
  declare -gA PORT=()
  for s in "${SERVERS[@]}"; do PORT[$s]=$(free_port); done
  # The upstream stands for the shop; it runs beside wrk, off the measured servers' cores. It
  # listens with reuseport, so that the kernel spreads every server's connections over its workers
  # alike. With one shared listening socket whichever workers woke to accept took them: one
  # server's spread over a dozen workers, another's over four or five, and the same binary in two
  # slots of bench/http/alternate.sh differed by 5-10 % in rate, always the same way round.
  [[ -z $client_cpus ]] || up_workers=$((ALL_CORES - 2))
  nginx_conf upstream "$up_workers" off "server { listen 127.0.0.1:$UP reuseport; root $root; sendfile on; }"
  start_nginx upstream "$client_cpus"
  start_tessary tessary "$BIN" "${PORT[tessary]}" "http://127.0.0.1:$UP" "$server_cpus"
  start_before "${PORT[before]:-}" "http://127.0.0.1:$UP" "$server_cpus"
  nginx_proxy_conf nginx "$workers" "${PORT[nginx]}" "$UP" "$extra"
  start_nginx nginx "$server_cpus"
  wait_port "$UP" upstream
}

# start_nginx NAME CPUS: runs the configuration NAME made by nginx_conf. Sets PID[NAME] (master).
start_nginx() {
  local name=$1 cpus=$2
  (pinned "$cpus" nginx -e "$DIR/logs/$name.stderr" -p "$DIR" -c "$DIR/$name.conf") &
  PID[$name]=$!
  BENCH_PIDS+=("$!")
}

bench_stop_servers() {
  local p
  for p in "${BENCH_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${BENCH_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  BENCH_PIDS=()
}

# The process and its children (nginx's workers).
process_tree() {
  echo "$1"
  pgrep -P "$1" || true
}

# Sum of user and system clock ticks of the processes (all their threads).
cpu_ticks() {
  local total=0 p
  for p in "$@"; do
    [[ -r /proc/$p/stat ]] || continue
    total=$((total + $(awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$p/stat")))
  done
  echo "$total"
}

to_ms() {  # wrk latency text (us, ms, s) to milliseconds
  awk -v v="$1" 'BEGIN { if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 }
    else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 }
    printf "%.3f", v }'
}

wrk_threads() { echo $(($1 < WRK_THREADS ? $1 : WRK_THREADS)); }

# measure CASE SERVER URL CONNS CLIENT_CPUS ROOT_PID: one wrk run; appends
# "CASE SERVER rps p99_ms cpu_us_per_request errors" to DIR/results.
measure() {
  local case=$1 server=$2 url=$3 conns=$4 cpus=$5 pid=$6 pids before after out
  mapfile -t pids < <(process_tree "$pid")
  before=$(cpu_ticks "${pids[@]}")
  out=$( (pinned "$cpus" wrk -t"$(wrk_threads "$conns")" -c"$conns" -d"$DURATION" --latency "$url") 2>&1)
  after=$(cpu_ticks "${pids[@]}")
  echo "$out" >>"$DIR/logs/wrk.out"
  local rps reqs p99 errs cpu
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  p99=$(to_ms "$(awk '/^ +99%/ {print $2}' <<<"$out")")
  errs=$(awk '/Non-2xx|Socket errors/ {n++} END {print n + 0}' <<<"$out")
  cpu=$(awk -v t=$((after - before)) -v hz="$CLK_TCK" -v n="${reqs:-0}" \
    'BEGIN { printf "%.2f", (n > 0 ? t * 1e6 / hz / n : 0) }')
  printf '  %-28s %-8s %10s req/s  p99 %8s ms  %7s us CPU/req%s\n' "$case" "$server" "$rps" "$p99" \
    "$cpu" "$([[ $errs == 0 ]] || echo "  ERRORS: $(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr '\n' ' ')")" >&2
  echo "$case $server $rps $p99 $cpu $errs" >>"$DIR/results"
}

# syscall_count CASE SERVER URL ROOT_PID: system calls per request of the process and its children
# over SYSCALL_REQUESTS requests at 64 connections. perf counts them at the syscall tracepoint
# without slowing the server; strace -c (SYSCALLS=strace, or when perf cannot) stops the server at
# every call, which changes how often a loaded server's event loop waits and so its count.
syscall_count() {
  local case=$1 server=$2 url=$3 pid=$4 pids p counter
  [[ ${STRACE:-1} != 0 ]] || return 0
  counter=${SYSCALLS:-perf}
  if [[ $counter == perf ]] && ! perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1; then
    echo "perf cannot count syscalls here: counting with strace" >&2
    counter=strace
  fi
  if [[ $counter == strace ]] && ! command -v strace >/dev/null; then
    echo "strace is not installed: no syscall counts" >&2
    return 0
  fi
  local requests=${SYSCALL_REQUESTS:-$([[ $counter == perf ]] && echo 100000 || echo 10000)}
  mapfile -t pids < <(process_tree "$pid")
  local summary=$DIR/logs/syscalls.$counter.$server.$case flag=$DIR/count-done threads=4 cpid
  rm -f "$flag".*
  if [[ $counter == perf ]]; then
    perf stat -x, -e raw_syscalls:sys_enter -p "$(IFS=,; echo "${pids[*]}")" -o "$summary" \
      2>"$DIR/logs/perf.stderr" &
  else
    local args=()
    for p in "${pids[@]}"; do args+=(-p "$p"); done
    strace -c -f -o "$summary" "${args[@]}" 2>"$DIR/logs/strace.stderr" &
  fi
  cpid=$!
  sleep 0.5  # attached
  cat >"$DIR/count.lua" <<'LUA'
local counter = 1
function setup(thread) thread:set("id", counter); counter = counter + 1 end
function init(args) limit = tonumber(args[1]); flag = args[2] .. "." .. id; done = 0 end
function response(status, headers, body)
  done = done + 1
  if done == limit then io.open(flag, "w"):close(); wrk.thread:stop() end
end
LUA
  wrk -t$threads -c64 -d120s -s "$DIR/count.lua" "$url" -- $((requests / threads)) "$flag" \
    >"$DIR/count.wrk" 2>&1 &
  local wpid=$!
  while (($(ls "$flag".* 2>/dev/null | wc -l) < threads)) && kill -0 "$wpid" 2>/dev/null; do
    sleep 0.1
  done
  kill -INT "$wpid" 2>/dev/null || true
  wait "$wpid" || true
  kill -INT "$cpid" 2>/dev/null || true
  wait "$cpid" || true
  local reqs calls
  reqs=$(awk '/requests in/ {print $1}' "$DIR/count.wrk")
  if [[ $counter == perf ]]; then
    calls=$(awk -F, '$3 == "raw_syscalls:sys_enter" {print $1}' "$summary")
  else
    calls=$(awk '$NF == "total" {print $4}' "$summary")
  fi
  local per
  per=$(awk -v c="${calls:-0}" -v n="${reqs:-0}" 'BEGIN { printf "%.2f", (n > 0 ? c / n : 0) }')
  printf '  %-28s %-8s %s syscalls/request (%s, %s calls, %s requests)\n' "$case" "$server" "$per" \
    "$counter" "${calls:-?}" "${reqs:-?}" >&2
  echo "$case $server $per" >>"$DIR/syscalls"
}

# print_table TITLE SERVERS...: the markdown table of DIR/results, each server beside the last
# one named (the yardstick, nginx), with "before" compared to "tessary" too when it was run.
print_table() {
  local title=$1
  shift
  python3 - "$DIR/results" "$DIR/syscalls" "$title" "$*" "${NGINX_LOG:-combined}" <<'PY'
import statistics, sys
results, syscalls, title, servers, nginx_log = sys.argv[1:6]
servers = servers.split()
yard = servers[-1]
runs, order = {}, []
for line in open(results):
    case, server, rps, p99, cpu, errs = line.split()
    if case not in order:
        order.append(case)
    runs.setdefault((case, server), []).append((float(rps or 0), float(p99), float(cpu), int(errs)))
sys_per = {}
for line in open(syscalls):
    case, server, per = line.split()
    sys_per[(case, server)] = float(per)

def col(case, server, i):
    v = [r[i] for r in runs.get((case, server), [])]
    return (min(v), statistics.median(v), max(v)) if v else None

def fmt(t, digits):
    if t is None:
        return "–"
    lo, med, hi = t
    return f"{med:.{digits}f} ({lo:.{digits}f}–{hi:.{digits}f})"

def ratio(a, b):
    return f"{a[1] / b[1]:.2f}" if a and b and b[1] else "–"

ours = [s for s in servers if s != yard]
head = ["case"]
for s in ours:
    head += [f"{s} req/s", f"{s}/{yard} req/s", f"{s} p99 ms", f"{s}/{yard} p99",
             f"{s} CPU µs/req", f"{s}/{yard} CPU"]
head += [f"{yard} req/s", f"{yard} p99 ms", f"{yard} CPU µs/req"]
if "before" in ours and "tessary" in ours:
    head += ["tessary/before req/s", "tessary/before p99", "tessary/before CPU"]
head += ["syscalls/req " + " / ".join(servers)]
print(f"\n### {title}\n")
print("| " + " | ".join(head) + " |")
print("|" + "---|" * len(head))
for case in order:
    y = [col(case, yard, i) for i in range(3)]
    row = [case.replace("_", " ")]
    for s in ours:
        c = [col(case, s, i) for i in range(3)]
        row += [fmt(c[0], 0), ratio(c[0], y[0]), fmt(c[1], 2), ratio(c[1], y[1]),
                fmt(c[2], 1), ratio(c[2], y[2])]
    row += [fmt(y[0], 0), fmt(y[1], 2), fmt(y[2], 1)]
    if "before" in ours and "tessary" in ours:
        t = [col(case, "tessary", i) for i in range(3)]
        b = [col(case, "before", i) for i in range(3)]
        row += [ratio(t[0], b[0]), ratio(t[1], b[1]), ratio(t[2], b[2])]
    per = [sys_per.get((case, s)) for s in servers]
    row += [" / ".join(f"{p:.2f}" for p in per) if any(p is not None for p in per) else "–"]
    errors = sum(r[3] for s in servers for r in runs.get((case, s), []))
    if errors:
        row[0] += f" (runs with errors: {errors})"
    print("| " + " | ".join(row) + " |")
print("\nreq/s and p99: median (min–max) of the runs; ratios of medians. CPU: user+system time of "
      "the server's processes (all threads) per request, from /proc. Logging on, to a file, for "
      f"both servers (nginx's line: {nginx_log}).")
PY
}
