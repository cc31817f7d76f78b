#!/usr/bin/env python3
"""Writes the seed corpus of wire_decode_fuzzer: one packet per file, each reaching a different
decoder path (IPv4 and IPv6 with TCP, UDP and ICMP; the IPv6 extension headers; fragments).
Run from the tree's top: python3 fuzz/wire_decode/make_seeds.py"""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def v4(proto, body, frag=0x4000, ihl=5, opts=b""):
    total = ihl * 4 + len(body)
    h = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, total, 7, frag, 64, proto, 0,
                    bytes([10, 0, 0, 1]), bytes([203, 0, 113, 7])) + opts
    h = h[:10] + struct.pack("!H", csum(h)) + h[12:]
    return h + body


def v6(nh, body):
    src = bytes([0xFD] + [0] * 14 + [1])
    dst = bytes([0x20, 0x01, 0x0D, 0xB8] + [0] * 11 + [7])
    return struct.pack("!IHBB", 6 << 28, len(body), nh, 64) + src + dst + body


def tcp(flags, opts=b"", payload=b""):
    off = (20 + len(opts)) // 4
    return struct.pack("!HHIIBBHHH", 40000, 80, 1000, 0, off << 4, flags, 65535, 0, 0) + opts + payload


def udp(payload):
    return struct.pack("!HHHH", 5353, 53, 8 + len(payload), 0) + payload


def icmp(t, code, rest, body=b""):
    return struct.pack("!BBHI", t, code, 0, rest) + body


SEEDS = {
    "v4_tcp_syn_mss": v4(6, tcp(0x02, bytes([2, 4, 0x05, 0xB4, 1, 3, 3, 7]))),
    "v4_tcp_data": v4(6, tcp(0x18, b"", b"hello")),
    "v4_tcp_options_mixed": v4(6, tcp(0x12, bytes([1, 1, 8, 10] + [0] * 8 + [2, 4, 2, 0x18, 0, 0, 0, 0]))),
    "v4_tcp_syn_wscale_sackperm": v4(6, tcp(0x02, bytes([2, 4, 0x05, 0xB4, 1, 3, 3, 7, 1, 1, 4, 2]))),
    "v4_tcp_ack_sack": v4(6, tcp(0x10, bytes([1, 1, 5, 26]) + struct.pack("!6I", 2000, 3000, 4000, 5000, 6000, 7000))),
    "v6_tcp_ack_sack_full": v6(6, tcp(0x10, bytes([1, 1, 5, 34]) + struct.pack("!8I", *range(1, 9)) + bytes([1, 1, 1, 1]))),
    "v4_udp_dns": v4(17, udp(b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00")),
    "v4_icmp_echo": v4(1, icmp(8, 0, 0x00010001, b"ping")),
    "v4_options_fragment": v4(17, udp(b"x" * 16), frag=0x2000 | 5, ihl=6, opts=bytes([1, 1, 1, 0])),
    "v6_tcp_syn": v6(6, tcp(0x02, bytes([2, 4, 0x05, 0xA0]))),
    "v6_udp": v6(17, udp(b"datagram")),
    "v6_echo": v6(58, icmp(128, 0, 0x00020001, b"ping6")),
    "v6_ns": v6(58, icmp(135, 0, 0, bytes([0xFD] + [0] * 14 + [1]))),
    "v6_hbh_dst_udp": v6(0, bytes([60, 0, 1, 4, 0, 0, 0, 0]) + bytes([17, 0, 0, 1, 0, 0, 0, 0]) + udp(b"ext")),
    "v6_hbh_unknown_option": v6(0, bytes([6, 0, 0x82, 2, 0, 0, 1, 0]) + tcp(0x10)),
    "v6_routing_left": v6(43, bytes([6, 0, 0, 2, 0, 0, 0, 0]) + tcp(0x10)),
    "v6_fragment": v6(44, bytes([17, 0, 0, 1, 0, 0, 0, 9]) + udp(b"frag")),
    "v6_no_next": v6(59, b""),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
