"""Writes the seed corpus of stack_entry_fuzzer: application conversations in the fuzzer's
record format ([control][16-bit length][packet]). Checksums and the acknowledgement of the
stack's sequence numbers are left to the harness (control bits 6 and 5).
Run: python3 make_seeds.py corpus/"""
import os
import struct
import sys

FIX, ACK = 0x40, 0x20


def ip4(src, dst, proto, payload, ident=1, frag=0):
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, frag, 64, proto, 0,
                       bytes(src), bytes(dst)) + payload


def ip6(src, dst, nh, payload):
    return struct.pack("!IHBB", 6 << 28, len(payload), nh, 64) + src + dst + payload


def tcp(sport, dport, seq, flags, data=b"", ack=0):
    return struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0) + data


def udp(sport, dport, data):
    return struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data


def rec(pkt, ctl=FIX):
    return struct.pack("!BH", ctl, len(pkt)) + pkt


SYN, ACKF, PSH, FIN, RST = 0x02, 0x10, 0x08, 0x01, 0x04
A, B = [10, 0, 0, 2], [198, 18, 0, 1]
A6 = bytes([0xFD] + [0] * 14 + [2])
B6 = bytes([0xFD] + [0] * 14 + [9])


def conversation(l3, sport, data):
    return (rec(l3(tcp(sport, 80, 1000, SYN)))
            + rec(l3(tcp(sport, 80, 1001, ACKF)), FIX | ACK)
            + rec(l3(tcp(sport, 80, 1001, ACKF | PSH, data)), FIX | ACK)
            + rec(l3(tcp(sport, 80, 1001 + len(data), ACKF)), FIX | ACK)
            + rec(l3(tcp(sport, 80, 1001 + len(data), ACKF | FIN)), FIX | ACK)
            + rec(l3(tcp(sport, 80, 1002 + len(data), ACKF)), FIX | ACK))


v4 = lambda seg: ip4(A, B, 6, seg)
v6 = lambda seg: ip6(A6, B6, 6, seg)
big = bytes(range(256)) * 8
seeds = {
    "tcp4_echo": conversation(v4, 5000, b"hello, stack"),
    "tcp6_echo": conversation(v6, 5001, b"hello over six"),
    "tcp4_reset": rec(v4(tcp(5002, 80, 1, SYN))) + rec(v4(tcp(5002, 80, 2, ACKF)), FIX | ACK)
    + rec(v4(tcp(5002, 80, 2, RST))),
    "tcp4_out_of_order": rec(v4(tcp(5003, 80, 1, SYN))) + rec(v4(tcp(5003, 80, 2, ACKF)), FIX | ACK)
    + rec(v4(tcp(5003, 80, 12, ACKF, b"later")), FIX | ACK) + rec(v4(tcp(5003, 80, 2, ACKF, b"0123456789")), FIX | ACK),
    "tcp4_syn_then_timeout": rec(v4(tcp(5004, 80, 1, SYN))) + rec(b"", 0x1E) + rec(b"", 0x1E),
    "udp4_even": rec(ip4(A, B, 17, udp(5000, 53, b"query"))),
    "udp4_odd_refused": rec(ip4(A, B, 17, udp(5000, 53, b"one"))) + rec(ip4(A, B, 17, udp(5005, 123, b"two"))),
    "udp4_burst": b"".join(rec(ip4(A, B, 17, udp(6000, 8000, bytes([i]) * 20))) for i in range(6)),
    "udp4_fragments": rec(ip4(A, B, 17, udp(6001, 8000, big[:1200])[:1000], ident=9, frag=0x2000))
    + rec(ip4(A, B, 17, udp(6001, 8000, big[:1200])[1000:], ident=9, frag=1000 // 8)),
    "udp6": rec(ip6(A6, B6, 17, udp(5000, 53, b"query six"))),
    "udp4_bad_checksum": rec(ip4(A, B, 17, udp(5000, 53, b"query")[:6] + b"\x12\x34" + b"query"), 0),
}
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, body in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(body)
