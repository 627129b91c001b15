#!/usr/bin/python3
"""A PLC on the program's PLC port over plain sockets, one connection per
name, the steps run in order; prints one line per step.

  plc_client.py PORT CONTROL_SOCKET STEP...

Steps (NAME is a connection, opened at its first use):
  NAME:REQUEST           sends REQUEST and "\\r\\n", prints "NAME REQUEST -> REPLY"
  NAME:send:REQUEST      sends REQUEST only, prints "NAME sent REQUEST"
  NAME:hex:BYTES         sends the bytes written in hexadecimal and "\\r\\n", prints
                         "NAME hex -> REPLY" (bytes that are no text in REPLY as U+FFFD)
  NAME:reply             reads one reply line, prints "NAME reply REPLY" ("closed" when the
                         connection ended first)
  NAME:quiet:SECONDS     prints "NAME quiet" when no reply comes within SECONDS, else the reply
  NAME:close             closes the connection, prints "NAME close"
  NAME:hold              prints "NAME holding" and waits until killed
  NAME:await:REQUEST:REPLY
                         sends REQUEST until it answers REPLY (at most a minute, scaled by
                         ZUL_TEST_TIME_SCALE), prints the last "NAME REQUEST -> REPLY"
  NAME:download:PATH     sends DLBF and writes the decoded bytes to PATH, prints
                         "NAME download CODE" (CODE the reply's return type)
  NAME:upload:PATH       sends ULBF with the bytes of PATH, prints "NAME upload -> REPLY"
  NAME:camera:COMMAND    sends COMMAND to the simulator's control socket, prints
                         "NAME camera COMMAND -> REPLY"
  NAME:pulse-until-reply:GPIO
                         raises and lowers GPIO through the simulator's control socket until
                         the reply of a request sent before comes (at most a minute, scaled),
                         prints "NAME pulsed reply REPLY"
  NAME:kill-when:PID:PATH  SIGKILL to PID as soon as PATH exists (10 s at most);
                         prints "NAME kill-when killed" or "... not seen"
"""
import base64
import os
import select
import signal
import socket
import sys
import time

SCALE = float(os.environ.get("ZUL_TEST_TIME_SCALE", "1") or "1")
LIMIT = 60 * SCALE


class Connection:
    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        self.pending = b""

    def send(self, request):
        self.send_bytes(request.encode())

    def send_bytes(self, request):
        self.socket.sendall(request + b"\r\n")

    def has_line(self):
        return b"\r\n" in self.pending

    def read_some(self, timeout):
        """Reads what comes within timeout; False when the peer closed."""
        ready, _, _ = select.select([self.socket], [], [], timeout)
        if not ready:
            return True
        chunk = self.socket.recv(1 << 16)
        if not chunk:
            return False
        self.pending += chunk
        return True

    def reply(self, timeout=LIMIT):
        deadline = time.monotonic() + timeout
        while not self.has_line():
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                if not self.read_some(left):
                    return "closed"
            except OSError:
                return "closed"
        line, _, self.pending = self.pending.partition(b"\r\n")
        return line.decode(errors="replace")


def control(path, command):
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(path)
        s.sendall((command + "\n").encode())
        s.settimeout(LIMIT)
        out = b""
        while not out.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            out += chunk
        return out.decode().strip()


def main():
    port = int(sys.argv[1])
    control_path = sys.argv[2]
    connections = {}
    for step in sys.argv[3:]:
        name, _, rest = step.partition(":")
        if name not in connections:
            connections[name] = Connection(port)
        c = connections[name]
        verb, _, argument = rest.partition(":")
        if verb == "send":
            c.send(argument)
            print("%s sent %s" % (name, argument))
        elif verb == "hex":
            c.send_bytes(bytes.fromhex(argument))
            print("%s hex -> %s" % (name, c.reply()))
        elif verb == "reply":
            print("%s reply %s" % (name, c.reply()))
        elif verb == "quiet":
            line = c.reply(float(argument) * SCALE)
            print("%s quiet" % name if line is None else "%s replied %s" % (name, line))
        elif verb == "close":
            c.socket.close()
            del connections[name]
            print("%s close" % name)
        elif verb == "hold":
            print("%s holding" % name, flush=True)
            while True:
                time.sleep(3600)
        elif verb == "await":
            request, _, expected = argument.partition(":")
            deadline = time.monotonic() + LIMIT
            while True:
                c.send(request)
                line = c.reply()
                if line == expected or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            print("%s %s -> %s" % (name, request, line))
        elif verb == "download":
            c.send("DLBF")
            line = c.reply() or ""
            code, _, data = line[len("DLBF;"):].partition(";")
            with open(argument, "wb") as out:
                out.write(base64.b64decode(data, validate=True))
            print("%s download %s" % (name, code))
        elif verb == "upload":
            with open(argument, "rb") as source:
                c.send("ULBF;" + base64.b64encode(source.read()).decode())
            print("%s upload -> %s" % (name, c.reply()))
        elif verb == "kill-when":
            # kill-when:<pid>:<path>: SIGKILL to pid as soon as path exists.
            pid, _, path = argument.partition(":")
            deadline = time.monotonic() + 10 * SCALE
            while not os.path.exists(path) and time.monotonic() < deadline:
                time.sleep(0.0005)
            seen = os.path.exists(path)
            if seen:
                os.kill(int(pid), signal.SIGKILL)
            print("%s kill-when %s" % (name, "killed" if seen else "not seen"))
        elif verb == "camera":
            print("%s camera %s -> %s" % (name, argument, control(control_path, argument)))
        elif verb == "pulse-until-reply":
            deadline = time.monotonic() + LIMIT
            line = None
            while line is None and time.monotonic() < deadline:
                for level in ("1", "0"):
                    answer = control(control_path, "gpio %s %s" % (argument, level))
                    if answer != "ok":
                        raise SystemExit("gpio %s %s: %s" % (argument, level, answer))
                line = c.reply(0.1)
            print("%s pulsed reply %s" % (name, line))
        else:
            c.send(rest)
            print("%s %s -> %s" % (name, rest, c.reply()))
        sys.stdout.flush()


main()
