#!/usr/bin/env python3
"""A server for latency probe tests, on 127.0.0.1 (or --host) at --port.

Each connection: the TLS handshake when --cert is given (the server names that clients ask for
are appended to --names), one read of the request, then after --delay-ms either an HTTP answer
(--mode answer), a close without a byte (--mode close), or nothing at all (--mode silent)."""
import argparse
import socket
import ssl
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--host", default="127.0.0.1")
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--cert")
ap.add_argument("--key")
ap.add_argument("--names")
ap.add_argument("--mode", default="answer", choices=["answer", "close", "silent"])
ap.add_argument("--delay-ms", type=int, default=0)
args = ap.parse_args()

names_lock = threading.Lock()
context = None
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    def remember(sock, name, ctx):
        if args.names:
            with names_lock, open(args.names, "a") as f:
                f.write(f"{name}\n")

    context.sni_callback = remember


def serve(conn):
    try:
        if context:
            conn = context.wrap_socket(conn, server_side=True)
        if not conn.recv(4096):
            return
        time.sleep(args.delay_ms / 1000)
        if args.mode == "answer":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        elif args.mode == "silent":
            time.sleep(60)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


listener = socket.create_server((args.host, args.port), reuse_port=False)
while True:
    c, _ = listener.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
