#!/usr/bin/env python3
"""Start-to-serving time and idle memory of the node agent.

Starts the built agent with a copy of examples/config.toml (the control API on
a free loopback port, every path under a temporary folder), measures the time
from starting the process to the first HTTP answer on the control API, lets
it idle, and reads its resident set size. Several runs; the median is shown.

Usage: start_and_idle.py <node program> <examples/config.toml> [runs]
Targets (proxy excluded): start to serving <= 100 ms, idle RSS <= 25 MB.
"""
import contextlib
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

IDLE_SECONDS = 3
SERVE_TIMEOUT = 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
            return s.recv(16).startswith(b"HTTP/1.1 ")
    except OSError:
        return False


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


@contextlib.contextmanager
def serving_node(program, config_text, env=None):
    """The agent started in a temporary folder with a copy of `config_text`
    (the control API on a free loopback port), once it answers: yields the
    process, the port and the seconds from start to serving; SIGTERM at the
    end."""
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="node_bench.") as d:
        for sub in ("run/log", "run/pipes", "run/store", "run/leveldb"):
            os.makedirs(os.path.join(d, sub))
        with open(os.path.join(d, "config.toml"), "w") as f:
            f.write(config_text.replace("127.0.0.1:18800", f"127.0.0.1:{port}"))
        start = time.monotonic()
        proc = subprocess.Popen([program, "-c", "config.toml"], cwd=d, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while not answers(port):
                if proc.poll() is not None:
                    raise RuntimeError(f"node ended with status {proc.returncode} before serving")
                if time.monotonic() - start > SERVE_TIMEOUT:
                    raise RuntimeError("node did not serve within %d s" % SERVE_TIMEOUT)
            yield proc, port, time.monotonic() - start
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)


def one_run(program, config_text):
    with serving_node(program, config_text) as (proc, _, serving_s):
        time.sleep(IDLE_SECONDS)  # idle: what it holds when nothing happens
        rss = rss_kb(proc.pid)
    return serving_s * 1000, rss


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    program, config = os.path.abspath(sys.argv[1]), sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    with open(config) as f:
        text = f.read()
    results = [one_run(program, text) for _ in range(runs)]
    serving = statistics.median(r[0] for r in results)
    rss_mb = statistics.median(r[1] for r in results) / 1024
    print(f"node start to serving: {serving:.1f} ms (median of {runs}; target <= 100 ms)")
    print(f"node idle RSS: {rss_mb:.1f} MB (median of {runs}, after {IDLE_SECONDS} s idle; target <= 25 MB)")


if __name__ == "__main__":
    main()
