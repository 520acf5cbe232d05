"""The optional API token of config.yaml: with it, every route but ping needs the bearer token;
a request without it changes nothing. Without it the peers work as before (every other test)."""

from lanes import RELAY_OPEN, api, relay_pulses, start_lane, wait_until

TOKEN = "lane-api-t0ken"


def test_token_guards_every_route_but_ping(lane, cloud):
    start_lane(lane, cloud, api_token=TOKEN)
    opening = {"state": "open"}
    for token in (None, "wrong", TOKEN + "x", TOKEN[:-1]):
        status, answer = api(lane, "POST", "/api/v1/gate/set_state", opening, token=token)
        assert (status, answer) == (401, {"status": False, "message": "unauthorized"}), token
        assert api(lane, "GET", "/api/v1/gate/get_gate_state", token=token)[0] == 401
        assert api(lane, "POST", "/api/v1/gate/restart_service", token=token)[0] == 401
    assert relay_pulses(lane, RELAY_OPEN, 1.5) == 0
    assert lane.process.poll() is None  # the refused restart did not happen

    assert api(lane, "GET", "/api/v1/gate/ping") == (200, {"status": True, "message": "success"})
    status, answer = api(lane, "POST", "/api/v1/gate/set_state", opening, token=TOKEN)
    assert (status, answer) == (200, {"status": True, "message": "success"})
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open pulse")
    assert api(lane, "GET", "/api/v1/gate/get_gate_state", token=TOKEN)[1]["status"] is True

    # The token stays out of every log and survives a lock-state rewrite.
    assert api(lane, "POST", "/api/v1/gate/set_lock_state", {"state": "unlock"}, token=TOKEN)[1]["status"] is True
    assert TOKEN in (lane.dir / "config.yaml").read_text()
    assert TOKEN not in lane.console
    assert TOKEN not in lane.log_file().read_text()
    lane.assert_not_crashed()
