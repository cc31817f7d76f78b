#!/usr/bin/env python3
"""Writes the seed corpus: headers with the packets they describe (TSO, USO, partial checksums)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack(f"!{len(b) // 2}H", b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def packet(v6, proto, payload):
    l4 = (struct.pack("!HHIIBBHHH", 40000, 80, 1, 2, 5 << 4, 0x18, 65535, 0, 0) if proto == 6
          else struct.pack("!HHHH", 40000, 53, 8 + len(payload), 0))
    seg = l4 + payload
    if v6:
        src, dst = bytes(15) + b"\x02", bytes(15) + b"\x07"
        ip = struct.pack("!IHBB", 0x60000000, len(seg), proto, 64) + src + dst
        pseudo = src + dst + struct.pack("!IxxxB", len(seg), proto)
    else:
        src, dst = bytes([10, 0, 0, 2]), bytes([198, 18, 0, 1])
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(seg), 1, 0, 64, proto, 0, src, dst)
        ip = ip[:10] + struct.pack("!H", ~csum(ip) & 0xFFFF) + ip[12:]
        pseudo = src + dst + struct.pack("!xBH", proto, len(seg))
    at = 16 if proto == 6 else 6
    seg = seg[:at] + struct.pack("!H", csum(pseudo)) + seg[at + 2:]
    return ip + seg, len(ip), at


def vnet(flags, gso_type, hdr_len, gso_size, start, offset):
    return struct.pack("<BBHHHH", flags, gso_type, hdr_len, gso_size, start, offset)


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    seeds = {}
    for v6 in (False, True):
        fam = "v6" if v6 else "v4"
        p, ip, at = packet(v6, 6, bytes(range(256)) * 12)
        seeds[f"tso_{fam}"] = vnet(1, 4 if v6 else 1, ip + 20, 1400, ip, 16) + p
        p, ip, at = packet(v6, 17, bytes(range(200)) * 10)
        seeds[f"uso_{fam}"] = vnet(1, 5, ip + 8, 700, ip, 6) + p
        p, ip, at = packet(v6, 17, b"query")
        seeds[f"udp_partial_{fam}"] = vnet(1, 0, 0, 0, ip, 6) + p
    p, ip, at = packet(False, 6, b"x" * 100)
    seeds["plain_tcp"] = vnet(0, 0, 0, 0, 0, 0) + p
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
