"""The WebSocket transport of the test client: python3-websockets (10.4,
asyncio only) on an event loop of its own thread, one call per binary
frame: everything written between two flushes leaves as one binary
message, and the replies are read from the messages as they come.

RawWebSocket speaks the protocol by hand over a socket, for what the
library does not show or refuses to do: the exact bytes of a close frame
(a close code of 0 is one the library rejects) and oversized frames.
"""
import asyncio
import base64
import os
import socket
import struct
import threading

import websockets
from thrift.transport import TTransport


class EventLoopThread:
    """One asyncio loop running on a daemon thread; run() waits for a coroutine."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def run(self, coroutine, timeout=None):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)


_loop = None


def event_loop():
    global _loop
    if _loop is None:
        _loop = EventLoopThread()
    return _loop


def thrift_uri(host, port, client_id):
    query = "" if client_id is None else "?Client-GUID=" + client_id
    return "ws://%s:%d/ws/thrift%s" % (host, port, query)


class TWebSocketTransport(TTransport.TTransportBase):
    def __init__(self, host, port, client_id, origin=None):
        self.uri = thrift_uri(host, port, client_id)
        self.origin = origin
        self.socket = None
        self.output = bytearray()
        self.input = bytearray()

    def isOpen(self):
        return self.socket is not None

    def open(self):
        async def connect():
            return await websockets.connect(self.uri, origin=self.origin, max_size=None, compression=None,
                                            ping_interval=None, open_timeout=60)

        try:
            self.socket = event_loop().run(connect())
        except Exception as error:
            raise TTransport.TTransportException(TTransport.TTransportException.NOT_OPEN, str(error)) from error

    def close(self):
        if self.socket is not None:
            try:
                event_loop().run(self.socket.close(), 60)
            except Exception:
                pass
            self.socket = None

    def abort(self):
        """Drops the connection without a closing handshake."""
        if self.socket is not None:
            self.socket.transport.abort()
            self.socket = None

    def send_message(self, data):
        event_loop().run(self.socket.send(data), 60)

    def receive_message(self, timeout=None):
        return event_loop().run(asyncio.wait_for(self.socket.recv(), timeout))

    def wait_closed(self, timeout):
        """The close code once the server ends the connection (None: it did not)."""
        try:
            event_loop().run(asyncio.wait_for(self.socket.wait_closed(), timeout))
        except asyncio.TimeoutError:
            return None
        return self.socket.close_code

    def read(self, size):
        while not self.input:
            try:
                message = self.receive_message()
            except websockets.exceptions.ConnectionClosed as error:
                raise TTransport.TTransportException(TTransport.TTransportException.END_OF_FILE, str(error))
            self.input += message if isinstance(message, bytes) else message.encode()
        data = bytes(self.input[:size])
        del self.input[:size]
        return data

    def write(self, data):
        self.output += data

    def flush(self):
        data = bytes(self.output)
        self.output = bytearray()
        try:
            self.send_message(data)
        except websockets.exceptions.ConnectionClosed as error:
            raise TTransport.TTransportException(TTransport.TTransportException.END_OF_FILE, str(error))


class RawWebSocket:
    """A client speaking the frames by hand; handshake() answers the status line."""

    def __init__(self, host, port, client_id, origin=None):
        self.sock = socket.create_connection((host, port), timeout=60)
        self.host = "%s:%d" % (host, port)
        self.path = "/ws/thrift" + ("" if client_id is None else "?Client-GUID=" + client_id)
        self.origin = origin
        self.buffer = b""

    def handshake(self):
        key = base64.b64encode(os.urandom(16)).decode()
        request = ("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n" % (self.path, self.host, key))
        if self.origin is not None:
            request += "Origin: %s\r\n" % self.origin
        self.sock.sendall((request + "\r\n").encode())
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                return "closed"
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        return head.split(b"\r\n", 1)[0].decode()

    def send_frame(self, opcode, payload):
        length = len(payload)
        # Large frames go with a zero mask: masking is then the identity.
        mask = os.urandom(4) if length < 65536 else b"\0\0\0\0"
        if length < 126:
            header = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
        elif length < 65536:
            header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
        else:
            header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload)) if length < 65536 else payload
        try:
            if length < 65536:
                self.sock.sendall(header + mask + masked)
            else:
                # The head at once, not after a copy of a large payload: a server
                # that judges the frame by its head answers without waiting for it.
                self.sock.sendall(header + mask)
                self.sock.sendall(masked)
        except OSError:
            pass

    def _take(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError()
            self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def receive_frame(self, timeout):
        """(opcode, payload), or None when the connection ended first."""
        self.sock.settimeout(timeout)
        try:
            first, second = self._take(2)
            length = second & 0x7F
            if length == 126:
                (length,) = struct.unpack("!H", self._take(2))
            elif length == 127:
                (length,) = struct.unpack("!Q", self._take(8))
            return first & 0x0F, self._take(length)
        except (EOFError, ConnectionResetError, socket.timeout):
            return None

    def close(self):
        self.sock.close()
