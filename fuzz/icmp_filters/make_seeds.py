"""Writes the seed corpus of icmp_filters_fuzzer: [flags][16-bit identifier][bytes], where the
bytes are TUN packets or what a relay socket reads. Run: python3 make_seeds.py corpus/"""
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


def ip4(src, dst, proto, payload, ident=1, frag=0, options=b""):
    ihl = 5 + len(options) // 4
    h = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, ihl * 4 + len(payload), ident, frag, 64, proto, 0,
                    bytes(src), bytes(dst)) + options
    return h[:10] + struct.pack("!H", csum(h)) + h[12:] + payload


def ip6(src, dst, nh, payload):
    return struct.pack("!IHBB", 6 << 28, len(payload), nh, 64) + src + dst + payload


def icmp(t, code, ident, seq, data):
    m = struct.pack("!BBHHH", t, code, 0, ident, seq) + data
    return m[:2] + struct.pack("!H", csum(m)) + m[4:]


def seed(flags, ident, body):
    return struct.pack("!BH", flags, ident) + body


APP, DST = [10, 0, 0, 2], [192, 0, 2, 7]
data = bytes(range(56))
request = icmp(8, 0, 0x1234, 1, data)
reply = icmp(0, 0, 0x1234, 1, data)
kernel_reply = icmp(0, 0, 0x0042, 1, data)  # a datagram socket's reply, with the kernel's identifier
unreach = icmp(3, 1, 0, 0, ip4(APP, DST, 1, request)[:28])
seeds = {
    "tun_echo4": seed(0, 0x1234, ip4(APP, DST, 1, request)),
    "tun_echo4_options": seed(0, 0x1234, ip4(APP, DST, 1, request, options=bytes([1, 1, 1, 0]))),
    "tun_echo4_fragment": seed(0, 0x1234, ip4(APP, DST, 1, request[:24], frag=0x2000)),
    "tun_echo4_later_fragment": seed(0, 0x1234, ip4(APP, DST, 1, request[24:], frag=3)),
    "tun_echo6": seed(0, 0x1234, ip6(bytes([0xFD] + [0] * 14 + [2]), bytes([0xFD] + [0] * 14 + [9]), 58,
                                    bytes([128, 0, 0, 0, 0x12, 0x34, 0, 1]) + data)),
    "tun_udp4": seed(0, 0, ip4(APP, DST, 17, struct.pack("!HHHH", 5000, 53, 12, 0) + b"ping")),
    "tun_udp6_2001": seed(0, 0, ip6(bytes([0x20, 0x01] + [0] * 14), bytes([0x20, 0x01] + [0] * 13 + [1]), 17,
                                    struct.pack("!HHHH", 5000, 53, 12, 0) + b"ping")),
    "datagram_reply": seed(0, 0x1234, kernel_reply),
    "raw_reply": seed(1, 0x1234, ip4(DST, APP, 1, reply)),
    "raw_reply_other_ping": seed(1, 0x1234, ip4(DST, APP, 1, icmp(0, 0, 0x9999, 1, data))),
    "raw_unreachable": seed(1, 0x1234, ip4(DST, APP, 1, unreach)),
    "raw_reply_padded": seed(1, 0x1234, ip4(DST, APP, 1, reply) + bytes(6)),
    "stranger_reply": seed(2, 0x1234, kernel_reply),
}
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, body in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(body)
