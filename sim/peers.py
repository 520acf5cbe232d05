"""Starts the fake peers as processes and talks to their control endpoints (tests, demo)."""

from __future__ import annotations

import json
import os
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request
from typing import Any

SIM_DIR = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
# How much longer the tests wait for the controller: more than 1 only for a build that runs
# slower by design (a sanitizer build), never for the normal one.
WAIT_SCALE = max(1.0, float(os.environ.get("VIRERUD_E2E_WAIT_SCALE", "1")))


class FakePeer:
    """One fake (fake_cloud.py or fake_display.py) running on a free loopback port."""

    def __init__(self, program: str, workdir: str, args: list[str] | None = None) -> None:
        self.name = os.path.splitext(program)[0]
        self.workdir = workdir
        self.port_file = os.path.join(workdir, f"{self.name}.port")
        self.output_path = os.path.join(workdir, f"{self.name}.out")
        self.command = [PYTHON, os.path.join(SIM_DIR, program), "--port", "0",
                        "--port-file", self.port_file, *(args or [])]
        self.process: subprocess.Popen | None = None
        self.url = ""

    def start(self, timeout: float = 15.0) -> "FakePeer":
        os.makedirs(self.workdir, exist_ok=True)
        with open(self.output_path, "wb") as out:
            self.process = subprocess.Popen(self.command, stdout=out, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.port_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"{self.name} did not start:\n{self.output()}")
            time.sleep(0.02)
        with open(self.port_file) as f:
            self.url = f"http://127.0.0.1:{int(f.read())}"
        return self

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def output(self) -> str:
        try:
            with open(self.output_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # --- HTTP -----------------------------------------------------------------------------

    def call(self, method: str, path: str, *, json_body: Any = None, form: Any = None,
             headers: dict | None = None, timeout: float = 30.0) -> tuple[int, Any]:
        """Sends one request; returns the HTTP status and the decoded JSON answer (or text)."""
        data, hdrs = None, dict(headers or {})
        if json_body is not None:
            data = json.dumps(json_body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        elif form is not None:
            data = urllib.parse.urlencode(form).encode()
            hdrs.setdefault("Content-Type", "application/x-www-form-urlencoded")
        request = urllib.request.Request(self.url + path, data=data, method=method, headers=hdrs)
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                status, raw = answer.status, answer.read()
        except urllib.error.HTTPError as error:
            status, raw = error.code, error.read()
        try:
            return status, json.loads(raw) if raw else None
        except ValueError:
            return status, raw.decode(errors="replace")

    def control(self, method: str, name: str, body: Any = None, *, http_timeout: float = 30.0, **query) -> Any:
        path = "/__fake/" + name
        if query:
            path += "?" + urllib.parse.urlencode({k: v for k, v in query.items() if v is not None})
        status, answer = self.call(method, path, json_body=body, timeout=http_timeout)
        if status != 200:
            raise RuntimeError(f"{self.name} {path}: HTTP {status} {answer}")
        return answer

    def requests(self, path: str | None = None, since: int = 0) -> list[dict]:
        return self.control("GET", "requests", path=path, since=since)["requests"]

    def wait_for(self, path: str, count: int = 1, since: int = 0, timeout: float = 10.0) -> list[dict]:
        """Waits until `count` requests for `path` arrived (after record `since`); returns them.
        Raises AssertionError when they did not arrive in time."""
        timeout *= WAIT_SCALE
        answer = self.control("GET", "wait", path=path, count=count, since=since,
                              timeout=timeout, http_timeout=timeout + 30)
        if answer["timed_out"]:
            raise AssertionError(f"{self.name}: {len(answer['requests'])} of {count} requests to "
                                 f"{path} in {timeout} s")
        return answer["requests"]

    def script(self, path: str, **entry) -> None:
        self.control("POST", "script", {"path": path, **entry})

    def reset(self) -> None:
        self.control("POST", "reset", {})
