"""The barrier and the lane's rhythm at an entry gate: a lane locked open at start, a vehicle
that backs off before paying, a vehicle under the closing barrier, and the operator called when
a vehicle stays too long."""

import time

import pytest

from lanes import (GATE_NAMES, LIMIT_DOWN, LIMIT_UP, LOOP1, LOOP2, RELAY_CLOSE, RELAY_OPEN, help_types,
                   last_seq, relay_pulses, start_lane, wait_until)


def test_lock_state_at_start_opens_once_and_keeps_the_barrier_up(lane, cloud):
    start_lane(lane, cloud, properties={"gate_lock_state": "lock"}, ready=False)
    # One open pulse at start, then the barrier leaves the bottom and reaches the top.
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, timeout=20, what="the open pulse")
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 0, what="the end of the open pulse")
    lane.wait_for_console(r"Web server listen on")
    assert relay_pulses(lane, RELAY_OPEN, 1.0) == 0
    lane.set_input(LIMIT_DOWN, False)
    time.sleep(0.6)
    lane.set_input(LIMIT_UP, True)
    lane.wait_for_console(r"limit down rise, last gate position: opening")

    # A vehicle crosses loop 2: the barrier stays where it is.
    lane.set_input(LOOP2, True)
    time.sleep(1.0)
    lane.set_input(LOOP2, False)
    lane.wait_for_console(r"gate in lock state")
    assert relay_pulses(lane, RELAY_CLOSE, 1.5) == 0
    assert lane.output_level(RELAY_OPEN) == 0
    assert "emergency_gateforcedopen" not in help_types(cloud)
    assert lane.console.count("Gate Lock State: lock") == 2  # the settings line and the start's own
    lane.assert_not_crashed()


def test_vehicle_backing_off_before_paying_resets_the_lane(lane, cloud, display):
    start_lane(lane, cloud)
    lane.set_input(LOOP1, True)
    cloud.wait_for("/api/v2/gate/in/check-lpr")
    assert display.wait_for("/alert")[-1]["json"]["custom_code"] == "111"

    since = last_seq(display)
    lane.set_input(LOOP1, False)
    lane.wait_for_console(r"reset control\.")
    display.wait_for("/standby", since=since)
    assert cloud.requests("/api/v2/gate/in") == []
    assert cloud.requests("/api/v2/gate/in/response") == []  # no passage without a transaction

    # The lane is ready for the next vehicle: a new arrival is checked again.
    time.sleep(0.8)
    lane.set_input(LOOP1, True)
    checks = cloud.wait_for("/api/v2/gate/in/check-lpr", count=2)
    assert checks[0]["form"]["tracking_code"] != checks[1]["form"]["tracking_code"]
    lane.assert_not_crashed()


@pytest.mark.parametrize("vehicle_returns", [True, False])
def test_vehicle_under_the_closing_barrier_reopens_it(lane, cloud, vehicle_returns):
    # The barrier is somewhere between its ends; a vehicle crosses loop 2 and it closes.
    start_lane(lane, cloud, barrier_down=False)
    lane.set_input(LOOP2, True)
    time.sleep(1.0)
    lane.set_input(LOOP2, False)
    wait_until(lambda: lane.output_level(RELAY_CLOSE) == 1, what="the close pulse")
    time.sleep(0.3)
    if vehicle_returns:
        # Another vehicle reaches loop 2 before the barrier is down: it goes up again.
        lane.set_input(LOOP2, True)
        lane.wait_for_console(r"loop 2 redetected while closing gate")
        wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the re-opening pulse")
    else:
        lane.set_input(LIMIT_DOWN, True)
        lane.wait_for_console(r"gate closed")
        assert relay_pulses(lane, RELAY_OPEN, 0.8) == 0
        assert "loop 2 redetected while closing gate" not in lane.console
    lane.assert_not_crashed()


def test_cycle_monitor_calls_the_operator_once(lane, cloud, display):
    start_lane(lane, cloud, properties={"max_life_cycle_duration": "2"})
    lane.set_input(LOOP1, True)
    cloud.wait_for("/api/v2/gate/in/check-lpr")
    helps = cloud.wait_for("/api/v2/gate/ask-help", timeout=6)
    form = helps[0]["form"]
    assert form["type"] == "emergency_cyclemonitor"
    assert form["title"] == f"Kendaraan berada di {GATE_NAMES['G1']} terlalu lama"
    assert form["message"] == f"Segera menuju ke {GATE_NAMES['G1']}"
    assert form["transaction_id"]  # the visit that overstayed
    lane.wait_for_console(r"maximum cycle count monitor 2s reached\. ")
    lane.wait_for_console(r"Help sent\. ask type: emergency_cyclemonitor status: success")
    # The timer fires once per monitor: more than a period later there is still one request.
    time.sleep(2.5)
    assert help_types(cloud) == ["emergency_cyclemonitor"]
    lane.assert_not_crashed()
