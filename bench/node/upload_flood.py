#!/usr/bin/env python3
"""Memory the upload store gives back: a flood of empty uploads, then one
large upload, each followed by the uploads' lifetime.

Starts the built agent (with start_and_idle.py's helper) with the uploads'
lifetime shortened by the environment variable corvane_upload_lifetime_seconds,
reads its resident set size idle, sends a flood of empty uploads (one connection
each, the route takes no token), reads it again, waits until the lifetime has
passed and reads it a third time; then the same with one 200 MiB upload.

Usage: upload_flood.py <node program> <examples/config.toml> [uploads]
Target: after the lifetime, RSS within 10 MB of its idle figure.
"""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from start_and_idle import rss_kb, serving_node  # noqa: E402

LIFETIME = 15
THREADS = 8
LARGE = 200 << 20
TARGET_MB = 10


def upload(port, data):
    head_part = (b"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.gz\"\r\n"
                 b"Content-Type: application/gzip\r\n\r\n")
    tail = b"\r\n--XyZ--\r\n"
    length = len(head_part) + len(data) + len(tail)
    head = (f"POST /dl/tmp/upload HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
            f"Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: {length}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(head + head_part)
        if data:
            s.sendall(data)
        s.sendall(tail)
        reply = b""
        while True:
            got = s.recv(4096)
            if not got:
                break
            reply += got
    if not reply.startswith(b"HTTP/1.1 200 "):
        raise RuntimeError("upload refused: %r" % reply[:200])


def flood(port, count):
    errors = []

    def worker(n):
        try:
            for _ in range(n):
                upload(port, b"")
        except Exception as e:  # reported by the main thread
            errors.append(e)

    per = count // THREADS
    threads = [threading.Thread(target=worker, args=(per,)) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return per * THREADS


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    program, config = os.path.abspath(sys.argv[1]), sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 40000
    with open(config) as f:
        text = f.read()
    env = dict(os.environ, corvane_upload_lifetime_seconds=str(LIFETIME))
    with serving_node(program, text, env) as (proc, port, _):
        time.sleep(2)
        idle = rss_kb(proc.pid)

        began = time.monotonic()
        sent = flood(port, count)
        took = time.monotonic() - began
        flooded = rss_kb(proc.pid)
        # Every upload's lifetime has passed, and the sweep that follows.
        time.sleep(LIFETIME + 3)
        after_flood = rss_kb(proc.pid)

        upload(port, b"\0" * LARGE)
        large = rss_kb(proc.pid)
        time.sleep(LIFETIME + 3)
        after_large = rss_kb(proc.pid)
    mb = lambda kb: kb / 1024  # noqa: E731
    print(f"upload flood: {sent} empty uploads in {took:.1f} s ({sent / took:.0f}/s), lifetime {LIFETIME} s")
    print(f"  RSS idle {mb(idle):.1f} MB, after the flood {mb(flooded):.1f} MB, "
          f"after the lifetime {mb(after_flood):.1f} MB")
    print(f"  one {LARGE >> 20} MiB upload: RSS {mb(large):.1f} MB, after the lifetime {mb(after_large):.1f} MB")
    worst = max(after_flood, after_large) - idle
    verdict = "ok" if worst <= TARGET_MB * 1024 else "OVER"
    print(f"  back within {mb(worst):.1f} MB of idle (target <= {TARGET_MB} MB): {verdict}")
    return 0 if verdict == "ok" else 1


if __name__ == "__main__":
    sys.exit(main())
