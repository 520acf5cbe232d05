"""Shared pieces of the black-box tests: the lane's wiring, starting a lane with given gate
properties, features and config values, an exit lane with its card-reader emulator, and the
small waits and presses a driver's actions need, and the local API as operators call it."""

from __future__ import annotations

import json
import os
import re
import sys
import time
import urllib.error
import urllib.request

import pytest

from lane import Lane
from test_entry_lane import (HELP, LIGHT, LIMIT_DOWN, LIMIT_UP, LOOP1, LOOP2, RELAY_CLOSE,  # noqa: F401
                             RELAY_OPEN, TICKET, free_port, press, wait_until)
from test_exit_lane import reader  # noqa: F401  the card-reader emulator on its own pty

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "sim"))
from fake_cloud import FEATURE_CODES  # noqa: E402

GATE_NAMES = {"G1": "Gate G1 Sim Park", "G2": "Gate G2 Sim Park"}  # "<name> <location>"


def features(**switches) -> list[dict]:
    """The site's package: every feature on unless switched off here (NFC=False ...)."""
    return [{"code": c, "name": c.title(), "enabled": switches.get(c, True), "feature_active": True}
            for c in FEATURE_CODES]


def start_lane(lane, cloud, *, properties=None, package=None, barrier_down=True, ready=True, **config):
    """Starts the controller with the gate's properties changed (None removes one), the site's
    package (None keeps the default) and config.yaml overrides. With `ready`, returns once the
    local API listens and the sampler's start-up windows have passed."""
    body = {"gate_id": lane.gate_id, "properties": {
        "webserver_base_url": f"127.0.0.1:{free_port()}", "check_lpr_delay": "100", **(properties or {})}}
    if package is not None:
        body["features"] = package
    cloud.control("POST", "gate", body)
    lane.set_input(LIMIT_DOWN, barrier_down)
    # The payment tests run a second time with the card reader's quiet-end framing.
    if framing := os.environ.get("VIRERUD_E2E_CARD_FRAMING"):
        config.setdefault("card_reader_framing", framing)
    lane.write_config(**config)
    lane.start()
    if ready:
        lane.wait_for_console(r"Web server listen on")
        # An input already active at start is refused by the sampler's windows; let them pass.
        time.sleep(1.2)
    return lane


def relay_pulses(lane, pin, seconds: float) -> int:
    """Counts the pulses (rising levels) of an output during the next `seconds`."""
    count, last = 0, lane.output_level(pin)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        level = lane.output_level(pin)
        if level and not last:
            count += 1
        last = level
        time.sleep(0.02)
    return count


def last_seq(peer) -> int:
    records = peer.requests()
    return records[-1]["seq"] if records else 0


def alerts(display, since: int = 0) -> list[dict]:
    return [r["json"] for r in display.requests("/alert", since=since)]


def help_types(cloud) -> list[str]:
    return [r["form"]["type"] for r in cloud.requests("/api/v2/gate/ask-help")]


@pytest.fixture
def exit_lane(tmp_path, binary, cloud, display, reader):
    """An exit lane G2 wired to the card-reader emulator; a test starts it with start_lane."""
    lane = Lane(tmp_path, binary, cloud, display, gate_id="G2")
    lane.card_port = reader.pty  # start() hands it to the cloud as payment_port
    yield lane
    lane.close()
    print(f"--- controller console ---\n{lane.console_tail(200)}")


def reader_commands(reader) -> list[str]:
    return [r["command"] for r in reader.control("GET", "requests")["requests"]]


def deduct_amount(frame_hex: str) -> int:
    """The amount of a deduct request: 02 LL LL EF 01 03 | date-time (7) | amount (4) | ..."""
    frame = bytes.fromhex(frame_hex)
    return int.from_bytes(frame[13:17], "big")


# --- the local API, as the operators' applications and the board's services call it ------------

def api_address(lane) -> str:
    return lane.wait_for_console(r"Web server listen on ([\w.\[\]:-]*:\d+)").group(1)


def api(lane, method: str, path: str, body=None, *, token: str | None = None, raw: bytes | None = None,
        content_type: str | None = "application/json", timeout: float = 30.0):
    """One request to the lane's local API; returns the HTTP status and the decoded answer (JSON,
    or the text when it is none). `raw` sends bytes as they are instead of `body` as JSON."""
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    headers = {}
    if data is not None and content_type:
        headers["Content-Type"] = content_type
    if token is not None:
        headers["Authorization"] = f"Bearer {token}"
    request = urllib.request.Request(f"http://{api_address(lane)}{path}", data=data, method=method,
                                     headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            status, text = answer.status, answer.read()
    except urllib.error.HTTPError as error:
        status, text = error.code, error.read()
    try:
        return status, json.loads(text)
    except ValueError:
        return status, text.decode(errors="replace")


def command(lane, name: str, body=None, **kwargs) -> dict:
    """POSTs to /api/v1/gate/<name> and returns the JSON answer of an HTTP 200."""
    status, answer = api(lane, "POST", f"/api/v1/gate/{name}", body if body is not None else {}, **kwargs)
    assert status == 200, (status, answer)
    return answer


PROMPT = re.compile(r"\[AUDIO\s*\].*?media/v2/([\w-]+\.mp3)")


def prompts(lane) -> list[str]:
    """The voice prompts the lane started, in order (file names; the test lane has no media, so
    the audio line may be the one about the missing file)."""
    return PROMPT.findall(lane.console)


def pulse_lengths(lane, pin, seconds: float) -> list[float]:
    """Lengths in seconds of the output's pulses that start and end in the next `seconds`."""
    lengths, started = [], None
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        level, now = lane.output_level(pin), time.monotonic()
        if level and started is None:
            started = now
        elif not level and started is not None:
            lengths.append(now - started)
            started = None
        time.sleep(0.01)
    return lengths
