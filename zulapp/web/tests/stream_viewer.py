"""python3-websockets as a browser of the live image stream: opens
"/ws/img-ctrl" with a Client-GUID and prints one line per message until
COUNT messages came: "image ID WxH SUM" for a header and its rows (SUM: the
rows' bytes added up), "label ID VALUE" for a label. Each image is answered
with one data frame. Closes normally and prints "closed CODE".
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
            fields = json.loads(await asyncio.wait_for(ws.recv(), 120))
            if "label" in fields:
                print("label %d %s" % (fields["id"], fields["label"]), flush=True)
                continue
            pixels = await asyncio.wait_for(ws.recv(), 120)
            ok = isinstance(pixels, bytes) and len(pixels) == fields["width"] * fields["height"]
            print("image %d %dx%d %s" % (fields["id"], fields["width"], fields["height"],
                                         sum(pixels) if ok else "bad"), flush=True)
            await ws.send("rtt")
        await ws.close(1000)
        print("closed %d" % ws.close_code, flush=True)


asyncio.run(main(int(sys.argv[1]), sys.argv[2], int(sys.argv[3])))
