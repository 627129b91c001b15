"""Client of the tests' echo service with python3-thrift (TSocket,
TBufferedTransport, TBinaryProtocol).

  echo_client.py PORT strict|nonstrict CALLS

Runs CALLS synchronous "echo" calls with payloads of several shapes, one call
of an unknown method (answered with an application exception) and checks
every reply: its value, and its bytes against this library's own encoding of
the same reply. Prints the hex of the first request's bytes, as this library
wrote them, on a line "request <hex>".
"""
import socket as stdsocket
import sys

from thrift.Thrift import TApplicationException, TMessageType, TType
from thrift.protocol import TBinaryProtocol
from thrift.transport import TSocket, TTransport


class Recording(TTransport.TTransportBase):
    """Passes reads and writes on and keeps their bytes."""

    def __init__(self, inner):
        self.inner = inner
        self.read_bytes = bytearray()
        self.written = bytearray()

    def isOpen(self):
        return self.inner.isOpen()

    def read(self, size):
        data = self.inner.read(size)
        self.read_bytes += data
        return data

    def write(self, data):
        self.written += data
        self.inner.write(data)

    def flush(self):
        self.inner.flush()


def encode_reply(name, seqid, data):
    memory = TTransport.TMemoryBuffer()
    protocol = TBinaryProtocol.TBinaryProtocol(memory, strictRead=False, strictWrite=True)
    protocol.writeMessageBegin(name, TMessageType.REPLY, seqid)
    protocol.writeStructBegin("echo_result")
    protocol.writeFieldBegin("success", TType.STRING, 0)
    protocol.writeBinary(data)
    protocol.writeFieldEnd()
    protocol.writeFieldStop()
    protocol.writeStructEnd()
    protocol.writeMessageEnd()
    return memory.getvalue()


def call(protocol, recording, name, seqid, data, extra_field=False):
    recording.read_bytes = bytearray()
    recording.written = bytearray()
    protocol.writeMessageBegin(name, TMessageType.CALL, seqid)
    protocol.writeStructBegin("echo_args")
    if extra_field:
        # An unknown field and the declared one with another wire type: both skipped.
        protocol.writeFieldBegin("unknown", TType.LIST, 9)
        protocol.writeListBegin(TType.I32, 2)
        protocol.writeI32(1)
        protocol.writeI32(2)
        protocol.writeListEnd()
        protocol.writeFieldEnd()
        protocol.writeFieldBegin("data", TType.I32, 1)
        protocol.writeI32(77)
        protocol.writeFieldEnd()
    else:
        protocol.writeFieldBegin("data", TType.STRING, 1)
        protocol.writeBinary(data)
        protocol.writeFieldEnd()
    protocol.writeFieldStop()
    protocol.writeStructEnd()
    protocol.writeMessageEnd()
    protocol.trans.flush()
    request = bytes(recording.written)
    rname, rtype, rseqid = protocol.readMessageBegin()
    if rtype == TMessageType.EXCEPTION:
        error = TApplicationException()
        error.read(protocol)
        protocol.readMessageEnd()
        return request, error
    assert (rname, rtype, rseqid) == (name, TMessageType.REPLY, seqid), (rname, rtype, rseqid)
    result = None
    protocol.readStructBegin()
    while True:
        _, ftype, fid = protocol.readFieldBegin()
        if ftype == TType.STOP:
            break
        assert (ftype, fid) == (TType.STRING, 0), (ftype, fid)
        result = protocol.readBinary()
        protocol.readFieldEnd()
    protocol.readStructEnd()
    protocol.readMessageEnd()
    return request, result


def main():
    port, mode, calls = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    strict = mode == "strict"
    socket = TSocket.TSocket("127.0.0.1", port)
    buffered = TTransport.TBufferedTransport(socket)
    recording = Recording(buffered)
    protocol = TBinaryProtocol.TBinaryProtocol(recording, strictRead=strict, strictWrite=strict)
    recording.open = buffered.open
    buffered.open()
    # The client's large requests leave in several sends: without this each
    # would wait for the server's delayed acknowledgement.
    socket.handle.setsockopt(stdsocket.IPPROTO_TCP, stdsocket.TCP_NODELAY, 1)
    payloads = [b"", bytes(range(256)), b"x" * 5000, bytes(range(256)) * 400, "grüße".encode()]
    for seqid in range(calls):
        data = payloads[seqid % len(payloads)]
        request, result = call(protocol, recording, "echo", seqid, data)
        if seqid == 1:
            print("request", request.hex())
        assert result == data, "call %d: reply differs" % seqid
        assert bytes(recording.read_bytes) == encode_reply("echo", seqid, data), "call %d: reply bytes" % seqid
    _, error = call(protocol, recording, "nosuchmethod", 1000001, b"abc")
    assert isinstance(error, TApplicationException), error
    assert error.type == TApplicationException.UNKNOWN_METHOD, error.type
    # The connection goes on after the exception; a mistyped argument keeps its default.
    _, result = call(protocol, recording, "echo", 1000002, b"", extra_field=True)
    assert result == b"", result
    _, result = call(protocol, recording, "echo", 1000003, b"after")
    assert result == b"after", result
    buffered.close()
    print("ok", calls)


if __name__ == "__main__":
    main()
