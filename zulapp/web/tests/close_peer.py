"""python3-websockets as a peer that reports the close code it received
(1006 when the connection ended without a valid close frame).

  close_peer.py PORT PATH text     sends the text frame "end", then waits for the close
  close_peer.py PORT PATH code N   sends a close frame with code N (any number,
                                   bypassing the library's own check)
  close_peer.py PORT PATH wait     prints "open", then waits for the close

Prints "closed CODE"."""
import asyncio
import struct
import sys

import websockets
from websockets.frames import OP_CLOSE


async def main(port, path, mode, argument):
    async with websockets.connect("ws://127.0.0.1:%d%s" % (port, path), compression=None) as ws:
        if mode == "text":
            await ws.send("end")
        elif mode == "code":
            await ws.write_frame(True, OP_CLOSE, struct.pack("!H", argument))
        else:
            print("open", flush=True)
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 60)
        except websockets.exceptions.ConnectionClosed as error:
            print("closed %d" % (error.rcvd.code if error.rcvd is not None else 1006), flush=True)


asyncio.run(main(int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 0))
