"""The browser pages in Chromium against a stand-in server (no camera
program): the page's encoder and decoder of the binary remote-call protocol
against the bytes python3-thrift makes for the same call and replies, and
the page's errors: a 404 document, a document that is not XML, an exception
reply, a refused WebSocket; then the same page's call answered after the
server mends (the other parts kept working). And the live view against a
python3-websockets stand-in of the image stream: the pixels in the canvas
(read back and found by PIL in a screenshot), the labels beside them, one
report frame per image, the error and the reconnect after a close; the
labels by the names of the running job's document, which the page asks
for on "/ws/thrift" (DownloadActualJobInfo, answered with python3-thrift's
bytes).

  page_unit_test.py WEBUI_FOLDER GEN_PY_FOLDER

Prints "PASS NAME" or "FAIL NAME: ..." per check; exits 0 when all pass,
77 when the browser is not installed."""
import http.server
import io
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser  # noqa: E402
import image_stream  # noqa: E402

WEBUI, GEN_PY = sys.argv[1], sys.argv[2]
sys.path.insert(0, GEN_PY)
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.Thrift import TApplicationException, TMessageType, TType  # noqa: E402
from thrift.transport import TTransport  # noqa: E402
from zulservice import ZULService, ttypes  # noqa: E402

CONTENT_TYPE = "application/vnd.apache.thrift.binary; charset=x-user-defined"
METHOD = "GetCurrentTimeStamp"
LIMIT = 30 * int(os.environ.get("ZUL_TEST_TIME_SCALE", "1"))


def message(write, strict=True):
    """The bytes python3-thrift's binary protocol writes."""
    buffer = TTransport.TMemoryBuffer()
    protocol = TBinaryProtocol.TBinaryProtocol(buffer, strictWrite=strict)
    write(protocol)
    return buffer.getvalue()


def call_bytes(sequence_id):
    def write(protocol):
        protocol.writeMessageBegin(METHOD, TMessageType.CALL, sequence_id)
        ZULService.GetCurrentTimeStamp_args().write(protocol)
        protocol.writeMessageEnd()
    return message(write)


def reply_bytes(value, sequence_id, strict=True, method=METHOD):
    def write(protocol):
        protocol.writeMessageBegin(method, TMessageType.REPLY, sequence_id)
        ZULService.GetCurrentTimeStamp_result(success=value).write(protocol)
        protocol.writeMessageEnd()
    return message(write, strict)


def exception_bytes(sequence_id, standard):
    """A type 3 reply: the standard TApplicationException, or the
    device's own body {1: i32 code}."""
    def write(protocol):
        protocol.writeMessageBegin(METHOD, TMessageType.EXCEPTION, sequence_id)
        if standard:
            TApplicationException(TApplicationException.UNKNOWN_METHOD, "no such method").write(protocol)
        else:
            protocol.writeStructBegin("THierarchicalConfiguratorException")
            protocol.writeFieldBegin("code", TType.I32, 1)
            protocol.writeI32(14)
            protocol.writeFieldEnd()
            protocol.writeFieldStop()
            protocol.writeStructEnd()
        protocol.writeMessageEnd()
    return message(write)


def sequence_id_of(call):
    """The sequence id of a strict call message."""
    name_length = int.from_bytes(call[4:8], "big")
    return int.from_bytes(call[8 + name_length:12 + name_length], "big", signed=True)


class StandIn(http.server.ThreadingHTTPServer):
    daemon_threads = True
    healthy = False
    truncated = False  # replies cut short
    posts = []  # (content type, Client-GUID, body)


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *arguments, **named):
        super().__init__(*arguments, directory=WEBUI, **named)

    def log_message(self, *arguments):
        pass

    def answer(self, status, content_type, body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/templates/HardwareInfo.xml"):
            if self.server.healthy:
                self.answer(200, "Application/xml", b'<hardwareinfo><device serial="S1"/></hardwareinfo>')
            else:
                self.answer(404, "text/plain", b"Error: File not found")
        elif self.path.startswith("/defaults/Environment.xml"):
            self.answer(200, "Application/xml", b"this is not <xml")
        elif self.path.startswith("/ws/"):
            self.answer(403, "text/plain", b"no WebSocket here")
        else:
            super().do_GET()

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.posts.append((self.headers.get("Content-Type"), self.headers.get("Client-GUID"), body))
        sequence_id = sequence_id_of(body) if len(body) >= 12 else 0
        if self.server.truncated:
            self.answer(200, CONTENT_TYPE, reply_bytes(1234567890123, sequence_id)[:-4])
        elif self.server.healthy:
            self.answer(200, CONTENT_TYPE, reply_bytes(1234567890123, sequence_id))
        else:
            self.answer(200, CONTENT_TYPE, exception_bytes(sequence_id, standard=False))


# The encoder and decoder in the page, given the test's bytes as arrays of
# numbers; each case answers [kind, text]: "bytes" with the call's bytes in
# hexadecimal, "value" with the decoded i64, or the error's name and message.
CODEC_SCRIPT = """
const [cases, done] = arguments;
import("/js/thrift-binary.js").then((codec) => done(cases.map(([kind, bytes, method, id]) => {
  try {
    if (kind === "encode") {
      return ["bytes", Array.from(codec.encodeCall(method, id), (b) => b.toString(16).padStart(2, "0")).join("")];
    }
    return ["value", codec.decodeI64Reply(new Uint8Array(bytes), method, id).toString()];
  } catch (error) {
    return [error.name, error.message];
  }
})), (error) => done([["import", String(error)]]));
"""


def codec_cases(checks, driver):
    good = reply_bytes(1234567890123456789, 7)
    cases = [
        # name, (kind, bytes, method, sequence id), expected kind, expected text (a part of it for errors)
        ("call", ("encode", [], METHOD, 7), "bytes", call_bytes(7).hex()),
        ("call with a large sequence id", ("encode", [], METHOD, 0x7FFFFFFE), "bytes", call_bytes(0x7FFFFFFE).hex()),
        ("reply", ("decode", list(good), METHOD, 7), "value", "1234567890123456789"),
        ("negative reply", ("decode", list(reply_bytes(-5, 3)), METHOD, 3), "value", "-5"),
        ("old-style reply", ("decode", list(reply_bytes(42, 9, strict=False)), METHOD, 9), "value", "42"),
        ("standard exception", ("decode", list(exception_bytes(4, True)), METHOD, 4), "ServiceException",
         "exception 1 (no such method)"),
        ("the device's exception", ("decode", list(exception_bytes(4, False)), METHOD, 4), "ServiceException",
         "exception 14"),
        ("another sequence id", ("decode", list(good), METHOD, 8), "ProtocolError", "sequence id 7, not 8"),
        ("another method", ("decode", list(reply_bytes(1, 7, method="GetKeepAliveMs")), METHOD, 7),
         "ProtocolError", "\"GetKeepAliveMs\""),
        ("truncated reply", ("decode", list(good[:-3]), METHOD, 7), "ProtocolError", "the reply ends"),
        ("empty reply", ("decode", [], METHOD, 7), "ProtocolError", "the reply ends"),
        ("bad version", ("decode", [0x80, 0x02, 0, 2] + list(good[4:]), METHOD, 7), "ProtocolError",
         "bad protocol version"),
        ("bytes after the reply", ("decode", list(good) + [0], METHOD, 7), "ProtocolError", "follow the reply"),
        ("huge name length", ("decode", [0x80, 1, 0, 2, 0x7F, 0xFF, 0xFF, 0xFF], METHOD, 7), "ProtocolError",
         "the reply ends"),
    ]
    results = driver.execute_async_script(CODEC_SCRIPT, [case[1] for case in cases])
    for (name, _, kind, text), result in zip(cases, results):
        holds = result[0] == kind and (result[1] == text if kind in ("bytes", "value") else text in result[1])
        checks.check("codec: " + name, holds, "%r, expected %s %r" % (result, kind, text))
    checks.check("codec: every case ran", len(results) == len(cases), repr(results))


def wait_for(driver, script, what):
    """Waits until the script's value is true; the last value."""
    value = None
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        value = driver.execute_script(script)
        if value:
            return value
        time.sleep(0.1)
    print("waited in vain for %s: %r" % (what, value), flush=True)
    return value


def text_of(id_):
    return "return document.getElementById(%r).textContent;" % id_



WIDTH, HEIGHT = 160, 120
LABELS = [3, "Unknown", "Unclassified"]  # of the images 0, 1 and 2 of a connection
# The running job's document: label 3 is "Dented".
JOB = ("<job><inputinstance ref=\"INPUT_1\"/><labelinstance ref=\"Good\" openness=\"0.5\"/>"
       "<labelinstance ref=\"Bad\" openness=\"0.5\"/><labelinstance ref=\"Scratched\" openness=\"0.5\"/>"
       "<labelinstance ref=\"Dented\" openness=\"0.5\"/><schemaversion>2.0.0</schemaversion></job>")


def job_document_reply(call):
    """The reply python3-thrift writes to DownloadActualJobInfo: the job
    document; None (the connection closed) for another call."""
    name_length = int.from_bytes(call[4:8], "big")
    if call[8:8 + name_length] != b"DownloadActualJobInfo":
        return None

    def write(protocol):
        protocol.writeMessageBegin("DownloadActualJobInfo", TMessageType.REPLY, sequence_id_of(call))
        ZULService.DownloadActualJobInfo_result(
            success=ttypes.BinaryResult(returnType=0, rawData=JOB.encode())).write(protocol)
        protocol.writeMessageEnd()
    return message(write)


CANVAS_SCRIPT = """
const canvas = document.getElementById("live-canvas");
const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
const grey = [];
for (let i = 0; i < data.length; i += 4) {
  if (data[i] !== data[i + 1] || data[i] !== data[i + 2] || data[i + 3] !== 255) return null;
  grey.push(data[i]);
}
const box = canvas.getBoundingClientRect();
return [canvas.width, canvas.height, grey, [box.left, box.top, box.width, box.height], window.devicePixelRatio];
"""


def live_view(checks, driver):
    from PIL import Image
    stand_in = image_stream.ImageStreamStandIn(WEBUI, LIMIT, LABELS, (WIDTH, HEIGHT), gate=True,
                                               service=job_document_reply)
    origin = stand_in.origin
    try:
        driver.get(origin + "/")
        guid = wait_for(driver, "return document.body.dataset.clientGuid;", "the Client-GUID")
        first = stand_in.next_event()
        checks.check("the image stream is opened with the tab's Client-GUID",
                     first == ("open", "/ws/img-ctrl?Client-GUID=" + str(guid)), "%r, page %r" % (first, guid))
        driver.execute_script("window.labelsSeen = []; new MutationObserver(() => window.labelsSeen.push("
                              "document.getElementById('live-label').textContent)).observe("
                              "document.getElementById('live-label'), {childList: true, characterData: true, "
                              "subtree: true});")
        names = wait_for(driver, "return document.getElementById('live-view').dataset.labelNames;",
                         "the running job's label names")
        checks.check("the label names are the running job's", names == "Good,Bad,Scratched,Dented", names)
        before = driver.execute_script("return document.getElementById('live-label').textContent;")
        checks.check("no label before the first image", before == "", before)
        stand_in.go.set()
        events = [stand_in.next_event() for _ in range(4)]
        checks.check("one report frame per image", events == [("report", 0, 1), ("report", 0, 2), ("report", 0, 3),
                                                                ("closed", 0)], events)
        # After the close: the error, then the next connection after the pause.
        error = wait_for(driver, text_of("live-error"), "the close")
        checks.check("the close is shown", "Image stream closed (code 1001" in (error or ""), error)
        again = stand_in.next_event()
        checks.check("the live view connects again", again == ("open", first[1] if len(first) > 1 else None), again)
        events = [stand_in.next_event() for _ in range(3)]
        checks.check("the new connection's images are reported", events[-1] == ("report", 1, 3), events)
        shown = wait_for(driver, "const l = document.getElementById('live-label'); "
                         "return l.dataset.labelId === '2' && Number(document.getElementById('live-view')"
                         ".dataset.frames) === 6 && [l.dataset.label, l.textContent];", "the last label")
        checks.check("the label beside its image", shown == ["Unclassified", "image 2: Unclassified"], shown)
        width, height, grey, box, ratio = driver.execute_script(CANVAS_SCRIPT) or (0, 0, [], [0] * 4, 1)
        expected = image_stream.pattern(WIDTH, HEIGHT, 16 + 2)
        checks.check("the canvas holds the last image in grey", (width, height) == (WIDTH, HEIGHT) and
                     bytes(grey) == expected, "%dx%d, %d grey values" % (width, height, len(grey)))
        left, top = round(box[0] * ratio), round(box[1] * ratio)
        # The canvas holds the image before the browser has painted it: on a busy CPU the
        # first screenshots may still show the frame before.
        deadline = time.monotonic() + 10
        while True:
            screenshot = Image.open(io.BytesIO(driver.get_screenshot_as_png())).convert("L")
            area = screenshot.crop((left, top, left + WIDTH, top + HEIGHT)).tobytes()
            if area == expected or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        checks.check("the screenshot shows the image", ratio == 1 and area == expected,
                     "ratio %r, %d of %d pixels differ" % (ratio, sum(a != b for a, b in zip(area, expected)),
                                                           len(expected)))
        seen = driver.execute_script("return window.labelsSeen;") or []
        wanted = ["image 0: Dented", "image 1: Unknown", "image 2: Unclassified"]
        checks.check("each label kind shown beside its image", all(text in seen for text in wanted), seen)
        checks.check("no label names an image that is not there", not any("NaN" in text for text in seen), seen)
    finally:
        stand_in.stop()
    return origin


def main():
    browser.skip_unless_browser()
    server = StandIn(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    origin = "http://127.0.0.1:%d" % server.server_address[1]
    checks = browser.Checks()
    chromium = browser.Browser()
    try:
        driver = chromium.driver
        driver.get(origin + "/")
        codec_cases(checks, driver)

        hardware = wait_for(driver, text_of("hardware-info-error"), "the 404")
        checks.check("a 404 document is shown as an error", "HTTP 404" in (hardware or ""), hardware)
        environment = wait_for(driver, text_of("environment-error"), "the non-XML document")
        checks.check("a document that is not XML is shown as an error",
                     "not an XML document" in (environment or ""), environment)
        http_error = wait_for(driver, text_of("timestamp-http-error"), "the exception reply")
        checks.check("an exception reply is shown", "exception 14" in (http_error or ""), http_error)
        socket_error = wait_for(driver, text_of("timestamp-websocket-error"), "the refused WebSocket")
        checks.check("a refused configuration socket is shown", "/ws/thrift" in (socket_error or ""), socket_error)
        live_error = wait_for(driver, text_of("live-error"), "the refused image stream")
        checks.check("a refused image stream is shown", "Image stream closed" in (live_error or ""), live_error)
        reconnects = wait_for(driver, "return Number(document.getElementById('live-view').dataset.reconnects) >= 2"
                              " && document.getElementById('live-view').dataset.reconnects;", "two reconnects")
        checks.check("the live view tries again after its pause", bool(reconnects), reconnects)

        guid = driver.execute_script("return document.body.dataset.clientGuid;")
        post = server.posts[0] if server.posts else (None, None, b"")
        checks.check("the POST's content type and Client-GUID", post[0] == CONTENT_TYPE and post[1] == guid,
                     "%r, page %r" % (post[:2], guid))
        checks.check("the POST's body is python3-thrift's call", post[2] == call_bytes(sequence_id_of(post[2])),
                     post[2].hex())

        # A reply that does not decode, then the server mends: the page's
        # other parts still work.
        server.truncated = True
        driver.execute_script("document.getElementById('timestamp-call').click();")
        cut = wait_for(driver, "return document.getElementById('timestamp-http').dataset.state === 'error' && "
                       "document.getElementById('timestamp-http-error').textContent;", "the undecodable reply")
        checks.check("a reply that does not decode is shown", "the reply ends" in (cut or ""), cut)
        server.truncated = False
        server.healthy = True
        driver.execute_script("document.getElementById('timestamp-call').click();")
        stamp = wait_for(driver, "return document.getElementById('timestamp-http').dataset.value;", "the stamp")
        cleared = driver.execute_script(text_of("timestamp-http-error"))
        checks.check("the next call is answered and its error cleared", stamp == "1234567890123" and cleared == "",
                     "%r %r" % (stamp, cleared))
        stand_in_origin = live_view(checks, driver)
        chromium.quit()
        requests = chromium.page_requests(origin)
        checks.check("the network log holds the page's requests",
                     origin + "/xhr/thrift" in requests and any(url.startswith("ws:") for url in requests), requests)
        foreign = [url for url in requests if not browser.same_origin(url, origin)] + \
            [url for url in chromium.page_requests(stand_in_origin) if not browser.same_origin(url, stand_in_origin)]
        checks.check("no request to another origin", not foreign, foreign)
    finally:
        chromium.remove()
        server.shutdown()
    return checks.status()


sys.exit(main())
