#!/usr/bin/env bash
# Memory of idle keep-alive connections in the bare server (loop_server, 4 loops): its RSS when
# idle, with 10,000 connections that each made one request and wait for the next (just after
# their answers, and once idle for a few seconds), and after they closed, for five bursts.
#   bench/http/idle_rss.sh [BUILD_DIR] [CONNECTIONS]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
conns=${2:-10000}
server=$build/bench/http/loop_server
[[ -x $server ]] || { echo "no $server (build the loop_server target)" >&2; exit 1; }
# The server and the client each hold one descriptor per connection.
ulimit -n $(( conns + 1024 ))

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
${MALLOC_ENV:-} "$server" "$port" 4 roundrobin >/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
for _ in $(seq 1 50); do curl -fs "http://127.0.0.1:$port/" >/dev/null 2>&1 && break; sleep 0.1; done

python3 - "$pid" "$port" "$conns" <<'PY'
import socket, sys, time
pid, port, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
def settle():
    time.sleep(1.5)  # the server trims its allocator at most once a second
    return rss_kib()
req = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
idle = settle()
print(f"idle: {idle} KiB")
after = []
for burst in range(1, 6):
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(req)
        got = b""
        while not got.endswith(b"ok"):
            got += s.recv(4096)
        socks.append(s)
    time.sleep(0.5)
    fresh = rss_kib()
    time.sleep(2.5)  # idle a whole period: their read buffers are given back
    held = rss_kib()
    for s in socks:
        s.close()
    after.append(settle())
    print(f"burst {burst}: {n} keep-alive connections just served {fresh} KiB "
          f"({(fresh - idle) * 1024 / n:.0f} B each), idle {held} KiB "
          f"({(held - idle) * 1024 / n:.0f} B each); after they closed {after[-1]} KiB")
print(f"after the fifth burst / after the first: {after[-1] / after[0]:.2f}")
PY
