"""An entry lane as the printer and the operator see it: the printed job's bytes, a printer
that is gone when the ticket is due, the help button's request types, and a plate check that
the back end does not answer."""

import shutil
import time

import pytest

from lanes import (GATE_NAMES, HELP, LOOP1, RELAY_OPEN, TICKET, alerts, command, help_types, last_seq, press,
                   start_lane, wait_until)

ESC, GS = b"\x1b", b"\x1d"
# Upside-down off, left margin 0.23622 in and area width 2.75591 in (180 units an inch), code page 0.
PREAMBLE = ESC + b"{\x00" + GS + b"L\x2a\x00" + GS + b"W\xf0\x01" + ESC + b"t\x00"
PRINTER_FAILED = "Gagal cetak tiket, sedang memanggil petugas.\nMohon tempelkan kartu prepaid jika ada!"
WAIT_ALERT = "Silakan tekan tombol bantuan untuk memanggil petugas"


def qr_sequence(content: bytes, size: int) -> bytes:
    n = len(content) + 3
    return (GS + b"(k\x04\x00\x31\x41\x32\x00" + GS + b"(k\x03\x00\x31\x43" + bytes([size])
            + GS + b"(k\x03\x00\x31\x45\x33" + GS + b"(k" + bytes([n & 0xFF, n >> 8]) + b"\x31\x50\x30"
            + content + GS + b"(k\x03\x00\x31\x51\x30")


def jobs(lane):
    return sorted(lane.printer_dir.glob("job-*.bin")) if lane.printer_dir.exists() else []


def arrive(lane, cloud, display):
    """A vehicle on loop 1 whose plate the back end read (the "111" invitation is shown)."""
    lane.set_input(LOOP1, True)
    cloud.wait_for("/api/v2/gate/in/check-lpr")
    wait_until(lambda: any(a["custom_code"] == "111" for a in alerts(display)), what="the 111 alert")


def visit_of(cloud, trx: str) -> dict:
    return next(v for v in cloud.control("GET", "state")["visits"] if v["transaction_id"] == trx)


def test_ticket_job_holds_preamble_title_link_and_cut(lane, cloud, display):
    start_lane(lane, cloud)
    arrive(lane, cloud, display)
    press(lane, TICKET)
    trx = cloud.wait_for("/api/v2/gate/in")[0]["form"]["transaction_id"]
    job = wait_until(lambda: jobs(lane), what="a print job")[0].read_bytes()

    link = f"{cloud.url}/ticket?ticket_id={visit_of(cloud, trx)['ticket_id']}".encode()
    assert len(link) > 26  # a long link prints with the smaller module
    assert job.startswith(PREAMBLE)
    assert b"TIKET MASUK\n" in job
    assert qr_sequence(link, 5) in job
    assert job.index(b"TIKET MASUK") < job.index(qr_sequence(link, 5))
    assert job.endswith(ESC + b"d\x05" + ESC + b"m")
    assert b"Pintu        : Gate G1\n" in job
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open relay")


def test_unplugged_printer_cancels_the_entry_and_calls_the_operator(lane, cloud, display):
    # Every help request is refused, so that the lane's own printer watch (which ends the
    # program after a successful call) leaves the process running for the whole test.
    cloud.script("/api/v2/gate/ask-help", json={"code": 500, "status": 0, "message": "busy"}, times=-1)
    start_lane(lane, cloud)
    arrive(lane, cloud, display)
    shutil.rmtree(lane.printer_dir)
    press(lane, TICKET)

    trx = cloud.wait_for("/api/v2/gate/in")[0]["form"]["transaction_id"]
    cancel = cloud.wait_for("/api/v2/gate/delete-transaction")[0]["form"]
    assert cancel["transaction_id"] == trx and cancel["gate_id"] == "G1"
    wait_until(lambda: [a for a in alerts(display) if a["custom_code"] == "419"], what="the 419 alert")
    failed = [a for a in alerts(display) if a["custom_code"] == "419"][0]
    assert failed["message"] == PRINTER_FAILED
    assert "/icon-virerud/" in failed["icon_url"]
    wait_until(lambda: "emergency_printer" in help_types(cloud), what="the printer help request")
    printer_help = next(r["form"] for r in cloud.requests("/api/v2/gate/ask-help")
                        if r["form"]["type"] == "emergency_printer")
    assert printer_help["title"] == f"Terjadi Error Printer di {GATE_NAMES['G1']}"
    assert printer_help["message"] == f"Segera menuju ke {GATE_NAMES['G1']}"
    assert printer_help["transaction_id"] == trx
    lane.wait_for_console(r"ask help sent\. ask type: emergency_printerstatus: failed")
    assert lane.output_level(RELAY_OPEN) == 0 and "transaction success" not in lane.console

    # The printer is back: the driver presses again and gets a ticket.
    lane.printer_dir.mkdir()
    time.sleep(1.0)
    press(lane, TICKET)
    wait_until(lambda: jobs(lane), what="a print job after the printer returned")
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open relay")
    lane.assert_not_crashed()


NO_PLATE = {"code": 311, "status": 0, "message": "plate number not detected", "data": {
    "transaction_id": "TRX-NOPLATE", "plate_number": "", "lpr_data": "{}", "lpr_detected": 0,
    "is_member": 0, "is_membership": 0,
    "image": {"license_plate": "", "vehicle": "", "face": ""}}}


@pytest.mark.parametrize("case, script, expected", [
    ("plate read", None, "help"),
    ("check still running", {"delay": 2.5}, "help"),
    ("transaction without a plate", {"json": NO_PLATE}, "lpr"),
])
def test_help_button_at_the_entry(lane, cloud, display, case, script, expected):
    if script:
        cloud.script("/api/v2/gate/in/check-lpr", **script)
    start_lane(lane, cloud)
    lane.set_input(LOOP1, True)
    cloud.wait_for("/api/v2/gate/in/check-lpr")
    if case != "check still running":
        wait_until(lambda: alerts(display), what="the plate check's answer")
    else:
        time.sleep(0.3)
    since = last_seq(display)
    press(lane, HELP)

    form = cloud.wait_for("/api/v2/gate/ask-help")[0]["form"]
    assert form["type"] == expected, case
    assert "title" not in form and "message" not in form
    if expected == "lpr":
        assert form["transaction_id"] == "TRX-NOPLATE"
    shown = lambda: [a["message"] for a in alerts(display, since)]  # noqa: E731
    wait_until(lambda: "Berhasil memanggil petugas. Mohon tunggu..." in shown(), what="the called screen")
    assert shown().index("Sedang memanggil petugas. Mohon tunggu...") < shown().index(
        "Berhasil memanggil petugas. Mohon tunggu...")
    lane.assert_not_crashed()


def test_a_help_request_answered_late_holds_up_nothing_else(lane, cloud, display):
    """The back end takes its time over the help button's request: meanwhile the lane goes on (a
    remote open pulses the barrier before the request is answered), and the answer is shown when
    it comes."""
    cloud.script("/api/v2/gate/ask-help", delay=2)  # inside the client's time limit
    start_lane(lane, cloud)
    arrive(lane, cloud, display)
    since = last_seq(display)
    press(lane, HELP)
    cloud.wait_for("/api/v2/gate/ask-help")
    assert command(lane, "set_state", {"state": "open"}) == {"status": True, "message": "success"}
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open pulse")
    shown = lambda: [a["message"] for a in alerts(display, since)]  # noqa: E731
    assert "Sedang memanggil petugas. Mohon tunggu..." in shown()
    assert "Berhasil memanggil petugas. Mohon tunggu..." not in shown()  # still unanswered
    wait_until(lambda: "Berhasil memanggil petugas. Mohon tunggu..." in shown(), timeout=10, what="the called screen")
    lane.assert_not_crashed()


@pytest.mark.parametrize("timeout, delay, shown", [
    (1, 3.0, 1),    # the call ends at its time limit: the driver is told to call for help, once
    (3, 1.5, 0),    # a slow answer within the limit shows no alert
])
def test_silent_back_end_during_the_plate_check_shows_the_help_alert(lane, cloud, display, timeout, delay, shown):
    cloud.script("/api/v2/gate/in/check-lpr", delay=delay)
    start_lane(lane, cloud, timeout=timeout)
    lane.set_input(LOOP1, True)
    cloud.wait_for("/api/v2/gate/in/check-lpr")
    waits = lambda: [a for a in alerts(display) if a["custom_code"] == "911"]  # noqa: E731
    if shown:
        wait_until(waits, timeout=timeout + 2, what="the help alert")
    time.sleep(delay + 0.5)  # the back end's late answer has come and gone
    assert len(waits()) == shown
    for alert in waits():
        assert alert["message"] == WAIT_ALERT
        assert "/icon-virerud/" in alert["icon_url"]
    if not shown:
        assert any(a["custom_code"] == "111" for a in alerts(display))
    lane.assert_not_crashed()


def test_vehicle_backing_off_during_the_plate_check_leaves_its_answer_unused(lane, cloud, display):
    cloud.script("/api/v2/gate/in/check-lpr", delay=1.5)
    start_lane(lane, cloud)
    lane.set_input(LOOP1, True)
    cloud.wait_for("/api/v2/gate/in/check-lpr")
    lane.set_input(LOOP1, False)
    lane.wait_for_console(r"check LPR not valid because no vehicle detected")
    assert "LPR check answer dropped" not in lane.console
    assert not any(a["custom_code"] == "111" for a in alerts(display))
    lane.assert_not_crashed()
