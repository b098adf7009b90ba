#!/usr/bin/env python3
"""/api/stats latency while the studio is crowded and an import and a merge run.

Opens 200 keep-alive readers that poll /api/stats, 40 idle connections, 40
connections trickling a request header and 40 trickling a request body (a
refused POST: no token), then measures the readers' answers in three phases:
quiet, during POST /api/import of DOC and during POST /api/merge of DOC.
Prints p50, p99 and the slowest answer of each phase.

Usage: stats_under_load.py URL TOKEN DOC   (environment: READERS, IDLE,
TRICKLE_HEADER, TRICKLE_BODY, READER_GAP seconds between one reader's polls,
TRICKLE_GAP seconds between trickled bytes, QUIET seconds)
"""
import asyncio
import os
import subprocess
import sys
import time
import urllib.parse

URL, TOKEN, DOC = sys.argv[1], sys.argv[2], sys.argv[3]
parsed = urllib.parse.urlsplit(URL)
HOST, PORT = parsed.hostname, parsed.port
HOSTHDR = f"{HOST}:{PORT}"
env = lambda name, default: type(default)(os.environ.get(name, default))
READERS, IDLE = env("READERS", 200), env("IDLE", 40)
TRICKLE_HEADER, TRICKLE_BODY = env("TRICKLE_HEADER", 40), env("TRICKLE_BODY", 40)
READER_GAP, TRICKLE_GAP, QUIET = env("READER_GAP", 0.5), env("TRICKLE_GAP", 2.0), env("QUIET", 5.0)

phase = "setup"
samples = {}  # phase -> list of seconds
failures = {}
stop = False


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    chunked = False
    closing = False
    for line in head.split(b"\r\n"):
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v.strip())
        if k.strip().lower() == b"transfer-encoding" and b"chunked" in v.lower():
            chunked = True
        if k.strip().lower() == b"connection" and v.strip().lower() == b"close":
            closing = True
    if chunked:
        while True:
            size = int((await reader.readuntil(b"\r\n")).strip(), 16)
            await reader.readexactly(size + 2)
            if size == 0:
                break
    else:
        await reader.readexactly(length)
    return head.split(b" ", 2)[1], closing


async def stats_reader(n):
    request = (f"GET /api/stats HTTP/1.1\r\nHost: {HOSTHDR}\r\nX-Tov-Token: {TOKEN}\r\n\r\n").encode()
    await asyncio.sleep(READER_GAP * n / READERS)  # spread the polls
    conn = None
    while not stop:
        try:
            if conn is None:
                conn = await asyncio.open_connection(HOST, PORT)
            r, w = conn
            p = phase
            t0 = time.monotonic()
            w.write(request)
            await w.drain()
            status, closing = await read_answer(r)
            took = time.monotonic() - t0
            if closing:  # the server ends the connection after this answer (its keep-alive count)
                w.close()
                conn = None
            if status == b"200":
                samples.setdefault(p, []).append(took)
            else:
                failures[p] = failures.get(p, 0) + 1
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            failures[phase] = failures.get(phase, 0) + 1
            conn = None
        await asyncio.sleep(READER_GAP)


async def idle():
    while not stop:
        try:
            r, w = await asyncio.open_connection(HOST, PORT)
            await r.read()  # until the server closes it
        except OSError:
            pass
        await asyncio.sleep(0.2)


async def trickle(text):
    while not stop:
        try:
            r, w = await asyncio.open_connection(HOST, PORT)
            for i in range(len(text)):
                if stop:
                    return
                w.write(text[i:i + 1])
                await w.drain()
                await asyncio.sleep(TRICKLE_GAP)
            await r.read()
        except OSError:
            pass
        await asyncio.sleep(0.2)


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


async def upload(route):
    global phase
    phase = route
    t0 = time.monotonic()
    proc = await asyncio.create_subprocess_exec(
        "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", f"X-Tov-Token: {TOKEN}",
        "-F", f"file=@{DOC}", URL + route.lstrip("/"), stdout=subprocess.PIPE)
    out, _ = await proc.communicate()
    took = time.monotonic() - t0
    return out.decode(), took


async def main():
    global phase, stop
    header = (f"GET /api/stats HTTP/1.1\r\nHost: {HOSTHDR}\r\nX-Tov-Token: {TOKEN}\r\n\r\n").encode()
    body = (f"POST /api/import HTTP/1.1\r\nHost: {HOSTHDR}\r\nContent-Type: application/json\r\n"
            f"Content-Length: 100000\r\n\r\n").encode()
    tasks = [asyncio.create_task(stats_reader(i)) for i in range(READERS)]
    tasks += [asyncio.create_task(idle()) for _ in range(IDLE)]
    tasks += [asyncio.create_task(trickle(header)) for _ in range(TRICKLE_HEADER)]
    # The body trickle sends its header whole, then the body one byte at a time.
    async def trickle_body():
        while not stop:
            try:
                r, w = await asyncio.open_connection(HOST, PORT)
                w.write(body)
                await w.drain()
                while not stop:
                    w.write(b"x")
                    await w.drain()
                    await asyncio.sleep(TRICKLE_GAP)
            except OSError:
                pass
            await asyncio.sleep(0.2)
    tasks += [asyncio.create_task(trickle_body()) for _ in range(TRICKLE_BODY)]
    await asyncio.sleep(1.0)
    phase = "quiet"
    await asyncio.sleep(QUIET)
    results = {}
    for route in ("/api/import", "/api/merge"):
        results[route] = await upload(route)
    phase = "done"
    stop = True
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    print(f"{READERS} readers (one poll each per {READER_GAP} s), {IDLE} idle, {TRICKLE_HEADER} trickling headers, "
          f"{TRICKLE_BODY} trickling bodies (a byte per {TRICKLE_GAP} s)")
    for p in ("quiet", "/api/import", "/api/merge"):
        v = samples.get(p, [])
        extra = ""
        if p in results:
            extra = f"; {p} answered {results[p][0]} in {results[p][1]:.1f} s"
        print(f"{p:12s} /api/stats n={len(v):5d} failed={failures.get(p, 0):4d} "
              f"p50={percentile(v, .5) * 1000:7.1f} ms p99={percentile(v, .99) * 1000:7.1f} ms "
              f"max={max(v, default=float('nan')) * 1000:7.1f} ms{extra}")


asyncio.run(main())
