#!/usr/bin/env python3
"""Kernel-peer tests of the stack's TCP.

The Linux kernel's TCP is the client; tcp_peer_app serves on the stack API behind a TUN device.
Each test makes its own network namespace (name from the test and the PID), routes test
prefixes (198.18.0.0/15, fd01::/64) into the TUN and talks only inside that namespace.

usage: tcp_kernel_test.py CASE APP_BINARY
  CASE: bulk_v4 bulk_v6 concurrent close_orders lossy_v4 lossy_v6 syn_flood, ack_soon_v4 ack_soon_v6
  (the app with --ack-soon: the reply and the FIN carry the ACKs) ack_now_v4 (without: ACKs at
  once, each a segment of its own), and offload_bulk_v4
  offload_bulk_v6 offload_lossy_v4 offload_lossy_v6: the same with the TUN's offload on (large TCP
  segments cross whole both ways), checking that they did
Environment: TCP_E2E_BYTES (bulk size, default 1 GiB), TCP_E2E_LOSSY_BYTES (default 16 MiB: every lost
tail ACK costs the stack's sender a 250 ms minimum time-out), CORVANE_LOSS_SEED (the lossy link's
seed instead of the case's fixed one; a failing lossy case prints the seed to replay it with).
"""
import ctypes
import hashlib
import os
import resource
import selectors
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

PERIOD = 65521


def pattern():
    out = bytearray(PERIOD)
    x = 1
    for i in range(PERIOD):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


PAT = pattern()
CHUNK = PAT * 64  # a whole number of periods, so every chunk starts at phase 0


def run(*cmd, check=True):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {r.stderr.strip()}")
    return r


class Namespace:
    def __init__(self, case, app_args):
        self.name = f"tcpe2e-{case}-{os.getpid()}"[:30]
        self.dev = "tcpe2e0"
        self.app = None
        self.app_args = app_args

    def __enter__(self):
        run("ip", "netns", "add", self.name)
        try:
            run("ip", "-n", self.name, "link", "set", "lo", "up")
            self.app = subprocess.Popen(["ip", "netns", "exec", self.name] + self.app_args + ["--dev", self.dev],
                                        stderr=subprocess.PIPE, text=True)
            line = self.app.stderr.readline()
            if "ready" not in line:
                raise RuntimeError(f"app did not start: {line!r}")
            self.stats_lines = []
            self.sanitizer_lines = []
            threading.Thread(target=self._drain, daemon=True).start()
            n = self.name
            run("ip", "-n", n, "link", "set", self.dev, "up", "mtu", "1500")
            run("ip", "-n", n, "addr", "add", "10.0.0.2/32", "dev", self.dev)
            run("ip", "-n", n, "route", "add", "198.18.0.0/15", "dev", self.dev)
            run("ip", "-n", n, "-6", "addr", "add", "fd00::2/128", "dev", self.dev, "nodad")
            run("ip", "-n", n, "-6", "route", "add", "fd01::/64", "dev", self.dev)
            enter_netns(self.name)
        except Exception:
            self.__exit__(*sys.exc_info())  # clean up; the start-up error is the one to report
            raise
        return self

    def _drain(self):
        for line in self.app.stderr:
            if "Sanitizer" in line or "runtime error" in line:
                self.sanitizer_lines.append(line.strip())
            if line.startswith("stats"):
                self.stats_lines.append(line.strip())

    def stats(self):
        """Asks the app for its counters."""
        before = len(self.stats_lines)
        self.app.send_signal(signal.SIGUSR1)
        for _ in range(100):
            if len(self.stats_lines) > before:
                break
            time.sleep(0.05)
        fields = dict(kv.split("=") for kv in self.stats_lines[-1].split()[1:])
        return {k: int(v) for k, v in fields.items()}

    def __exit__(self, *exc):
        rc = 0
        if self.app:
            self.app.terminate()
            try:
                rc = self.app.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.app.kill()
        run("ip", "netns", "del", self.name, check=False)
        if exc[0] is None and self.app:
            time.sleep(0.2)
            check(not getattr(self, "sanitizer_lines", []), f"sanitizer report: {getattr(self, 'sanitizer_lines', [])}")
            check(rc == 0, f"tcp_peer_app exited with {rc}")


_original_ns = None


def enter_netns(name):
    global _original_ns
    libc = ctypes.CDLL(None, use_errno=True)
    if _original_ns is None:
        _original_ns = os.open("/proc/self/ns/net", os.O_RDONLY)
    fd = os.open(f"/var/run/netns/{name}", os.O_RDONLY)
    if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
        raise OSError(ctypes.get_errno(), "setns")
    os.close(fd)


def connect(host, port, timeout=60):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect((host, port))
    return s


def send_pattern(s, size):
    h = hashlib.sha256()
    left = size
    mv = memoryview(CHUNK)
    while left:
        n = min(left, len(CHUNK))
        h.update(mv[:n])
        s.sendall(mv[:n])
        left -= n
    return h.hexdigest()


def expected_digest(size):
    h = hashlib.sha256()
    left = size
    mv = memoryview(CHUNK)
    while left:
        n = min(left, len(CHUNK))
        h.update(mv[:n])
        left -= n
    return h.hexdigest()


def recv_all(s, limit=None):
    h = hashlib.sha256()
    buf = bytearray(1 << 20)
    mv = memoryview(buf)
    total = 0
    while True:
        n = s.recv_into(mv)
        if n == 0:
            return total, h.hexdigest()
        h.update(mv[:n])
        total += n


def check(cond, msg):
    if not cond:
        raise AssertionError(msg)


def kernel_to_stack(host, size):
    t0 = time.monotonic()
    s = connect(host, 9)
    want = send_pattern(s, size)
    s.shutdown(socket.SHUT_WR)
    got = b""
    while not got.endswith(b"\n"):
        b = s.recv(100)
        check(b, "digest service closed early")
        got += b
    s.close()
    check(got.decode().strip() == want, f"kernel->stack digest mismatch: {got!r} != {want}")
    return size / (time.monotonic() - t0)


def stack_to_kernel(host, size):
    t0 = time.monotonic()
    s = connect(host, 19)
    s.sendall(f"{size}\n".encode())
    total, got = recv_all(s)
    s.close()
    check(total == size, f"stack->kernel: {total} bytes, want {size}")
    check(got == expected_digest(size), "stack->kernel digest mismatch")
    return size / (time.monotonic() - t0)


def echo_roundtrip(host, size):
    s = connect(host, 7)
    result = {}

    def reader():
        result["r"] = recv_all(s)

    t = threading.Thread(target=reader)
    t.start()
    want = send_pattern(s, size)
    s.shutdown(socket.SHUT_WR)
    t.join(120)
    check(not t.is_alive(), "echo reader hung")
    s.close()
    total, got = result["r"]
    check(total == size and got == want, f"echo mismatch: {total} bytes")


def bulk(host, size):
    up = kernel_to_stack(host, size)
    down = stack_to_kernel(host, size)
    echo_roundtrip(host, min(size, 32 << 20))
    print(f"{host}: kernel->stack {up * 8 / 1e9:.2f} Gbit/s, stack->kernel {down * 8 / 1e9:.2f} Gbit/s "
          f"({size} bytes each way, digests match)")


def concurrent(n=1000):
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
    socks = []
    for i in range(n):
        host = "198.18.%d.%d" % (i // 250, 1 + i % 250) if i % 4 else "fd01::%x" % (i + 1)
        socks.append(connect(host, 7 + (i % 3) * 1000))
    for i, s in enumerate(socks):
        s.sendall(b"conn %d\n" % i)
    for i, s in enumerate(socks):
        want = b"conn %d\n" % i
        got = b""
        while len(got) < len(want):
            b = s.recv(100)
            check(b, f"connection {i} closed")
            got += b
        check(got == want, f"connection {i}: {got!r}")
    for s in socks:
        s.shutdown(socket.SHUT_WR)
    for i, s in enumerate(socks):
        check(s.recv(10) == b"", f"connection {i}: no FIN after close")
        s.close()
    print(f"{n} concurrent connections echoed and closed")


def close_orders(ns, hosts, lossy=False):
    for host in hosts:
        # The client closes first.
        s = connect(host, 7)
        s.sendall(b"x" * 1000)
        s.shutdown(socket.SHUT_WR)
        total, _ = recv_all(s)
        check(total == 1000, "client-first close lost data")
        s.close()
        # The stack closes first.
        s = connect(host, 19)
        s.sendall(b"5000\n")
        total, got = recv_all(s)
        check(total == 5000 and got == expected_digest(5000), "stack-first close lost data")
        s.close()
        # Both close at once: the request and the client's FIN leave together, the stack closes as
        # soon as it has read the request.
        for _ in range(20):
            s = connect(host, 19)
            s.sendall(b"0\n")
            s.shutdown(socket.SHUT_WR)
            check(s.recv(10) == b"", "simultaneous close: data where none was expected")
            s.close()
        # The stack aborts.
        s = connect(host, 13)
        s.sendall(b"x")
        try:
            data = s.recv(10)
            check(False, f"abort: expected a reset, got {data!r}")
        except ConnectionResetError:
            pass
        s.close()
        # The client aborts (SO_LINGER 0 sends a reset). Not through the lossy harness: a reset
        # is sent once, and when it is lost the stack's block stays open, as TCP specifies
        # (there is no keepalive).
        if lossy:
            continue
        s = connect(host, 7)
        s.sendall(b"y")
        check(s.recv(1) == b"y", "echo before abort")
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    # Every block is gone once the closings have run their course.
    deadline = time.monotonic() + 10
    while True:
        st = ns.stats()
        if st["active"] == 0 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    check(st["active"] == 0, f"blocks left behind: {st}")
    check(st["errors"] >= (1 if lossy else 2) * len(hosts), f"error callbacks for the resets missing: {st}")
    print(f"close orders done: {st}")


def kernel_tcp_counters():
    """The TcpExt counters of the namespace this process is in."""
    lines = open("/proc/self/net/netstat").read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return dict(zip(names.split()[1:], map(int, values.split()[1:])))
    return {}


def checksum16(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def spoofed_syns(count, start):
    """SYNs from forged sources in 100.64.0.0/10 to many addresses of the stack, as raw IPv4."""
    for i in range(start, start + count):
        src = struct.pack("!I", (100 << 24) | (64 << 16) | (i & 0x3FFFFF))
        dst = bytes([198, 18, (i >> 8) & 0xFF, 1 + (i & 0x7F)])
        tcp = struct.pack("!HHIIBBHHH", 1024 + (i & 0x7FFF), 80, i * 2654435761 & 0xFFFFFFFF, 0, 6 << 4, 0x02,
                          65535, 0, 0) + b"\x02\x04\x05\xb4"
        pseudo = src + dst + struct.pack("!BBH", 0, 6, len(tcp))
        tcp = tcp[:16] + struct.pack("!H", checksum16(pseudo + tcp)) + tcp[18:]
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), i & 0xFFFF, 0, 64, 6, 0, src, dst)
        yield ip + tcp, dst


def ping_ok(host):
    return run("ping", "-c", "3", "-i", "0.2", "-W", "2", host, check=False).returncode == 0


def syn_flood(ns, total=300000):
    """A raw-socket flood of spoofed SYNs: the half-open state stays bounded while pings and an
    established flow keep working."""
    flow = connect("198.18.0.1", 7, timeout=10)
    flow.sendall(b"before")
    check(flow.recv(6) == b"before", "echo before the flood")
    base = ns.stats()
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    packets = list(spoofed_syns(total, 0))
    sent = [0]

    def flood():
        for pkt, dst in packets:
            try:
                raw.sendto(pkt, (socket.inet_ntoa(dst), 0))
                sent[0] += 1
            except (BlockingIOError, OSError):
                pass  # the TUN queue is full: the stack is behind, which is the point

    t0 = time.monotonic()
    flooder = threading.Thread(target=flood)
    flooder.start()
    worst = base
    rounds = 0
    while flooder.is_alive() or rounds < 2:
        msg = f"during {rounds}".encode()
        flow.sendall(msg)
        got = b""
        while len(got) < len(msg):
            got += flow.recv(len(msg) - len(got))
        check(got == msg, "echo during the flood")
        check(ping_ok("198.18.7.7"), "ping during the flood")
        st = ns.stats()
        if st["heap"] > worst["heap"]:
            worst = st
        rounds += 1
    flooder.join()
    elapsed = time.monotonic() - t0
    st = ns.stats()
    if st["heap"] > worst["heap"]:
        worst = st
    grown = worst["heap"] - base["heap"]
    print(f"syn flood: {sent[0]} SYNs in {elapsed:.1f} s ({sent[0] / elapsed:.0f}/s); half-open now "
          f"{st['half_open']}, {st['half_open_dropped']} given way; heap grew by at most {grown / 1e6:.2f} MB "
          f"({worst['half_open']} half-open then)")
    check(sent[0] > total // 2, f"the flood did not get out: {sent[0]} sent")
    check(st["half_open_dropped"] > 0, f"the flood never reached the cap: {st}")
    check(st["half_open"] <= 4096 and worst["half_open"] <= 4096, f"half-open blocks above the cap: {st}")
    check(grown < 8 << 20, f"half-open state took {grown} bytes of heap")
    flow.sendall(b"after")
    check(flow.recv(5) == b"after", "echo after the flood")
    flow.close()


class TunCapture:
    """The TCP segments crossing the TUN in both directions, read from a packet socket on it."""

    def __init__(self, dev):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))  # ETH_P_ALL
        self.sock.bind((dev, 0))
        self.sock.settimeout(0.1)
        self.segs = []

    def read(self, quiet=0.3):
        """Reads until nothing crossed for `quiet` seconds."""
        while True:
            try:
                pkt, addr = self.sock.recvfrom(70000)
            except socket.timeout:
                return self.segs
            # PACKET_OUTGOING: the kernel sent it into the TUN (towards the stack).
            from_kernel = addr[2] == socket.PACKET_OUTGOING
            if pkt[0] >> 4 == 4:
                if pkt[9] != 6:
                    continue
                off = (pkt[0] & 15) * 4
            else:
                if pkt[6] != 6:
                    continue
                off = 40
            sport, dport, seq, ack, doff, flags = struct.unpack("!HHIIBB", pkt[off:off + 14])
            size = len(pkt) - off - (doff >> 4) * 4
            self.segs.append({"from_kernel": from_kernel, "port": sport if from_kernel else dport,
                              "seq": seq, "ack": ack, "flags": flags, "len": size})

    def flow(self, port):
        return [x for x in self.segs if x["port"] == port]


def flag_text(f):
    return "".join(c for bit, c in ((0x02, "S"), (0x01, "F"), (0x04, "R"), (0x08, "P"), (0x10, "A")) if f & bit)


def unacked(s):
    """The kernel's count of its segments not yet acknowledged (struct tcp_info's tcpi_unacked)."""
    info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
    return struct.unpack_from("I", info, 24)[0]


def ack_soon(ns, host, soon):
    """A request answered on the app's next turn, then the kernel's FIN answered by the app's: with
    the short-delay ACKs the reply carries the ACK of the request and the app's FIN the ACK of the
    kernel's, so the stack sends three segments only; without them every ACK is a segment of its
    own. A request nothing answers is still acknowledged, by the stack alone."""
    cap = TunCapture(ns.dev)
    s = connect(host, 17)
    port = s.getsockname()[1]
    s.sendall(b"q" * 64)
    check(recv_all_n(s, 64) == b"q" * 64, "the later echo did not answer")
    s.close()
    cap.read()
    segs = cap.flow(port)
    req = next(x for x in segs if x["from_kernel"] and x["len"] > 0)
    fin = next(x for x in segs if x["from_kernel"] and x["flags"] & 0x01)
    stack = [x for x in segs if not x["from_kernel"]]
    seen = " ".join(flag_text(x["flags"]) + (str(x["len"]) if x["len"] else "") for x in stack)
    want = "SA PA64 FA" if soon else "SA A PA64 A FA"
    check(seen == want, f"the stack sent {seen!r}, not {want!r}")
    reply = next(x for x in stack if x["len"] > 0)
    check(reply["ack"] == (req["seq"] + req["len"]) & 0xFFFFFFFF, "the reply does not acknowledge the request")
    check(stack[-1]["ack"] == (fin["seq"] + 1) & 0xFFFFFFFF, "the stack's FIN does not acknowledge the kernel's")
    kernel_fins = [x for x in segs if x["from_kernel"] and x["flags"] & 0x01]
    check(len(kernel_fins) == 1, f"the kernel sent its FIN {len(kernel_fins)} times")

    # Nothing answers: the ACK leaves by itself, and the kernel never retransmits the request.
    s = connect(host, 10)
    port = s.getsockname()[1]
    s.sendall(b"r" * 64)
    for _ in range(500):
        if unacked(s) == 0:
            break
        time.sleep(0.01)
    check(unacked(s) == 0, "the unanswered request was never acknowledged")
    s.close()
    cap.read()
    segs = cap.flow(port)
    req = [x for x in segs if x["from_kernel"] and x["len"] > 0]
    check(len(req) == 1, f"the kernel sent the request {len(req)} times")
    acks = [x for x in segs if not x["from_kernel"] and x["len"] == 0 and x["flags"] == 0x10]
    check(any(x["ack"] == (req[0]["seq"] + 64) & 0xFFFFFFFF for x in acks), "no ACK of the request alone")


def recv_all_n(s, n):
    got = b""
    while len(got) < n:
        chunk = s.recv(n - len(got))
        if not chunk:
            break
        got += chunk
    return got


def main():
    case, app = sys.argv[1], sys.argv[2]
    size = int(os.environ.get("TCP_E2E_BYTES", 1 << 30))
    lossy_size = int(os.environ.get("TCP_E2E_LOSSY_BYTES", 16 << 20))
    args = [app]
    offload = case.startswith("offload_")
    if offload:
        case = case[len("offload_"):]
        args.append("--offload")
    seed = None
    if case.startswith("ack_soon"):
        args.append("--ack-soon")
    if case.startswith("lossy"):
        seed = int(os.environ.get("CORVANE_LOSS_SEED") or LOSS_SEEDS[case])
        args += ["--loss", "0.01", "--reorder", "0.01", "--seed", str(seed)]
    try:
        run_case(case, args, size, lossy_size, offload)
    except BaseException:
        if seed is not None:
            print(f"lossy link seed {seed}: replay with CORVANE_LOSS_SEED={seed}", file=sys.stderr)
        raise


# Fixed seeds of the lossy cases, so that a failure replays.
LOSS_SEEDS = {"lossy_v4": 4, "lossy_v6": 6}


def run_case(case, args, size, lossy_size, offload):
    with Namespace(case, args) as ns:
        if case == "bulk_v4":
            bulk("198.18.0.1", size)
        elif case == "bulk_v6":
            bulk("fd01::1", size)
        elif case == "concurrent":
            concurrent()
        elif case in ("ack_soon_v4", "ack_soon_v6", "ack_now_v4"):
            ack_soon(ns, "fd01::1" if case.endswith("v6") else "198.18.0.1", case.startswith("ack_soon"))
        elif case == "syn_flood":
            syn_flood(ns)
        elif case == "close_orders":
            close_orders(ns, ["198.18.0.1", "fd01::1"])
        elif case in ("lossy_v4", "lossy_v6"):
            host = "198.18.0.1" if case == "lossy_v4" else "fd01::1"
            before = kernel_tcp_counters()
            bulk(host, lossy_size)
            after = kernel_tcp_counters()
            # The kernel's sending side repairs its losses with the SACK blocks the stack
            # reports, never one hole per round trip (which stalled it for seconds on large
            # windows).
            used = {k: after.get(k, 0) - before.get(k, 0) for k in ("TCPSackRecovery", "TCPRenoRecovery",
                                                                     "TCPTimeouts", "TCPRenoFailures")}
            check(used["TCPSackRecovery"] > 0 and used["TCPRenoRecovery"] == 0,
                  f"the kernel did not recover with SACK: {used}")
            print(f"kernel sender: {used}")
            close_orders(ns, [host], lossy=True)
            st = ns.stats()
            check(st["dropped"] > 0 and st["reordered"] > 0, f"the harness lost nothing: {st}")
            print(f"lossy harness: {st}")
        else:
            raise SystemExit(f"unknown case {case}")
        if offload:
            st = ns.stats()
            check(st["large_in"] > 0 and st["large_out"] > 0, f"no large segments crossed the TUN: {st}")
            print(f"large segments: {st['large_in']} in, {st['large_out']} out")


if __name__ == "__main__":
    main()
