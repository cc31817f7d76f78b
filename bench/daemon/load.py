#!/usr/bin/env python3
"""Client and server roles of the whole-daemon benchmark (bench/daemon/run), one per process.

  hold-server ADDR PORT         accepts TCP connections and keeps them open, echoing what arrives
  echo-udp ADDR PORT            answers every datagram with itself
  serial HOST PORT SECONDS      connect, send 64 bytes, read them back, close; prints rate and p50/p99 (ms)
  idle HOST PORT N PIDFILE      opens N connections, prints "open", waits for stdin to close
  rounds HOST PORT ROUNDS N PID opens and closes N connections per round; prints the daemon's RSS after each
  udp-rr HOST PORT COUNT        request/response over UDP; prints p50/p99 (ms)
  dns-rr HOST NAME COUNT        A queries for NAME; prints p50/p99 (ms)
"""
import os
import selectors
import socket
import struct
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def hold_server(addr, port):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((addr, int(port)))
    srv.listen(4096)
    srv.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(srv, selectors.EVENT_READ)
    print("ready", flush=True)
    while True:
        for key, _ in sel.select():
            s = key.fileobj
            if s is srv:
                try:
                    while True:
                        c, _ = srv.accept()
                        c.setblocking(False)
                        sel.register(c, selectors.EVENT_READ)
                except BlockingIOError:
                    pass
                continue
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except ConnectionError:
                data = b""
            if not data:
                sel.unregister(s)
                s.close()
            else:
                try:
                    s.sendall(data)
                except OSError:
                    sel.unregister(s)
                    s.close()


def echo_udp(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, int(port)))
    print("ready", flush=True)
    while True:
        data, peer = s.recvfrom(65536)
        s.sendto(data, peer)


def serial(host, port, seconds):
    end = time.monotonic() + float(seconds)
    lat = []
    msg = b"x" * 64
    while time.monotonic() < end:
        t0 = time.perf_counter()
        c = socket.create_connection((host, int(port)), timeout=5)
        c.sendall(msg)
        got = b""
        while len(got) < len(msg):
            chunk = c.recv(64 - len(got))
            if not chunk:
                raise SystemExit("connection closed early")
            got += chunk
        c.close()
        lat.append((time.perf_counter() - t0) * 1000)
    print(f"{len(lat) / float(seconds):.0f} {pct(lat, 0.5):.3f} {pct(lat, 0.99):.3f}", flush=True)


def idle(host, port, n):
    conns = []
    for _ in range(int(n)):
        c = socket.create_connection((host, int(port)), timeout=10)
        conns.append(c)
    # One round trip on the last ones: every connection is established end to end.
    for c in conns[-10:]:
        c.settimeout(300)  # the daemon may still be naming the owners of the last ones
        c.sendall(b"y")
        c.recv(1)
    print("open", flush=True)
    sys.stdin.read()


def rounds(host, port, count, n, pid):
    for r in range(int(count)):
        conns = [socket.create_connection((host, int(port)), timeout=10) for _ in range(int(n))]
        for c in conns[-10:]:
            c.settimeout(300)
            c.sendall(b"z")
            c.recv(1)
        for c in conns:
            c.close()
        time.sleep(3)
        print(r + 1, rss_kib(pid), flush=True)


def udp_rr(host, port, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    lat = []
    for i in range(int(count)):
        t0 = time.perf_counter()
        s.sendto(struct.pack("!I", i) * 16, (host, int(port)))
        s.recvfrom(2048)
        lat.append((time.perf_counter() - t0) * 1000)
    print(f"{pct(lat, 0.5):.3f} {pct(lat, 0.99):.3f}", flush=True)


def dns_query(qid, name):
    q = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\x00" + struct.pack("!HH", 1, 1)


def dns_rr(host, name, count):
    lat = []
    for i in range(int(count)):
        # A fresh socket per query, as a stub resolver does: each is a new UDP flow.
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(2)
        t0 = time.perf_counter()
        s.sendto(dns_query(i & 0xFFFF, name), (host, 53))
        s.recvfrom(2048)
        lat.append((time.perf_counter() - t0) * 1000)
        s.close()
    print(f"{pct(lat, 0.5):.3f} {pct(lat, 0.99):.3f}", flush=True)


ROLES = {"hold-server": hold_server, "echo-udp": echo_udp, "serial": serial, "idle": idle,
         "rounds": rounds, "udp-rr": udp_rr, "dns-rr": dns_rr}

if __name__ == "__main__":
    ROLES[sys.argv[1]](*sys.argv[2:])
