"""The live view's drawing rate beside a python3-websockets viewer's
receiving rate, side by side on one stand-in image stream in the camera's
wire format (image_stream.py's server): images offered to every viewer at a
fixed rate, an image skipped for a viewer that has eight unanswered (as the
camera's flow control holds back a slow viewer). The page in Chromium counts
the images it drew into the DOM, the Python viewer the images it received
and answered. A measurement, not a test:

  live_view_rate.py WEBUI_FOLDER [SECONDS [WIDTH HEIGHT [RATE...]]]

Prints per offered rate both rates in images per second and their ratio
(page / viewer)."""
import asyncio
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser  # noqa: E402
import image_stream  # noqa: E402


class PacedStream(image_stream.ImageStreamStandIn):
    """Each connection is offered an image every 1/rate seconds."""

    rate = 30.0
    unanswered_limit = 8

    async def stream(self, websocket, path=None):
        width, height = self.size
        images = [image_stream.pattern(width, height, shift) for shift in range(16)]
        state = {"unanswered": 0}

        async def reports():
            async for _ in websocket:
                state["unanswered"] -= 1

        reader = asyncio.ensure_future(reports())
        due = self.loop.time()
        id_ = 0
        try:
            while not reader.done():
                if state["unanswered"] < self.unanswered_limit:
                    state["unanswered"] += 1
                    await websocket.send(image_stream.header_message(id_, width, height))
                    await websocket.send(images[id_ % len(images)])
                    await websocket.send(image_stream.label_message(id_, 3))
                id_ += 1
                due += 1.0 / self.rate
                await asyncio.sleep(max(0.0, due - self.loop.time()))
        except Exception:
            pass
        reader.cancel()


class PythonViewer:
    """python3-websockets as a viewer: one report frame per image."""

    def __init__(self, port):
        self.images = 0
        self.stop = False
        self.thread = threading.Thread(target=lambda: asyncio.run(self.run(port)), daemon=True)
        self.thread.start()

    async def run(self, port):
        import websockets
        uri = "ws://127.0.0.1:%d/ws/img-ctrl?Client-GUID=python-viewer" % port
        async with websockets.connect(uri, max_size=None, compression=None) as socket:
            async for message in socket:
                if self.stop:
                    break
                if isinstance(message, bytes):
                    await socket.send("rtt")
                    self.images += 1


def measure(driver, stand_in, seconds, rate):
    PacedStream.rate = rate
    viewer = PythonViewer(stand_in.port)
    driver.get(stand_in.origin + "/")
    count = "return Number(document.getElementById('live-view').dataset.frames || 0);"
    deadline = time.monotonic() + 60
    while (driver.execute_script(count) < 5 or viewer.images < 5) and time.monotonic() < deadline:
        time.sleep(0.05)
    page_start, viewer_start, start = driver.execute_script(count), viewer.images, time.monotonic()
    time.sleep(seconds)
    page_end, viewer_end, end = driver.execute_script(count), viewer.images, time.monotonic()
    viewer.stop = True
    driver.get("about:blank")
    return (page_end - page_start) / (end - start), (viewer_end - viewer_start) / (end - start)


def main():
    browser.skip_unless_browser()
    webui = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    size = (int(sys.argv[3]), int(sys.argv[4])) if len(sys.argv) > 4 else (320, 240)
    rates = [float(rate) for rate in sys.argv[5:]] or [5.0, 30.0, 60.0, 120.0]
    stand_in = PacedStream(webui, 60, [], size)
    chromium = browser.Browser()
    try:
        for rate in rates:
            page_rate, viewer_rate = measure(chromium.driver, stand_in, seconds, rate)
            print("%dx%d offered %.0f/s over %.0f s: page drew %.1f/s, python3-websockets viewer received %.1f/s, "
                  "ratio %.2f" % (size[0], size[1], rate, seconds, page_rate, viewer_rate,
                                  page_rate / viewer_rate if viewer_rate else 0), flush=True)
    finally:
        chromium.remove()
        stand_in.stop()


main()
