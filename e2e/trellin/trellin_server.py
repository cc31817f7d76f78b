"""A Trellin test server written from the protocol's description of what the client sends and
accepts. It authenticates the request header against its users (primary and alternative IDs,
a time window of two minutes each way), checks the command section, relays TCP and UDP flows
to their targets, and answers in the encoding the request chose. Each accepted request is
logged as one JSON line (which ID authenticated, option, security, command, target) so tests
can see what the client sent.

  trellin_server.py --user UUID[:ALTER] ... [--listen 127.0.0.1:0] [--log FILE]
                    [--command HOST,PORT,UUID,ALTER,LEVEL,MINUTES] [--name NAME] [--cut]

Prints "PORT <n>" once listening."""

import argparse
import asyncio
import json
import socket
import struct
import sys
import time

import trellin_ref as t


class Users:
    def __init__(self, specs):
        self.ids = []  # (uuid bytes, primary bytes, is_primary)
        for spec in specs:
            text, _, alter = spec.partition(":")
            primary = t.uuid_bytes(text)
            self.ids.append((primary, primary, True))
            for a in t.alter_ids(primary, int(alter or 0)):
                self.ids.append((a, primary, False))

    def find(self, auth):
        now = int(time.time())
        for uid, primary, is_primary in self.ids:
            for ts in range(now - 120, now + 121):
                if t.auth(uid, ts) == auth:
                    return uid, primary, is_primary, ts
        return None


class Server:
    def __init__(self, args):
        self.users = Users(args.user)
        self.log = open(args.log, "a", buffering=1) if args.log else None
        self.name = args.name
        self.cut = args.cut
        self.trickle = args.trickle
        self.command = None
        if args.command:
            host, port, uid, alter, level, minutes = args.command.split(",")
            self.command = t.switch_account_command(host, int(port), t.uuid_bytes(uid), int(alter), int(level),
                                                    int(minutes))

    def record(self, **kw):
        if self.log:
            kw["server"] = self.name
            self.log.write(json.dumps(kw) + "\n")

    async def handle(self, reader, writer):
        try:
            await self.serve(reader, writer)
        except (asyncio.IncompleteReadError, ConnectionError, ValueError) as e:
            self.record(error=str(e) or type(e).__name__)
        finally:
            writer.close()

    async def serve(self, reader, writer):
        found = self.users.find(await reader.readexactly(16))
        if not found:
            self.record(error="authentication failed")
            return
        uid, primary, is_primary, ts = found
        dec = t.cfb(t.cmd_key(primary), t.header_iv(ts), False)
        plain = b""

        async def read(n):
            nonlocal plain
            b = dec.update(await reader.readexactly(n))
            plain += b
            return b

        head = await read(38)
        if head[0] != 1:
            raise ValueError("bad version")
        req_iv, req_key, v, option = head[1:17], head[17:33], head[33], head[34]
        padding, security, command = head[35] >> 4, head[35] & 0x0F, head[37]
        target = None
        if command != 3:
            port = struct.unpack(">H", await read(2))[0]
            kind = (await read(1))[0]
            if kind == 1:
                host = socket.inet_ntop(socket.AF_INET, await read(4))
            elif kind == 3:
                host = socket.inet_ntop(socket.AF_INET6, await read(16))
            elif kind == 2:
                host = (await read((await read(1))[0])).decode()
            else:
                raise ValueError("bad address type")
            target = (host, port)
        await read(padding)
        body_end = len(plain)
        check = struct.unpack(">I", await read(4))[0]
        if check != t.fnv1a(plain[:body_end]):
            raise ValueError("bad header check value")
        self.record(auth=t.uuid_text(uid), primary=is_primary, option=option, security=security, command=command,
                    target=list(target) if target else None, padding=padding)

        resp_key, resp_iv = t.hashlib.md5(req_key).digest(), t.hashlib.md5(req_iv).digest()
        packet = command == 2
        up = t.ChunkReader(t.Side(security, option, req_key, req_iv, packet), reader)
        head_stream = t.cfb(resp_key, resp_iv, True)
        cmd = self.command or b""
        response_head = head_stream.update(bytes([v, 0, 1 if cmd else 0, len(cmd)]) + cmd)
        down = t.Side(security, option, resp_key, resp_iv, packet,
                      legacy_stream=head_stream if security == t.LEGACY else None, encrypt=True)
        if command == 2:
            await self.relay_udp(target, up, down, response_head, writer)
        else:
            await self.relay_tcp(target, up, down, response_head, writer)

    async def send(self, writer, data):
        """Writes `data`; with --trickle in pieces with pauses between, so that the client's reads
        split the header, a chunk's size field and its body."""
        at = 0
        if self.trickle:
            for cut in (1, 2, 7, len(data) // 2):
                if at < cut < len(data):
                    writer.write(data[at:cut])
                    await writer.drain()
                    await asyncio.sleep(0.005)
                    at = cut
        writer.write(data[at:])

    async def relay_tcp(self, target, up, down, response_head, writer):
        treader, twriter = await asyncio.open_connection(*target)
        await self.send(writer, response_head)

        uplink_over = asyncio.Event()

        async def uplink():
            while (p := await up.next()) is not None:
                twriter.write(p)
                await twriter.drain()
            twriter.write_eof()
            uplink_over.set()

        async def downlink():
            while b := await treader.read(65453):
                chunk = down.seal(b)
                if self.cut:  # a server that goes away in the middle of a chunk
                    writer.write(chunk[: len(chunk) // 2])
                    await writer.drain()
                    # Everything the client sent is read first, so the close is a clean end
                    # of stream rather than a reset.
                    await uplink_over.wait()
                    writer.close()
                    return
                await self.send(writer, chunk)
                await writer.drain()
            if down.chunked:
                await self.send(writer, down.seal(b""))
            await writer.drain()

        await asyncio.gather(uplink(), downlink())
        twriter.close()

    async def relay_udp(self, target, up, down, response_head, writer):
        loop = asyncio.get_running_loop()
        writer.write(response_head)
        closed = asyncio.Event()

        class Proto(asyncio.DatagramProtocol):
            def datagram_received(self, data, addr):
                writer.write(down.seal(data))

        transport, _ = await loop.create_datagram_endpoint(Proto, remote_addr=target)
        while (p := await up.next()) is not None:
            transport.sendto(p)
        await asyncio.sleep(0.3)  # late replies
        if down.chunked:
            writer.write(down.seal(b""))
        await writer.drain()
        transport.close()
        closed.set()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--user", action="append", required=True)
    p.add_argument("--listen", default="127.0.0.1:0")
    p.add_argument("--log")
    p.add_argument("--command")
    p.add_argument("--name", default="")
    p.add_argument("--cut", action="store_true", help="close in the middle of the first response chunk")
    p.add_argument("--trickle", action="store_true", help="write the response in pieces with pauses between")
    args = p.parse_args()
    host, _, port = args.listen.rpartition(":")
    server = Server(args)
    srv = await asyncio.start_server(server.handle, host, int(port), limit=1 << 20)
    print("PORT", srv.sockets[0].getsockname()[1], flush=True)
    async with srv:
        await srv.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
