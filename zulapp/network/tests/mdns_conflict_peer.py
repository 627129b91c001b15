"""Another host on the link (10.0.0.9) that claims the device's names, made
with dnspython.

    mdns_conflict_peer.py READY_FILE

It answers the probe for cam-s12.local over UDP with its own A record, the
probe for cam.local with a truncated answer and then, when the device asks
again over TCP, with its own A record. Then it sends two unsolicited answers
for pcba2716.local (10.0.1.3, then 9.0.0.9: the last octet decides, so the
first loses and the second wins against 10.0.0.5) and counts the probes
that follow each. Prints "udp=1 tc=1 tcp=1 lower=0 higher=3".
"""
import select
import socket
import struct
import sys
import time

import dns.flags
import dns.message
import dns.query
import dns.rdataclass
import dns.rrset

ME = "10.0.0.9"
GROUP = ("224.0.0.251", 5353)


def probe_name(message):
    if message.flags & dns.flags.QR or len(message.question) != 1 or not message.authority:
        return None
    return message.question[0].name.to_text()


def response(query, address, ttl=120, truncated=False, name=None):
    r = dns.message.Message(id=query.id if query is not None else 4242)
    r.flags = dns.flags.QR | (dns.flags.TC if truncated else dns.flags.AA)
    if query is not None:
        r.question = list(query.question)
    if address is not None:
        owner = name or query.question[0].name.to_text()
        r.answer.append(dns.rrset.from_text(owner, ttl, dns.rdataclass.IN, "A", address))
    return r.to_wire()


def parse(data):
    try:
        return dns.message.from_wire(data)
    except Exception:
        return None


def main():
    group = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    group.bind(("", 5353))
    group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(GROUP[0]) + socket.inet_aton(ME))
    own = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    own.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    own.bind((ME, 5353))
    own.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ME))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((ME, 5353))
    listener.listen(4)
    with open(sys.argv[1], "w") as ready:
        ready.write("ready\n")

    udp = tc = tcp = False
    connection = None
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and not (udp and tc and tcp):
        sockets = [group, listener] + ([connection] if connection else [])
        readable, _, _ = select.select(sockets, [], [], 0.2)
        if group in readable:
            message = parse(group.recv(9000))
            name = probe_name(message) if message else None
            if name == "cam-s12.local." and not udp:
                own.sendto(response(message, ME), GROUP)
                udp = True
            elif name == "cam.local." and not tc:
                own.sendto(response(message, None, truncated=True), GROUP)
                tc = True
        if listener in readable:
            connection, _ = listener.accept()
        if connection is not None and connection in readable:
            # Each message after its two-byte length, both ways.
            try:
                message = dns.query.receive_tcp(connection, time.time() + 2)[0]
            except Exception:
                message, connection = None, None
            if message is not None and probe_name(message) == "cam.local.":
                wire = response(message, ME)
                connection.sendall(struct.pack("!H", len(wire)) + wire)
                tcp = True

    # The board name is verified 750 ms after the start; then the claims.
    time.sleep(1.5)
    # What came meanwhile (the first probes of the board name) is not counted.
    while select.select([group], [], [], 0)[0]:
        group.recv(9000)

    def probes_after_claim(address, seconds):
        own.sendto(response(None, address, name="pcba2716.local."), GROUP)
        count = 0
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            readable, _, _ = select.select([group], [], [], 0.2)
            if readable:
                message = parse(group.recv(9000))
                if message is not None and probe_name(message) == "pcba2716.local.":
                    count += 1
        return count

    lower = probes_after_claim("10.0.1.3", 1.5)
    higher = probes_after_claim("9.0.0.9", 3)
    print("udp=%d tc=%d tcp=%d lower=%d higher=%d" % (udp, tc, tcp, lower, higher))


if __name__ == "__main__":
    main()
