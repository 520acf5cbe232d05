"""An entry lane driven like a real one: a vehicle arrives, its plate is checked, the driver
presses the ticket button, a ticket prints, the barrier opens, the vehicle passes, the barrier
closes and the lane is ready again. Also what the operator is told when the barrier sticks."""

import time

import pytest
from ports import free_port  # noqa: F401  (also taken from here by the other scenarios)

LOOP1, LOOP2, LIMIT_UP, LIMIT_DOWN, TICKET, HELP = 17, 27, 22, 23, 25, 24
RELAY_OPEN, RELAY_CLOSE, LIGHT = 5, 6, 19


def wait_until(cond, timeout=10.0, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def press(lane, pin, seconds=0.35):
    lane.set_input(pin, True)
    time.sleep(seconds)
    lane.set_input(pin, False)


@pytest.fixture
def running(lane, cloud):
    """A started entry lane with the barrier down, serving its local API."""
    cloud.control("POST", "gate", {"gate_id": "G1", "properties": {
        "webserver_base_url": f"127.0.0.1:{free_port()}", "check_lpr_delay": "100",
        "max_opened_gate_duration": "60"}})
    lane.set_input(LIMIT_DOWN, True)
    lane.write_config()
    lane.start()
    lane.wait_for_console(r"Web server listen on 127\.0\.0\.1:\d+")
    # An input active at start is refused by the sampler's windows; let them pass.
    time.sleep(1.2)
    return lane


def screens(display, path):
    return [r["json"] for r in display.requests(path)]


def test_ticket_entry_from_arrival_to_the_next_vehicle(running, cloud, display):
    lane = running
    display.wait_for("/standby")

    # Arrival: the plate check and the invitation to take a ticket.
    lane.set_input(LOOP1, True)
    check = cloud.wait_for("/api/v2/gate/in/check-lpr")[0]
    assert check["form"]["gate_id"] == "G1"
    assert check["form"]["tracking_code"].startswith("12G1")
    alert = display.wait_for("/alert")[-1]["json"]
    assert alert["custom_code"] == "111"
    assert alert["message"].startswith("Silahkan tempelkan kartu atau tekan tombol tiket\n")
    assert alert["icon_url"].endswith("/icon-virerud/" + alert["icon_url"].rsplit("/", 1)[1])
    assert any(w["message"] == "Sedang membaca plat nomor kendaraan, mohon tunggu." for w in screens(display, "/wait"))

    # Ticket button: gate-in, the printed ticket, the barrier command and the welcome screen.
    press(lane, TICKET)
    gate_in = cloud.wait_for("/api/v2/gate/in")[0]["form"]
    assert gate_in["credentials_type"] == "ticket"
    job = wait_until(lambda: sorted(lane.printer_dir.glob("job-*.bin")), what="a print job")[0].read_bytes()
    assert b"TIKET MASUK" in job and b"ticket_id=" in job
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open relay")
    welcome = display.wait_for("/gate_in")[-1]["json"]
    assert welcome["message"] == "Selamat Datang"
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 0, what="the end of the open pulse")

    # The barrier lifts; the light turns green at the top.
    lane.set_input(LIMIT_DOWN, False)
    time.sleep(0.3)
    lane.set_input(LIMIT_UP, True)
    wait_until(lambda: lane.output_level(LIGHT) == 1, what="the green light")
    lane.wait_for_console(r"gate opened")

    # The vehicle drives on: passage reported, loop 2 crossed, barrier closed behind it.
    lane.set_input(LOOP1, False)
    cloud.wait_for("/api/v2/gate/in/response")
    lane.set_input(LOOP2, True)
    time.sleep(1.0)
    lane.set_input(LOOP2, False)
    wait_until(lambda: lane.output_level(RELAY_CLOSE) == 1, what="the close relay")
    lane.set_input(LIMIT_UP, False)
    time.sleep(0.3)
    lane.set_input(LIMIT_DOWN, True)
    lane.wait_for_console(r"reset control\.")
    wait_until(lambda: lane.output_level(LIGHT) == 0, what="the red light")

    orders = [r["form"]["order"] for r in cloud.requests("/api/v2/gate/log/tracking")]
    assert {"1", "2", "3", "4", "5"} <= set(orders)
    step5 = [r for r in cloud.requests("/api/v2/gate/log/tracking") if r["form"]["order"] == "5"][-1]
    assert step5["form"]["description"].endswith("anomaly: false")
    lane.assert_not_crashed()


def test_forced_opening_and_plate_refusal(running, cloud, display):
    lane = running
    # At start the position is "opening": the barrier leaving the bottom is no alarm yet.
    lane.set_input(LIMIT_DOWN, False)
    time.sleep(1.2)
    lane.set_input(LIMIT_DOWN, True)
    lane.wait_for_console(r"limit down rise, last gate position: opening")
    time.sleep(1.2)
    assert cloud.requests("/api/v2/gate/ask-help") == []
    # Once it is down, lifting it without a command is a forced opening.
    lane.set_input(LIMIT_DOWN, False)
    helps = cloud.wait_for("/api/v2/gate/ask-help")
    assert helps[0]["form"]["type"] == "emergency_gateforcedopen"
    assert helps[0]["form"]["title"].startswith("Barrier di ")
    assert helps[0]["form"]["title"].endswith(" dibuka secara paksa")
    lane.wait_for_console(r"thief detected from limit top fall event")
    lane.set_input(LIMIT_DOWN, True)

    # A vehicle whose check is refused and a barrier that never reaches the top after a
    # remote-less open: the open watchdog calls once after 10 s.
    cloud.script("/api/v2/gate/in/check-lpr", json={"code": 311, "status": 0, "message": "plate"})
    lane.set_input(LOOP1, True)
    alert = display.wait_for("/alert")[-1]["json"]
    assert alert["custom_code"] == "311"
    assert alert["message"] == "Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan untuk memanggil petugas"
    # 311 makes the plate check possible again: leaving and coming back checks once more.
    lane.set_input(LOOP1, False)
    time.sleep(1.2)
    lane.set_input(LOOP1, True)
    cloud.wait_for("/api/v2/gate/in/check-lpr", count=2)
    lane.assert_not_crashed()


def test_barrier_that_never_reaches_the_top_calls_once(running, cloud, display):
    lane = running
    lane.set_input(LOOP1, True)
    display.wait_for("/alert")
    press(lane, TICKET)
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open relay")
    # The arm stays down: one help request after 10 s, not one per poll.
    helps = cloud.wait_for("/api/v2/gate/ask-help", timeout=15)
    assert helps[0]["form"]["type"] == "emergency_failgateopen"
    assert helps[0]["form"]["title"].startswith("Sistem gagal membuka barrier di ")
    time.sleep(1.5)
    assert len(cloud.requests("/api/v2/gate/ask-help")) == 1
    lane.wait_for_console(r"fail to open gate")
