"""Loads that would hold every worker thread of the web server, and the
requests that must still be answered beside them: python3-websockets as
the browsers, plain HTTP/1.1 requests as XMLHttpRequest's.

  web_workers.py GEN_PY HOST PORT LOAD COUNT

LOAD:
  xhr-waits    COUNT FinalizeAcquireImage(-1) posts of the Client-GUID
               "waiter" at once (its session has started an acquisition
               that waits for a trigger)
  ws-one-guid  COUNT "/ws/thrift" connections of the Client-GUID "tabs",
               each calling KeepAlive every 3 s
  ws-guids     the same, each of its own Client-GUID
  viewers      COUNT live viewers on "/ws/img-ctrl", each of its own
               Client-GUID, answering each image as the page does

Prints "load held H refused R other O" once the load is in place (R: the
ones answered 503), then for three rounds the probes "page STATUS MS",
"handshake STATUS MS" and "xhr STATUS MS" (a new Client-GUID each; STATUS
"timeout" when there is no answer within 10 s), then "done".
"""
import asyncio
import sys
import time

sys.path.insert(0, sys.argv[1])

import websockets  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.Thrift import TMessageType  # noqa: E402
from thrift.transport import TTransport  # noqa: E402
from zulservice import ZULService  # noqa: E402

HOST = sys.argv[2]
PORT = int(sys.argv[3])
PROBE_LIMIT = 10
CONTENT_TYPE = "application/vnd.apache.thrift.binary; charset=x-user-defined"


def call_bytes(method, *arguments):
    buffer = TTransport.TMemoryBuffer()
    protocol = TBinaryProtocol.TBinaryProtocol(buffer)
    protocol.writeMessageBegin(method, TMessageType.CALL, 1)
    getattr(ZULService, method + "_args")(*arguments).write(protocol)
    protocol.writeMessageEnd()
    return buffer.getvalue()


async def request(head, body=b""):
    """The status of one request on a connection of its own (the
    connection ends after it)."""
    reader, writer = await asyncio.open_connection(HOST, PORT)
    try:
        writer.write(head.encode() + body)
        await writer.drain()
        line = await reader.readline()
        await reader.read()
        return int(line.split()[1]) if line else None
    finally:
        writer.close()


def post(guid, body):
    head = ("POST /xhr/thrift HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: %s\r\nClient-GUID: %s\r\n"
            "Content-Length: %d\r\nConnection: close\r\n\r\n" % (HOST, PORT, CONTENT_TYPE, guid, len(body)))
    return request(head, body)


def uri(path, guid):
    return "ws://%s:%d%s?Client-GUID=%s" % (HOST, PORT, path, guid)


async def open_socket(path, guid):
    """An open connection, or the status that refused it (0: none within a
    minute, or the connection failed)."""
    try:
        return await websockets.connect(uri(path, guid), compression=None, max_size=None, open_timeout=60)
    except websockets.exceptions.InvalidStatusCode as error:
        return error.status_code
    except (asyncio.TimeoutError, OSError, websockets.exceptions.WebSocketException):
        return 0


async def keep_alive(ws):
    call = call_bytes("KeepAlive")
    try:
        while True:
            await ws.send(call)
            await ws.recv()
            await asyncio.sleep(3)
    except websockets.exceptions.ConnectionClosed:
        pass


async def view(ws):
    try:
        async for message in ws:
            if isinstance(message, bytes):
                await ws.send("rtt")
    except websockets.exceptions.ConnectionClosed:
        pass


async def timed(coroutine):
    start = time.monotonic()
    try:
        status = await asyncio.wait_for(coroutine, PROBE_LIMIT)
    except asyncio.TimeoutError:
        return "timeout", (time.monotonic() - start) * 1000
    return status, (time.monotonic() - start) * 1000


async def handshake(guid):
    result = await open_socket("/ws/thrift", guid)
    if isinstance(result, int):
        return result
    await result.close()
    return 101


async def main(load, count):
    sockets = []
    tasks = []
    if load == "xhr-waits":
        waits = [asyncio.ensure_future(post("waiter", call_bytes("FinalizeAcquireImage", -1))) for _ in range(count)]
        # The refused ones come back at once; the held ones stay.
        await asyncio.sleep(3)
        done = [wait.result() for wait in waits if wait.done() and wait.exception() is None]
        held = count - len(done)
        refused = done.count(503)
        tasks = waits
    else:
        path, guids = (("/ws/thrift", ["tabs"] * count) if load == "ws-one-guid" else
                       ("/ws/thrift", ["tab%d" % i for i in range(count)]) if load == "ws-guids" else
                       ("/ws/img-ctrl", ["viewer%d" % i for i in range(count)]))
        opened = await asyncio.gather(*(open_socket(path, guid) for guid in guids))
        sockets = [ws for ws in opened if not isinstance(ws, int)]
        held = len(sockets)
        refused = sum(1 for ws in opened if ws == 503)
        serve = view if load == "viewers" else keep_alive
        tasks = [asyncio.ensure_future(serve(ws)) for ws in sockets]
    print("load held %d refused %d other %d" % (held, refused, count - held - refused), flush=True)
    for round in range(3):
        page = await timed(request("GET / HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n" % (HOST, PORT)))
        opened = await timed(handshake("probe-ws-%d" % round))
        answered = await timed(post("probe-xhr-%d" % round, call_bytes("GetCurrentTimeStamp")))
        for name, (status, ms) in (("page", page), ("handshake", opened), ("xhr", answered)):
            print("%s %s %.1f" % (name, status, ms), flush=True)
    for ws in sockets:
        await ws.close()
    for task in tasks:
        task.cancel()
    print("done", flush=True)


asyncio.run(main(sys.argv[4], int(sys.argv[5])))
