#!/usr/bin/env python3
"""Loads the device's start page in headless Chromium and checks what a person sees.

Starts the built firmware (or a board image under qemu, through
scripts/board run) on a free port with a fresh EEPROM image, drives
Chromium over the DevTools protocol on --remote-debugging-pipe (so no debugging
port is opened), checks that both banner images decoded at their natural sizes
and that the heading is rendered, and saves a screenshot of the page.

Exit status: 0 passed, 1 failed, 77 skipped (no Chromium on this machine).
"""

import argparse
import base64
import fcntl
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
HEADING = "TORVA Web Interface 0.0.1"
EXPECTED_IMAGES = [("enlogo.gif", 168, 57), ("entail.gif", 71, 57)]
VIEWPORT = (800, 240)
SERVING = re.compile(r"torva: serving HTTP on 127\.0\.0\.1:(\d+)")


class Failure(Exception):
    pass


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def stop(process, grace=5.0):
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Firmware:
    """The built program, serving HTTP on a port the kernel picked."""

    def __init__(self, command, workdir, env=None):
        self.command = command
        self.env = env
        self.nvram = os.path.join(workdir, "device.eeprom")
        self.log_path = os.path.join(workdir, "torva.log")
        self.console_path = os.path.join(workdir, "console.log")
        self.log = None
        self.process = None
        self.port = None

    def start(self, timeout=20.0):
        # The discovery port has no "pick one" value; a port freed by the
        # probe may be taken again before the firmware binds it, so retry.
        for _ in range(3):
            # A file, not a pipe: nobody reads standard error once the page
            # loads, and a full pipe would stall the firmware.
            self.log = open(self.log_path, "w+b")
            with open(self.console_path, "wb") as console:
                self.process = subprocess.Popen(
                    self.command + ["--nvram", self.nvram, "--http-port", "0",
                                    "--discovery-port", str(free_udp_port())],
                    stdin=subprocess.DEVNULL, stdout=console, stderr=self.log, env=self.env)
            self.port = self._wait_for_port(timeout)
            # A board's port is forwarded by qemu before the device listens:
            # its console says when it does.
            if self.port is not None and self._wait_for_ready(timeout * 3):
                return
            self.stop()
        raise Failure("the firmware did not start serving HTTP:\n" + read_log(self.log_path))

    def _wait_for_port(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = SERVING.search(read_log(self.log_path))
            if found:
                return int(found.group(1))
            if self.process.poll() is not None:
                return None
            time.sleep(0.05)
        return None

    def _wait_for_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if "ready" in read_log(self.console_path):
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def stop(self):
        if self.process is not None:
            stop(self.process)
            self.log.close()
            self.process = None


def read_log(path):
    with open(path, "rb") as log:
        return log.read().decode(errors="replace")


def high_pipe():
    """A pipe whose ends lie above fds 3 and 4, so wiring one end there cannot
    overwrite the other."""
    ends = os.pipe()
    high = tuple(fcntl.fcntl(end, fcntl.F_DUPFD_CLOEXEC, 5) for end in ends)
    for end in ends:
        os.close(end)
    return high


class BrowserGone(Failure):
    """Chromium ended: its end of the DevTools pipe closed."""


class DevTools:
    """Chromium's DevTools protocol over the pipe pair on fds 3 (in) and 4 (out).

    Each message is one JSON text ended by a NUL byte.
    """

    def __init__(self, chromium, profile):
        to_browser_r, self.to_browser = high_pipe()
        self.from_browser, from_browser_w = high_pipe()
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--no-proxy-server", "--hide-scrollbars",
                 "--remote-debugging-pipe", "--user-data-dir=" + profile,
                 "--window-size=%d,%d" % VIEWPORT]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # the sandbox refuses to run as root

        def wire_pipes():  # dup2 leaves the copies inheritable, the originals close on exec
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.log_path = os.path.join(profile, "chromium.log")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [chromium, *flags, "about:blank"], stdin=subprocess.DEVNULL,
            stdout=self.log, stderr=self.log, close_fds=False,
            preexec_fn=wire_pipes, start_new_session=True)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def send(self, method, params=None, session=None, timeout=30.0):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        while True:
            reply = self._receive(timeout, method)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise Failure("%s failed: %s" % (method, reply["error"]))
                return reply.get("result", {})
            if "method" in reply:
                self.events.append(reply)

    def wait_for_event(self, method, session, timeout=30.0):
        while True:
            for event in self.events:
                if event["method"] == method and event.get("sessionId") == session:
                    self.events.remove(event)
                    return event.get("params", {})
            reply = self._receive(timeout, method)
            if "method" in reply:
                self.events.append(reply)

    def _receive(self, timeout, waiting_for):
        deadline = time.monotonic() + timeout
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            ready = select.select([self.from_browser], [], [], max(left, 0))[0]
            if not ready:
                raise Failure("Chromium did not answer %s in %.0f s" % (waiting_for, timeout))
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                raise BrowserGone("Chromium closed the DevTools pipe:\n" + self.output())
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(text)

    def output(self):
        return read_log(self.log_path)[-4000:]

    def close(self):
        try:
            os.write(self.to_browser, json.dumps(
                {"id": self.next_id + 1, "method": "Browser.close"}).encode() + b"\0")
        except OSError:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)
        self.log.close()


# What the page shows, read by the browser itself once the load event fired.
PAGE_STATE = """JSON.stringify({
  images: [...document.images].map(image => ({
    src: image.getAttribute('src'), complete: image.complete,
    width: image.naturalWidth, height: image.naturalHeight})),
  headings: [...document.querySelectorAll('h1')].map(h => {
    const box = h.getBoundingClientRect();
    return {text: h.innerText, shown: box.width > 0 && box.height > 0 &&
            getComputedStyle(h).visibility === 'visible'};
  })
})"""


def check_page(state):
    problems = []
    images = [(i["src"], i["width"], i["height"]) for i in state["images"]]
    if images != EXPECTED_IMAGES:
        problems.append("images (src, natural width, natural height): expected %s, got %s"
                        % (EXPECTED_IMAGES, images))
    problems += ["image %s did not finish loading" % i["src"]
                 for i in state["images"] if not i["complete"]]
    if not any(h["text"] == HEADING and h["shown"] for h in state["headings"]):
        problems.append("heading %r not shown; headings: %s" % (HEADING, state["headings"]))
    return problems


def load_start_page(browser, url, screenshot):
    target = browser.send("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = browser.send("Target.attachToTarget",
                           {"targetId": target, "flatten": True})["sessionId"]
    browser.send("Page.enable", session=session)
    browser.send("Emulation.setDeviceMetricsOverride",
                 {"width": VIEWPORT[0], "height": VIEWPORT[1],
                  "deviceScaleFactor": 1, "mobile": False}, session=session)
    navigation = browser.send("Page.navigate", {"url": url}, session=session)
    if navigation.get("errorText"):
        raise Failure("loading %s failed: %s" % (url, navigation["errorText"]))
    browser.wait_for_event("Page.loadEventFired", session)
    state = json.loads(browser.send(
        "Runtime.evaluate", {"expression": PAGE_STATE, "returnByValue": True},
        session=session)["result"]["value"])
    shot = browser.send("Page.captureScreenshot", {"format": "png"}, session=session)
    with open(screenshot, "wb") as out:
        out.write(base64.b64decode(shot["data"]))
    return state


def start_browser(chromium, workdir, attempts=2):
    """Chromium, answering on its pipe. Under heavy load it has been seen to
    end at start-up before it read a first command; such a start is tried
    once more, with a new profile. A browser that answered and then ended
    fails the test as before."""
    for attempt in range(1, attempts + 1):
        profile = os.path.join(workdir, "profile-%d" % attempt)
        os.mkdir(profile)
        browser = DevTools(chromium, profile)
        try:
            browser.send("Browser.getVersion")
            return browser
        except BrowserGone as gone:
            browser.close()
            if attempt == attempts:
                raise
            print("Chromium ended before its first answer; starting it again.\n%s" % gone)


def find_chromium():
    named = os.environ.get("CHROMIUM")
    if named:
        return shutil.which(named)
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", help="the built firmware program")
    parser.add_argument("--board", help="a board's name: the image under qemu (scripts/board run)")
    parser.add_argument("--image", help="the board's image (with --board)")
    parser.add_argument("--screenshot", required=True, help="where to save the page's PNG")
    args = parser.parse_args()

    chromium = find_chromium()
    if chromium is None:
        print("SKIPPED: Chromium not found (install Debian's chromium or set CHROMIUM)")
        return SKIPPED

    with tempfile.TemporaryDirectory(prefix="torva-browser-") as workdir:
        if args.board:
            root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
            firmware = Firmware([os.path.join(root, "scripts", "board"), "run", "--board", args.board],
                                workdir, dict(os.environ, BOARD_IMAGE=args.image))
        else:
            firmware = Firmware([args.binary], workdir)
        browser = None
        try:
            firmware.start()
            url = "http://127.0.0.1:%d/" % firmware.port
            browser = start_browser(chromium, workdir)
            state = load_start_page(browser, url, args.screenshot)
            problems = check_page(state)
        except Failure as failure:
            problems = [str(failure)]
        finally:
            if browser is not None:
                browser.close()
            firmware.stop()

    if problems:
        print("FAILED: the start page as the browser shows it:")
        for problem in problems:
            print("  " + problem)
        return 1
    print("PASSED: both images at their natural sizes, heading shown; screenshot "
          + args.screenshot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
