"""python3-websockets as a browser of the live image stream: opens
"/ws/img-ctrl" with a Client-GUID, takes COUNT images (a text header, then a
binary frame of width x height bytes), answers each with one data frame and
closes normally. Prints "open", one line per image and "closed CODE".
Arguments: the port, the Client-GUID, COUNT."""
import asyncio
import json
import sys
import urllib.parse

import websockets


async def main(port, name, count):
    uri = "ws://127.0.0.1:%d/ws/img-ctrl?Client-GUID=%s" % (port, urllib.parse.quote(name))
    async with websockets.connect(uri, max_size=None, compression=None) as ws:
        print("open", flush=True)
        for _ in range(count):
            header = await asyncio.wait_for(ws.recv(), 60)
            pixels = await asyncio.wait_for(ws.recv(), 60)
            fields = json.loads(header)
            ok = isinstance(pixels, bytes) and len(pixels) == fields["width"] * fields["height"]
            print("image %d %dx%d %s" % (fields["id"], fields["width"], fields["height"], ok), flush=True)
            await ws.send("rtt")
        await ws.close(1000)
        print("closed %d" % ws.close_code, flush=True)


asyncio.run(main(int(sys.argv[1]), sys.argv[2], int(sys.argv[3])))
