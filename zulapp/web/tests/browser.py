"""Debian's Chromium driven by python3-selenium through Debian's
chromium-driver, as the page tests use it: headless, its own profile in a
temporary folder, the network log written to a file, and the requests of
that log that a page of the origin made."""
import json
import os
import shutil
import sys
import tempfile
import urllib.parse

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SKIPPED = 77  # ctest's SKIP_RETURN_CODE for these tests


def missing():
    """Why the browser cannot run here, or None."""
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            return "%s is not installed" % path
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed"
    return None


class Browser:
    """A headless Chromium; the network log is complete once it has quit."""

    def __init__(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.folder = tempfile.mkdtemp(prefix="zulbrowser-")
        self.net_log = os.path.join(self.folder, "net-log.json")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless=new", "--no-sandbox", "--user-data-dir=" + os.path.join(self.folder, "profile"),
                         "--log-net-log=" + self.net_log, "--window-size=1200,900",
                         # Less of the browser's own traffic and work besides the page's.
                         "--disable-background-networking", "--disable-component-update", "--no-first-run",
                         "--disable-dev-shm-usage"):
            options.add_argument(argument)
        # The explicit driver path keeps Selenium from looking for a driver of its own.
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.set_script_timeout(60)

    def quit(self):
        if self.driver is not None:
            self.driver.quit()
            self.driver = None

    def remove(self):
        self.quit()
        shutil.rmtree(self.folder, ignore_errors=True)

    def page_requests(self, origin):
        """The URLs that pages of the origin asked for (the requests whose
        initiator is the origin), from the network log of the browser that
        has quit."""
        with open(self.net_log, encoding="utf-8") as log:
            text = log.read().rstrip()
        # A log cut short by a crash lacks its closing brackets.
        if not text.endswith("}"):
            text = text.rstrip(",") + "]}"
        document = json.loads(text)
        names = {number: name for name, number in document["constants"]["logEventTypes"].items()}
        return [event["params"]["url"] for event in document["events"]
                if names.get(event["type"]) == "URL_REQUEST_START_JOB" and
                (event.get("params") or {}).get("initiator") == origin and "url" in event["params"]]


def same_origin(url, origin):
    """True when the URL goes to the origin: its own scheme, or the
    WebSocket scheme that goes with it, and its host and port."""
    parts = urllib.parse.urlsplit(url)
    expected = urllib.parse.urlsplit(origin)
    socket_scheme = {"http": "ws", "https": "wss"}[expected.scheme]
    return parts.scheme in (expected.scheme, socket_scheme) and parts.netloc == expected.netloc


class Checks:
    """Named checks printed as "PASS NAME" or "FAIL NAME: what was found"."""

    def __init__(self):
        self.failed = False

    def check(self, name, holds, found=""):
        if holds:
            print("PASS %s" % name, flush=True)
        else:
            self.failed = True
            print("FAIL %s: %s" % (name, found), flush=True)
        return holds

    def status(self):
        return 1 if self.failed else 0


def skip_unless_browser():
    reason = missing()
    if reason:
        print("SKIP %s" % reason, flush=True)
        sys.exit(SKIPPED)
