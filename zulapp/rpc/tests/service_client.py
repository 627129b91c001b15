"""python3-thrift's side of the configuration service tests, with the code
that `thrift --gen py` generated from the service's IDL.

  service_client.py GEN_PY shapes
      one line per method and structure kind: "<Method>_args <shape>" and
      "<Method>_result <shape>", the field ids, wire types and nesting of the
      generated thrift_spec.
  service_client.py GEN_PY calls
      one line per method: "<Method> <hex of the call> <flat values>", a call
      with a non-default value in every argument field.
  service_client.py GEN_PY replies FILE
      reads "<Method> <hex>" lines (replies as the device wrote them), decodes
      each with the generated <Method>_result, writes it again and compares
      the bytes; prints "ok N" or the first difference.
  service_client.py GEN_PY seeds DIR
      writes the seed inputs of the processor fuzz target: streams of calls
      as the client sends them (every method in groups, empty argument
      structures, names that are not methods).
  service_client.py GEN_PY wire PORT
      over TCP (buffered transport, binary protocol): GetKeepAliveMs,
      GetCurrentTimeStamp, GetJobList, then a case-variant method name, then
      a call sent as an exception; prints what came back.
"""
import sys

sys.path.insert(0, sys.argv[1])

from thrift.Thrift import TMessageType, TType  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402
from zulservice import ZULService, ttypes  # noqa: E402


def methods():
    """The service's methods in IDL order."""
    names = []
    for line in open(ZULService.__file__):
        if line.startswith("class ") and line.rstrip().endswith("_args(object):"):
            names.append(line[len("class "):-len("_args(object):\n")])
    return names


def shape(spec):
    out = []
    for entry in spec:
        if entry is None:
            continue
        fid, ftype, _name, args = entry[0], entry[1], entry[2], entry[3]
        out.append("%d:%d%s" % (fid, ftype, nested(ftype, args)))
    return ";".join(out)


def nested(ftype, args):
    if ftype == TType.STRUCT:
        return "(" + shape(args[0].thrift_spec) + ")"
    if ftype == TType.LIST:
        etype, eargs = args[0], args[1]
        return "<%d%s>" % (etype, nested(etype, eargs))
    return ""


def fill(cls, seed):
    """An instance with a distinct non-default value in every field."""
    obj = cls()
    for i, entry in enumerate(e for e in cls.thrift_spec if e is not None):
        fid, ftype, name, args = entry[0], entry[1], entry[2], entry[3]
        s = seed * 10 + i + 1
        if ftype == TType.BOOL:
            value = True
        elif ftype == TType.I16:
            value = -(300 + s % 30000)
        elif ftype == TType.I32:
            value = 70000 + s
        elif ftype == TType.I64:
            value = (1 << 40) + s
        elif ftype == TType.DOUBLE:
            value = 0.25 + s
        elif ftype == TType.STRING and args == "BINARY":
            value = bytes((s * 37 + k * 101) % 256 for k in range(3 + s % 5))
        elif ftype == TType.STRING:
            value = "text-%d" % s
        elif ftype == TType.STRUCT:
            value = fill(args[0], s)
        else:
            raise ValueError("no filling for type %d" % ftype)
        setattr(obj, name, value)
    return obj


def flat(obj):
    out = []
    for entry in (e for e in obj.thrift_spec if e is not None):
        fid, ftype, name, args = entry[0], entry[1], entry[2], entry[3]
        value = getattr(obj, name)
        if ftype == TType.BOOL:
            text = "1" if value else "0"
        elif ftype == TType.STRING and args == "BINARY":
            text = "x" + value.hex()
        elif ftype == TType.STRING:
            text = "'" + value + "'"
        elif ftype == TType.STRUCT:
            text = "(" + flat(value) + ")"
        elif ftype == TType.DOUBLE:
            text = "%.6f" % value
        else:
            text = str(value)
        out.append("%d=%s" % (fid, text))
    return ";".join(out)


def call_bytes(name, seqid, args):
    buffer = TTransport.TMemoryBuffer()
    protocol = TBinaryProtocol.TBinaryProtocol(buffer)
    protocol.writeMessageBegin(name, TMessageType.CALL, seqid)
    args.write(protocol)
    protocol.writeMessageEnd()
    return buffer.getvalue()


def main():
    mode = sys.argv[2]
    if mode == "shapes":
        for name in methods():
            print("%s_args %s" % (name, shape(getattr(ZULService, name + "_args").thrift_spec)))
            print("%s_result %s" % (name, shape(getattr(ZULService, name + "_result").thrift_spec)))
    elif mode == "calls":
        for seqid, name in enumerate(methods()):
            args = fill(getattr(ZULService, name + "_args"), seqid)
            print("%s %s %s" % (name, call_bytes(name, seqid + 1, args).hex(), flat(args)))
    elif mode == "replies":
        count = 0
        for line in open(sys.argv[3]):
            name, ours = line.split()
            data = bytes.fromhex(ours)
            protocol = TBinaryProtocol.TBinaryProtocol(TTransport.TMemoryBuffer(data))
            rname, rtype, rseqid = protocol.readMessageBegin()
            result = getattr(ZULService, name + "_result")()
            result.read(protocol)
            protocol.readMessageEnd()
            if rname != name or rtype != TMessageType.REPLY or result.success is None:
                print("bad reply %s: %s %d %r" % (name, rname, rtype, result))
                return 1
            out = TTransport.TMemoryBuffer()
            again = TBinaryProtocol.TBinaryProtocol(out)
            again.writeMessageBegin(name, TMessageType.REPLY, rseqid)
            result.write(again)
            again.writeMessageEnd()
            if out.getvalue() != data:
                print("mismatch %s ours %s theirs %s" % (name, ours, out.getvalue().hex()))
                return 1
            count += 1
        print("ok %d" % count)
    elif mode == "seeds":
        names = methods()
        for start in range(0, len(names), 10):
            stream = b"".join(call_bytes(name, start + i, fill(getattr(ZULService, name + "_args"), start + i))
                              for i, name in enumerate(names[start:start + 10]))
            open("%s/calls-%03d.bin" % (sys.argv[3], start), "wb").write(stream)
        empty = b"".join(call_bytes(name, i, getattr(ZULService, name + "_args")())
                         for i, name in enumerate(names))
        open("%s/empty-arguments.bin" % sys.argv[3], "wb").write(empty)
        unknown = b"".join(call_bytes(name, 7, ZULService.LoadJob_args(bankIndex=2))
                           for name in ("loadjob", "LoadJob ", "", "LoadJob"))
        open("%s/not-methods.bin" % sys.argv[3], "wb").write(unknown)
    elif mode == "wire":
        socket = TSocket.TSocket("127.0.0.1", int(sys.argv[3]))
        transport = TTransport.TBufferedTransport(socket)
        protocol = TBinaryProtocol.TBinaryProtocol(transport)
        client = ZULService.Client(protocol)
        transport.open()
        print("keepalive %d" % client.GetKeepAliveMs())
        print("timestamp %d" % client.GetCurrentTimeStamp())
        jobs = client.GetJobList()
        print("jobs %d %s" % (jobs.returnType, ",".join("%d:%s" % (j.id, j.name) for j in jobs.jobs)))
        protocol.writeMessageBegin("CopyCurrentToFactory", TMessageType.CALL, 4711)
        protocol.writeStructBegin("args")
        protocol.writeFieldStop()
        protocol.writeStructEnd()
        protocol.writeMessageEnd()
        transport.flush()
        rname, rtype, rseqid = protocol.readMessageBegin()
        # Field 1 is an i32: the exception declared in the IDL reads it.
        error = ttypes.THierarchicalConfiguratorException.read(protocol)
        protocol.readMessageEnd()
        print("exception %s %d %d %d" % (rname, rtype, rseqid, error.code))
        print("keepalive %d" % client.GetKeepAliveMs())
        # A call sent as an exception (message type 3): no server takes it.
        protocol.writeMessageBegin("GetCurrentTimeStamp", TMessageType.EXCEPTION, 4712)
        ZULService.GetCurrentTimeStamp_args().write(protocol)
        protocol.writeMessageEnd()
        transport.flush()
        try:
            rname, rtype, rseqid = protocol.readMessageBegin()
            print("exception-typed call answered %s %d %d" % (rname, rtype, rseqid))
        except TTransport.TTransportException:
            print("exception-typed call refused")
        transport.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
