"""DNS messages made and read by dnspython, for the decoder and encoder tests.

  dns_peer.py make   -> one line per sample message: "<label> <hex wire form>"
  dns_peer.py parse HEX -> the message's fields, one line each
"""
import sys

import dns.flags
import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset


def rrset(name, ttl, rdtype, text):
    return dns.rrset.from_text(name, ttl, dns.rdataclass.IN, rdtype, text)


def make():
    # An mDNS answer for a service, with name compression throughout.
    m = dns.message.Message(id=0)
    m.flags = dns.flags.QR | dns.flags.AA
    m.question.append(dns.rrset.RRset(dns.name.from_text("_http._tcp.local."), dns.rdataclass.IN, dns.rdatatype.PTR))
    m.answer.append(rrset("_http._tcp.local.", 4500, "PTR", "cam._http._tcp.local."))
    m.additional.append(rrset("cam._http._tcp.local.", 120, "SRV", "0 0 80 cam.local."))
    m.additional.append(rrset("cam.local.", 70000, "A", "192.168.1.10"))
    m.additional.append(rrset("cam._http._tcp.local.", 4500, "TXT", '"path=/"'))
    print("service", m.to_wire().hex())

    # An LLMNR query for a host name, two questions sharing a suffix.
    q = dns.message.Message(id=0x1234)
    q.flags = 0
    q.question.append(dns.rrset.RRset(dns.name.from_text("cam.local."), dns.rdataclass.IN, dns.rdatatype.A))
    q.question.append(dns.rrset.RRset(dns.name.from_text("x.cam.local."), dns.rdataclass.IN, dns.rdatatype.MX))
    print("query", q.to_wire().hex())

    # A response carrying an AAAA record.
    v6 = dns.message.Message(id=7)
    v6.flags = dns.flags.QR
    v6.answer.append(rrset("cam.local.", 120, "AAAA", "fe80::1"))
    print("aaaa", v6.to_wire().hex())


def parse(text):
    m = dns.message.from_wire(bytes.fromhex(text))
    print("id", m.id)
    print("flags", m.flags)
    for q in m.question:
        print("question", q.name.to_text(), q.rdclass, q.rdtype)
    for section, rrsets in (("answer", m.answer), ("authority", m.authority), ("additional", m.additional)):
        for rs in rrsets:
            for rd in rs:
                print(section, rs.name.to_text(), rs.ttl, rs.rdclass, rs.rdtype, rd.to_text())


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make()
    else:
        parse(sys.argv[2])
