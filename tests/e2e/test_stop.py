"""A stop as the service manager gives it (SIGTERM, or SIGINT from a terminal): the relays go low
at once, a card charge under way is finished and recorded before the process ends, and the exit
status is 0. The charge's wait is bounded (30 s) below the unit's TimeoutStopSec."""

from __future__ import annotations

import csv
import signal
import time

import pytest

from lanes import LOOP1, RELAY_OPEN, command, exit_lane, reader, start_lane, wait_until  # noqa: F401


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_stop_mid_pulse_drops_the_relay_and_exits_0(lane, cloud, signo):
    start_lane(lane, cloud, properties={"relay_open_duration": "8000"})
    assert command(lane, "set_state", {"state": "open", "reason": "operator", "plate_number": "B 5 OPN",
                                       "in_date": "2025-01-31 08:00:00"})["status"] is True
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open pulse")
    started = time.monotonic()
    lane.stopped_by_test = True
    lane.process.send_signal(signo)
    assert lane.wait_exit(10) == 0
    assert time.monotonic() - started < 3
    assert lane.output_level(RELAY_OPEN) == 0
    name = "SIGINT" if signo == signal.SIGINT else "SIGTERM"
    assert f"{name} received: ending" in lane.console


def test_a_stop_during_a_card_charge_waits_for_its_records(exit_lane, cloud, display, reader):
    lane = exit_lane
    start_lane(lane, cloud)
    cloud.control("POST", "visit", {"plate": "B 4242 XYZ", "gate_id": "G1"})
    cloud.control("POST", "camera", {"gate_id": "G2", "plate": "B 4242 XYZ"})
    # The reader takes four seconds to answer the deduct: the stop comes while it is out.
    reader.control("POST", "script", {"command": "deduct", "action": "status", "status": "000000", "delay": 4})
    lane.set_input(LOOP1, True)
    cloud.wait_for("/api/v2/gate/out/check-lpr")
    reader.control("POST", "card", {"type": 5, "number": "6032980000001234", "balance": 50000})
    wait_until(lambda: "deduct" in [r["command"] for r in reader.control("GET", "requests")["requests"]],
               timeout=20, what="the deduct request")
    lane.stopped_by_test = True
    lane.process.send_signal(signal.SIGTERM)
    assert lane.wait_exit(40) == 0
    assert "a card payment is in flight: waiting for it before ending" in lane.console
    assert "ending with a card payment in flight" not in lane.console
    # The charge made on the card is on disk before the end: its settlement row, and the exit
    # row that the companion (or the next start) reports.
    settlement = list((lane.dir / "log_deduct").glob("*:G2.csv"))
    assert len(settlement) == 1
    rows = list(csv.reader(settlement[0].open()))
    assert len(rows) == 2 and rows[1][4] == "6032980000001234"
    failed = list(csv.reader((lane.dir / "log_failed_transaction.csv").open()))
    assert len(failed) == 2 and failed[1][4] == "6032980000001234"
    # No barrier pulse on the way out.
    assert lane.output_level(RELAY_OPEN) == 0
