"""The browser pages in Chromium against the running program (started by
ZulappBrowserTest in a private network):

  browser_pages.py ORIGIN GEN_PY CONFIGURATION_PORT MODEL_INI

The page at "/" and at a path that names no file: the serial of the tree's
"model.ini", the gain steps, inputs and environment options of the served
documents, a time stamp over "/xhr/thrift" and one over "/ws/thrift"
between two stamps taken over the configuration port with python3-thrift;
afterwards the network log: the pages asked nothing of another origin.
Prints "PASS NAME" or "FAIL NAME: ..." per check; exits 0 when all pass,
77 when the browser is not installed."""
import configparser
import os
import sys
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser  # noqa: E402

ORIGIN, GEN_PY, CONFIGURATION_PORT, MODEL_INI = sys.argv[1:5]
sys.path.insert(0, GEN_PY)
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402
from zulservice import ZULService  # noqa: E402

SCALE = int(os.environ.get("ZUL_TEST_TIME_SCALE", "1"))
LIMIT = 60 * SCALE


def port_time_stamp():
    """GetCurrentTimeStamp over the configuration port, as a PC tool calls it."""
    host = urllib.parse.urlsplit(ORIGIN).hostname
    transport = TTransport.TBufferedTransport(TSocket.TSocket(host, int(CONFIGURATION_PORT)))
    client = ZULService.Client(TBinaryProtocol.TBinaryProtocol(transport))
    transport.open()
    try:
        return client.GetCurrentTimeStamp()
    finally:
        transport.close()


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
