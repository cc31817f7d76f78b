"""The Trellin protocol as a server sees it, written independently of the C++ client from the
protocol's description: IDs, header authentication and decryption, the chunk encodings of both
directions, the response header and its switch-account command. Used by the test server and
by the known-answer generator."""

import hashlib
import hmac
import os
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms

try:  # newer releases keep CFB among the "decrepit" modes
    from cryptography.hazmat.decrepit.ciphers.modes import CFB
except ImportError:  # pragma: no cover
    from cryptography.hazmat.primitives.ciphers.modes import CFB
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

CMD_KEY_SALT = b"c48619fe-8f02-49e0-b9e9-edf763e17e21"
ALTER_SALT = b"16167dc8-16b6-4e6d-b8bb-65dd68113a81"
ALTER_RETRY_SALT = b"533eff8a-4113-4b10-b5ce-0f5d76b98cd2"

LEGACY, AUTO, AES128_GCM, CHACHA20_POLY1305, NONE = 1, 2, 3, 4, 5
OPT_CHUNK_STREAM, OPT_CHUNK_MASKING, OPT_GLOBAL_PADDING = 0x01, 0x04, 0x08


def uuid_bytes(text):
    return bytes.fromhex(text.replace("-", ""))


def uuid_text(b):
    h = b.hex()
    return "-".join([h[0:8], h[8:12], h[12:16], h[16:20], h[20:32]])


def cmd_key(uid):
    return hashlib.md5(uid + CMD_KEY_SALT).digest()


def alter_ids(primary, n):
    out, prev = [], primary
    for _ in range(n):
        m = hashlib.md5(prev + ALTER_SALT)
        d = m.digest()
        while d == prev:
            m.update(ALTER_RETRY_SALT)
            d = m.digest()
        out.append(d)
        prev = d
    return out


def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def header_iv(t):
    return hashlib.md5(struct.pack(">Q", t & 0xFFFFFFFFFFFFFFFF) * 4).digest()


def auth(uid, t):
    return hmac.new(uid, struct.pack(">Q", t), hashlib.md5).digest()


def cfb(key, iv, encrypt):
    c = Cipher(algorithms.AES(key), CFB(iv))
    return c.encryptor() if encrypt else c.decryptor()


def chacha_key(k):
    a = hashlib.md5(k).digest()
    return a + hashlib.md5(a).digest()


class Shake:
    """SHAKE128 output as a stream (hashlib gives prefixes; they are extended by doubling)."""

    def __init__(self, seed):
        self.seed, self.out, self.pos = seed, b"", 0

    def read(self, n):
        while self.pos + n > len(self.out):
            self.out = hashlib.shake_128(self.seed).digest(max(256, 2 * len(self.out)))
        b = self.out[self.pos:self.pos + n]
        self.pos += n
        return b

    def mask(self):
        return struct.unpack(">H", self.read(2))[0]


class Nonces:
    def __init__(self, iv):
        self.iv, self.count = bytearray(iv), 0

    def next(self):
        self.iv[0:2] = struct.pack(">H", self.count)
        self.count = (self.count + 1) & 0xFFFF
        return bytes(self.iv[:12])


class Side:
    """One direction of a body: its size codec, padding draws and authenticator."""

    def __init__(self, security, option, key, iv, packet, legacy_stream=None, encrypt=False):
        self.security, self.option, self.packet = security, option, packet
        self.shake = Shake(iv) if option & OPT_CHUNK_MASKING else None
        self.padding = self.shake is not None and bool(option & OPT_GLOBAL_PADDING)
        self.cfb = None
        if security == LEGACY:
            self.cfb = legacy_stream or cfb(key, iv, encrypt)
        self.aead = None
        if security == AES128_GCM:
            self.aead = AESGCM(key)
        elif security == CHACHA20_POLY1305:
            self.aead = ChaCha20Poly1305(chacha_key(key))
        self.nonces = Nonces(iv)
        self.chunked = bool(option & OPT_CHUNK_STREAM)
        self.chunk_stream = security == NONE and self.chunked and not packet
        self.overhead = 16 if self.aead else (4 if security == LEGACY else 0)

    def pad_len(self):
        return self.shake.mask() & 0x3F if self.padding else 0

    def size_mask(self):
        return self.shake.mask() if self.shake else 0

    def seal(self, payload):
        """The wire bytes of one chunk (an empty payload is the end chunk)."""
        if not self.chunked:
            return self.cfb.update(payload) if self.cfb else payload
        if self.chunk_stream:
            return struct.pack(">H", len(payload) ^ self.size_mask()) + payload
        p = self.pad_len()
        if self.aead:
            body = self.aead.encrypt(self.nonces.next(), payload, None)
        elif self.security == LEGACY:
            body = struct.pack(">I", fnv1a(payload)) + payload
        else:
            body = payload
        total = len(body) + p
        out = struct.pack(">H", total ^ self.size_mask()) + body + os.urandom(p)
        return self.cfb.update(out) if self.cfb else out


class ChunkReader:
    """Reads one direction's chunks from an asyncio stream reader."""

    def __init__(self, side, reader):
        self.side, self.reader, self.done = side, reader, False

    async def _read(self, n):
        b = await self.reader.readexactly(n)
        return self.side.cfb.update(b) if self.side.cfb else b

    async def next(self):
        """The next payload; None at the end chunk (or, unchunked, end of stream)."""
        s = self.side
        if self.done:
            return None
        if not s.chunked:
            b = await self.reader.read(65536)
            if not b:
                self.done = True
                return None
            return s.cfb.update(b) if s.cfb else b
        if s.chunk_stream:
            size = struct.unpack(">H", await self._read(2))[0] ^ s.size_mask()
            if size == 0:
                self.done = True
                return None
            return await self._read(size)
        p = s.pad_len()
        size = struct.unpack(">H", await self._read(2))[0] ^ s.size_mask()
        if size < p + s.overhead:
            raise ValueError("invalid chunk size")
        if size == p + s.overhead:
            self.done = True
            return None
        body = (await self._read(size))[: size - p]
        if s.aead:
            return s.aead.decrypt(s.nonces.next(), body, None)
        if s.security == LEGACY:
            if struct.unpack(">I", body[:4])[0] != fnv1a(body[4:]):
                raise ValueError("invalid authentication")
            return body[4:]
        return body


def switch_account_command(host, port, uid, alter, level, valid_min):
    h = host.encode()
    rest = bytes([len(h)]) + h + struct.pack(">H", port) + uid + struct.pack(">H", alter) + bytes([level, valid_min])
    return struct.pack(">I", fnv1a(rest)) + rest
