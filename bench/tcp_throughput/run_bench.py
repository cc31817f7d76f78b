#!/usr/bin/env python3
"""TCP throughput benchmark of the userspace stack with the Linux kernel as peer.

Measures, in one run and with the same client code, alternating the paths round by round:
  stack   kernel->stack (discard) and stack->kernel (source) over a TUN served by tcp_peer_app,
          with the TUN's offload (large segments both ways) and without
  veth    kernel-to-kernel TCP over a veth pair between two namespaces
  tun     the TUN ceiling: kernel TCP at both ends of two TUN devices joined by tun_bridge
and prints Gbit/s, the ratios of the stack to both references and of offload to none, the stack
thread's CPU use and CPU time per GB, the packets per MiB crossing the TUN, and the stack's heap
per idle established connection.

With --before BUILD the stack is measured with that build's tcp_peer_app too (without offload, the
same run, the same clients), and with --delay-ms MS this build is measured again, with and without
offload, with the app's delay line holding every packet MS milliseconds each way (a long path: this
kernel has no netem); --unscaled BYTES adds this build delayed with that small receive buffer.

usage (root): python3 bench/tcp_throughput/run_bench.py [--bytes N] [--rounds N] [--build build/release]
              [--recv-buffer BYTES] [--before OTHER_BUILD] [--delay-ms MS] [--unscaled BYTES]
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "e2e", "tcp_kernel"))
import tcp_kernel_test as e2e  # noqa: E402  (namespace set-up and the stack app's services)

BUF = bytes(1 << 20)


def role_main(argv):
    """Helper processes started inside a namespace."""
    role = argv[0]
    if role in ("sink", "source"):
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("0.0.0.0", int(argv[1])))
        srv.listen(8)
        print("ready", flush=True)
        while True:
            c, _ = srv.accept()
            if role == "sink":
                mv = memoryview(bytearray(1 << 20))
                while c.recv_into(mv):
                    pass
            else:
                line = b""
                while not line.endswith(b"\n"):
                    line += c.recv(64)
                left = int(line)
                while left:
                    n = min(left, len(BUF))
                    c.sendall(memoryview(BUF)[:n])
                    left -= n
            c.close()
    elif role == "send":
        print(client_send(argv[1], int(argv[2]), int(argv[3])), flush=True)
    elif role == "recv":
        print(client_recv(argv[1], int(argv[2]), int(argv[3])), flush=True)


def client_send(host, port, size):
    s = e2e.connect(host, port, timeout=120)
    t0 = time.monotonic()
    left = size
    mv = memoryview(BUF)
    while left:
        n = min(left, len(BUF))
        s.sendall(mv[:n])
        left -= n
    s.shutdown(socket.SHUT_WR)
    while s.recv(4096):
        pass
    dt = time.monotonic() - t0
    s.close()
    return size * 8 / dt / 1e9


def client_recv(host, port, size):
    s = e2e.connect(host, port, timeout=120)
    t0 = time.monotonic()
    s.sendall(f"{size}\n".encode())
    mv = memoryview(bytearray(1 << 20))
    total = 0
    while True:
        n = s.recv_into(mv)
        if not n:
            break
        total += n
    dt = time.monotonic() - t0
    s.close()
    if total != size:
        raise RuntimeError(f"short transfer: {total} of {size}")
    return size * 8 / dt / 1e9


def sh(*cmd):
    e2e.run(*cmd)


def in_ns(ns, *args):
    return subprocess.run(["ip", "netns", "exec", ns, sys.executable, __file__, "--role"] + list(args),
                          capture_output=True, text=True, check=True).stdout.strip()


def start_servers(ns):
    procs = []
    for role, port in (("sink", 5001), ("source", 5002)):
        p = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, __file__, "--role", role, str(port)],
                             stdout=subprocess.PIPE, text=True)
        p.stdout.readline()
        procs.append(p)
    return procs


def two_namespace_reference(kind, size, build):
    pid = os.getpid()
    a, b = f"tcpb-{kind}-a-{pid}", f"tcpb-{kind}-b-{pid}"
    bridge = None
    servers = []
    sh("ip", "netns", "add", a)
    sh("ip", "netns", "add", b)
    try:
        for ns in (a, b):
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        if kind == "veth":
            sh("ip", "link", "add", "tcpbva", "netns", a, "type", "veth", "peer", "name", "tcpbvb", "netns", b)
            sh("ip", "-n", a, "addr", "add", "10.9.0.1/24", "dev", "tcpbva")
            sh("ip", "-n", b, "addr", "add", "10.9.0.2/24", "dev", "tcpbvb")
            sh("ip", "-n", a, "link", "set", "tcpbva", "up")
            sh("ip", "-n", b, "link", "set", "tcpbvb", "up")
        else:
            bridge = subprocess.Popen([os.path.join(build, "bench", "tcp_throughput", "tun_bridge"), a, "tcpbta", b,
                                       "tcpbtb"], stderr=subprocess.PIPE, text=True)
            if "ready" not in bridge.stderr.readline():
                raise RuntimeError("tun_bridge did not start")
            for ns, dev, mine, other in ((a, "tcpbta", "10.9.0.1", "10.9.0.2"), (b, "tcpbtb", "10.9.0.2", "10.9.0.1")):
                sh("ip", "-n", ns, "link", "set", dev, "up", "mtu", "1500")
                sh("ip", "-n", ns, "addr", "add", f"{mine}/32", "dev", dev)
                sh("ip", "-n", ns, "route", "add", f"{other}/32", "dev", dev)
        servers = start_servers(b)
        up = float(in_ns(a, "send", "10.9.0.2", "5001", str(size)))
        down = float(in_ns(a, "recv", "10.9.0.2", "5002", str(size)))
        return up, down
    finally:
        for p in servers:
            p.kill()
        if bridge:
            bridge.kill()
            bridge.wait()
        e2e.run("ip", "netns", "del", a, check=False)
        e2e.run("ip", "netns", "del", b, check=False)


def stack_transfers(size, build, offload, delay_ms=0, recv_buffer=0):
    """One transfer each way through the stack; per direction the rate (Gbit/s), the stack thread's
    CPU share, its CPU seconds per GB and the packets per MiB crossing the TUN (both ways)."""
    app = [os.path.join(build, "e2e", "tcp_kernel", "tcp_peer_app")]
    if offload:
        app.append("--offload")
    if delay_ms:
        app += ["--delay-ms", str(delay_ms)]
    if recv_buffer:
        app += ["--recv-buffer", str(recv_buffer)]
    with e2e.Namespace("bench", app) as ns:
        def measure(fn):
            s0 = ns.stats()
            t0 = time.monotonic()
            rate = fn()
            t1 = time.monotonic()
            s1 = ns.stats()
            cpu = (s1["cpu_ms"] - s0["cpu_ms"]) / 1000
            # An older build counts no packets: its rows show 0 there.
            packets = (s1.get("packets_in", 0) - s0.get("packets_in", 0)) + \
                (s1.get("packets_out", 0) - s0.get("packets_out", 0))
            return {"rate": rate, "cpu": cpu / (t1 - t0), "cpu_per_gb": cpu / (size / 1e9),
                    "pkts_per_mib": packets / (size / (1 << 20))}

        up = measure(lambda: client_send("198.18.0.1", 10, size))
        down = measure(lambda: client_recv("198.18.0.1", 19, size))
        return up, down


def stack_memory(build, idle_conns):
    app = os.path.join(build, "e2e", "tcp_kernel", "tcp_peer_app")
    with e2e.Namespace("bench", [app]) as ns:
        # Idle established connections: heap per connection, queued data excluded.
        time.sleep(0.5)
        import resource
        resource.setrlimit(resource.RLIMIT_NOFILE, (idle_conns + 256, idle_conns + 256))
        h0 = ns.stats()["heap"]
        socks = [e2e.connect("198.18.%d.%d" % (i // 250, 1 + i % 250), 7) for i in range(idle_conns)]
        time.sleep(1.0)
        st = ns.stats()
        # The heap grew by the stack's share and by the test application's own record per
        # connection (one malloc chunk: its size rounded up to 16 plus 8 bytes of header).
        app_share = (st["app_bytes"] + 8 + 15) // 16 * 16
        per_conn = (st["heap"] - h0) / idle_conns - app_share
        for s in socks:
            s.close()
        return per_conn, st["active"], st["pcb_bytes"]


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--role":
        role_main(sys.argv[2:])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--bytes", type=int, default=1 << 30)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build", "release"))
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--before", help="another build to measure in the same run (without offload)")
    ap.add_argument("--delay-ms", type=int, default=0)
    ap.add_argument("--recv-buffer", type=int, default=0, help="the stack's receive buffer (this build only)")
    ap.add_argument("--unscaled", type=int, default=0,
                    help="with --delay-ms: this build again with this receive buffer (65535 or less offers "
                         "no window scaling), delayed too, as the reference without scaling")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    # The compared paths alternate round by round, so that the machine's load falls on all alike.
    runs = {"veth": [], "tun": [], "offload": [], "plain": []}
    for r in range(args.rounds):
        order = ["offload", "plain"] if r % 2 == 0 else ["plain", "offload"]
        runs["veth"].append(two_namespace_reference("veth", args.bytes, build))
        for kind in order:
            runs[kind].append(stack_transfers(args.bytes, build, kind == "offload", 0, args.recv_buffer))
        runs["tun"].append(two_namespace_reference("tun", args.bytes, build))
    per_conn, active, pcb = stack_memory(build, args.idle)

    def rate(kind, d):
        return median([x[d] if kind in ("veth", "tun") else x[d]["rate"] for x in runs[kind]])

    def field(kind, d, name):
        return median([x[d][name] for x in runs[kind]])

    print(f"single flow, {args.bytes} bytes each, MTU 1500, median of {args.rounds} alternating rounds")
    print(f"{'path':34s} {'kernel->peer':>14s} {'peer->kernel':>14s}")
    labels = (("veth", "kernel-kernel over veth"), ("tun", "TUN ceiling (tun_bridge)"),
              ("offload", "stack over TUN, offload"), ("plain", "stack over TUN, no offload"))
    for kind, label in labels:
        print(f"{label:34s} {rate(kind, 0):11.2f} Gb {rate(kind, 1):11.2f} Gb")
    for d, name in ((0, "kernel->stack"), (1, "stack->kernel")):
        off, plain = rate("offload", d), rate("plain", d)
        print(f"{name}: offload / no offload {off / plain:.2f} (target >= 2), offload / veth "
              f"{off / rate('veth', d):.2f} (target >= 0.5), no offload / veth {plain / rate('veth', d):.2f}")
        for kind in ("offload", "plain"):
            print(f"  {kind:8s} stack thread CPU {field(kind, d, 'cpu') * 100:.0f}%, "
                  f"{field(kind, d, 'cpu_per_gb'):.3f} CPU s per GB, "
                  f"{field(kind, d, 'pkts_per_mib'):.0f} packets per MiB across the TUN")
    print(f"stack heap per idle established connection: {per_conn:.0f} bytes ({active} connections; "
          f"control block {pcb} bytes, the test application's own record excluded)")

    # The extra rows: one transfer each way, after the alternating rounds.
    def once(path, offload, delay_ms=0, recv_buffer=0):
        up, down = stack_transfers(args.bytes, path, offload, delay_ms, recv_buffer)
        return up["rate"], down["rate"]

    rows = []
    if args.before:
        b_up, b_down = once(os.path.abspath(args.before), False)
        rows.append(("stack over TUN, before", b_up, b_down))
    if args.delay_ms:
        do_up, do_down = once(build, True, args.delay_ms, args.recv_buffer)
        rows.append((f"stack, {args.delay_ms} ms each way, offload", do_up, do_down))
        d_up, d_down = once(build, False, args.delay_ms, args.recv_buffer)
        rows.append((f"stack, {args.delay_ms} ms each way, no offload", d_up, d_down))
        bd_up = None
        if args.unscaled:
            bd_up, bd_down = once(build, False, args.delay_ms, args.unscaled)
            rows.append((f"stack, {args.delay_ms} ms, unscaled {args.unscaled}", bd_up, bd_down))
        elif args.before:
            bd_up, bd_down = once(os.path.abspath(args.before), False, args.delay_ms)
            rows.append((f"stack, {args.delay_ms} ms each way, before", bd_up, bd_down))
    for name, u, d in rows:
        print(f"{name:34s} {u:11.2f} Gb {d:11.2f} Gb")
    if args.before:
        print(f"no offload over before:          kernel->stack {rate('plain', 0) / b_up:.2f}  "
              f"stack->kernel {rate('plain', 1) / b_down:.2f}")
    if args.delay_ms and bd_up is not None:
        print(f"no offload over before, delayed: kernel->stack {d_up / bd_up:.2f}  stack->kernel {d_down / bd_down:.2f}")


if __name__ == "__main__":
    main()
