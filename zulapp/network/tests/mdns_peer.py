"""An mDNS client on the test link, made with python3-zeroconf.

    mdns_peer.py browse TYPE...   prints the instance names found, one a line
    mdns_peer.py resolve HOST     prints the IPv4 addresses of HOST
"""
import sys
import time

from zeroconf import DNSOutgoing, DNSQuestion, ServiceBrowser, Zeroconf
from zeroconf.const import _CLASS_IN, _FLAGS_QR_QUERY, _TYPE_A

WAIT = 8.0


def browse(zc, types):
    found = set()

    class Listener:
        def add_service(self, zc, type_, name):
            found.add(name)

        def update_service(self, zc, type_, name):
            found.add(name)

        def remove_service(self, zc, type_, name):
            pass

    browsers = [ServiceBrowser(zc, t, Listener()) for t in types]
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline and len(found) < 3 * len(types):
        time.sleep(0.1)
    for b in browsers:
        b.cancel()
    for name in sorted(found):
        print(name)


def resolve(zc, host):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        out = DNSOutgoing(_FLAGS_QR_QUERY)
        out.add_question(DNSQuestion(host, _TYPE_A, _CLASS_IN))
        zc.send(out)
        time.sleep(0.5)
        records = zc.cache.get_all_by_details(host, _TYPE_A, _CLASS_IN)
        if records:
            for address in sorted({r.address for r in records}):
                print(".".join(str(b) for b in address))
            return


def main():
    zc = Zeroconf(interfaces=["10.0.0.9"])
    try:
        if sys.argv[1] == "browse":
            browse(zc, sys.argv[2:])
        else:
            resolve(zc, sys.argv[2])
    finally:
        zc.close()


if __name__ == "__main__":
    main()
