"""Prints the known answers of the C++ encoding tests, computed with hashlib, hmac and the
cryptography package through trellin_ref (run by hand; the values are pasted into the tests)."""

import hashlib
import struct
import sys

sys.path.insert(0, __import__("os").path.dirname(__file__))
import trellin_ref as t  # noqa: E402

uid = t.uuid_bytes("b831381d-6324-4d53-ad4f-8cda48b30811")
print("cmdKey", t.cmd_key(uid).hex())
alts = t.alter_ids(uid, 4)
for a in alts:
    print("alter", t.uuid_text(a), t.cmd_key(a).hex())
ts = 1700000000
print("auth", t.auth(uid, ts).hex())
print("headerIV", t.header_iv(ts).hex())

rnd = bytes(range(33))
req_key, req_iv, v = rnd[:16], rnd[16:32], rnd[32]
# TCP to example.com:443, option 0x0D, AES-128-GCM, 3 padding bytes, authenticated by alter ID 2.
sec = bytes([1]) + req_iv + req_key + bytes([v, 0x0D, (3 << 4) | t.AES128_GCM, 0, 1])
sec += struct.pack(">H", 443) + bytes([2, 11]) + b"example.com" + bytes([0xAA, 0xBB, 0xCC])
sec += struct.pack(">I", t.fnv1a(sec))
enc = t.cfb(t.cmd_key(uid), t.header_iv(ts), True).update(sec)
print("header", (t.auth(alts[2], ts) + enc).hex())

iv = bytes(range(16))
n = t.Nonces(iv)
print("nonces", [n.next().hex() for _ in range(3)])
for _ in range(65536 - 3):
    n.next()
print("nonce65536", n.next().hex())
print("chachaKey", t.chacha_key(bytes(range(16))).hex())
s = t.Shake(iv)
print("masks", [hex(s.mask()) for _ in range(4)])

# End chunks of the request side of the session above.
gcm = t.Side(t.AES128_GCM, 0x0D, req_key, req_iv, False)
p = gcm.pad_len()
mask = gcm.size_mask()
tag = t.AESGCM(req_key).encrypt(t.Nonces(req_iv).next(), b"", None)
print("gcmEnd size", hex((16 + p) ^ mask), "p", p, "tag", tag.hex())
legacy = t.Side(t.LEGACY, 0x01, req_key, req_iv, False, encrypt=True)
print("legacyEnd", legacy.seal(b"").hex())
none = t.Side(t.NONE, 0x05, req_key, req_iv, False)
print("noneEnd", none.seal(b"").hex())

# 65,539 chunks of one request side without padding (option 0x05), so that the nonce counter
# wraps after 65,536: the MD5 of all the wire bytes and the last five chunks. Chunk i carries
# 1 + i % 7 bytes of the value i % 256.
for name, sec in (("gcm", t.AES128_GCM), ("chacha", t.CHACHA20_POLY1305)):
    side = t.Side(sec, 0x05, req_key, req_iv, False)
    md5 = hashlib.md5()
    last = []
    for i in range(65539):
        c = side.seal(bytes([i & 0xFF]) * (1 + i % 7))
        md5.update(c)
        if i >= 65534:
            last.append(c.hex())
    print(name + "Wrap", md5.hexdigest(), last)
