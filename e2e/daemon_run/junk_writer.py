#!/usr/bin/env python3
"""Sends malformed IP packets out of a TUN interface, so that the program reading the TUN gets
them exactly as written: a packet socket on the interface skips the kernel's own IP checks.

    junk_writer.py IFNAME    prints how many packets it sent
"""
import socket
import struct
import sys

ETH_P_IP = 0x0800


def ipv4(total_len, ihl=5, payload=b"", proto=1):
    header = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, total_len, 0, 0, 64, proto, 0,
                         bytes([10, 255, 0, 2]), bytes([198, 51, 100, 7]))
    return header + payload


JUNK = [
    bytes([0x50]) + bytes(19),                 # version 5
    bytes([0x00]),                             # version 0, one byte
    bytes([0xF0]) + bytes(39),                 # version 15
    bytes([0x45, 0, 0, 9, 0, 0, 0, 0, 64]),    # IPv4 header cut after 9 bytes
    bytes([0x60, 0, 0, 0, 0, 0]),              # IPv6 header cut after 6 bytes
    ipv4(65535),                               # total length far beyond the packet
    ipv4(20, ihl=15),                          # header length beyond the packet
    ipv4(20, ihl=2),                           # header length below the minimum
    ipv4(8),                                   # total length shorter than the header
    ipv4(28, payload=bytes([8, 0]) + bytes(2)),  # ICMP echo cut inside its header
    ipv4(30, proto=17, payload=bytes(10)),     # UDP header with a bad length and checksum
    bytes([0x60, 0, 0, 0, 0xFF, 0xFF, 58, 64]) + bytes(32),  # IPv6 payload length 65535
]


def main():
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_IP))
    s.bind((sys.argv[1], ETH_P_IP))
    for packet in JUNK:
        s.send(packet)
    print(len(JUNK))


if __name__ == "__main__":
    main()
