"""Sends datagrams of several sizes to HOST PORT and checks each comes back unchanged from the
address and port it was sent to. Exit status 0 when every echo matched."""
import os
import socket
import sys

host, port = sys.argv[1], int(sys.argv[2])
family = socket.AF_INET6 if ":" in host else socket.AF_INET
sock = socket.socket(family, socket.SOCK_DGRAM)
sock.settimeout(2)
for size in (1, 100, 1472, 2000, 3000):
    data = os.urandom(size)
    for attempt in range(3):
        sock.sendto(data, (host, port))
        try:
            got, peer = sock.recvfrom(65535)
        except socket.timeout:
            continue
        break
    else:
        sys.exit(f"no echo for {size} bytes")
    if got != data:
        sys.exit(f"echo of {size} bytes differs ({len(got)} bytes back)")
    if socket.inet_pton(family, peer[0]) != socket.inet_pton(family, host) or peer[1] != port:
        sys.exit(f"echo came from {peer}, expected {host}:{port}")
print("ok")
