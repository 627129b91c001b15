"""A client of the configuration port as a PC tool is one: python3-thrift's
TSocket, TBufferedTransport and TBinaryProtocol with the client that
`thrift --gen py` generated from the service's IDL.

  config_client.py GEN_PY HOST PORT STEP...

Several named clients can run one scenario; each connects on its first
step. The steps, each printed as one line when it has run:

  NAME:METHOD        calls the method (no arguments); prints
                     "NAME METHOD <values>" (a structure's fields in IDL
                     order, a binary as its length) or
                     "NAME METHOD failed <error>" when no reply came.
  NAME:close         closes the connection in order.
  NAME:abort         closes it with a reset (a client that was killed).
  NAME:send-abort:METHOD
                     sends the call and resets the connection at once,
                     before its reply can be written.
  NAME:idle          waits without sending until the server closes the
                     connection; prints "NAME idle closed" (or
                     "NAME idle open" after ZUL_CLIENT_IDLE_LIMIT seconds,
                     60 by default).
  NAME:await-ownable polls KeepAlive every 20 ms until the device is
                     ownable (60 s at most); prints the last answer.
  NAME:cycles:N      N times: connect, GetCurrentTimeStamp, close; prints
                     "NAME cycles N".
  NAME:hold:N        opens N more connections under the name, each served
                     one GetCurrentTimeStamp; prints "NAME hold N".
  NAME:release       closes the connections that hold opened.
  NAME:await-served  connects and calls GetCurrentTimeStamp until a reply
                     comes (60 s at most); prints "NAME await-served yes|no".
"""
import os
import socket as pysocket
import struct
import sys
import time

sys.path.insert(0, sys.argv[1])

from thrift.transport import TSocket, TTransport  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.Thrift import TMessageType  # noqa: E402
from zulservice import ZULService  # noqa: E402

HOST = sys.argv[2]
PORT = int(sys.argv[3])


class Connection:
    def __init__(self):
        self.socket = TSocket.TSocket(HOST, PORT)
        self.transport = TTransport.TBufferedTransport(self.socket)
        self.protocol = TBinaryProtocol.TBinaryProtocol(self.transport)
        self.client = ZULService.Client(self.protocol)
        self.transport.open()

    def close(self):
        self.transport.close()

    def abort(self):
        # SO_LINGER with a zero time: close sends a reset, as after a kill
        # whose socket still held unread bytes.
        handle = self.socket.handle
        handle.setsockopt(pysocket.SOL_SOCKET, pysocket.SO_LINGER, struct.pack("ii", 1, 0))
        self.transport.close()


def show(value):
    if value is None:
        return "None"
    if isinstance(value, bytes):
        return "%d" % len(value)
    if hasattr(value, "thrift_spec"):
        return " ".join(show(getattr(value, entry[2])) for entry in value.thrift_spec if entry is not None)
    return str(value)


def call(connection, method):
    return getattr(connection.client, method)()


def main():
    connections = {}
    held = {}

    def connection_of(name):
        if name not in connections:
            connections[name] = Connection()
        return connections[name]

    for step in sys.argv[4:]:
        name, action = step.split(":", 1)
        if action == "close":
            connections.pop(name).close()
            print("%s close" % name)
        elif action == "abort":
            connections.pop(name).abort()
            print("%s abort" % name)
        elif action.startswith("send-abort:"):
            method = action.split(":", 1)[1]
            connection = connection_of(name)
            connection.protocol.writeMessageBegin(method, TMessageType.CALL, 1)
            connection.protocol.writeStructBegin("args")
            connection.protocol.writeFieldStop()
            connection.protocol.writeStructEnd()
            connection.protocol.writeMessageEnd()
            connection.transport.flush()
            connections.pop(name).abort()
            print("%s send-abort %s" % (name, method))
        elif action == "idle":
            connection = connection_of(name)
            handle = connection.socket.handle
            handle.settimeout(float(os.environ.get("ZUL_CLIENT_IDLE_LIMIT", "60")))
            try:
                closed = handle.recv(1) == b""
            except pysocket.timeout:
                closed = False
            except ConnectionResetError:
                closed = True
            connections.pop(name).close()
            print("%s idle %s" % (name, "closed" if closed else "open"))
        elif action == "await-ownable":
            connection = connection_of(name)
            deadline = time.monotonic() + 60
            answer = call(connection, "KeepAlive")
            while not answer.isDeviceOwnable and time.monotonic() < deadline:
                time.sleep(0.02)
                answer = call(connection, "KeepAlive")
            print("%s await-ownable %s" % (name, show(answer)))
        elif action.startswith("hold:"):
            count = int(action.split(":", 1)[1])
            for _ in range(count):
                connection = Connection()
                call(connection, "GetCurrentTimeStamp")
                held.setdefault(name, []).append(connection)
            print("%s hold %d" % (name, count))
        elif action == "release":
            for connection in held.pop(name, []):
                connection.close()
            print("%s release" % name)
        elif action == "await-served":
            deadline = time.monotonic() + 60
            served = False
            while not served and time.monotonic() < deadline:
                try:
                    connection = Connection()
                    call(connection, "GetCurrentTimeStamp")
                    connection.close()
                    served = True
                except Exception:
                    time.sleep(0.02)
            print("%s await-served %s" % (name, "yes" if served else "no"))
        elif action.startswith("cycles:"):
            count = int(action.split(":", 1)[1])
            for _ in range(count):
                connection = Connection()
                call(connection, "GetCurrentTimeStamp")
                connection.close()
            print("%s cycles %d" % (name, count))
        else:
            try:
                value = call(connection_of(name), action)
                print("%s %s %s" % (name, action, show(value)))
            except Exception as error:  # the test reads the line
                connections.pop(name, None)
                print("%s %s failed %s" % (name, action, type(error).__name__))
        sys.stdout.flush()
    for connection in connections.values():
        connection.close()


main()
