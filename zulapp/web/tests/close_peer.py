"""python3-websockets as a peer that reports the close code it received
(1006 when the connection ended without a valid close frame).

  close_peer.py PORT PATH text          sends the text frame "end", then waits for the close
  close_peer.py PORT PATH continuation  sends a continuation frame with no message open
  close_peer.py PORT PATH code N [HEX]  sends a close frame with code N (any number,
                                        bypassing the library's own check) and the
                                        reason's bytes in hexadecimal (any bytes)
  close_peer.py PORT PATH wait          prints "open", then waits for the close
  close_peer.py PORT PATH origin URL    as wait, with URL as the handshake's Origin

Prints "closed CODE"; "refused STATUS" when the handshake is answered
with another status than 101, "no answer" when it is not answered."""
import asyncio
import struct
import sys

import websockets
from websockets.frames import OP_CLOSE, OP_CONT


async def main(port, path, mode, argument):
    origin = argument if mode == "origin" else None
    try:
        async with websockets.connect("ws://127.0.0.1:%d%s" % (port, path), compression=None, origin=origin) as ws:
            await exchange(ws, mode, argument)
    except websockets.exceptions.InvalidStatusCode as error:
        print("refused %d" % error.status_code, flush=True)
    except websockets.exceptions.InvalidMessage:
        print("no answer", flush=True)


async def exchange(ws, mode, argument):
    if mode == "text":
        await ws.send("end")
    elif mode == "continuation":
        await ws.write_frame(True, OP_CONT, b"end")
    elif mode == "code":
        code = int(argument[0])
        reason = bytes.fromhex(argument[1]) if len(argument) > 1 else b""
        await ws.write_frame(True, OP_CLOSE, struct.pack("!H", code) + reason)
    else:
        print("open", flush=True)
    try:
        while True:
            await asyncio.wait_for(ws.recv(), 60)
    except websockets.exceptions.ConnectionClosed as error:
        print("closed %d" % (error.rcvd.code if error.rcvd is not None else 1006), flush=True)

mode = sys.argv[3]
asyncio.run(main(int(sys.argv[1]), sys.argv[2], mode, sys.argv[4] if mode == "origin" else sys.argv[4:]))
