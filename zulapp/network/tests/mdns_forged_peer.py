"""Hosts on the link and beyond it that forge truncated mDNS answers, made
with dnspython.

    mdns_forged_peer.py ADDR NAME SENDERS OFFNAME OFFSENDERS PROBES SECONDS

Hears the group on ADDR. The second and the third transmission of each probe
for NAME are answered with the TC bit from every address of SENDERS (a comma
list); every transmission of a probe for OFFNAME from every address of
OFFSENDERS. Prints "ready", then "forged NAME ID" once a probe's third
transmission has been answered. Ends after PROBES probes for NAME have been
answered so, on a datagram "end" sent to it, or after SECONDS.
"""
import select
import socket
import sys
import time

import dns.flags
import dns.message
import dns.rdataclass
import dns.rrset

GROUP = "224.0.0.251"
PORT = 5353


def forgers(addresses):
    sockets = []
    for address in filter(None, addresses.split(",")):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, PORT))
        sockets.append((address, s))
    return sockets


def truncated_answer(probe, address):
    r = dns.message.Message(id=probe.id)
    r.flags = dns.flags.QR | dns.flags.AA | dns.flags.TC
    r.question = list(probe.question)
    r.answer.append(dns.rrset.from_text(probe.question[0].name, 120, dns.rdataclass.IN, "A", address))
    return r.to_wire()


def main():
    me, name, senders, offname, offsenders, probes, seconds = sys.argv[1:8]
    name, offname = name.rstrip(".") + ".", offname.rstrip(".") + "."
    group = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    group.bind(("", PORT))
    group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + socket.inet_aton(me))
    beyond = forgers(offsenders)
    every = forgers(senders) + beyond
    print("ready", flush=True)

    seen = {}
    forged = 0
    end = time.monotonic() + float(seconds)
    while time.monotonic() < end and forged < int(probes):
        if not select.select([group], [], [], 0.1)[0]:
            continue
        data, sender = group.recvfrom(9000)
        if data == b"end":
            break
        try:
            probe = dns.message.from_wire(data)
        except Exception:
            continue
        if probe.flags & dns.flags.QR or len(probe.question) != 1 or not probe.authority:
            continue
        asked = probe.question[0].name.to_text()
        seen[probe.id] = seen.get(probe.id, 0) + 1
        if asked == name and seen[probe.id] in (2, 3):
            for address, s in every:
                s.sendto(truncated_answer(probe, address), sender)
            if seen[probe.id] == 3:
                forged += 1
                print("forged %s %d" % (asked, probe.id), flush=True)
        elif asked == offname:
            for address, s in beyond:
                s.sendto(truncated_answer(probe, address), sender)


if __name__ == "__main__":
    main()
