"""A stand-in of the camera's web server for the page tests, on
python3-websockets: the pages' files for GET requests and the live image
stream "/ws/img-ctrl" in the camera's wire format (a header text frame, the
rows in a binary frame, a label text frame). Each connection gets images
with the labels given, at most `window` of them sent and not yet answered
by the viewer's report frame (as the camera's flow control holds them),
then it is closed with 1001. With a `service`, "/ws/thrift" is served too:
each binary frame is a call, answered with the frame service(call) gives
(None closes the connection)."""
import asyncio
import http
import mimetypes
import os
import queue
import threading


def pattern(width, height, shift):
    """The rows of a test image: a diagonal ramp, moved by the shift."""
    return bytes((x * 3 + y * 5 + shift) & 0xFF for y in range(height) for x in range(width))


def header_message(id_, width, height):
    return ('{ "id": %d, "acquisitionStartedTimestamp": 1, "acquisitionCompletedTimestamp": 2, '
            '"width": %d, "height": %d, "anchor": { "sensorCol": 0, "sensorRow": 0, "imageCol": 0, '
            '"imageRow": 0, "width": %d, "height": %d } }' % (id_, width, height, width, height))


def label_message(id_, label):
    if label == "Unclassified":
        return '{"id": %d, "creationTimestamp": 5, "label": "Unclassified" }' % id_
    text = '"Unknown"' if label == "Unknown" else "%u" % label
    return ('{"id": %d, "creationTimestamp": 5, "processingStartedTimestamp": 6, '
            '"processingCompletedTimestamp": 7, "label": %s }' % (id_, text))


class ImageStreamStandIn:
    """The server on 127.0.0.1 and a kernel-picked port. Events for the
    test: ("open", path), ("report", connection, count), ("closed",
    connection). With `gate`, the first connection waits for `go` before
    its first image."""

    def __init__(self, webui, limit, labels, size=(160, 120), window=1, gate=False, report_events=True, service=None):
        import websockets
        self.webui, self.limit, self.labels, self.size, self.window = webui, limit, labels, size, window
        self.service = service
        self.report_events = report_events
        self.events = queue.Queue()
        self.go = threading.Event()
        if not gate:
            self.go.set()
        self.connections = 0
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()

        def run():
            asyncio.set_event_loop(self.loop)
            self.server = self.loop.run_until_complete(websockets.serve(
                self.stream, "127.0.0.1", 0, process_request=self.page, compression=None, max_size=None))
            ready.set()
            self.loop.run_forever()

        threading.Thread(target=run, daemon=True).start()
        ready.wait()
        self.port = self.server.sockets[0].getsockname()[1]
        self.origin = "http://127.0.0.1:%d" % self.port

    async def page(self, path, headers):
        if path.startswith("/ws/img-ctrl") or (self.service and path.startswith("/ws/thrift")):
            return None
        name = os.path.normpath(path.split("?")[0]).lstrip("/") or "index.html"
        full = os.path.join(self.webui, name)
        if name.startswith("..") or not os.path.isfile(full):
            return (http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], b"Error: File not found")
        with open(full, "rb") as page:
            body = page.read()
        kind = mimetypes.guess_type(full)[0] or "application/octet-stream"
        return (http.HTTPStatus.OK, [("Content-Type", kind), ("Content-Length", str(len(body)))], body)

    async def stream(self, websocket, path=None):
        path = path or websocket.path
        if path.startswith("/ws/thrift"):
            async for call in websocket:
                reply = self.service(call) if isinstance(call, bytes) else None
                if reply is None:
                    break
                await websocket.send(reply)
            return
        connection = self.connections
        self.connections += 1
        self.events.put(("open", path))
        await self.loop.run_in_executor(None, self.go.wait, self.limit)
        width, height = self.size
        images = [pattern(width, height, connection * 16 + id_) for id_ in range(min(len(self.labels), 256))]
        reports = 0
        for id_, label in enumerate(self.labels):
            if id_ - reports >= self.window:
                await asyncio.wait_for(websocket.recv(), self.limit)
                reports += 1
                if self.report_events:
                    self.events.put(("report", connection, reports))
            await websocket.send(header_message(id_, width, height))
            await websocket.send(images[id_ % len(images)])
            await websocket.send(label_message(id_, label))
        while reports < len(self.labels):
            await asyncio.wait_for(websocket.recv(), self.limit)
            reports += 1
            if self.report_events:
                self.events.put(("report", connection, reports))
        await websocket.close(1001, "going away")
        self.events.put(("closed", connection))

    def next_event(self):
        try:
            return self.events.get(timeout=self.limit)
        except queue.Empty:
            return ("none",)

    def stop(self):
        async def close():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(close(), self.loop).result(self.limit)
        self.loop.call_soon_threadsafe(self.loop.stop)
