"""The HTTP-request transport of the test client, as a browser's
XMLHttpRequest uses "/xhr/thrift": each call is serialised into
python3-thrift's TMemoryBuffer and posted with http.client, with the
content type and the Client-GUID header; the reply is the response's body.
A named client keeps one HTTP connection (keep-alive) and opens a new one
when the server closed it.
"""
import http.client
import socket
import struct

from thrift.transport import TTransport

CONTENT_TYPE = "application/vnd.apache.thrift.binary; charset=x-user-defined"
PATH = "/xhr/thrift"


class THttpPostTransport(TTransport.TTransportBase):
    def __init__(self, host, port, client_id, timeout=60):
        self.host = host
        self.port = port
        self.client_id = client_id
        self.timeout = timeout
        self.connection = None
        self.output = TTransport.TMemoryBuffer()
        self.input = TTransport.TMemoryBuffer()

    def isOpen(self):
        return self.connection is not None

    def open(self):
        self.connection = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None

    def write(self, data):
        self.output.write(data)

    def read(self, size):
        return self.input.read(size)

    def headers(self):
        headers = {"Content-Type": CONTENT_TYPE}
        if self.client_id is not None:
            headers["Client-GUID"] = self.client_id
        return headers

    def take_output(self):
        body = self.output.getvalue()
        self.output = TTransport.TMemoryBuffer()
        return body

    def flush(self):
        """Posts what was written; the reply becomes the input."""
        body = self.take_output()
        if self.connection is None:
            self.open()
        self.connection.request("POST", PATH, body=body, headers=self.headers())
        response = self.connection.getresponse()
        reply = response.read()
        if response.will_close:
            self.close()
        if response.status != 200:
            raise TTransport.TTransportException(TTransport.TTransportException.UNKNOWN,
                                                 "HTTP %d %s" % (response.status, reply[:80]))
        self.input = TTransport.TMemoryBuffer(reply)

    def send_only(self):
        """Posts what was written and does not read the response."""
        body = self.take_output()
        if self.connection is None:
            self.open()
        self.connection.request("POST", PATH, body=body, headers=self.headers())

    def abort(self):
        """Resets the connection, as a killed browser's is."""
        if self.connection is not None and self.connection.sock is not None:
            self.connection.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close()


class RawPost:
    """A hand-made POST, for what http.client does not do: a head whose body
    never comes, or comes only in part."""

    def __init__(self, host, port, client_id, length, body=b""):
        self.socket = socket.create_connection((host, port), timeout=60)
        head = "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n" % (
            PATH, host, CONTENT_TYPE, length)
        if client_id is not None:
            head += "Client-GUID: %s\r\n" % client_id
        self.socket.sendall(head.encode() + b"\r\n" + body)

    def status(self):
        """The status of the answer, or None when the server closed without one."""
        data = b""
        while b"\r\n" not in data:
            chunk = self.socket.recv(4096)
            if not chunk:
                return None
            data += chunk
        return int(data.split(b" ", 2)[1])

    def await_end(self, limit):
        """True when the server closes the connection within limit seconds."""
        self.socket.settimeout(limit)
        try:
            while self.socket.recv(4096):
                pass
            return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
