"""A client of the configuration port as a PC tool is one: python3-thrift's
TSocket, TBufferedTransport and TBinaryProtocol with the client that
`thrift --gen py` generated from the service's IDL. With PORT given as
"ws:N" the client is a browser's instead: the calls go over the web
server's "/ws/thrift" (python3-websockets, one call per binary frame), and
a client NAME@GUID names its Client-GUID (NAME alone: the GUID is NAME;
GUID "-": no Client-GUID at all).

  config_client.py GEN_PY HOST PORT STEP...

Several named clients can run one scenario; each connects on its first
step. The steps, each printed as one line when it has run:

  NAME:METHOD        calls the method (no arguments); prints
                     "NAME METHOD <values>" (a structure's fields in IDL
                     order, a binary as its length) or
                     "NAME METHOD failed <error>" when no reply came.
  NAME:METHOD(ARGS)  calls the method with ARGS, JSON values separated by
                     commas (an object becomes the argument's structure, a
                     string a binary argument's UTF-8 bytes); prints as
                     NAME:METHOD does.
  NAME:save:PATH:METHOD[(ARGS)]
                     calls the method as above and writes the result's
                     binary field (the first one) to PATH.
  NAME:close         closes the connection in order.
  NAME:abort         closes it with a reset (a client that was killed).
  NAME:send-abort:METHOD
                     sends the call and resets the connection at once,
                     before its reply can be written (METHOD also as
                     call:METHOD:ARGS or set-network:SETTINGS).
  NAME:send:METHOD[(ARGS)]
                     sends the call without waiting for its reply; prints
                     "NAME send METHOD".
  NAME:replies:N     reads the next N replies in the order they come,
                     whichever calls they answer; prints each as a plain
                     call ("NAME replies failed <error>" when one fails).
  NAME:idle          waits without sending until the server closes the
                     connection; prints "NAME idle closed" (or
                     "NAME idle open" after ZUL_CLIENT_IDLE_LIMIT seconds,
                     60 by default).
  NAME:await-ownable polls KeepAlive every 20 ms until the device is
                     ownable (60 s at most); prints the last answer.
  NAME:await-start   calls StartSession every 50 ms until it answers 0 (60 s
                     at most); prints the last answer.
  NAME:await-start-timed:S
                     as await-start, S seconds at most, and prints the
                     milliseconds it took after the answer
                     ("NAME await-start 0 <ms>").
  NAME:cycles:N      N times: connect, GetCurrentTimeStamp, close; prints
                     "NAME cycles N".
  NAME:abort-cycles:N
                     N times: connect, three calls sent at once, the
                     connection dropped without waiting for the replies;
                     prints "NAME abort-cycles N".
  NAME:hold:N        opens N more connections under the name, each served
                     one GetCurrentTimeStamp; prints "NAME hold N".
  NAME:release       closes the connections that hold opened.
  NAME:call:METHOD:ARGS
                     calls the method with ARGS, a Python literal tuple
                     (numbers, texts, bytes), printed as a plain call.
  NAME:set-network:MODE,ADDRESS,NETMASK,GATEWAY
                     SetNetworkConfiguration with those settings (MODE "-"
                     leaves the addressing mode out); prints
                     "NAME SetNetworkConfiguration <code>".
  NAME:await-log:PATH:TEXT
                     waits until the file holds TEXT (60 s at most); prints
                     "NAME await-log yes|no".
  NAME:no-log:PATH:TEXT
                     prints "NAME no-log yes" when the file does not hold
                     TEXT now, "NAME no-log no" when it does.
  NAME:download:DIR  the device's package in full: the manifest (waits
                     without limit) as DIR/manifest.xml, each capsule as
                     DIR/capsule-N; prints "NAME download <manifest
                     returnType state> <capsule count> <each capsule's
                     returnType state> <package returnType state>".
  NAME:save-all:DIR:METHOD
                     calls a bank-list method; writes each element's binary
                     to DIR/ID.xml; prints "NAME METHOD <returnType> <ids>".
  NAME:await-live:PATH
                     polls GetLiveImage every 20 ms while it answers 3 (60 s
                     at most); writes the last image's pixels to PATH; prints
                     "NAME await-live <returnType> <width> <height> <bytes>".
  NAME:await-served  connects and calls GetCurrentTimeStamp until a reply
                     comes (60 s at most); prints "NAME await-served yes|no".
  NAME:fill:PREFIX:N AddValue of 1 MiB values under PREFIX0, PREFIX1, ...
                     until one is not answered 0 or N were added; prints
                     "NAME fill <added> <last code>".
  NAME:dump-profile:N DumpProfileData until N records came (60 s at most);
                     prints "NAME dump-profile <last code> <records>
                     sizes|bad-sizes ordered|unordered" (each record of 213
                     bytes; trigger time stamps, bytes 128 to 135, rising).
  NAME:unstaged-geometry
                     acquires an unstaged image of the job being edited and
                     keeps its size and anchor for upload-texture; prints
                     "NAME unstaged-geometry <StartAcquireUnstagedImage code>
                     <FinalizeAcquireUnstagedImage returnType state>
                     <width height anchorRow anchorCol sensorAnchorRow
                     sensorAnchorCol>".
  NAME:upload-texture:KIND:SEED[:PATH]
                     a texture made with PIL (KIND 0 horizontal stripes, 1
                     vertical ones, blended with noise of the seed) of that
                     size, uploaded with that anchor by UploadUnstagedImage
                     and written to PATH; prints as a plain call.
  NAME:upload-raw:WIDTH:HEIGHT:ANCHORROW:ANCHORCOL:COUNT
                     UploadUnstagedImage of COUNT bytes with that shape;
                     prints as a plain call.
  NAME:save-staged:ID:PATH
                     DownloadStagedImage(ID), its pixels written to PATH;
                     prints as a plain call.
  NAME:acquired:PATH:WAIT
                     FinalizeAcquireImage(WAIT), the image's pixels written
                     to PATH; prints as a plain call, then "pattern" when
                     PIL finds the pixels equal to the simulated capture's
                     test pattern of that size (two levels more per row
                     and per column, modulo 256, from the first pixel's),
                     "other" when not.
  NAME:grey:PATH     the grey levels of an image's pixels in PATH, as PIL
                     reads them; prints "NAME grey <mean> <level> <white>":
                     the mean to a tenth, the lowest level that at least
                     99.8 % of the pixels do not exceed, and the number of
                     pixels at 255.
  NAME:sim:SOCKET:COMMAND
                     sends the command line to the simulated camera's
                     control socket SOCKET; prints "NAME sim <reply>".
  NAME:upload:MANIFEST[:CAPSULE...]
                     a whole package upload: the manifest file, a StartCommit
                     before any capsule, then each capsule file for the
                     manifest's capsule ids in their order (waits without
                     limit), the commit and the package's end; prints
                     "NAME upload <StartUploadPackage> <StartUploadManifest>
                     <manifest returnType state> <capsule count> <early
                     StartCommit> <each capsule's start, returnType state>
                     <StartCommit> <commit returnType state> <package
                     returnType state>".

WebSocket only:
  NAME:frame:METHOD  sends the call (no arguments, sequence id 7) and prints
                     the reply frame as "NAME frame <hex>".
  NAME:text          sends a text frame; prints "NAME text closed" once the
                     server ended the connection ("open" after 60 s).
  NAME:idle          prints "NAME idle closed <seconds>" once the server
                     closed the silent connection.
  NAME:open-from:ORIGIN
                     connects with that Origin; prints "NAME open-from ok"
                     or "NAME open-from refused [STATUS]".
  NAME:raw-handshake[:ORIGIN]
                     a hand-made connection's handshake; prints its status
                     line ("closed" when the server closed instead).
  NAME:raw-oversize:N
                     a binary frame of N bytes on the hand-made connection;
                     prints the server's close frame as
                     "NAME raw-oversize <opcode> <hex>" ("none" without one).
  NAME:raw-await-close
                     waits for the server's close frame on the hand-made
                     connection; prints "NAME raw-await-close <opcode> <hex>".
  NAME:get:PATH[:ORIGIN]
                     an HTTP GET of the path (with that Origin); prints
                     "NAME get <status> <Content-Type> <Content-Length>
                     <Access-Control-Allow-Origin or ->".
  kill:PID           sends SIGTERM to the process; prints "kill".

With PORT given as "http:N" each call is one POST to "/xhr/thrift" (the
call serialised in python3-thrift's TMemoryBuffer, posted with http.client
with the content type and the Client-GUID header); a call answered with
another status than 200 prints "NAME METHOD failed TTransportException".
send-abort posts the call and resets the connection without reading the
response. HTTP only:
  NAME:oversize:N    a POST head with a body length of N and no body;
                     prints "NAME oversize <status> closed|open" (the
                     status "none" when the server closed without one).
  NAME:partial:N     a POST head with a body length of N followed by half
                     of it; prints "NAME partial".
  NAME:await-end     waits until the server closes the partial POST's
                     connection; prints "NAME await-end closed|open".
"""
import ast
import json
import os
import signal
import socket as pysocket
import struct
import sys
import time

sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from thrift.transport import TSocket, TTransport  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.Thrift import TMessageType, TType  # noqa: E402
from zulservice import ZULService  # noqa: E402

HOST = sys.argv[2]
WEBSOCKET = sys.argv[3].startswith("ws:")
HTTP = sys.argv[3].startswith("http:")
PORT = int(sys.argv[3].split(":", 1)[1] if WEBSOCKET or HTTP else sys.argv[3])


def client_id_of(name):
    """The Client-GUID of a client NAME or NAME@GUID; None for "-"."""
    guid = name.split("@", 1)[1] if "@" in name else name
    return None if guid == "-" else guid


class Connection:
    def __init__(self, name="", origin=None):
        if WEBSOCKET:
            import ws_transport
            self.socket = ws_transport.TWebSocketTransport(HOST, PORT, client_id_of(name), origin)
            self.transport = self.socket
        elif HTTP:
            import xhr_transport
            self.socket = xhr_transport.THttpPostTransport(HOST, PORT, client_id_of(name))
            self.transport = self.socket
        else:
            self.socket = TSocket.TSocket(HOST, PORT)
            self.transport = TTransport.TBufferedTransport(self.socket)
        self.protocol = TBinaryProtocol.TBinaryProtocol(self.transport)
        self.client = ZULService.Client(self.protocol)
        self.transport.open()

    def close(self):
        self.transport.close()

    def abort(self):
        if WEBSOCKET or HTTP:
            self.socket.abort()
            return
        # SO_LINGER with a zero time: close sends a reset, as after a kill
        # whose socket still held unread bytes.
        handle = self.socket.handle
        handle.setsockopt(pysocket.SOL_SOCKET, pysocket.SO_LINGER, struct.pack("ii", 1, 0))
        self.transport.close()

    def send_call(self, method, sequence_id, arguments=()):
        self.protocol.writeMessageBegin(method, TMessageType.CALL, sequence_id)
        arguments_type = getattr(ZULService, method + "_args", None)
        if arguments_type is not None:
            arguments_type(*arguments).write(self.protocol)
        else:  # a method the service does not have: an empty structure
            self.protocol.writeStructBegin("args")
            self.protocol.writeFieldStop()
            self.protocol.writeStructEnd()
        self.protocol.writeMessageEnd()
        if HTTP:
            self.transport.send_only()
        else:
            self.transport.flush()

    def receive_reply(self):
        """The next reply, whichever call it answers: the method's name and
        its result (an exception reply as the exception)."""
        from thrift.Thrift import TApplicationException
        method, kind, _ = self.protocol.readMessageBegin()
        result = TApplicationException() if kind == TMessageType.EXCEPTION else getattr(
            ZULService, method + "_result")()
        result.read(self.protocol)
        self.protocol.readMessageEnd()
        return method, result if kind == TMessageType.EXCEPTION else result.success


def show(value):
    if value is None:
        return "None"
    if isinstance(value, bytes):
        return "%d" % len(value)
    if hasattr(value, "thrift_spec"):
        return " ".join(show(getattr(value, entry[2])) for entry in value.thrift_spec if entry is not None)
    return str(value)


def call(connection, method, arguments=()):
    return getattr(connection.client, method)(*arguments)


def parse_call(action):
    """METHOD(JSON values): the method's name and its arguments, a JSON
    object made the structure of its argument's IDL type, a JSON string
    given to a binary argument as its UTF-8 bytes."""
    method, inside = action[:-1].split("(", 1)
    spec = getattr(ZULService, method + "_args").thrift_spec
    fields = [entry for entry in spec if entry is not None]
    values = json.loads("[" + inside + "]")

    def convert(value, entry):
        if isinstance(value, dict):
            structure = entry[3][0]
            return structure(**value)
        if entry[1] == TType.STRING and entry[3] == "BINARY":
            return value.encode("utf-8")
        return value
    return method, [convert(value, entry) for value, entry in zip(values, fields)]


def network_settings(text):
    from zulservice import ttypes
    mode, address, netmask, gateway = text.split(",")
    return ttypes.NetworkSettings(None if mode == "-" else int(mode), address, netmask, gateway)


def call_of(action):
    """The method and its arguments of a call step (METHOD, call:METHOD:ARGS
    or set-network:SETTINGS)."""
    if action.startswith("call:"):
        method, text = action.split(":", 2)[1:]
        return method, ast.literal_eval(text)
    if action.startswith("set-network:"):
        return "SetNetworkConfiguration", (network_settings(action.split(":", 1)[1]),)
    return action, ()


def file_holds(path, text):
    try:
        with open(path, encoding="utf-8", errors="replace") as handle:
            return text in handle.read()
    except FileNotFoundError:
        return False


def websocket_step(name, action, connections, connection_of, raw):
    import ws_transport
    limit = float(os.environ.get("ZUL_CLIENT_IDLE_LIMIT", "60"))
    if action.startswith("frame:"):
        connection = connection_of(name)
        connection.send_call(action.split(":", 1)[1], 7)
        print("%s frame %s" % (name, connection.socket.receive_message(60).hex()))
    elif action == "text":
        connection = connection_of(name)
        connection.socket.send_message("call")
        code = connection.socket.wait_closed(limit)
        connections.pop(name).close()
        print("%s text %s" % (name, "open" if code is None else "closed"))
    elif action == "idle":
        connection = connection_of(name)
        start = time.monotonic()
        code = connection.socket.wait_closed(limit)
        elapsed = time.monotonic() - start
        connections.pop(name).close()
        print("%s idle %s" % (name, "open" if code is None else "closed %.1f" % elapsed))
    elif action.startswith("get:"):
        import http.client
        parts = action.split(":", 2)
        headers = {"Origin": parts[2]} if len(parts) > 2 else {}
        request = http.client.HTTPConnection(HOST, PORT, timeout=60)
        request.request("GET", parts[1], headers=headers)
        response = request.getresponse()
        response.read()
        print("%s get %d %s %s %s" % (name, response.status, response.getheader("Content-Type"),
                                      response.getheader("Content-Length"),
                                      response.getheader("Access-Control-Allow-Origin", "-")))
        request.close()
    elif action.startswith("open-from:"):
        try:
            connections[name] = Connection(name, action.split(":", 1)[1])
            print("%s open-from ok" % name)
        except Exception as error:
            # The handshake's status where the server answered one.
            status = getattr(error.__cause__, "status_code", None)
            print("%s open-from refused%s" % (name, "" if status is None else " %d" % status))
    elif action.startswith("raw-handshake"):
        origin = action.split(":", 1)[1] if ":" in action else None
        raw[name] = ws_transport.RawWebSocket(HOST, PORT, client_id_of(name), origin)
        print("%s raw-handshake %s" % (name, raw[name].handshake()))
    elif action.startswith("raw-oversize:"):
        raw[name].send_frame(2, bytes(int(action.split(":", 1)[1])))
        frame = raw[name].receive_frame(limit)
        print("%s raw-oversize %s" % (name, "none" if frame is None else "%d %s" % (frame[0], frame[1].hex())))
    elif action == "raw-await-close":
        frame = raw[name].receive_frame(limit)
        while frame is not None and frame[0] != 8:
            frame = raw[name].receive_frame(limit)
        print("%s raw-await-close %s" % (name, "none" if frame is None else "%d %s" % (frame[0], frame[1].hex())))


def http_step(name, action, raw):
    import xhr_transport
    limit = float(os.environ.get("ZUL_CLIENT_IDLE_LIMIT", "60"))
    if action.startswith("oversize:"):
        post = xhr_transport.RawPost(HOST, PORT, client_id_of(name), int(action.split(":", 1)[1]))
        status = post.status()
        closed = post.await_end(limit)
        print("%s oversize %s %s" % (name, "none" if status is None else status, "closed" if closed else "open"))
    elif action.startswith("partial:"):
        length = int(action.split(":", 1)[1])
        raw[name] = xhr_transport.RawPost(HOST, PORT, client_id_of(name), length, bytes(length // 2))
        print("%s partial" % name)
    elif action == "await-end":
        print("%s await-end %s" % (name, "closed" if raw.pop(name).await_end(limit) else "open"))


def texture(kind, seed, width, height):
    """Stripes of period 8 across (KIND 0) or along (1) the image, a quarter
    of it seeded noise, as 8-bit pixels row by row."""
    import random
    from PIL import Image, ImageDraw
    rng = random.Random(seed)
    image = Image.new("L", (width, height), 40)
    draw = ImageDraw.Draw(image)
    for at in range(rng.randrange(8) - 8, max(width, height), 8):
        box = [0, at, width, at + 3] if kind == 0 else [at, 0, at + 3, height]
        draw.rectangle(box, fill=200)
    noise = Image.frombytes("L", (width, height), rng.randbytes(width * height))
    return Image.blend(image, noise, 0.25).tobytes()


def shape_is_pattern(pixels, width, height):
    """Whether the pixels are the simulated capture's test pattern of that
    size: sequence + X + Y at sensor pixel (X, Y), modulo 256, seen binned
    by two, so two levels more per column and per row; compared as PIL
    images."""
    from PIL import Image, ImageChops
    if width <= 0 or height <= 0 or len(pixels) != width * height:
        return False
    first = pixels[0]
    expected = Image.frombytes("L", (width, height), bytes(
        (first + 2 * (column + row)) & 255 for row in range(height) for column in range(width)))
    actual = Image.frombytes("L", (width, height), pixels)
    return ImageChops.difference(actual, expected).getbbox() is None


def grey_levels(path):
    """Mean, 99.8th percentile and count of white pixels of the bytes in
    PATH taken as one row of an 8-bit grey image."""
    from PIL import Image, ImageStat
    with open(path, "rb") as handle:
        pixels = handle.read()
    if not pixels:
        return "empty"
    image = Image.frombytes("L", (len(pixels), 1), pixels)
    histogram = image.histogram()
    level, seen = 0, histogram[0]
    while seen * 1000 < len(pixels) * 998:
        level += 1
        seen += histogram[level]
    return "%.1f %d %d" % (ImageStat.Stat(image).mean[0], level, histogram[255])


def simulator(socket_path, command):
    """One command line to the simulator's control socket; its reply line."""
    with pysocket.socket(pysocket.AF_UNIX, pysocket.SOCK_STREAM) as control:
        control.settimeout(60)
        control.connect(socket_path)
        control.sendall(command.encode() + b"\n")
        reply = b""
        while b"\n" not in reply:
            chunk = control.recv(4096)
            if not chunk:
                break
            reply += chunk
    return reply.split(b"\n", 1)[0].decode()


def main():
    connections = {}
    geometries = {}
    held = {}
    raw = {}

    def connection_of(name):
        if name not in connections:
            connections[name] = Connection(name)
        return connections[name]

    for step in sys.argv[4:]:
        name, action = step.split(":", 1)
        if name == "kill":
            os.kill(int(action), signal.SIGTERM)
            print("kill")
        elif WEBSOCKET and (action.startswith("frame:") or action in ("text", "idle") or
                            action.startswith("open-from:") or action.startswith("raw-") or action.startswith("get:")):
            websocket_step(name, action, connections, connection_of, raw)
        elif HTTP and (action.startswith("oversize:") or action.startswith("partial:") or action == "await-end"):
            http_step(name, action, raw)
        elif action == "close":
            connections.pop(name).close()
            print("%s close" % name)
        elif action == "abort":
            connections.pop(name).abort()
            print("%s abort" % name)
        elif action.startswith("send-abort:"):
            method, arguments = call_of(action.split(":", 1)[1])
            connection = connection_of(name)
            connection.send_call(method, 1, arguments)
            connections.pop(name).abort()
            print("%s send-abort %s" % (name, method))
        elif action.startswith("send:"):
            text = action.split(":", 1)[1]
            method, arguments = parse_call(text) if text.endswith(")") else call_of(text)
            connection_of(name).send_call(method, 0, arguments)
            print("%s send %s" % (name, method))
        elif action.startswith("replies:"):
            connection = connection_of(name)
            try:
                for _ in range(int(action.split(":", 1)[1])):
                    method, value = connection.receive_reply()
                    print("%s %s %s" % (name, method, show(value)))
                    sys.stdout.flush()
            except Exception as error:  # the test reads the line
                connections.pop(name, None)
                print("%s replies failed %s" % (name, type(error).__name__))
        elif action == "idle":
            connection = connection_of(name)
            handle = connection.socket.handle
            handle.settimeout(float(os.environ.get("ZUL_CLIENT_IDLE_LIMIT", "60")))
            try:
                closed = handle.recv(1) == b""
            except pysocket.timeout:
                closed = False
            except ConnectionResetError:
                closed = True
            connections.pop(name).close()
            print("%s idle %s" % (name, "closed" if closed else "open"))
        elif action == "await-ownable":
            connection = connection_of(name)
            deadline = time.monotonic() + 60
            answer = call(connection, "KeepAlive")
            while not answer.isDeviceOwnable and time.monotonic() < deadline:
                time.sleep(0.02)
                answer = call(connection, "KeepAlive")
            print("%s await-ownable %s" % (name, show(answer)))
        elif action.startswith("hold:"):
            count = int(action.split(":", 1)[1])
            for _ in range(count):
                connection = Connection(name)
                call(connection, "GetCurrentTimeStamp")
                held.setdefault(name, []).append(connection)
            print("%s hold %d" % (name, count))
        elif action == "release":
            for connection in held.pop(name, []):
                connection.close()
            print("%s release" % name)
        elif action == "await-served":
            deadline = time.monotonic() + 60
            served = False
            while not served and time.monotonic() < deadline:
                try:
                    connection = Connection(name)
                    call(connection, "GetCurrentTimeStamp")
                    connection.close()
                    served = True
                except Exception:
                    time.sleep(0.02)
            print("%s await-served %s" % (name, "yes" if served else "no"))
        elif action == "await-start" or action.startswith("await-start-timed:"):
            connection = connection_of(name)
            began = time.monotonic()
            deadline = began + (60 if action == "await-start" else float(action.split(":", 1)[1]))
            answer = call(connection, "StartSession")
            while answer != 0 and time.monotonic() < deadline:
                time.sleep(0.05)
                answer = call(connection, "StartSession")
            took = " %d" % ((time.monotonic() - began) * 1000) if action != "await-start" else ""
            print("%s await-start %s%s" % (name, show(answer), took))
        elif action.startswith("abort-cycles:"):
            count = int(action.split(":", 1)[1])
            for _ in range(count):
                connection = Connection(name)
                for sequence_id in range(3):
                    connection.send_call("GetCurrentTimeStamp", sequence_id)
                connection.abort()
            print("%s abort-cycles %d" % (name, count))
        elif action.startswith("cycles:"):
            count = int(action.split(":", 1)[1])
            for _ in range(count):
                connection = Connection(name)
                call(connection, "GetCurrentTimeStamp")
                connection.close()
            print("%s cycles %d" % (name, count))
        elif action.startswith("download:"):
            folder = action.split(":", 1)[1]
            client = connection_of(name).client
            values = []
            if client.StartDownloadPackage() == 0 and client.StartDownloadManifest() == 0:
                manifest = client.FinalizeDownloadManifest(-1)
                values += [manifest.returnType, manifest.state, len(manifest.capsuleIds)]
                with open(os.path.join(folder, "manifest.xml"), "wb") as handle:
                    handle.write(manifest.manifestInstance)
                for index, capsule_id in enumerate(manifest.capsuleIds):
                    values.append(client.StartDownloadCapsule(capsule_id))
                    capsule = client.FinalizeDownloadCapsule(capsule_id, -1)
                    values += [capsule.returnType, capsule.state]
                    with open(os.path.join(folder, "capsule-%d" % index), "wb") as handle:
                        handle.write(capsule.capsuleInstance)
            ended = client.FinalizeDownloadPackage(-1)
            values += [ended.returnType, ended.state]
            print("%s download %s" % (name, " ".join(str(value) for value in values)))
        elif action.startswith("await-log:"):
            path, text = action.split(":", 2)[1:]
            deadline = time.monotonic() + 60
            while not file_holds(path, text) and time.monotonic() < deadline:
                time.sleep(0.02)
            print("%s await-log %s" % (name, "yes" if file_holds(path, text) else "no"))
        elif action.startswith("no-log:"):
            path, text = action.split(":", 2)[1:]
            print("%s no-log %s" % (name, "no" if file_holds(path, text) else "yes"))
        elif action.startswith("fill:"):
            prefix, count = action.split(":", 2)[1:]
            client = connection_of(name).client
            added, code = 0, 0
            while added < int(count) and code == 0:
                code = client.AddValue("%s%d" % (prefix, added), b"f" * (1 << 20))
                added += code == 0
            print("%s fill %d %d" % (name, added, code))
        elif action.startswith("dump-profile:"):
            wanted = int(action.split(":", 1)[1])
            client = connection_of(name).client
            records, code = [], 0
            deadline = time.monotonic() + 60
            while code == 0 and len(records) < wanted and time.monotonic() < deadline:
                answer = client.DumpProfileData()
                code = answer.returnType
                records += answer.rawDatas
                if len(records) < wanted:
                    time.sleep(0.02)
            stamps = [struct.unpack_from("<Q", record, 128)[0] for record in records if len(record) >= 136]
            print("%s dump-profile %d %d %s %s" % (
                name, code, len(records), "sizes" if all(len(r) == 213 for r in records) else "bad-sizes",
                "ordered" if stamps == sorted(stamps) and len(set(stamps)) == len(stamps) else "unordered"))
        elif action == "unstaged-geometry":
            client = connection_of(name).client
            started = client.StartAcquireUnstagedImage()
            acquired = client.FinalizeAcquireUnstagedImage(-1)
            shape = client.DownloadUnstagedImage().image.shape
            geometries[name] = (shape.imageWidth, shape.imageHeight, shape.anchorRow, shape.anchorCol)
            print("%s unstaged-geometry %d %d %d %d %d %d %d %d %d" % (
                (name, started, acquired.returnType, acquired.state) + geometries[name] +
                (shape.sensorAnchorRow, shape.sensorAnchorCol)))
        elif action.startswith("upload-texture:"):
            from zulservice import ttypes
            kind, seed, path = (action.split(":", 3)[1:] + [None])[:3]
            width, height, row, column = geometries[name]
            pixels = texture(int(kind), int(seed), width, height)
            if path:
                with open(path, "wb") as handle:
                    handle.write(pixels)
            shape = ttypes.ImageShape(0, 0, row, column, width, height, 0, 0)
            value = call(connection_of(name), "UploadUnstagedImage", (ttypes.ImageData(pixels, shape),))
            print("%s UploadUnstagedImage %s" % (name, show(value)))
        elif action.startswith("upload-raw:"):
            from zulservice import ttypes
            width, height, row, column, count = (int(value) for value in action.split(":")[1:])
            shape = ttypes.ImageShape(0, 0, row, column, width, height, 0, 0)
            value = call(connection_of(name), "UploadUnstagedImage", (ttypes.ImageData(b"\x5a" * count, shape),))
            print("%s UploadUnstagedImage %s" % (name, show(value)))
        elif action.startswith("save-staged:"):
            image_id, path = action.split(":", 2)[1:]
            value = call(connection_of(name), "DownloadStagedImage", (int(image_id),))
            with open(path, "wb") as handle:
                handle.write(value.image.rawData)
            print("%s DownloadStagedImage %s" % (name, show(value)))
        elif action.startswith("save-all:"):
            folder, method = action.split(":", 2)[1:]
            value = call(connection_of(name), method)
            os.makedirs(folder, exist_ok=True)
            for element in value.jobs:
                with open(os.path.join(folder, "%d.xml" % element.id), "wb") as handle:
                    handle.write(element.rawData)
            print("%s %s %d %s" % (name, method, value.returnType, " ".join(str(e.id) for e in value.jobs)))
        elif action.startswith("await-live:"):
            path = action.split(":", 1)[1]
            client = connection_of(name).client
            deadline = time.monotonic() + 60
            live = client.GetLiveImage()
            while live.returnType == 3 and time.monotonic() < deadline:
                time.sleep(0.02)
                live = client.GetLiveImage()
            with open(path, "wb") as handle:
                handle.write(live.image.rawData)
            print("%s await-live %d %d %d %d" % (name, live.returnType, live.image.shape.imageWidth,
                                                 live.image.shape.imageHeight, len(live.image.rawData)))
        elif action.startswith("acquired:"):
            path, wait = action.split(":", 2)[1:]
            value = call(connection_of(name), "FinalizeAcquireImage", (int(wait),))
            pixels, shape = value.image.rawData, value.image.shape
            with open(path, "wb") as handle:
                handle.write(pixels)
            print("%s FinalizeAcquireImage %s %s" % (name, show(value), "pattern" if pixels and shape_is_pattern(
                pixels, shape.imageWidth, shape.imageHeight) else "other"))
        elif action.startswith("grey:"):
            print("%s grey %s" % (name, grey_levels(action.split(":", 1)[1])))
        elif action.startswith("sim:"):
            socket_path, command = action.split(":", 2)[1:]
            print("%s sim %s" % (name, simulator(socket_path, command)))
        elif action.startswith("upload:"):
            paths = action.split(":")[1:]
            client = connection_of(name).client

            def read(path):
                with open(path, "rb") as handle:
                    return handle.read()
            values = [client.StartUploadPackage(), client.StartUploadManifest(read(paths[0]))]
            manifest = client.FinalizeUploadManifest(-1)
            values += [manifest.returnType, manifest.state, len(manifest.capsuleIds), client.StartCommit()]
            for capsule_id, path in zip(manifest.capsuleIds, paths[1:]):
                values.append(client.StartUploadCapsule(capsule_id, read(path)))
                capsule = client.FinalizeUploadCapsule(capsule_id, -1)
                values += [capsule.returnType, capsule.state]
            values.append(client.StartCommit())
            for ended in (client.FinalizeCommit(-1), client.FinalizeUploadPackage(-1)):
                values += [ended.returnType, ended.state]
            print("%s upload %s" % (name, " ".join(str(value) for value in values)))
        else:
            path = None
            if action.startswith("save:"):
                _, path, action = action.split(":", 2)
            if action.startswith(("call:", "set-network:")) or not action.endswith(")"):
                method, arguments = call_of(action)
            else:
                method, arguments = parse_call(action)
            try:
                value = call(connection_of(name), method, arguments)
                if path is not None:
                    with open(path, "wb") as saved:
                        saved.write(next(getattr(value, entry[2]) for entry in value.thrift_spec
                                         if entry is not None and entry[3] == "BINARY"))
                print("%s %s %s" % (name, method, show(value)))
            except Exception as error:  # the test reads the line
                connections.pop(name, None)
                print("%s %s failed %s" % (name, method, type(error).__name__))
        sys.stdout.flush()
    for connection in connections.values():
        connection.close()


main()
