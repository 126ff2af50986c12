#!/usr/bin/env python3
"""Status event stream benchmark: the time from a change of the daemon's
record to its event at the watchers, with 1 and with 1,000 watchers, and the
daemon's RssAnon with 1,000 watchers connected.

A change is an import (each with a new name, so every import changes the
record). Its time is counted from the moment the import request is sent
until the event arrives at a watcher; the import's own round trip (which
runs the helper's `status`) is measured beside it, since the event cannot
come before the change is made.

Usage: bench/events_bench.py [BUILD_DIR] [CHANGES]   (default: build 200)
Needs vantelmoor-daemon and the substitute helper built in BUILD_DIR.
"""
import json
import os
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
CHANGES = int(sys.argv[2]) if len(sys.argv) > 2 else 200
TOKEN = "bench-token-0123456789"
CONFIG = "[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = p\nEndpoint = 203.0.113.5:51820\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def request(sock, method, target, body=b""):
    head = (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Authorization: Bearer {TOKEN}\r\nContent-Length: {len(body)}\r\n\r\n")
    sock.sendall(head.encode() + body)


def read_response(sock, buf):
    while b"\r\n\r\n" not in buf:
        buf += sock.recv(65536)
    head, rest = buf.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(rest) < length:
        rest += sock.recv(65536)
    return rest[length:]


def open_watcher(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall((f"GET /v1/wireguard/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               f"Authorization: Bearer {TOKEN}\r\n\r\n").encode())
    return s


def run(watchers, work, port):
    env = dict(os.environ, VANTELMOOR_HOST_PATH=f"{BUILD}/substitute-helper/VantelmoorNetworkHost",
               VANTELMOOR_SUBSTITUTE_STATE_DIR=f"{work}/helper-{watchers}")
    daemon = subprocess.Popen([f"{BUILD}/daemon/vantelmoor-daemon", "--port", str(port), "--token",
                               TOKEN, "--state-dir", f"{work}/state-{watchers}"],
                              env=env, stderr=subprocess.DEVNULL)
    try:
        while True:
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.01)
        rss_before = proc_status(daemon.pid, "RssAnon")
        sel = selectors.DefaultSelector()
        bufs = {}
        for _ in range(watchers):
            w = open_watcher(port)
            w.setblocking(False)
            sel.register(w, selectors.EVENT_READ)
            bufs[w] = b""

        def events_until(count_per_watcher):
            """Reads until every watcher has count_per_watcher more events;
            returns the arrival times of the last one at each watcher."""
            need = {w: count_per_watcher for w in bufs}
            arrival = {}
            while need:
                for key, _ in sel.select():
                    w = key.fileobj
                    if w not in need:
                        continue
                    data = w.recv(65536)
                    now = time.perf_counter()
                    bufs[w] += data
                    while b"event: status\n" in bufs[w] and b"\n\n" in bufs[w].split(b"event: status\n", 1)[1]:
                        after = bufs[w].split(b"event: status\n", 1)[1]
                        bufs[w] = after.split(b"\n\n", 1)[1]
                        need[w] -= 1
                        if need[w] == 0:
                            arrival[w] = now
                            del need[w]
                            break
            return arrival

        events_until(1)  # the first event: the current record
        threads = proc_status(daemon.pid, "Threads")
        rss_with = proc_status(daemon.pid, "RssAnon")
        client = socket.create_connection(("127.0.0.1", port))
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        per_watcher, last_watcher, round_trips = [], [], []
        for i in range(CHANGES):
            body = json.dumps({"name": f"n{i}.conf", "content": CONFIG}).encode()
            t0 = time.perf_counter()
            request(client, "POST", "/v1/wireguard/config/import", body)
            arrival = events_until(1)
            read_response(client, b"")
            round_trips.append(time.perf_counter() - t0)
            times = [t - t0 for t in arrival.values()]
            per_watcher.append(statistics.median(times))
            last_watcher.append(max(times))
        for w in bufs:
            w.close()
        client.close()
        return {
            "watchers": watchers,
            "event_median_ms": statistics.median(per_watcher) * 1e3,
            "last_watcher_median_ms": statistics.median(last_watcher) * 1e3,
            "import_round_trip_median_ms": statistics.median(round_trips) * 1e3,
            "threads": threads,
            "rss_anon_kb_before": rss_before,
            "rss_anon_kb_with_watchers": rss_with,
        }
    finally:
        daemon.terminate()
        daemon.wait()


def main():
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory() as work:
        for n in (1, 1000):
            print(json.dumps(run(n, work, free_port())))


if __name__ == "__main__":
    main()
