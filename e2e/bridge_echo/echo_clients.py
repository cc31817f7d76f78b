#!/usr/bin/env python3
"""Kernel-side clients for the bridge's echo test: many concurrent TCP and UDP flows through the
TUN device, every byte checked. Exits 0 when all flows echoed exactly what they sent."""
import asyncio
import os
import random
import resource
import socket
import sys

TCP_FLOWS = int(os.environ.get("TCP_FLOWS", "1000"))
UDP_FLOWS = int(os.environ.get("UDP_FLOWS", "1000"))
TCP_BYTES = int(os.environ.get("TCP_BYTES", "20000"))
# The clients' MSS (TCP_MAXSEG before connect); 0 keeps the kernel's default.
TCP_MSS = int(os.environ.get("TCP_MSS", "0"))
PREFIX = "198.18"


def target(i):
    # Spread flows over many destination addresses and ports: the stack accepts them all.
    return f"{PREFIX}.{1 + i // 250}.{1 + i % 250}", 1000 + i % 7


async def tcp_flow(i, sem):
    host, port = target(i)
    rnd = random.Random(i)
    data = rnd.randbytes(TCP_BYTES)
    async with sem:
        if TCP_MSS:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, TCP_MSS)
            sock.setblocking(False)
            await asyncio.wait_for(asyncio.get_running_loop().sock_connect(sock, (host, port)), 30)
            reader, writer = await asyncio.open_connection(sock=sock)
        else:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), 30)
    try:
        async def send():
            for off in range(0, len(data), 4000):
                writer.write(data[off:off + 4000])
                await writer.drain()
            writer.write_eof()
        sender = asyncio.create_task(send())
        got = await asyncio.wait_for(reader.read(-1), 120)  # until the bridge's FIN
        await sender
        if got != data:
            return f"tcp flow {i}: {len(got)} bytes back of {len(data)}, equal={got == data}"
        return None
    finally:
        writer.close()


class udpFlow(asyncio.DatagramProtocol):
    def __init__(self):
        self.queue = asyncio.Queue()

    def datagram_received(self, data, addr):
        self.queue.put_nowait((data, addr))


async def udp_flow(i):
    loop = asyncio.get_running_loop()
    host, port = target(i)
    transport, proto = await loop.create_datagram_endpoint(udpFlow, family=socket.AF_INET)
    try:
        rnd = random.Random(100000 + i)
        for n, size in enumerate((1, 512, 1400)):
            payload = bytes([n]) + rnd.randbytes(size - 1) if size > 1 else bytes([n])
            for attempt in range(5):
                transport.sendto(payload, (host, port))
                try:
                    data, addr = await asyncio.wait_for(proto.queue.get(), 2)
                except asyncio.TimeoutError:
                    continue
                if addr != (host, port):
                    return f"udp flow {i}: reply from {addr}, expected {(host, port)}"
                if data != payload:
                    return f"udp flow {i}: datagram {n} differs"
                break
            else:
                return f"udp flow {i}: no echo for datagram {n}"
        return None
    finally:
        transport.close()


def failed(results):
    return [repr(r) if isinstance(r, BaseException) else r for r in results if r]


async def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    sem = asyncio.Semaphore(200)  # pace handshakes; all flows still run at the same time
    failures = failed(await asyncio.gather(*(tcp_flow(i, sem) for i in range(TCP_FLOWS)),
                                           return_exceptions=True))
    mss = f" with MSS {TCP_MSS}" if TCP_MSS else ""
    print(f"tcp: {TCP_FLOWS - len(failures)}/{TCP_FLOWS} flows echoed {TCP_BYTES} bytes{mss}")
    udp = failed(await asyncio.gather(*(udp_flow(i) for i in range(UDP_FLOWS)),
                                      return_exceptions=True))
    print(f"udp: {UDP_FLOWS - len(udp)}/{UDP_FLOWS} flows echoed")
    for f in (failures + udp)[:20]:
        print("FAIL:", f)
    return 1 if failures or udp else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
