"""Drives Debian's telnet on a pty against the test console.

  telnet_session.py PORT

The console offers to echo and to suppress go-ahead, so telnet goes into
character mode and sends every key as typed. Types a line with a backspace,
a second line, recalls lines with the arrow keys (ESC [ B older, ESC [ A
newer on this console), edits the recalled line and ends with "quit".
Every step waits for the console's echo or answer, never for a fixed time.
"""
import os
import pty
import select
import sys
import time

LIMIT = 60


def main():
    port = sys.argv[1]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("telnet", ["telnet", "127.0.0.1", port])
    seen = bytearray()

    def expect(token):
        deadline = time.monotonic() + LIMIT
        while token not in seen:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                sys.exit("no %r in %r" % (token, bytes(seen)))
            ready, _, _ = select.select([fd], [], [], remaining)
            if not ready:
                continue
            try:
                data = os.read(fd, 4096)
            except OSError:
                data = b""
            if not data:
                sys.exit("telnet ended before %r: %r" % (token, bytes(seen)))
            seen.extend(data)
        del seen[: seen.index(token) + len(token)]

    def type_(data):
        os.write(fd, data)

    expect(b"zul> ")
    type_(b"ab\x08c\r")
    expect(b"ab\x08c\r\n")
    expect(b"got ac\r\n")
    expect(b"zul> ")
    type_(b"second\r")
    expect(b"got second\r\n")
    expect(b"zul> ")
    type_(b"\x1b[A")
    expect(b"\x1b[2K\x1b[1Gzul> second")
    type_(b"\x1b[A")
    expect(b"\x1b[2K\x1b[1Gzul> ac")
    type_(b"\x1b[B")
    expect(b"\x1b[2K\x1b[1Gzul> second")
    type_(b"!\r")
    expect(b"got second!\r\n")
    expect(b"zul> ")
    type_(b"quit\r")
    expect(b"got quit\r\n")
    _, status = os.waitpid(pid, 0)
    print("telnet ended", status)


if __name__ == "__main__":
    main()
