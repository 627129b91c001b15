"""python3-websockets as the peer of the loop's test path: its first frame,
a ping, a binary echo, a text frame, a normal close, and a frame over the
path's bound. Prints one line a step. Arguments: the port."""
import asyncio
import sys

import websockets


def close_code(error):
    received = getattr(error, "rcvd", None)
    return received.code if received is not None else error.code


async def main(port):
    uri = "ws://127.0.0.1:%d/loop" % port
    async with websockets.connect(uri, max_size=None, compression=None) as ws:
        print("first %s" % await ws.recv())
        pong = await ws.ping(b"abc")
        await asyncio.wait_for(pong, 60)
        print("pong")
        data = bytes(range(256)) * 200
        await ws.send(data)
        echo = await ws.recv()
        print("echo %s" % (echo == data))
        await ws.send("one")
        await ws.close(1000)
        print("close %d" % ws.close_code)
    async with websockets.connect(uri, max_size=None, compression=None) as ws:
        await ws.recv()
        await ws.send(b"x" * 70000)
        try:
            await asyncio.wait_for(ws.recv(), 60)
            print("oversize answered")
        except websockets.exceptions.ConnectionClosed as error:
            print("oversize closed %d" % close_code(error))


asyncio.run(main(int(sys.argv[1])))
