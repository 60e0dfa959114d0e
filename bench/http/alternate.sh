#!/usr/bin/env bash
# One case, many short runs in turn: the build under test, the BASELINE build (if any) and nginx,
# REPS rounds, then each server's median requests/s, p99 and CPU per request, their ratios to
# nginx's, and the range of p99 over the rounds. The full benchmarks' three runs per case move
# by about 10 % from run to run; rounds taken in turn see the same machine and tell smaller
# differences apart.
#
#   bench/http/alternate.sh [BUILD_DIR]
#
# Settings (environment, besides those of bench/http/lib.sh: DURATION, BASELINE, KEEP, ...):
#   CASE=proxy         proxy: a 512-byte answer from a private nginx upstream, against nginx's
#                      proxy_pass; healthz: GET /healthz against nginx's `return 200`
#   PLACEMENT=pinned   pinned: the servers on the first two allowed cores, wrk and the upstream on
#                      the others; all: everything on every allowed core
#   CONNS=64           connections
#   REPS=8             rounds
#   WRITER_OFF=1       moves the log writer thread of the build under test (pinned only) to the
#                      first core of wrk's: what sharing the loops' cores with it costs them
conns=${CONNS:-64}
source "$(dirname "$0")/lib.sh"

CASE=${CASE:-proxy}
PLACEMENT=${PLACEMENT:-pinned}
REPS=${REPS:-8}
[[ $CASE == proxy || $CASE == healthz ]] || { echo "CASE is proxy or healthz" >&2; exit 1; }
[[ $PLACEMENT == pinned || $PLACEMENT == all ]] || { echo "PLACEMENT is pinned or all" >&2; exit 1; }
if [[ -n ${WRITER_OFF:-} && $PLACEMENT != pinned ]]; then
  echo "WRITER_OFF needs PLACEMENT=pinned (there is no other core to move it to)" >&2
  exit 1
fi

bench_servers "${1:-}"
bench_require wrk nginx curl taskset
bench_init

placement_cpus "$PLACEMENT"
mkdir -p "$DIR/www"
head -c 512 /dev/zero | tr '\0' 's' >"$DIR/www/small.txt"
chmod -R a+rX "$DIR/www"
path=/small.txt
[[ $CASE == proxy ]] || path=/healthz

start_proxy_servers "$DIR/www" \
  "location = /healthz { default_type application/json; return 200 '{\"status\":\"ok\"}\n'; }"
for s in "${SERVERS[@]}"; do
  wait_port "${PORT[$s]}" "$s"
  curl -sf -o /dev/null "http://127.0.0.1:${PORT[$s]}$path" || { echo "$s does not answer $path" >&2; exit 1; }
done

if [[ -n ${WRITER_OFF:-} ]]; then
  writer=""
  for p in $(process_tree "${PID[tessary]}"); do
    for task in /proc/"$p"/task/*; do
      if [[ $(cat "$task/comm" 2>/dev/null) == "log writer" ]]; then writer=${task##*/}; fi
    done
  done
  [[ -n $writer ]] || { echo "no thread named \"log writer\" in the server under test" >&2; exit 1; }
  taskset -p -c "${CLIENT_CPUS%%,*}" "$writer" >/dev/null
  echo "log writer thread $writer moved to core ${CLIENT_CPUS%%,*}" >&2
fi

for s in "${SERVERS[@]}"; do  # warm-up
  (pinned "$client_cpus" wrk -t"$((conns < 2 ? conns : 2))" -c"$conns" -d1s "http://127.0.0.1:${PORT[$s]}$path" >/dev/null)
done
label="${CASE}_c${conns}_${PLACEMENT}"
for ((round = 1; round <= REPS; round++)); do
  for s in "${SERVERS[@]}"; do
    measure "$label" "$s" "http://127.0.0.1:${PORT[$s]}$path" "$conns" "$client_cpus" "${PID[$s]}"
  done
done

echo
echo "### $CASE, $conns connections, $PLACEMENT, nginx's log line ${NGINX_LOG:-combined}: $REPS rounds of wrk -d$DURATION in turn (medians)"
echo
python3 - "$DIR/results" "${SERVERS[@]}" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    _, server, rps, p99, cpu, _ = line.split()
    rows.setdefault(server, []).append((float(rps), float(p99), float(cpu)))
med = {s: [statistics.median(r[i] for r in v) for i in range(3)] for s, v in rows.items()}
ref = med["nginx"]
# The rounds' range of p99 beside its median: a median hides a tail that comes in some rounds only.
print("| server | req/s | p99 ms | p99 ms, rounds | CPU µs/req | req/s ÷ nginx | p99 ÷ nginx | CPU ÷ nginx |")
print("|---|---:|---:|---:|---:|---:|---:|---:|")
for s in sys.argv[2:]:
    m = med[s]
    p99s = [r[1] for r in rows[s]]
    print(f"| {s} | {m[0]:.0f} | {m[1]:.2f} | {min(p99s):.2f}–{max(p99s):.2f} | {m[2]:.1f} | "
          f"{m[0] / ref[0]:.3f} | {m[1] / ref[1]:.3f} | {m[2] / ref[2]:.3f} |")
PY
