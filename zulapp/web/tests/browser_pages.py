"""The browser pages in Chromium against the running program (started by
ZulappBrowserTest in a private network):

  browser_pages.py ORIGIN GEN_PY CONFIGURATION_PORT MODEL_INI CONFIG_CLIENT CONTROL_SOCKET

The page at "/" and at a path that names no file: the serial of the tree's
"model.ini", the gain steps, inputs and environment options of the served
documents, a time stamp over "/xhr/thrift" and one over "/ws/thrift"
between two stamps taken over the configuration port with python3-thrift.
The live view: the running job, triggered through the tree's
CONTROL_SOCKET while the page is open, streams to it: the page draws its
images (PIL finds the simulated sensor's test pattern in a screenshot of the
canvas) and shows their labels by the names of the running job's document;
the device's address changes, which restarts the web server: the page shows
the closed stream and draws the running job's images again. Then,
untriggered, a configuration session
under the tab's Client-GUID (CONFIG_CLIENT over "/xhr/thrift") runs the
taught job continuously, and the page draws the session's images.
Afterwards the network log: the pages asked nothing of another origin.
Prints "PASS NAME" or "FAIL NAME: ..." per check; exits 0 when all pass,
77 when the browser is not installed."""
import configparser
import io
import json
import os
import socket
import subprocess
import sys
import threading
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser  # noqa: E402

ORIGIN, GEN_PY, CONFIGURATION_PORT, MODEL_INI, CONFIG_CLIENT, CONTROL_SOCKET = sys.argv[1:7]
sys.path.insert(0, GEN_PY)
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402
from zulservice import ZULService  # noqa: E402

SCALE = int(os.environ.get("ZUL_TEST_TIME_SCALE", "1"))
LIMIT = 60 * SCALE


def port_call(method):
    """A call without arguments over the configuration port, as a PC tool
    makes it."""
    host = urllib.parse.urlsplit(ORIGIN).hostname
    transport = TTransport.TBufferedTransport(TSocket.TSocket(host, int(CONFIGURATION_PORT)))
    client = ZULService.Client(TBinaryProtocol.TBinaryProtocol(transport))
    transport.open()
    try:
        return getattr(client, method)()
    finally:
        transport.close()


def port_time_stamp():
    return port_call("GetCurrentTimeStamp")


def running_job_label_names():
    """The label names of the running job's document, by index."""
    document = port_call("DownloadActualJobInfo")
    if document.returnType != 0:
        return []
    return [label.get("ref") for label in ElementTree.fromstring(document.rawData).findall("labelinstance")]


def served(path):
    with urllib.request.urlopen(ORIGIN + path, timeout=LIMIT) as response:
        return ElementTree.fromstring(response.read())


def wait_for(driver, script, what):
    """The script's value once it is true (WebDriverWait); None after the limit."""
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.support.ui import WebDriverWait
    try:
        return WebDriverWait(driver, LIMIT, poll_frequency=0.1).until(lambda d: d.execute_script(script))
    except TimeoutException:
        print("waited in vain for %s: %r" % (what, driver.execute_script(script.replace("&&", "||"))), flush=True)
        return None


STAMP = "return document.getElementById(%r).dataset.state !== 'calling' && " \
        "(document.getElementById(%r).dataset.value || document.getElementById(%r + '-error').textContent);"


def check_page(checks, driver, path, serial, gain_steps, inputs, environment_count):
    before = port_time_stamp()
    driver.get(ORIGIN + path)
    where = " at " + path
    shown = wait_for(driver, "return document.querySelector('[data-field=\"device.serial\"]')?.textContent;",
                     "the serial")
    checks.check("the serial of model.ini" + where, shown == serial, "%r, expected %r" % (shown, serial))
    steps = driver.execute_script(
        "return Array.from(document.querySelectorAll("
        "'[data-element=\"gain\"] tr[data-row=\"step\"] td[data-attr=\"value\"]'), (e) => e.textContent);")
    checks.check("the gain steps of the document" + where, steps == gain_steps and len(steps) > 0,
                 "%r, expected %r" % (steps, gain_steps))
    shown_inputs = driver.execute_script(
        "return Array.from(document.querySelectorAll("
        "'[data-element=\"inputs\"] tr[data-row=\"input\"] > td[data-attr=\"name\"]'), (e) => e.textContent);")
    checks.check("the inputs of the document" + where, shown_inputs == inputs, "%r, expected %r" % (shown_inputs, inputs))
    count = wait_for(driver, "return document.querySelectorAll('#environment li[data-element]').length;",
                     "the environment tree")
    checks.check("the environment options as a tree" + where, count == environment_count,
                 "%r elements, expected %r" % (count, environment_count))
    stamps = []
    for id_ in ("timestamp-http", "timestamp-websocket"):
        value = wait_for(driver, STAMP % (id_, id_, id_), id_)
        stamps.append(int(value) if value and value.isdigit() else value)
    after = port_time_stamp()
    in_order = all(isinstance(stamp, int) for stamp in stamps) and before < stamps[0] <= stamps[1] < after
    checks.check("a time stamp over /xhr/thrift, then over /ws/thrift" + where, in_order,
                 "port %d, page %r, port %d" % (before, stamps, after))
    errors = driver.execute_script(
        "return Array.from(document.querySelectorAll('.error'), (e) => e.id + ': ' + e.textContent)"
        ".filter((t) => !t.startsWith('live-error') && !t.endsWith(': '));")
    checks.check("no error shown besides the live view's" + where, errors == [], errors)


def session(guid, steps):
    """The configuration client's lines for the steps of the session named
    by the Client-GUID, over "/xhr/thrift" (a web session outlives the
    client's process)."""
    port = "http:%d" % urllib.parse.urlsplit(ORIGIN).port
    command = ["/usr/bin/python3", CONFIG_CLIENT, GEN_PY, urllib.parse.urlsplit(ORIGIN).hostname, port]
    command += ["v@%s:%s" % (guid, step) for step in steps]
    return subprocess.run(command, capture_output=True, text=True, timeout=2 * LIMIT).stdout


def pattern_on_screen(driver):
    """Whether a screenshot shows the simulated sensor's test pattern in the
    canvas: sensor pixel (X, Y) of frame n is (n + X + Y) mod 256, so the
    image (a window of the sensor binned by two) rises by two grey levels
    per column and per row from its first pixel's level. The answer, and
    what was seen."""
    from PIL import Image
    box = driver.execute_script(
        "const c = document.getElementById('live-canvas'); const b = c.getBoundingClientRect();"
        "return [b.left, b.top, c.width, c.height, b.width, b.height, window.devicePixelRatio];")
    left, top, width, height, shown_width, shown_height, ratio = box
    if ratio != 1 or shown_width != width or shown_height != height or width < 16 or height < 16:
        return False, "the canvas is scaled or small: %r" % box
    screenshot = Image.open(io.BytesIO(driver.get_screenshot_as_png())).convert("L")
    area = screenshot.crop((round(left), round(top), round(left) + width, round(top) + height))
    pixels = area.load()
    first = pixels[0, 0]
    wrong = sum(1 for y in range(height) for x in range(width) if pixels[x, y] != (first + 2 * (x + y)) % 256)
    return wrong == 0, "%dx%d from level %d: %d pixels off the pattern; first row %r" % (
        width, height, first, wrong, [pixels[x, 0] for x in range(12)])


def frames(driver):
    return int(driver.execute_script("return document.getElementById('live-view').dataset.frames;") or 0)


def control(command):
    """The simulator's answer to one command line on the tree's control socket."""
    with socket.socket(socket.AF_UNIX) as connection:
        connection.settimeout(LIMIT)
        connection.connect(CONTROL_SOCKET)
        connection.sendall(command.encode() + b"\n")
        with connection.makefile() as answer:
            return answer.readline().strip()


class Trigger(threading.Thread):
    """The running job's trigger input (GPIO 48) raised and lowered through
    the control socket ten times a second, slower on slow machines, until
    stopped; ends low."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stopped = threading.Event()
        self.pulses = 0
        self.refused = []

    def run(self):
        while not self.stopped.is_set():
            for level in (1, 0):
                try:
                    answer = control("gpio 48 %d" % level)
                except OSError as error:
                    answer = str(error)
                if answer != "ok":
                    self.refused.append(answer)
                self.stopped.wait(0.05 * SCALE)
            self.pulses += 1

    def stop(self):
        """What the control socket answered other than "ok"."""
        self.stopped.set()
        self.join(LIMIT)
        return self.refused


def wait_for_frames(driver, count, what):
    return wait_for(driver, "return Number(document.getElementById('live-view').dataset.frames) >= %d;" % count, what)


def live_view(checks, driver):
    # The tab's earlier pages may live on in the back-forward cache, their
    # image sockets open and never answering: each would hold the running
    # job's images once ten are on flight. The live view gets a tab of its
    # own, the old one closed.
    old = driver.current_window_handle
    driver.switch_to.new_window("tab")
    new = driver.current_window_handle
    driver.switch_to.window(old)
    driver.close()
    driver.switch_to.window(new)
    driver.get(ORIGIN + "/")
    guid = wait_for(driver, "return document.getElementById('live-view').dataset.state === 'open' && "
                    "document.body.dataset.clientGuid;", "the open image stream")

    trigger = Trigger()
    trigger.start()
    try:
        before = frames(driver)
        drawn = wait_for_frames(driver, before + 5, "the running job's images")
        # A classified image shows its label's name, as the running job's
        # document names it.
        names = running_job_label_names()
        labelled = wait_for(driver, "const l = document.getElementById('live-label'); "
                            "return %s.includes(l.dataset.label) && l.textContent;" % json.dumps(names),
                            "a label by its name")
        checks.check("the running job's images are drawn and labelled by name",
                     bool(drawn) and bool(names) and bool(labelled),
                     "%d frames after %d, label names %r, shown %r" %
                     (frames(driver), before, names, driver.execute_script(
                         "return document.getElementById('live-label').textContent;")))
        found, seen = pattern_on_screen(driver)
        checks.check("the screenshot shows the sensor's test pattern", found, seen)
        errors_before = driver.execute_script(
            "return Number(document.getElementById('live-view').dataset.errors || 0);")

        # A new address restarts the web server: the stream closes, the page
        # says so, connects again and draws the running job's images again.
        for command in ("ip addr flush dev eth0", "ip addr add 10.77.2.2/24 dev eth0"):
            subprocess.run(command.split(), check=True)
        closed = wait_for(driver, "return Number(document.getElementById('live-view').dataset.errors || 0) > %d && "
                          "document.getElementById('live-error').textContent;" % errors_before, "the closed stream")
        checks.check("the closed stream is shown", "Image stream closed" in (closed or ""), closed)
        reopened = wait_for(driver, "return document.getElementById('live-view').dataset.state === 'open';",
                            "the stream again")
        before = frames(driver)
        drawn = wait_for_frames(driver, before + 3, "images after the restart")
    finally:
        refused = trigger.stop()
    checks.check("the live view comes back after the restart",
                 bool(reopened) and bool(drawn) and trigger.pulses > 0 and not refused,
                 "%d frames after %d, %d triggers, control socket answers %r" %
                 (frames(driver), before, trigger.pulses, refused))

    # A session under the tab's Client-GUID streams to the tab. Of the
    # running job's images, only the few still on flight may come after
    # the trigger stopped: the session's make ten more.
    start = ["await-start", "LoadJob(0)", "StartContinuous"]
    end = ["StopContinuous", "CancelConfiguration", "EndSession"]
    started = session(guid, start)
    before = frames(driver)
    drawn = wait_for_frames(driver, before + 10, "the session's images")
    ended = session(guid, end)
    expected = "".join("v@%s %s 0\n" % (guid, step.split("(")[0]) for step in start + end)
    checks.check("a session under the tab's Client-GUID streams to the tab",
                 started + ended == expected and bool(drawn),
                 "%r, %d frames after %d" % (started + ended, frames(driver), before))
    print("frames %d" % frames(driver), flush=True)


def main():
    browser.skip_unless_browser()
    model = configparser.ConfigParser()
    model.optionxform = str
    model.read(MODEL_INI)
    serial = model["DeviceInfo"]["SerialNumber"]
    hardware = served("/templates/HardwareInfo.xml")
    gain_steps = [step.get("value") for step in hardware.find("gain").findall("step")]
    inputs = [item.get("name") for item in hardware.find("inputs").findall("input")]
    environment_count = sum(1 for _ in served("/defaults/Environment.xml").iter())

    checks = browser.Checks()
    chromium = browser.Browser()
    try:
        for path in ("/", "/no/such/page.html"):
            check_page(checks, chromium.driver, path, serial, gain_steps, inputs, environment_count)
        live_view(checks, chromium.driver)
        chromium.quit()
        requests = chromium.page_requests(ORIGIN)
        checks.check("the network log holds the pages' requests",
                     ORIGIN + "/xhr/thrift" in requests and ORIGIN + "/js/main.js" in requests and
                     any(url.startswith("ws:") for url in requests), requests)
        foreign = [url for url in requests if not browser.same_origin(url, ORIGIN)]
        checks.check("no request to another origin", not foreign, foreign)
    finally:
        chromium.remove()
    return checks.status()


sys.exit(main())
