"""python3-websockets as a browser of the live image stream: opens
"/ws/img-ctrl" with a Client-GUID, takes COUNT messages (an image: a text
header, then a binary frame of width x height bytes; a label: one text
frame), answers each image with one data frame and closes normally. Prints
"open", "image ID WxH OK" per image (OK: True when the rows have the
header's size; with "sum" as fourth argument the rows' bytes added up
instead), "label ID VALUE" per label and "closed CODE".
Arguments: the port, the Client-GUID, COUNT[, "sum"]."""
import asyncio
import json
import sys
import urllib.parse

import websockets


async def main(port, name, count, add_up):
    uri = "ws://127.0.0.1:%d/ws/img-ctrl?Client-GUID=%s" % (port, urllib.parse.quote(name))
    async with websockets.connect(uri, max_size=None, compression=None) as ws:
        print("open", flush=True)
        for _ in range(count):
            fields = json.loads(await asyncio.wait_for(ws.recv(), 60))
            if "label" in fields:
                print("label %d %s" % (fields["id"], fields["label"]), flush=True)
                continue
            pixels = await asyncio.wait_for(ws.recv(), 60)
            ok = isinstance(pixels, bytes) and len(pixels) == fields["width"] * fields["height"]
            if add_up:
                ok = sum(pixels) if ok else "bad"
            print("image %d %dx%d %s" % (fields["id"], fields["width"], fields["height"], ok), flush=True)
            await ws.send("rtt")
        await ws.close(1000)
        print("closed %d" % ws.close_code, flush=True)


asyncio.run(main(int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), len(sys.argv) > 4 and sys.argv[4] == "sum"))
