#!/usr/bin/python3
"""The layout checks' load client and its report.

  load.py record --connect ADDR:PORT --out FILE [--name HOST] [--ca FILE]
                 [--connections N] [--paths /,/1/a] [--agent UA] [--seconds S]
      N keep-alive connections, each sending GET after GET (the paths in
      turn), over HTTPS when --ca is given (verifying the certificate for
      HOST), until SIGTERM or S seconds. Every request becomes one line of
      FILE: start and end (ns since the epoch), status (0 when the
      connection failed), bytes, and the error's name.

  load.py summary FILE [--from T] [--to T]
      key=value figures of the requests that started between T and T
      (seconds since the epoch): requests, failed, p50_ms, p99_ms, rate,
      first_failed and last_failed (seconds; 0 when none failed).

  load.py timeline FILE --png OUT --title TEXT [--event T] [--whole T] [--from T] [--to T]
      requests and failures per 100 ms as a picture drawn by gnuplot, the
      event and the moment the layout was whole again marked.

Python rather than wrk: every request's own outcome and time is kept, and
the figures and the picture are read from the same records.
"""
import argparse
import asyncio
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import time


class Connection:
    """One keep-alive HTTP/1.1 connection, opened again after a failure."""

    def __init__(self, host, port, context, name):
        self.host, self.port, self.context, self.name = host, port, context, name
        self.reader = self.writer = None

    async def open(self):
        self.reader, self.writer = await asyncio.open_connection(
            self.host, self.port, ssl=self.context,
            server_hostname=self.name if self.context else None)

    def close(self):
        if self.writer is not None:
            self.writer.transport.abort()
        self.reader = self.writer = None

    async def get(self, request):
        """Sends one request; returns (status, body bytes, keep the connection)."""
        if self.writer is None:
            await self.open()
        self.writer.write(request)
        head = await self.reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ", 2)[1])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        if "content-length" in headers:
            body = await self.reader.readexactly(int(headers["content-length"]))
        elif headers.get("transfer-encoding", "").lower() == "chunked":
            body = await self.read_chunked()
        else:
            body = await self.reader.read()
            return status, len(body), False
        keep = lines[0].startswith("HTTP/1.1") and headers.get("connection", "").lower() != "close"
        return status, len(body), keep

    async def read_chunked(self):
        body = bytearray()
        while True:
            size = int((await self.reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                await self.reader.readuntil(b"\r\n")
                return bytes(body)
            body += await self.reader.readexactly(size)
            await self.reader.readexactly(2)


async def connection_loop(args, context, requests, out, stop, timeout):
    host, port = args.connect.rsplit(":", 1)
    conn = Connection(host, int(port), context, args.name)
    i = 0
    while not stop.is_set():
        request = requests[i % len(requests)]
        i += 1
        start = time.time_ns()
        error = "-"
        try:
            status, size, keep = await asyncio.wait_for(conn.get(request), timeout)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError,
                asyncio.LimitOverrunError, ssl.SSLError, ValueError, IndexError) as e:
            status, size, keep = 0, 0, False
            error = type(e).__name__
        out.append(f"{start} {time.time_ns()} {status} {size} {error}\n")
        if not keep:
            conn.close()
            if status == 0:
                # A refused connection comes back at once: not a busy loop.
                await asyncio.sleep(0.01)
    conn.close()


async def record(args):
    context = None
    if args.ca:
        context = ssl.create_default_context(cafile=args.ca)
    requests = [
        (f"GET {p} HTTP/1.1\r\nHost: {args.name}\r\nUser-Agent: {args.agent}\r\n"
         "Accept: text/html\r\n\r\n").encode() for p in args.paths.split(",")]
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if args.seconds:
        loop.call_later(args.seconds, stop.set)
    out = []
    with open(args.out, "w") as f:
        async def flush():
            while not stop.is_set():
                await asyncio.sleep(0.5)
                f.writelines(out)
                out.clear()
                f.flush()
        tasks = [asyncio.create_task(connection_loop(args, context, requests, out, stop, args.timeout))
                 for _ in range(args.connections)]
        flusher = asyncio.create_task(flush())
        await asyncio.gather(*tasks)
        await flusher
        f.writelines(out)


def read_records(path, start=None, end=None):
    rows = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5:
                continue
            s, e = int(parts[0]) / 1e9, int(parts[1]) / 1e9
            if (start is None or s >= start) and (end is None or s < end):
                rows.append((s, e, int(parts[2]), int(parts[3]), parts[4]))
    return rows


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def summary(args):
    rows = read_records(args.file, args.start, args.end)
    failed = [r for r in rows if r[2] != 200]
    times = [(r[1] - r[0]) * 1000 for r in rows]
    span = (max(r[0] for r in rows) - min(r[0] for r in rows)) if len(rows) > 1 else 0
    errors = {}
    for r in failed:
        key = r[4] if r[2] == 0 else str(r[2])
        errors[key] = errors.get(key, 0) + 1
    print(f"requests={len(rows)} failed={len(failed)} p50_ms={percentile(times, 50):.1f} "
          f"p99_ms={percentile(times, 99):.1f} rate={len(rows) / span if span else 0:.1f} "
          f"first_failed={min((r[0] for r in failed), default=0):.3f} "
          f"last_failed={max((r[0] for r in failed), default=0):.3f} "
          f"errors={','.join(f'{k}:{v}' for k, v in sorted(errors.items())) or '-'}")


def timeline(args):
    rows = read_records(args.file, args.start, args.end)
    if not rows:
        sys.exit("timeline: no requests")
    t0 = args.start if args.start is not None else min(r[0] for r in rows)
    buckets = {}
    for s, _, status, _, _ in rows:
        b = int((s - t0) * 10)
        ok, bad = buckets.get(b, (0, 0))
        buckets[b] = (ok + (status == 200), bad + (status != 200))
    with tempfile.TemporaryDirectory() as d:
        data = os.path.join(d, "buckets")
        with open(data, "w") as f:
            for b in range(0, max(buckets) + 1):
                ok, bad = buckets.get(b, (0, 0))
                f.write(f"{b / 10:.1f} {ok + bad} {bad}\n")
        marks = []
        if args.event is not None:
            marks.append(f"set arrow from {args.event - t0:.2f}, graph 0 to {args.event - t0:.2f}, graph 1 nohead lc rgb '#404040' lw 2")
            marks.append(f"set label 'event' at {args.event - t0:.2f}, graph 0.95 offset 0.5,0 tc rgb '#404040'")
        if args.whole is not None:
            marks.append(f"set arrow from {args.whole - t0:.2f}, graph 0 to {args.whole - t0:.2f}, graph 1 nohead lc rgb '#008000' lw 2 dt 2")
            marks.append(f"set label 'whole again' at {args.whole - t0:.2f}, graph 0.88 offset 0.5,0 tc rgb '#008000'")
        script = "\n".join([
            "set terminal pngcairo size 900,360 font 'sans,10'",
            f"set output '{args.png}'",
            f"set title \"{args.title}\"",
            "set xlabel 'seconds since the load started'",
            "set ylabel 'requests per 100 ms'",
            "set y2label 'failed per 100 ms'",
            "set ytics nomirror", "set y2tics",
            f"set y2range [0:{max(1, max(bad for _, bad in buckets.values()))}]", "set yrange [0:*]",
            "set key outside bottom center horizontal",
            "set style fill solid 0.6 noborder",
            *marks,
            f"plot '{data}' using 1:2 with steps lc rgb '#1f77b4' title 'requests', "
            f"'{data}' using 1:3 axes x1y2 with impulses lw 3 lc rgb '#d62728' title 'failed'",
        ])
        subprocess.run(["gnuplot"], input=script.encode(), check=True)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("record")
    r.add_argument("--connect", required=True)
    r.add_argument("--out", required=True)
    r.add_argument("--name", default="news.example")
    r.add_argument("--ca")
    r.add_argument("--connections", type=int, default=16)
    r.add_argument("--paths", default="/")
    r.add_argument("--agent", default="layout-load")
    r.add_argument("--seconds", type=float)
    r.add_argument("--timeout", type=float, default=30)
    for name in ("summary", "timeline"):
        s = sub.add_parser(name)
        s.add_argument("file")
        s.add_argument("--from", dest="start", type=float)
        s.add_argument("--to", dest="end", type=float)
        if name == "timeline":
            s.add_argument("--png", required=True)
            s.add_argument("--title", required=True)
            s.add_argument("--event", type=float)
            s.add_argument("--whole", type=float)
    args = p.parse_args()
    if args.cmd == "record":
        asyncio.run(record(args))
    elif args.cmd == "summary":
        summary(args)
    else:
        timeline(args)


if __name__ == "__main__":
    main()
