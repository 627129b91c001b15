#!/usr/bin/python3
"""Peer side of the record-encoding interoperability test, on Debian's python3-thrift.

  record_interop.py write OUT   writes the reference record with TBinaryProtocol
  record_interop.py check IN    reads IN with TBinaryProtocol, checks every value,
                                re-encodes it and compares the bytes with IN
  record_interop.py values OUT  writes the typed value table (no framing) with TBinaryProtocol
"""
import struct
import sys

from thrift.Thrift import TType
from thrift.protocol.TBinaryProtocol import TBinaryProtocol
from thrift.transport.TTransport import TMemoryBuffer

NAME = "camera-Z\u00dcL"
BLOB = bytes(range(256))
LIST = [1, -2, 2147483647, -2147483648]
SET = ["a", "bb"]
MAP = [("k1", [1, 2]), ("k2", [])]
POINTS = [(1, 2.5), (-3, -0.125)]


# The typed value table; the test reads it back in the same order with the typed readers.
VALUES = [
    ("i64", [-(2**63), -1, 2**63 - 1, 0x0102030405060708]),
    ("double", [-0.0, 5e-324, 1.7976931348623157e308, -1234.5, 1.0 / 3.0]),
    ("float", [1.5, -0.0, 3.4028234663852886e38, 1.401298464324817e-45, -2.75]),
    ("i16", [-32768, 32767, -1, 0x0102]),
    ("byte", [-128, 127, -1, 0]),
]


def write_values(p):
    for kind, values in VALUES:
        for v in values:
            if kind == "i64":
                p.writeI64(v)
            elif kind == "double":
                p.writeDouble(v)
            elif kind == "float":
                # Thrift has no 32-bit float: its IEEE bits travel as an i32.
                p.writeI32(struct.unpack(">i", struct.pack(">f", v))[0])
            elif kind == "i16":
                p.writeI16(v)
            else:
                p.writeByte(v)


def write_record(p):
    p.writeStructBegin("Record")
    p.writeFieldBegin("count", TType.I32, 1)
    p.writeI32(-123456)
    p.writeFieldEnd()
    p.writeFieldBegin("stamp", TType.I64, 2)
    p.writeI64(-1234567890123456789)
    p.writeFieldEnd()
    p.writeFieldBegin("name", TType.STRING, 3)
    p.writeString(NAME)
    p.writeFieldEnd()
    p.writeFieldBegin("blob", TType.STRING, 4)
    p.writeBinary(BLOB)
    p.writeFieldEnd()
    p.writeFieldBegin("inner", TType.STRUCT, 5)
    p.writeStructBegin("Inner")
    p.writeFieldBegin("id", TType.I32, 1)
    p.writeI32(7)
    p.writeFieldEnd()
    p.writeFieldBegin("label", TType.STRING, 2)
    p.writeString("inner")
    p.writeFieldEnd()
    p.writeFieldBegin("points", TType.LIST, 3)
    p.writeListBegin(TType.STRUCT, len(POINTS))
    for x, y in POINTS:
        p.writeStructBegin("Point")
        p.writeFieldBegin("x", TType.I16, 1)
        p.writeI16(x)
        p.writeFieldEnd()
        p.writeFieldBegin("y", TType.DOUBLE, 2)
        p.writeDouble(y)
        p.writeFieldEnd()
        p.writeFieldStop()
        p.writeStructEnd()
    p.writeListEnd()
    p.writeFieldEnd()
    p.writeFieldStop()
    p.writeStructEnd()
    p.writeFieldEnd()
    p.writeFieldBegin("values", TType.LIST, 6)
    p.writeListBegin(TType.I32, len(LIST))
    for v in LIST:
        p.writeI32(v)
    p.writeListEnd()
    p.writeFieldEnd()
    p.writeFieldBegin("tags", TType.SET, 7)
    p.writeSetBegin(TType.STRING, len(SET))
    for s in SET:
        p.writeString(s)
    p.writeSetEnd()
    p.writeFieldEnd()
    p.writeFieldBegin("groups", TType.MAP, 8)
    p.writeMapBegin(TType.STRING, TType.LIST, len(MAP))
    for key, values in MAP:
        p.writeString(key)
        p.writeListBegin(TType.I32, len(values))
        for v in values:
            p.writeI32(v)
        p.writeListEnd()
    p.writeMapEnd()
    p.writeFieldEnd()
    p.writeFieldBegin("flag", TType.BOOL, 9)
    p.writeBool(True)
    p.writeFieldEnd()
    p.writeFieldBegin("ratio", TType.DOUBLE, 10)
    p.writeDouble(0.25)
    p.writeFieldEnd()
    p.writeFieldBegin("small", TType.BYTE, 11)
    p.writeByte(-5)
    p.writeFieldEnd()
    p.writeFieldStop()
    p.writeStructEnd()


def expect(what, got, want):
    if got != want:
        raise ValueError("%s: got %r, want %r" % (what, got, want))


def read_inner(p):
    p.readStructBegin()
    seen = {}
    while True:
        _, ftype, fid = p.readFieldBegin()
        if ftype == TType.STOP:
            break
        if fid == 1 and ftype == TType.I32:
            seen["id"] = p.readI32()
        elif fid == 2 and ftype == TType.STRING:
            seen["label"] = p.readString()
        elif fid == 3 and ftype == TType.LIST:
            etype, size = p.readListBegin()
            expect("points type", etype, TType.STRUCT)
            points = []
            for _ in range(size):
                p.readStructBegin()
                x = y = None
                while True:
                    _, t, i = p.readFieldBegin()
                    if t == TType.STOP:
                        break
                    if i == 1:
                        x = p.readI16()
                    elif i == 2:
                        y = p.readDouble()
                    else:
                        p.skip(t)
                    p.readFieldEnd()
                p.readStructEnd()
                points.append((x, y))
            p.readListEnd()
            seen["points"] = points
        else:
            p.skip(ftype)
        p.readFieldEnd()
    p.readStructEnd()
    expect("inner", seen, {"id": 7, "label": "inner", "points": POINTS})


def check_record(p):
    p.readStructBegin()
    got = {}
    while True:
        _, ftype, fid = p.readFieldBegin()
        if ftype == TType.STOP:
            break
        if fid == 1:
            got[fid] = (ftype, p.readI32())
        elif fid == 2:
            got[fid] = (ftype, p.readI64())
        elif fid == 3:
            got[fid] = (ftype, p.readString())
        elif fid == 4:
            got[fid] = (ftype, p.readBinary())
        elif fid == 5:
            read_inner(p)
            got[fid] = (ftype, "inner")
        elif fid == 6:
            etype, size = p.readListBegin()
            got[fid] = (ftype, etype, [p.readI32() for _ in range(size)])
            p.readListEnd()
        elif fid == 7:
            etype, size = p.readSetBegin()
            got[fid] = (ftype, etype, [p.readString() for _ in range(size)])
            p.readSetEnd()
        elif fid == 8:
            ktype, vtype, size = p.readMapBegin()
            entries = []
            for _ in range(size):
                key = p.readString()
                etype, n = p.readListBegin()
                entries.append((key, [p.readI32() for _ in range(n)]))
                p.readListEnd()
            p.readMapEnd()
            got[fid] = (ftype, ktype, vtype, entries)
        elif fid == 9:
            got[fid] = (ftype, p.readBool())
        elif fid == 10:
            got[fid] = (ftype, p.readDouble())
        elif fid == 11:
            got[fid] = (ftype, p.readByte())
        else:
            raise ValueError("unexpected field %d" % fid)
        p.readFieldEnd()
    p.readStructEnd()
    want = {
        1: (TType.I32, -123456),
        2: (TType.I64, -1234567890123456789),
        3: (TType.STRING, NAME),
        4: (TType.STRING, BLOB),
        5: (TType.STRUCT, "inner"),
        6: (TType.LIST, TType.I32, LIST),
        7: (TType.SET, TType.STRING, SET),
        8: (TType.MAP, TType.STRING, TType.LIST, MAP),
        9: (TType.BOOL, True),
        10: (TType.DOUBLE, 0.25),
        11: (TType.BYTE, -5),
    }
    for fid in sorted(want):
        expect("field %d" % fid, got.get(fid), want[fid])


def encoded():
    buffer = TMemoryBuffer()
    write_record(TBinaryProtocol(buffer))
    return buffer.getvalue()


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("write", "check", "values"):
        sys.stderr.write(__doc__)
        return 2
    if sys.argv[1] == "values":
        buffer = TMemoryBuffer()
        write_values(TBinaryProtocol(buffer))
        with open(sys.argv[2], "wb") as f:
            f.write(buffer.getvalue())
        return 0
    if sys.argv[1] == "write":
        with open(sys.argv[2], "wb") as f:
            f.write(encoded())
        return 0
    with open(sys.argv[2], "rb") as f:
        data = f.read()
    try:
        check_record(TBinaryProtocol(TMemoryBuffer(data)))
    except Exception as error:  # any decoding problem is a failed check
        sys.stderr.write("decode: %s\n" % error)
        return 1
    reference = encoded()
    if data != reference:
        at = next((i for i in range(min(len(data), len(reference))) if data[i] != reference[i]),
                  min(len(data), len(reference)))
        sys.stderr.write("bytes differ at offset %d (ours %d bytes, thrift %d bytes)\n" % (at, len(data), len(reference)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
