#!/usr/bin/python3
"""Uploads random bytes of each given size to the PLC port with ULBF and
downloads them again with DLBF, one connection per size, encoding and
decoding with Python's base64; prints "size N: same bytes" for each.

  plc_transfer.py PORT SIZE...
"""
import base64
import os
import socket
import sys


def read_line(connection, pending):
    while b"\r\n" not in pending:
        chunk = connection.recv(1 << 16)
        if not chunk:
            raise SystemExit("connection ended before a whole reply: %r" % pending[:80])
        pending += chunk
    line, _, rest = pending.partition(b"\r\n")
    return line, rest


def main():
    port = int(sys.argv[1])
    for size in (int(argument) for argument in sys.argv[2:]):
        data = os.urandom(size)
        with socket.create_connection(("127.0.0.1", port), timeout=120) as connection:
            connection.sendall(b"ULBF;" + base64.b64encode(data) + b"\r\n")
            line, pending = read_line(connection, b"")
            if line != b"ULBF;0":
                raise SystemExit("size %d: upload answered %r" % (size, line[:80]))
            connection.sendall(b"DLBF\r\n")
            line, pending = read_line(connection, pending)
            if not line.startswith(b"DLBF;0;"):
                raise SystemExit("size %d: download answered %r" % (size, line[:80]))
            back = base64.b64decode(line[len(b"DLBF;0;"):], validate=True)
            if back != data:
                raise SystemExit("size %d: %d bytes came back, not the same" % (size, len(back)))
            print("size %d: same bytes" % size)


main()
