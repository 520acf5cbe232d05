"""Fixtures of the demo tests: the virtual site (sim/site.py) on a free port with the built
controller, and headless Chromium driven by Selenium."""

from __future__ import annotations

import itertools
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(REPO, "sim"))
from ports import free_port  # noqa: E402


@pytest.fixture(scope="session")
def artifacts():
    path = os.environ.get("DEMO_ARTIFACTS") or tempfile.mkdtemp(prefix="demo-artifacts-")
    os.makedirs(path, exist_ok=True)
    for name in os.listdir(path):  # screenshots of an earlier run would mislead
        if name.endswith(".png"):
            os.remove(os.path.join(path, name))
    return path


@pytest.fixture(scope="session")
def binary():
    path = os.path.abspath(os.environ.get("VIRERUD_BIN", os.path.join(REPO, "build", "virerud")))
    if not os.access(path, os.X_OK):
        pytest.fail(f"VIRERUD_BIN must name the built controller (got {path!r})")
    return path


class DemoSite:
    """sim/site.py as `make demo` runs it, with its console kept."""

    def __init__(self, binary: str, folder: str) -> None:
        self.folder = folder
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        env = {**os.environ, "DEMO_PORT": str(self.port), "DEMO_DIR": folder, "VIRERUD_BIN": binary}
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(REPO, "sim", "site.py")],
                                        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)
        self.output = ""
        self._ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for raw in self.process.stdout:
            self.output += raw.decode(errors="replace")
            if "open http://" in self.output:
                self._ready.set()
        self._ready.set()

    def wait_ready(self, timeout: float = 60.0) -> None:
        if not self._ready.wait(timeout) or "open http://" not in self.output:
            raise AssertionError(f"the site did not come up:\n{self.output}")
        assert f"open {self.url}/" in self.output

    def state(self) -> dict:
        with urllib.request.urlopen(self.url + "/api/state", timeout=5) as answer:
            return json.load(answer)

    def lane(self, key: str) -> dict:
        return next(lane for lane in self.state()["lanes"] if lane["key"] == key)

    def processes_left(self) -> list[str]:
        """Processes still running from the site's folder (fakes name it in their arguments,
        controllers work in it)."""
        left = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                cmdline = open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode()
                cwd = os.readlink(f"/proc/{pid}/cwd")
            except OSError:
                continue
            if int(pid) != os.getpid() and (self.folder in cmdline or cwd.startswith(self.folder)):
                left.append(f"{pid}: {cmdline}")
        return left

    def interrupt(self) -> int:
        """Ctrl-C, as in the terminal."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            return self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise AssertionError("the site did not stop on Ctrl-C")


@pytest.fixture(scope="session")
def demo_site(binary, artifacts):
    folder = os.path.join(artifacts, "site")
    site = DemoSite(binary, folder)
    try:
        site.wait_ready()
        yield site
    finally:
        site.interrupt()
        with open(os.path.join(artifacts, "site-console.txt"), "w") as f:
            f.write(site.output)


def controller_runs(site: DemoSite) -> str:
    """Empty when both controllers still run 3 s after start; otherwise why not."""
    deadline = time.monotonic() + 3.0
    while time.monotonic() < deadline:
        for lane in site.state()["lanes"]:
            if lane["controller"].get("running") is False:
                return (f"the controller of lane {lane['key']} {lane['controller']['status']} "
                        "right after its banner: it does not run a lane yet")
        time.sleep(0.2)
    return ""


@pytest.fixture(scope="session")
def browser(artifacts):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="demo-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", f"--user-data-dir={profile}", "--window-size=1600,1500",
                 # The intercom call: the fake microphone (a beep), no permission prompt, sound
                 # without a click, and the lanes' candidates on 127.0.0.1.
                 "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
                 "--autoplay-policy=no-user-gesture-required", "--allow-loopback-in-peer-connection"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.implicitly_wait(0)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


class Page:
    """The site's page in the browser, with the waits a person would make."""

    shots = itertools.count(1)  # screenshots numbered across the session, in the order taken

    def __init__(self, driver, site: DemoSite, artifacts: str) -> None:
        self.driver, self.site, self.artifacts = driver, site, artifacts

    def open(self) -> "Page":
        self.driver.get(self.site.url + "/")
        self.wait(lambda: self.text("in-screen-name") and self.text("out-screen-name"),
                  "both lanes drawn")
        return self

    def el(self, element_id: str):
        return self.driver.find_element("id", element_id)

    def text(self, element_id: str) -> str:
        try:
            return self.el(element_id).text
        except Exception:  # noqa: BLE001 - not drawn yet
            return ""

    def click(self, lane: str, action: str) -> None:
        self.el(f"{lane}-btn-{action}").click()

    def type_into(self, element_id: str, text: str) -> None:
        box = self.el(element_id)
        box.clear()
        box.send_keys(text)

    def choose(self, element_id: str, pattern: str) -> None:
        from selenium.webdriver.support.ui import Select
        select = Select(self.el(element_id))
        self.wait(lambda: any(re.search(pattern, o.text) for o in select.options),
                  f"an option /{pattern}/ in {element_id}")
        for option in select.options:
            if re.search(pattern, option.text):
                select.select_by_visible_text(option.text)
                return

    def wait(self, predicate, what: str, timeout: float = 20.0):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                self.shot("failed-" + re.sub(r"\W+", "-", what)[:40])
                raise AssertionError(f"page never showed {what}\n--- lane in log ---\n"
                                     + "\n".join(self.site.lane("in")["log"][-25:])
                                     + "\n--- lane out log ---\n"
                                     + "\n".join(self.site.lane("out")["log"][-25:]))
            time.sleep(0.2)

    def shot(self, name: str) -> str:
        path = os.path.join(self.artifacts, f"{next(Page.shots):02d}-{name}.png")
        self.driver.save_screenshot(path)
        return path


@pytest.fixture
def page(browser, demo_site, artifacts):
    return Page(browser, demo_site, artifacts).open()


# ERROR lines that the lane writes by its own rules, for what the visit or the page did; anything
# else in a lane's log would come from the site around it (a missing folder, service or socket).
LANE_OWN_ERRORS = [
    # The sampler's start-up window refuses the barrier's limit switch already closed at start.
    r"\[GPIO\s*\]: limit down bouncing$",
    # An entry lane has no exit time to compute a duration from.
    r"\[CONTROL\]: Fail to parse time OUT$",
    # Scans the page made with no vehicle on loop 1, or after the rate was checked.
    r"\[CONTROL\]: QR detected, but no vehicle detected$",
    r"\[CONTROL\]: QR detected, parking rate has checked$",
    # A vehicle the page drove off loop 1 before its plate check was answered.
    r"\[CONTROL\]: check LPR not valid because no vehicle detected$",
    # The reader does not answer a balance request while no card lies on it; the lane gives the
    # request up at its read time-out.
    r"\[PAYMENT\s*\]: read timeout$",
]
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def environment_errors(site: DemoSite) -> list[str]:
    """Every ERROR line in either lane's console since the site started that the lane did not
    cause itself."""
    found = []
    for key in ("in", "out"):
        with open(os.path.join(site.folder, key, "console.log"), errors="replace") as f:
            for line in f:
                line = ANSI.sub("", line).rstrip()
                if "[ERROR]" in line and not any(re.search(p, line) for p in LANE_OWN_ERRORS):
                    found.append(f"{key}: {line}")
    return found
