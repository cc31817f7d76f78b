#!/usr/bin/env python3
"""The server side of the dispatch kernel-peer test, run inside the server namespace.

TCP and UDP on every address of the namespace (IPv4 and IPv6):
  7000  TCP echo (until the client half-closes)
  7001  TCP: writes the client's address ("ip port\\n") and closes
  7000  UDP echo
  7001  UDP: answers every datagram with the sender's address
Prints "ready" once every socket listens.
"""
import socket
import sys
import threading


def serve_tcp(family, port, handler):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", port))
    s.listen(128)

    def loop():
        while True:
            c, addr = s.accept()
            threading.Thread(target=handler, args=(c, addr), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


def echo(c, _addr):
    with c:
        while True:
            data = c.recv(65536)
            if not data:
                break
            c.sendall(data)
        c.shutdown(socket.SHUT_WR)


def whoami(c, addr):
    with c:
        c.sendall(f"{addr[0]} {addr[1]}\n".encode())


def serve_udp(family, port, reply):
    s = socket.socket(family, socket.SOCK_DGRAM)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", port))

    def loop():
        while True:
            data, addr = s.recvfrom(65536)
            s.sendto(reply(data, addr), addr)

    threading.Thread(target=loop, daemon=True).start()


for fam in (socket.AF_INET, socket.AF_INET6):
    serve_tcp(fam, 7000, echo)
    serve_tcp(fam, 7001, whoami)
    serve_udp(fam, 7000, lambda d, a: d)
    serve_udp(fam, 7001, lambda d, a: f"{a[0]} {a[1]}\n".encode())
print("ready", flush=True)
threading.Event().wait()
