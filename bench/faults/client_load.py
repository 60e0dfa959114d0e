#!/usr/bin/env python3
"""Clients for the fault scripts of bench/faults (loopback only; each run stops by itself).

  client_load.py burst PORT PATH N PID HOLD      N connections ask PATH at once, then stay open;
                                                 the server's RSS (PID) while they do
  client_load.py idle PORT N NEW                 N kept-alive connections go idle, then NEW
                                                 clients ask /healthz one after another
  client_load.py slowbody PORT N SECONDS         N clients send a POST body at 1 byte/s
  client_load.py slowread PORT PATH N SECONDS    N clients ask PATH and never read the answer
  client_load.py probe PORT SECONDS              /healthz on a new connection every 0.2 s
  client_load.py upstream PORT                   a stand-in shop (bodies read, GET /big: 1 GiB)

Each prints one summary line per phase, then "ok" or "FAIL: ..." (exit status 1).
"""

import asyncio
import sys
import time

HEALTHZ = b"GET /healthz HTTP/1.1\r\nHost: bench.example\r\n\r\n"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def read_response(reader):
    """One whole response (Content-Length or chunked); its status, or None on a close."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            fields[k.strip().lower()] = v.strip()
    if "content-length" in fields:
        await reader.readexactly(int(fields["content-length"]))
    elif fields.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            await reader.readexactly(size + 2)
            if size == 0:
                break
    return status


async def ask(port, request, timeout):
    """Connects, asks once, keeps the connection: (status or an error text, reader, writer)."""
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
    except Exception as e:  # noqa: BLE001 - the kind of failure is the result
        return type(e).__name__, None, None
    try:
        writer.write(request)
        status = await asyncio.wait_for(read_response(reader), timeout)
        return status, reader, writer
    except Exception as e:  # noqa: BLE001
        writer.close()
        return type(e).__name__, None, None


async def closed_by_server(reader, wait):
    """True when the server closes (or resets) the connection within `wait` seconds."""
    try:
        data = await asyncio.wait_for(reader.read(1), wait)
        return data == b""
    except asyncio.TimeoutError:
        return False
    except ConnectionError:
        return True


def tally(results):
    counts = {}
    for r in results:
        counts[r] = counts.get(r, 0) + 1
    return ", ".join(f"{k}: {v}" for k, v in sorted(counts.items(), key=str))


async def burst(port, path, n, pid, hold):
    request = f"GET {path} HTTP/1.1\r\nHost: bench.example\r\nUser-Agent: Mozilla/5.0 (burst)\r\n\r\n".encode()
    idle = rss_kib(pid)
    start = time.monotonic()
    results = await asyncio.gather(*(ask(port, request, 120) for _ in range(n)))
    took = time.monotonic() - start
    ok = sum(1 for s, _, _ in results if s == 200)
    print(f"burst: {n} connections asked {path} at once: {tally(s for s, _, _ in results)} "
          f"in {took:.1f} s; RSS before {idle} KiB", flush=True)
    marks = [0, 1, 2, 5, 10, 20, 30, 45, 60]
    t0 = time.monotonic()
    samples = []
    for mark in marks:
        if mark > hold:
            break
        await asyncio.sleep(max(0, t0 + mark - time.monotonic()))
        samples.append((mark, rss_kib(pid)))
    print("held open: " + ", ".join(f"{m} s {r // 1024} MiB" for m, r in samples), flush=True)
    for _, _, w in results:
        if w is not None:
            w.close()
    await asyncio.sleep(2)
    print(f"after they closed: {rss_kib(pid) // 1024} MiB", flush=True)
    return ok == n


async def idle(port, n, new):
    # The kept-alive connections, opened in turns so that the backlog does not overflow.
    kept = []
    for i in range(0, n, 100):
        kept += await asyncio.gather(*(ask(port, HEALTHZ, 10) for _ in range(min(100, n - i))))
    opened = [(r, w) for s, r, w in kept if s == 200]
    print(f"idle: {len(opened)} of {n} kept-alive connections answered "
          f"({tally(s for s, _, _ in kept)})", flush=True)
    await asyncio.sleep(1)
    answered = []
    lat = []
    for _ in range(new):
        t = time.monotonic()
        s, _, w = await ask(port, HEALTHZ, 5)
        lat.append(time.monotonic() - t)
        answered.append(s)
        if w is not None:
            w.close()
    lat.sort()
    print(f"new clients: {tally(answered)}; latency median {lat[len(lat) // 2] * 1000:.1f} ms, "
          f"max {lat[-1] * 1000:.1f} ms", flush=True)
    gone = await asyncio.gather(*(closed_by_server(r, 0.5) for r, _ in opened))
    print(f"of the {len(opened)} idle connections, {sum(gone)} were closed by the server", flush=True)
    for _, w in opened:
        w.close()
    return all(s == 200 for s in answered)


async def slowbody(port, n, seconds):
    """N clients send a body of 100,000 bytes at 1 byte/s: how each one ended."""
    async def one():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except Exception as e:  # noqa: BLE001
            return type(e).__name__, 0
        start = time.monotonic()
        writer.write(b"POST /slow-upload HTTP/1.1\r\nHost: bench.example\r\n"
                     b"Content-Length: 100000\r\n\r\n")
        try:
            while time.monotonic() - start < seconds:
                writer.write(b"x")
                await writer.drain()
                try:
                    data = await asyncio.wait_for(reader.read(4096), 1)
                    return ("cut" if data == b"" else "answered"), time.monotonic() - start
                except asyncio.TimeoutError:
                    pass
            return "still open", time.monotonic() - start
        except ConnectionError:
            return "cut", time.monotonic() - start
        finally:
            writer.close()
    results = await asyncio.gather(*(one() for _ in range(n)))
    cut_at = sorted(t for s, t in results if s == "cut")
    print(f"slow bodies: {tally(s for s, _ in results)}" +
          (f"; cut after {cut_at[0]:.1f}-{cut_at[-1]:.1f} s" if cut_at else ""), flush=True)
    return len(cut_at) == n


async def slowread(port, path, n, seconds):
    """N clients ask PATH with a small receive buffer, read one byte and then nothing; they stay
    for SECONDS (a server that cuts them shows in its own sockets, not here: its unsent bytes and
    its FIN wait behind the full window)."""
    import socket
    request = f"GET {path} HTTP/1.1\r\nHost: bench.example\r\n\r\n".encode()

    async def one():
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        loop = asyncio.get_running_loop()
        await loop.sock_connect(s, ("127.0.0.1", port))
        await loop.sock_sendall(s, request)
        got = await asyncio.wait_for(loop.sock_recv(s, 1), 10)
        await asyncio.sleep(seconds)
        s.close()
        return "answer started" if got else "closed"
    results = await asyncio.gather(*(one() for _ in range(n)), return_exceptions=True)
    print(f"slow readers: {tally(r if isinstance(r, str) else type(r).__name__ for r in results)}",
          flush=True)
    return all(r == "answer started" for r in results)


async def probe(port, seconds):
    """Asks /healthz on a new connection every 0.2 s for SECONDS: the other clients' service."""
    end = time.monotonic() + seconds
    statuses, lat = [], []
    while time.monotonic() < end:
        t = time.monotonic()
        s, _, w = await ask(port, HEALTHZ, 5)
        lat.append(time.monotonic() - t)
        statuses.append(s)
        if w is not None:
            w.close()
        await asyncio.sleep(0.2)
    lat.sort()
    print(f"other clients meanwhile: {tally(statuses)}; latency median "
          f"{lat[len(lat) // 2] * 1000:.1f} ms, max {lat[-1] * 1000:.1f} ms", flush=True)
    return all(s == 200 for s in statuses)


async def upstream(port):
    """A stand-in shop: reads each request and its Content-Length body, answers "ok"; GET /big
    answers 1 GiB. Serves until killed."""
    async def serve(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                length = 0
                for line in lines[1:]:
                    if line.lower().startswith("content-length:"):
                        length = int(line.split(":", 1)[1])
                if length:
                    await reader.readexactly(length)
                if lines[0].split()[1] == "/big":
                    size = 1 << 30
                    writer.write(f"HTTP/1.1 200 OK\r\nContent-Length: {size}\r\n\r\n".encode())
                    piece = b"b" * 65536
                    for _ in range(size // len(piece)):
                        writer.write(piece)
                        await writer.drain()
                else:
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                    await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()
    server = await asyncio.start_server(serve, "127.0.0.1", port, backlog=1024)
    async with server:
        await server.serve_forever()


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "burst":
        ok = asyncio.run(burst(int(args[0]), args[1], int(args[2]), int(args[3]), int(args[4])))
    elif cmd == "idle":
        ok = asyncio.run(idle(int(args[0]), int(args[1]), int(args[2])))
    elif cmd == "slowbody":
        ok = asyncio.run(slowbody(int(args[0]), int(args[1]), float(args[2])))
    elif cmd == "slowread":
        ok = asyncio.run(slowread(int(args[0]), args[1], int(args[2]), float(args[3])))
    elif cmd == "probe":
        ok = asyncio.run(probe(int(args[0]), float(args[1])))
    elif cmd == "upstream":
        asyncio.run(upstream(int(args[0])))
        return
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    print("ok" if ok else "FAIL", flush=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
