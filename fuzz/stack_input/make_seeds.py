"""Writes the seed corpus of stack_input_fuzzer: a handful of valid packets in the fuzzer's
record format ([control][16-bit length][packet]). Run: python3 make_seeds.py corpus/"""
import os
import struct
import sys


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ip4(src, dst, proto, payload, ident=1, off=0, mf=False):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, (0x2000 if mf else 0) | off // 8, 64, proto, 0,
                    bytes(src), bytes(dst))
    return h[:10] + struct.pack("!H", csum(h)) + h[12:] + payload


def ip6(src, dst, nh, payload, hop=64):
    return struct.pack("!IHBB", 6 << 28, len(payload), nh, hop) + src + dst + payload


def v6(last):
    return bytes([0xFD, 0] + [0] * 13 + [last])


def rec(pkt, ctl=0):
    return struct.pack("!BH", ctl, len(pkt)) + pkt


A, B = [10, 0, 0, 2], [198, 18, 0, 1]
echo = struct.pack("!BBHHH", 8, 0, 0, 1, 1) + bytes(range(56))
echo = echo[:2] + struct.pack("!H", csum(echo)) + echo[4:]
udp = struct.pack("!HHHH", 5000, 53, 8 + 12, 0) + b"hello world!"
big = struct.pack("!BBHHH", 8, 0, 0, 2, 2) + bytes(2000)
seeds = {
    "icmp4_echo": rec(ip4(A, B, 1, echo)),
    "udp4_ref": rec(ip4(A, B, 17, udp), ctl=1),
    "udp6": rec(ip6(v6(2), v6(9), 17, udp)),
    "icmp6_echo": rec(ip6(v6(2), v6(9), 58, bytes([128, 0, 0, 0, 0, 1, 0, 1]) + bytes(16))),
    "frag4_then_expire": rec(ip4(A, B, 1, big[:1480], ident=7, mf=True)) + rec(ip4(A, B, 1, big[1480:], ident=7, off=1480))
    + rec(ip4(A, B, 1, big[:1480], ident=8, mf=True)) + rec(b"", ctl=0x1E),
    "frag6": rec(ip6(v6(2), v6(9), 44, bytes([58, 0, 0, 1, 0, 0, 0, 5]) + big[:1000]))
    + rec(ip6(v6(2), v6(9), 44, bytes([58, 0, 0x03, 0xE8, 0, 0, 0, 5]) + big[1000:])),
    "ext6": rec(ip6(v6(2), v6(9), 0, bytes([60, 0, 1, 4, 0, 0, 0, 0, 58, 0, 0x9E, 2, 0, 0, 0, 0]) + big[:16])),
    "ns6": rec(ip6(v6(2), bytes([0xFF, 2] + [0] * 9 + [1, 0xFF, 0, 0, 1]), 58, bytes([135, 0, 0, 0, 0, 0, 0, 0]) + v6(1), 255)),
    "proto_unreach": rec(ip4(A, B, 200, bytes(8))),
}
out = sys.argv[1] if len(sys.argv) > 1 else "corpus"
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
