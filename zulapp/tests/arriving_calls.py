"""Peers of the configuration service that hold calls arriving or leave
replies unread, and one that sends whole calls one after another, for the
budgets of the bytes the calls still arriving and the replies not yet sent
may hold on every transport.

  arriving_calls.py GEN_PY HOST MODE ARGUMENTS...

  partial-frames WEBPORT PID CLIENTS SENT DECLARED SECONDS ROUNDS
      CLIENTS hand-made "/ws/thrift" connections each send the head of a
      binary frame of DECLARED bytes, an UpConvertJobInfo call whose binary
      fills the frame, and SENT bytes of it; then each drips one byte every
      half second for SECONDS, and all of them close. ROUNDS times, as
      clients that connect again. Meanwhile the resident memory of process
      PID (VmRSS) is read every 20 ms. Prints "partial-frames <most resident
      bytes> <connections the server ended>" for each round.
  declared TCPPORT
      Two raw connections declare 64 MiB binaries and a third declares 32
      bytes (UpConvertJobInfo), each sending a byte of it every half second;
      meanwhile a python3-thrift client calls SetJobName three times.
      Prints "declared <each SetJobName's answer> <declaring connections
      still open>" (an answer "failed" when no reply came).
  unread-replies TCPPORT WEBPORT PID CLIENTS CALLS BYTES SECONDS
      Stores a value of BYTES bytes under "unread" (LoadKeyValue, AddValue,
      EndKeyValue), prints "stored <resident bytes of PID>", then opens
      CLIENTS connections, half of them on TCP (a 4 KiB receive buffer) and
      half on "/ws/thrift", each of which sends CALLS GetValue("unread") at
      once and reads nothing. For SECONDS the resident memory of PID is read
      every 20 ms while a python3-thrift client calls GetCurrentTimeStamp
      over TCP and over WebSocket in turn. Prints "unread-replies <most
      resident bytes> <calls answered> <calls made>".
  reads-at-stop TCPPORT WEBPORT PID CLIENTS BYTES
      Stores a value of BYTES bytes under "large", then opens CLIENTS
      connections, half on TCP and half on "/ws/thrift", each of which sends
      GetValue("large") calls eight at a time for as long as it can while
      reading every reply; once the replies read hold 40 values, process PID
      gets SIGTERM with calls in flight. Prints "reads-at-stop <bytes read
      before the signal>" once every connection has ended.
  sequential PORT COUNT BYTES
      COUNT SetJobName calls in turn with names of BYTES bytes, each
      answered before the next is sent, over TCP (PORT a number), WebSocket
      ("ws:N") or HTTP ("http:N"). Prints "sequential <calls answered>".
"""
import os
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rpc", "tests"))

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402
from zulservice import ZULService  # noqa: E402

HOST = sys.argv[2]
MIB = 1 << 20


def call_head(method, declared):
    """A strict call (sequence id 1) up to the length of its binary field 1."""
    name = method.encode()
    return (struct.pack("!iI", -0x7FFEFFFF, len(name)) + name + struct.pack("!i", 1) +
            struct.pack("!bhi", 11, 1, declared))


def resident(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class ResidentWatch:
    """The most resident memory of process pid, read every 20 ms until stop()."""

    def __init__(self, pid):
        self.pid = pid
        self.highest = 0
        self.running = True
        self.thread = threading.Thread(target=self.watch)
        self.thread.start()

    def watch(self):
        while self.running:
            self.highest = max(self.highest, resident(self.pid))
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.highest


def drip(socks, byte):
    """One byte more on each connection that still takes one."""
    for sock in socks:
        try:
            sock.send(byte, socket.MSG_DONTWAIT)
        except OSError:
            pass


def ended(sock):
    """Whether the server closed the connection (a close frame or its end)."""
    sock.setblocking(False)
    try:
        data = sock.recv(65536)
        return not data or data[0] & 0x0F == 8
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        sock.setblocking(True)


def partial_frames(port, pid, clients, sent, declared, seconds):
    import ws_transport
    # The frame's payload: the call's head, then its binary up to the
    # frame's end but for the arguments' stop byte.
    head = call_head("UpConvertJobInfo", declared - len(call_head("UpConvertJobInfo", 0)) - 1)
    chunk = bytes(MIB)
    watcher = ResidentWatch(pid)
    socks = []
    for index in range(clients):
        raw = ws_transport.RawWebSocket(HOST, port, "flood%d" % index)
        raw.handshake()
        socks.append(raw.sock)

    def send(sock):
        # A zero mask: the payload goes as it is.
        try:
            sock.sendall(struct.pack("!BBQ", 0x82, 0x80 | 127, declared) + bytes(4) + head)
            left = sent - len(head)
            while left > 0:
                left -= sock.send(chunk[:min(left, len(chunk))])
        except OSError:
            pass

    senders = [threading.Thread(target=send, args=(sock,)) for sock in socks]
    for sender in senders:
        sender.start()
    for sender in senders:
        sender.join()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        drip(socks, b"\0")
        time.sleep(0.5)
    highest = watcher.stop()
    refused = sum(1 for sock in socks if ended(sock))
    for sock in socks:
        sock.close()
    print("partial-frames %d %d" % (highest, refused))


def unread_replies(tcp_port, web_port, pid, clients, calls, size, seconds):
    import ws_transport
    transport, service = client(str(tcp_port))
    codes = (service.LoadKeyValue(), service.AddValue("unread", bytes(size)), service.EndKeyValue())
    transport.close()
    if codes != (0, 0, 0):
        print("stored failed %s" % (codes,))
        return
    print("stored %d" % resident(pid))
    sys.stdout.flush()
    key = b"unread"
    name = b"GetValue"
    calls_bytes = [struct.pack("!iI", -0x7FFEFFFF, len(name)) + name + struct.pack("!i", sequence) +
                   struct.pack("!bhI", 11, 1, len(key)) + key + b"\0" for sequence in range(1, calls + 1)]
    watcher = ResidentWatch(pid)
    silent = []
    for index in range(clients):
        if index % 2 == 0:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect((HOST, tcp_port))
            sock.sendall(b"".join(calls_bytes))
        else:
            raw = ws_transport.RawWebSocket(HOST, web_port, "unread%d" % index)
            raw.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            raw.handshake()
            for call_bytes in calls_bytes:
                raw.send_frame(2, call_bytes)
            sock = raw.sock
        silent.append(sock)
    answered = 0
    made = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for port in (str(tcp_port), "ws:%d" % web_port):
            made += 1
            try:
                transport, service = client(port)
                service.GetCurrentTimeStamp()
                answered += 1
                transport.close()
            except Exception:
                pass
        time.sleep(0.2)
    highest = watcher.stop()
    for sock in silent:
        sock.close()
    print("unread-replies %d %d %d" % (highest, answered, made))


def reads_at_stop(tcp_port, web_port, pid, clients, size):
    import ws_transport
    transport, service = client(str(tcp_port))
    codes = (service.LoadKeyValue(), service.AddValue("large", bytes(size)), service.EndKeyValue())
    transport.close()
    if codes != (0, 0, 0):
        print("stored failed %s" % (codes,))
        return
    key = b"large"
    name = b"GetValue"
    batch = b"".join(struct.pack("!iI", -0x7FFEFFFF, len(name)) + name + struct.pack("!i", sequence) +
                     struct.pack("!bhI", 11, 1, len(key)) + key + b"\0" for sequence in range(1, 9))
    received = [0]
    lock = threading.Lock()
    socks = []
    for index in range(clients):
        if index % 2 == 0:
            sock = socket.create_connection((HOST, tcp_port), timeout=60)
            socks.append((sock, lambda sock=sock: sock.sendall(batch)))
        else:
            raw = ws_transport.RawWebSocket(HOST, web_port, "reads%d" % index)
            raw.handshake()
            raw.sock.settimeout(60)
            # A binary frame with a zero mask, sent so that a closed
            # connection ends the sender.
            frame = struct.pack("!BBH", 0x82, 0x80 | 126, len(batch)) + bytes(4) + batch
            socks.append((raw.sock, lambda sock=raw.sock, frame=frame: sock.sendall(frame)))

    def send(send_batch):
        try:
            while True:
                send_batch()
        except OSError:
            pass

    def read(sock):
        try:
            while True:
                data = sock.recv(1 << 20)
                if not data:
                    return
                with lock:
                    received[0] += len(data)
        except OSError:
            pass

    threads = [threading.Thread(target=send, args=(send_batch,)) for _, send_batch in socks]
    threads += [threading.Thread(target=read, args=(sock,)) for sock, _ in socks]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        with lock:
            if received[0] >= 40 * size:
                break
        time.sleep(0.01)
    with lock:
        before = received[0]
    os.kill(pid, signal.SIGTERM)
    for thread in threads:
        thread.join()
    for sock, _ in socks:
        sock.close()
    print("reads-at-stop %d" % before)


def client(port):
    if port.startswith("ws:"):
        import ws_transport
        transport = ws_transport.TWebSocketTransport(HOST, int(port[3:]), "sequential")
    elif port.startswith("http:"):
        import xhr_transport
        transport = xhr_transport.THttpPostTransport(HOST, int(port[5:]), "sequential")
    else:
        transport = TTransport.TBufferedTransport(TSocket.TSocket(HOST, int(port)))
    transport.open()
    return transport, ZULService.Client(TBinaryProtocol.TBinaryProtocol(transport))


def declared(port):
    declaring = []
    for length in (64 * MIB, 64 * MIB, 32):
        sock = socket.create_connection((HOST, port), timeout=60)
        sock.sendall(call_head("UpConvertJobInfo", length))
        declaring.append(sock)
    answers = []
    for _ in range(3):
        drip(declaring, b"d")
        time.sleep(0.5)
        try:
            transport, service = client(str(port))
            answers.append(str(service.SetJobName("probe")))
            transport.close()
        except Exception:
            answers.append("failed")
    still_open = sum(1 for sock in declaring if not ended(sock))
    for sock in declaring:
        sock.close()
    print("declared %s %d" % (" ".join(answers), still_open))


def sequential(port, count, size):
    transport, service = client(port)
    answered = 0
    try:
        for _ in range(count):
            service.SetJobName("n" * size)
            answered += 1
    except Exception:
        pass
    transport.close()
    print("sequential %d" % answered)


def main():
    mode, arguments = sys.argv[3], sys.argv[4:]
    if mode == "partial-frames":
        values = [int(value) for value in arguments]
        for _ in range(values[-1]):
            partial_frames(*values[:-1])
    elif mode == "declared":
        declared(int(arguments[0]))
    elif mode == "unread-replies":
        unread_replies(*[int(value) for value in arguments])
    elif mode == "reads-at-stop":
        reads_at_stop(*[int(value) for value in arguments])
    elif mode == "sequential":
        sequential(arguments[0], int(arguments[1]), int(arguments[2]))


main()
