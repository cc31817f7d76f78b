"""Writes the seed corpus: for every mode of the fuzzer, a response as a server sends it under
the fuzzer's fixed session (header with and without a switch-account command, two chunks, the
end chunk). Built with the Python reference in e2e/trellin."""

import hashlib
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "e2e", "trellin"))
import trellin_ref as t  # noqa: E402

r = bytes((i * 7) & 0xFF for i in range(32))
key, iv = hashlib.md5(r[:16]).digest(), hashlib.md5(r[16:32]).digest()
modes = [(t.AES128_GCM, 0x0D, False), (t.AES128_GCM, 0x0D, True), (t.CHACHA20_POLY1305, 0x0D, False),
         (t.NONE, 0x05, False), (t.NONE, 0x0D, True), (t.NONE, 0x01, False), (t.LEGACY, 0x01, False),
         (t.LEGACY, 0x00, False)]
os.makedirs(os.path.join(here, "corpus"), exist_ok=True)
for i, (sec, opt, packet) in enumerate(modes):
    for with_cmd in (False, True):
        stream = t.cfb(key, iv, True)
        cmd = t.switch_account_command("", 9000, bytes(16), 2, 1, 5) if with_cmd else b""
        head = stream.update(bytes([0, 0, 1 if with_cmd else 0, len(cmd)]) + cmd)
        side = t.Side(sec, opt, key, iv, packet, legacy_stream=stream if sec == t.LEGACY else None, encrypt=True)
        body = side.seal(b"hello") + side.seal(b"x" * 300)
        if opt & t.OPT_CHUNK_STREAM:
            body += side.seal(b"")
        with open(os.path.join(here, "corpus", f"mode{i}{'_cmd' if with_cmd else ''}"), "wb") as f:
            f.write(bytes([i, 40]) + head + body)
