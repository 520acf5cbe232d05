"""What the operators' monitoring bridge receives from a lane: an indicator record on every input
change and every 5 s with the state of each sensor and device, a resource record every 10 s with
CPU, memory and temperature, and nothing at all while the connectivity check fails."""

import json
import re
import time

from lanes import LOOP1, start_lane

RESOURCE = re.compile(r'\{"cpu": \d+\.\d\d, "memory": \d+\.\d\d, "temperature": -?\d+\.\d\d\}')
TIMESTAMP = re.compile(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}")


def indicator_message(loop_1=False, loop_2=False, payment_reader=True, qr_reader=True, printer=True,
                      button_1=False, button_2=False, limit_top=False, limit_down=True, network=True):
    b = lambda v: "true" if v else "false"  # noqa: E731
    return (f'{{"loop_1":{b(loop_1)},"loop_2":{b(loop_2)},"payment_reader":{b(payment_reader)},'
            f'"qr_reader":{b(qr_reader)},"printer":{b(printer)},"button_1":{b(button_1)},'
            f'"button_2":{b(button_2)},"limit_top":{b(limit_top)},"limit_down":{b(limit_down)},'
            f'"network":{b(network)}}}')


def records(cloud, tag, since=0):
    """(arrival time, record) of each bridge record with the tag, in arrival order."""
    out = []
    for r in cloud.requests("/api/gate_log", since=since):
        body = r.get("json") or {}
        for entry in body.get("data", []):
            if entry.get("tag") == tag:
                assert body["gate"] == "G1"
                assert set(entry) == {"tag", "timestamp", "message"}
                assert TIMESTAMP.fullmatch(entry["timestamp"]), entry
                out.append((r["time"], entry))
    return out


def wait_records(cloud, tag, count, timeout, since=0, match=lambda e: True):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = [x for x in records(cloud, tag, since) if match(x[1])]
        if len(found) >= count:
            return found
        time.sleep(0.1)
    raise AssertionError(f"{len(found)} of {count} {tag} records in {timeout} s")


def with_thermal_zone(lane, text="48312\n"):
    zone = lane.sysroot / "sys/class/thermal/thermal_zone0"
    zone.mkdir(parents=True, exist_ok=True)
    (zone / "temp").write_text(text)


def test_indicator_record_on_each_input_change_and_every_5_s(lane, cloud):
    with_thermal_zone(lane)
    start_lane(lane, cloud)
    idle = indicator_message()
    wait_records(cloud, "INDICATOR", 1, 8, match=lambda e: e["message"] == idle)

    since = cloud.requests()[-1]["seq"]
    changed_at = time.time()
    lane.set_input(LOOP1, True)
    arrived = wait_records(cloud, "INDICATOR", 1, 3, since=since,
                           match=lambda e: e["message"] == indicator_message(loop_1=True))
    assert arrived[0][0] - changed_at < 2.0  # on the change, not at the next 5 s report

    # Nothing changes for a while: a record every 5 s all the same.
    since = cloud.requests()[-1]["seq"]
    steady = wait_records(cloud, "INDICATOR", 3, 16, since=since,
                          match=lambda e: e["message"] == indicator_message(loop_1=True))
    gaps = [b[0] - a[0] for a, b in zip(steady, steady[1:])]
    assert all(3.5 < g < 6.5 for g in gaps), gaps


def test_resource_record_every_10_s(lane, cloud):
    with_thermal_zone(lane, "48312\n")
    start_lane(lane, cloud)
    found = wait_records(cloud, "RESOURCES", 2, 25)
    for _, entry in found:
        assert RESOURCE.fullmatch(entry["message"]), entry
        figures = json.loads(entry["message"])
        assert figures["temperature"] == 48.31
        assert 0 <= figures["cpu"] <= 100 and 0 < figures["memory"] <= 100
    gap = found[1][0] - found[0][0]
    assert 8.5 < gap < 11.5, gap
    lane.wait_for_console(r"Logger server begin")


def test_nothing_reaches_the_bridge_while_the_connectivity_check_fails(lane, cloud):
    with_thermal_zone(lane)
    cloud.script("/generate_204", drop=True, times=-1)  # a transport error, every time
    start_lane(lane, cloud)
    time.sleep(11.5)  # two indicator reports and a resource report would be due
    assert cloud.requests("/api/gate_log") == []
    assert len(cloud.requests("/generate_204")) >= 2  # it kept checking
    # Logged once per outage, not at every attempt.
    assert len(re.findall(r"resource report failed: no internet connection", lane.console)) == 1

    cloud.control("POST", "reset", {})  # the network is back
    wait_records(cloud, "INDICATOR", 1, 7)
    wait_records(cloud, "RESOURCES", 1, 12)
    lane.wait_for_console(r"resource report sent again")


def test_a_broken_thermal_zone_holds_back_the_resource_record_only(lane, cloud):
    with_thermal_zone(lane, "hot\n")
    start_lane(lane, cloud)
    wait_records(cloud, "INDICATOR", 2, 12)
    assert records(cloud, "RESOURCES") == []
    lane.wait_for_console(re.escape('resource report failed: strconv.Atoi: parsing "hot": invalid syntax'))


def test_a_bridge_that_answers_garbage_is_logged_once_and_the_lane_goes_on(lane, cloud, display):
    with_thermal_zone(lane)
    cloud.script("/api/gate_log", raw="<html>bad gateway</html>", status=502, times=-1)
    start_lane(lane, cloud)
    time.sleep(6)  # the start-up report and one 5 s report were refused
    lane.set_input(LOOP1, True)
    display.wait_for("/alert", timeout=8)  # the driver is still served
    time.sleep(5)
    failures = re.findall(r"indicator report failed: error send data: error decoding response JSON", lane.console)
    assert len(failures) == 1, lane.console_tail()
