"""Remote property updates from the back end, checked through their effects on the running lane:
the next back-end request's address, the next relay pulse, the display's refreshed screen, the
lock state; and the updates that must change nothing."""

import time

from lanes import (LOOP1, RELAY_OPEN, api, command, last_seq, pulse_lengths, relay_pulses, start_lane,
                   wait_until)

SYNCED = {"status": True, "code": 200, "message": "Data berhasil disinkron"}


def update(lane, data, location=12):
    return command(lane, "update-property", {"type": "gate", "location_id": location, "data": data})


def open_pulse(lane) -> float:
    """Opens the barrier remotely and measures the open relay's pulse."""
    command(lane, "set_state", {"state": "open"})
    lengths = pulse_lengths(lane, RELAY_OPEN, 3.0)
    assert len(lengths) == 1, lengths
    return lengths[0]


def test_updates_for_another_lane_are_answered_as_synced_and_skipped(lane, cloud):
    start_lane(lane, cloud)
    assert update(lane, {"gate_id": "G1", "relay_open_duration": "1500"}, location=99) == SYNCED
    lane.wait_for_console(r"Skip update: different location ID\. gate=12 request=99")
    assert update(lane, {"relay_open_duration": "1500"}) == SYNCED
    lane.wait_for_console(r"Skip update: different gate ID\. gate=G1 request=(\x1b|$)")
    assert update(lane, {"gate_id": "G7", "relay_open_duration": "1500"}) == SYNCED
    lane.wait_for_console(r"Skip update: different gate ID\. gate=G1 request=G7")
    assert open_pulse(lane) < 1.0  # still the gate list's 500 ms
    lane.assert_not_crashed()


def test_relay_durations_reach_the_next_pulse_and_garbage_is_ignored(lane, cloud):
    start_lane(lane, cloud)
    assert update(lane, {"gate_id": "G1", "relay_open_duration": "abc"}) == SYNCED
    lane.wait_for_console(r"Pinout relay open duration not updated: abc is not a whole number")
    assert open_pulse(lane) < 1.0

    assert update(lane, {"gate_id": "G1", "relay_open_duration": "1500", "light_mode": "05:00:00",
                         "max_opened_gate_duration": ""}) == SYNCED
    lane.wait_for_console(r"Pinout relay open duration updated from 500 to 1500")
    assert 1.3 < open_pulse(lane) < 2.2
    assert "Gate max opened gate duration updated" not in lane.console
    lane.assert_not_crashed()


def test_back_end_address_moves_for_the_next_request(lane, cloud):
    start_lane(lane, cloud)
    port = cloud.url.rsplit(":", 1)[1]
    # Not an address base: refused, the lane keeps its back end.
    for bad in (f"http://localhost:{port}/", f"http://localhost:{port}/api", "ftp://localhost", "localhost"):
        update(lane, {"gate_id": "G1", "ip": bad})
    lane.wait_for_console(r"Gate base url not updated: ftp://localhost is not an http\(s\)://host\[:port\] address")
    assert "Gate base url updated" not in lane.console

    assert update(lane, {"gate_id": "G1", "ip": f"http://localhost:{port}"}) == SYNCED
    lane.wait_for_console(rf"Gate base url updated from http://127\.0\.0\.1:{port} to http://localhost:{port}")
    lane.set_input(LOOP1, True)
    check = cloud.wait_for("/api/v2/gate/in/check-lpr")[0]
    assert check["headers"]["Host"] == f"localhost:{port}"
    lane.assert_not_crashed()


def test_a_moved_back_end_gets_the_token_and_never_the_password(lane, cloud):
    start_lane(lane, cloud, renew_rate=1)
    port = cloud.url.rsplit(":", 1)[1]
    # Another host name of the same fake: another origin, as far as the lane can tell.
    assert update(lane, {"gate_id": "G1", "ip": f"http://localhost:{port}"}) == SYNCED
    lane.wait_for_console(r"Gate base url updated")
    since = last_seq(cloud)
    time.sleep(2.5)
    logins = cloud.requests("/api/v1/login", since=since)
    assert logins, "the token is renewed"
    assert {r["headers"]["Host"] for r in logins} == {f"127.0.0.1:{port}"}
    lane.set_input(LOOP1, True)
    check = cloud.wait_for("/api/v2/gate/in/check-lpr")[0]
    assert check["headers"]["Host"] == f"localhost:{port}"
    assert check["headers"]["Authorization"].startswith("Bearer ") and len(check["headers"]["Authorization"]) > 7
    lane.assert_not_crashed()


def test_advertising_settings_refresh_the_screen_and_the_display_can_move(lane, cloud, display):
    start_lane(lane, cloud)
    display.wait_for("/standby")
    since = last_seq(display)
    # An unchanged width still resends the current screen with the settings.
    assert update(lane, {"gate_id": "G1", "ads_width": "1237"}) == SYNCED
    resent = display.wait_for("/standby", since=since)[0]["json"]
    assert resent.get("ads_width", 1237) == 1237

    # A display address with a trailing slash is refused; the display keeps getting screens.
    update(lane, {"gate_id": "G1", "ui_base_url": display.url + "/"})
    lane.wait_for_console(r"Gate ui base url not updated")
    since = last_seq(display)
    update(lane, {"gate_id": "G1", "show_ads": "yes"})
    display.wait_for("/standby", since=since)
    lane.assert_not_crashed()


def test_lock_state_update_opens_once(lane, cloud):
    start_lane(lane, cloud)
    assert update(lane, {"gate_id": "G1", "gate_lock_state": "lock"}) == SYNCED
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open pulse")
    state = api(lane, "GET", "/api/v1/gate/get_gate_state")[1]
    assert (state["position"], state["state"]) == ("opening", "lock")
    time.sleep(1.0)
    update(lane, {"gate_id": "G1", "gate_lock_state": "lock"})
    assert relay_pulses(lane, RELAY_OPEN, 1.0) == 0
    assert lane.console.count("Gate lock state updated from unlock to lock") == 1
    lane.assert_not_crashed()


def test_malformed_update_is_a_400(lane, cloud):
    start_lane(lane, cloud)
    status, answer = api(lane, "POST", "/api/v1/gate/update-property",
                         {"location_id": 12, "data": {"gate_id": "G1", "relay_open_duration": 900}})
    assert status == 200 and answer["status"] is False and answer["code"] == 400
    assert open_pulse(lane) < 1.0
    lane.assert_not_crashed()
