"""Another LLMNR host for the responder tests, built on dnspython.

  llmnr_peer.py query ADDR PORT NAME TYPE      -> our answer to one UDP query
  llmnr_peer.py tcpquery ADDR PORT NAME TYPE   -> the same over TCP, asked with
      dns.query.tcp (each message after its two-byte length)
  llmnr_peer.py udpraw ADDR PORT HEX          -> our answer to that datagram
  llmnr_peer.py tcpraw ADDR PORT HEX[,HEX..] [EXPECT]  -> the chunks sent one by
      one on one connection (as given: the caller writes the length prefixes);
      each reply, then "open" or "closed"; with EXPECT, replies are awaited
      until that many came
  llmnr_peer.py owner ADDR PORT NAME MODE SECONDS
      answers every query for NAME from ADDR (MODE plain, tentative,
      truncated, truncated-silent or silent; truncated serves the whole
      answer over TCP on ADDR:PORT (length-framed), truncated-silent accepts
      and never answers)
      and prints one line per query it saw: "query <id> <flags>"
  llmnr_peer.py owner ADDR PORT NAME forged SECONDS SENDER[,SENDER..]
      answers the third UDP query of each transaction for NAME (its last
      transmission) with a truncated answer from each SENDER (addresses of
      this host), then prints "forged <id> <count>"
  An owner ends after SECONDS, or on a datagram "end" sent to its port.
"""
import select
import socket
import struct
import sys
import time

import dns.exception
import dns.flags
import dns.message
import dns.query
import dns.rdataclass
import dns.rdatatype
import dns.rrset

GROUP = "224.0.0.252"


def describe(wire):
    m = dns.message.from_wire(wire, ignore_trailing=True)
    lines = ["id %d flags %04x" % (m.id, m.flags)]
    for q in m.question:
        lines.append("question %s %s" % (q.name.to_text(), dns.rdatatype.to_text(q.rdtype)))
    for rs in m.answer:
        for rd in rs:
            lines.append("answer %s %d %s %s" % (rs.name.to_text(), rs.ttl, dns.rdatatype.to_text(rs.rdtype), rd.to_text()))
    return "\n".join(lines)


def parses(wire):
    try:
        dns.message.from_wire(wire)
        return True
    except Exception:
        return False


def make_query(name, rdtype):
    q = dns.message.make_query(name, rdtype)
    q.flags = 0
    return q


def query(addr, port, name, rdtype):
    q = make_query(name, rdtype)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.bind(("127.0.0.1", 0))
    s.sendto(q.to_wire(), (addr, port))
    ready, _, _ = select.select([s], [], [], 3.0)
    if not ready:
        print("none")
        return
    print(describe(s.recvfrom(4096)[0]))


def tcpquery(addr, port, name, rdtype):
    q = make_query(name, rdtype)
    try:
        r = dns.query.tcp(q, addr, port=port, timeout=5)
    except (EOFError, OSError, dns.exception.DNSException):
        print("none")
        return
    print(describe(r.to_wire()))


def udpraw(addr, port, hexdata):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.sendto(bytes.fromhex(hexdata), (addr, port))
    ready, _, _ = select.select([s], [], [], 3.0)
    if not ready:
        print("none")
        return
    wire = s.recvfrom(4096)[0]
    print("byte2 %02x" % wire[2])
    print(describe(wire))


def tcpraw(addr, port, chunks, expect=None):
    s = socket.create_connection((addr, port), timeout=5)
    state = "open"
    stream = b""
    replies = 0
    parts = chunks.split(",")
    for index, chunk in enumerate(parts):
        s.sendall(bytes.fromhex(chunk))
        last = index == len(parts) - 1
        # After each chunk whatever comes within a second; after the last,
        # with an expected count, until that many replies came (a loaded
        # machine may answer late) or nothing came for ten seconds.
        while state == "open":
            wait = 10.0 if last and expect is not None and replies < expect else 1.0
            if expect is not None and replies >= expect:
                wait = 0.2
            ready, _, _ = select.select([s], [], [], wait)
            if not ready:
                break
            try:
                data = s.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                state = "closed"
                break
            # Each reply after its two-byte length.
            stream += data
            while len(stream) >= 2 and len(stream) >= 2 + struct.unpack("!H", stream[:2])[0]:
                end = 2 + struct.unpack("!H", stream[:2])[0]
                print(describe(stream[2:end]))
                replies += 1
                stream = stream[end:]
            if not last:
                break
    print(state)


def owner(addr, port, name, mode, seconds, senders=""):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    u.bind(("0.0.0.0", port))
    u.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + socket.inet_aton(addr))
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out.bind((addr, 0))
    forgers = []
    for sender in filter(None, senders.split(",")):
        f = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        f.bind((sender, 0))
        forgers.append(f)
    listener = None
    if mode.startswith("truncated"):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((addr, port))
        listener.listen(4)
    print("ready", flush=True)
    end = time.time() + seconds
    seen = 0
    seen_by_id = {}
    streams = []
    while time.time() < end:
        ready, _, _ = select.select([u] + ([listener] if listener else []) + streams, [], [], 0.1)
        for s in ready:
            if s is listener:
                streams.append(listener.accept()[0])
                print("accept", flush=True)
                continue
            if s in streams:
                try:
                    q = dns.query.receive_tcp(s, time.time() + 2)[0]
                except (EOFError, OSError, dns.exception.DNSException):
                    streams.remove(s)
                    continue
                sender = None
            else:
                data, sender = s.recvfrom(4096)
                if data == b"end":
                    end = 0
                    break
                q = dns.message.from_wire(data)
            if q.flags & dns.flags.QR or not q.question or q.question[0].name.to_text().rstrip(".") != name:
                continue
            print("query %d %04x%s" % (q.id, q.flags, " tcp" if s in streams else ""), flush=True)
            seen += 1
            seen_by_id[q.id] = seen_by_id.get(q.id, 0) + 1
            if mode == "silent" or (mode == "forged" and seen_by_id[q.id] != 3):
                continue
            r = dns.message.make_response(q)
            r.flags = dns.flags.QR
            r.answer.append(dns.rrset.from_text(name + ".", 30, dns.rdataclass.IN, dns.rdatatype.A, addr))
            if s in streams:
                if mode != "truncated-silent":
                    dns.query.send_tcp(s, r)
                continue
            if mode == "tentative":
                r.flags |= 0x0100  # the T bit of LLMNR
            if mode.startswith("truncated") or mode == "forged":
                r.flags |= dns.flags.TC
            if mode == "forged":
                for f in forgers:
                    f.sendto(r.to_wire(), sender)
                print("forged %d %d" % (q.id, len(forgers)), flush=True)
                continue
            out.sendto(r.to_wire(), sender)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "query":
        query(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
    elif cmd == "udpraw":
        udpraw(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif cmd == "tcpraw":
        tcpraw(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]) if len(sys.argv) > 5 else None)
    elif cmd == "tcpquery":
        tcpquery(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
    else:
        owner(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], float(sys.argv[6]),
              sys.argv[7] if len(sys.argv) > 7 else "")
