#!/usr/bin/python3
"""Clients that read nothing and reconnect as soon as they are ended, beside
a normal client that probes the port now and then.

  slot_churn.py GEN_PY KIND PORT READERS PROBES

KIND is "config" (the configuration port, binary calls) or "plc" (the PLC
port, command lines). READERS clients connect with the smallest receive
buffer, send calls whose replies far exceed it, never read, and connect
again as soon as the server ends their connection. After they have taken
the port, PROBES normal clients come one after the other, two seconds
apart, each sending one call and waiting up to ten seconds (scaled by
ZUL_TEST_TIME_SCALE) for its reply. Prints one line per probe ("probe N
served" or "probe N not served") and then "served S of PROBES" and
"reconnects R" (the connections the non-readers opened after their first).
"""
import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TTransport  # noqa: E402
from zulservice import ZULService  # noqa: E402

KIND, PORT, READERS, PROBES = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
SCALE = float(os.environ.get("ZUL_TEST_TIME_SCALE", "1") or "1")


def config_calls(count):
    """count GetCurrentTimeStamp calls as a client writes them."""
    buffer = TTransport.TMemoryBuffer()
    client = ZULService.Client(TBinaryProtocol.TBinaryProtocol(buffer))
    for _ in range(count):
        client.send_GetCurrentTimeStamp()
    return buffer.getvalue()


# About 3.6 MB of PLC commands, as a flooding PLC sends them; on the
# configuration port calls whose replies fill the peer's buffers many times.
FLOOD = b"GTDVCS\r\n" * 450000 if KIND == "plc" else config_calls(20000)
PROBE = b"GTDVCS\r\n" if KIND == "plc" else config_calls(1)

stopping = threading.Event()
reconnects = 0
lock = threading.Lock()


def connect(receive_buffer=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(10 * SCALE)
    s.connect(("127.0.0.1", PORT))
    return s


def non_reader():
    global reconnects
    first = True
    while not stopping.is_set():
        try:
            s = connect(1)
        except OSError:
            time.sleep(0.01)
            continue
        if not first:
            with lock:
                reconnects += 1
        first = False
        try:
            s.setblocking(False)
            sent = 0
            # Sends while the server reads; waits for its end otherwise.
            poller = select.poll()
            poller.register(s, select.POLLOUT | select.POLLRDHUP)
            ended = False
            while not ended and not stopping.is_set():
                events = poller.poll(200)
                for _, event in events:
                    if event & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
                        ended = True
                    elif event & select.POLLOUT and sent < len(FLOOD):
                        try:
                            sent += s.send(FLOOD[sent:sent + 65536])
                        except OSError:
                            ended = True
                if sent >= len(FLOOD):
                    poller.modify(s, select.POLLRDHUP)
        finally:
            s.close()


def probe():
    try:
        s = connect()
    except OSError:
        return False
    try:
        s.sendall(PROBE)
        deadline = time.monotonic() + 10 * SCALE
        got = b""
        while time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = s.recv(4096)
            if not chunk:
                return False
            got += chunk
            if KIND == "plc" and got.endswith(b"\r\n"):
                return got.startswith(b"GTDVCS;0;")
            if KIND == "config" and len(got) >= 43:
                return True
        return False
    except OSError:
        return False
    finally:
        s.close()


threads = [threading.Thread(target=non_reader, daemon=True) for _ in range(READERS)]
for t in threads:
    t.start()
time.sleep(3 * SCALE)
served = 0
for n in range(1, PROBES + 1):
    ok = probe()
    served += 1 if ok else 0
    print("probe %d %s" % (n, "served" if ok else "not served"), flush=True)
    time.sleep(2)
stopping.set()
for t in threads:
    t.join(30)
print("served %d of %d" % (served, PROBES))
print("reconnects %d" % reconnects)
