"""Shared pieces of the black-box tests: the lane's wiring, starting a lane with given gate
properties, features and config values, an exit lane with its card-reader emulator, and the
small waits and presses a driver's actions need."""

from __future__ import annotations

import os
import sys
import time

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
