"""Driving the lanes with the QR scanner: entry by a scanned code, exit by the scanned printed
ticket paid by card or by the attendant's cash code, the scans that must change nothing, and a
scanner that goes away while the operator can or cannot be reached."""

import time

from lanes import (GATE_NAMES, LIMIT_DOWN, LIMIT_UP, LOOP1, LOOP2, RELAY_CLOSE, RELAY_OPEN, alerts, exit_lane,  # noqa: F401
                   help_types, reader, relay_pulses, start_lane, wait_until)

QR_ALERT = "Pemindai QR tidak terhubung\nSilahkan hubungi petugas"
NOT_FOUND = "Data transaksi tidak ditemukan\nPastikan Anda scan tiket atau tap kartu prepaid pada saat masuk\n"


def arrive(lane, cloud, display, plate, ticket_id="", code="411"):
    """A vehicle reaches loop 1 and is invited to pay (exit) or to take a ticket (entry)."""
    if ticket_id:
        cloud.control("POST", "visit", {"plate": plate, "gate_id": "G1", "ticket_id": ticket_id})
    cloud.control("POST", "camera", {"gate_id": lane.gate_id, "plate": plate})
    lane.set_input(LOOP1, True)
    wait_until(lambda: any(a["custom_code"] == code for a in alerts(display)), what=f"the {code} alert")


def payment_screens(display):
    return [r["json"] for r in display.requests("/payment")]


def test_entry_by_scanned_code_from_arrival_to_barrier_down(lane, cloud, display):
    lane = start_lane(lane, cloud)
    # No vehicle: the scan is read and nothing else happens.
    lane.scan("MEMBER-77")
    lane.wait_for_console(r"detected QR code: MEMBER-77")
    time.sleep(0.5)
    assert cloud.requests("/api/v2/gate/in") == []
    assert "QR sent" not in lane.console

    arrive(lane, cloud, display, "B 1313 QR", code="111")
    # A code that reads "restart" is a driver's code like any other.
    lane.scan("restart")
    gate_in = cloud.wait_for("/api/v2/gate/in")[0]["form"]
    assert gate_in["credentials_type"] == "ticket"
    assert gate_in["ticket_id"] == "restart"
    assert gate_in["plate_number"] == "B 1313 QR"
    lane.wait_for_console(r"QR sent")
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open relay")
    welcome = display.wait_for("/gate_in")[-1]["json"]
    assert welcome["message"] == "Selamat Datang"

    # A second scan after the entry is registered calls no back end.
    lane.scan("SECOND-SCAN")
    lane.wait_for_console(r"QR not executed\. transaction already exist")
    assert len(cloud.requests("/api/v2/gate/in")) == 1

    # The vehicle drives through and the barrier comes down behind it.
    lane.set_input(LIMIT_DOWN, False)
    time.sleep(0.3)
    lane.set_input(LIMIT_UP, True)
    lane.wait_for_console(r"gate opened")
    lane.set_input(LOOP1, False)
    lane.set_input(LOOP2, True)
    time.sleep(1.0)
    lane.set_input(LOOP2, False)
    wait_until(lambda: lane.output_level(RELAY_CLOSE) == 1, what="the close relay")
    lane.set_input(LIMIT_UP, False)
    time.sleep(0.3)
    lane.set_input(LIMIT_DOWN, True)
    lane.wait_for_console(r"reset control\.")
    assert cloud.requests("/api/v2/gate/ask-help") == []
    assert lane.process.poll() is None


def test_exit_by_scanned_printed_ticket_paid_by_card(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    arrive(lane, cloud, display, "B 2020 TKT", ticket_id="TKT700001")
    link = f"{cloud.url}/ticket?ticket_id=TKT700001"
    lane.scan(link)

    rate = cloud.wait_for("/api/v2/check-parking-rates", timeout=15)[0]["form"]
    assert rate["ticket_id"] == "TKT700001"  # the id inside the printed link
    assert rate["plate_number"] == "B 2020 TKT"
    waits = [r["json"]["message"] for r in display.requests("/wait")]
    assert "Memproses biaya parkir\nNOPOL: B 2020 TKT\nID: TKT700001" in waits
    payment = display.wait_for("/payment", timeout=10)[0]["json"]
    assert payment["message"] == "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran"
    assert payment["license_plate"] == "B 2020 TKT"

    # The card pays the rate the scan brought up.
    reader.control("POST", "card", {"type": 5, "number": "6032980000007001", "balance": 80000})
    out = cloud.wait_for("/api/v2/gate/out", timeout=15)[0]["form"]
    assert out["paymentcard_number"] == "6032980000007001"
    assert "qrcash" not in out
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open relay")
    assert display.wait_for("/gate_out")[-1]["json"]["message"] == "Selamat Jalan"
    assert len(cloud.requests("/api/v2/check-parking-rates")) == 1
    lane.assert_not_crashed()


def test_exit_by_scanned_ticket_paid_with_the_cash_code(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    arrive(lane, cloud, display, "B 3030 CSH", ticket_id="TKT700002")
    lane.scan("TKT700002")
    display.wait_for("/payment", timeout=15)

    # The attendant's code scanned a second time while the first exit is still being reported:
    # one exit, one opening.
    cloud.script("/api/v2/gate/out", delay=1.5)
    lane.scan("QRCASH-001")
    cloud.wait_for("/api/v2/gate/out", timeout=10)
    lane.scan("QRCASH-001")
    lane.wait_for_console(r"gate out has taken by another process")
    out = cloud.wait_for("/api/v2/gate/out", timeout=10)[0]["form"]
    assert out["qrcash"] == "QRCASH-001"
    assert out["plate_number"] == "B 3030 CSH"
    lane.wait_for_console(r"QRCASH detected\. cash payment method is used")
    assert display.wait_for("/gate_out")[-1]["json"]["message"] == "Selamat Jalan"
    assert relay_pulses(lane, RELAY_OPEN, 2.0) + (lane.output_level(RELAY_OPEN) == 1) <= 1
    assert len(cloud.requests("/api/v2/gate/out")) == 1
    visit = [v for v in cloud.control("GET", "state")["visits"] if v["plate"] == "B 3030 CSH"][0]
    assert visit["payment"] == "qrcash" and visit["state"] == "out"
    lane.assert_not_crashed()


def test_cash_code_before_the_rate_is_a_ticket(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    arrive(lane, cloud, display, "B 4040 EAR", ticket_id="TKT700003")
    lane.scan("QRCASH-001")
    rate = cloud.wait_for("/api/v2/check-parking-rates", timeout=15)[0]["form"]
    assert rate["ticket_id"] == "QRCASH-001"
    display.wait_for("/payment", timeout=10)
    time.sleep(0.5)
    assert cloud.requests("/api/v2/gate/out") == []
    assert lane.output_level(RELAY_OPEN) == 0


def test_scans_without_a_vehicle_or_a_plate_call_no_back_end(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    lane.scan("TKT700004")
    lane.wait_for_console(r"QR detected, but no vehicle detected")

    cloud.control("POST", "camera", {"gate_id": "G2", "plate": None})  # unreadable plate: 311
    lane.set_input(LOOP1, True)
    wait_until(lambda: any(a["custom_code"] == "311" for a in alerts(display)), what="the 311 alert")
    lane.scan("TKT700004")
    lane.wait_for_console(r"ticket detected, but LPR not detected")
    time.sleep(0.3)
    assert cloud.requests("/api/v2/check-parking-rates") == []


def test_unknown_ticket_is_refused_and_can_be_scanned_again(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    arrive(lane, cloud, display, "B 5050 UNK", ticket_id="TKT700005")
    cloud.script("/api/v2/check-parking-rates", json={"code": 411, "status": 0, "message": "transaction not found"})
    lane.scan("TKT-WRONG-1")
    refusal = wait_until(lambda: [a for a in alerts(display) if a["custom_code"] == "411"
                                  and a["message"].startswith(NOT_FOUND)], what="the not-found alert")[0]
    assert refusal["icon_url"].endswith("/TransaksiTidakDitemukan.svg")
    lane.wait_for_console(r"check parking rate failed")
    assert payment_screens(display) == []

    # The right ticket, scanned next, is checked and brings up the rate.
    lane.scan("TKT700005")
    checks = cloud.wait_for("/api/v2/check-parking-rates", count=2, timeout=15)
    assert [c["form"]["ticket_id"] for c in checks] == ["TKT-WRONG-1", "TKT700005"]
    display.wait_for("/payment", timeout=10)
    lane.assert_not_crashed()


def all_off(form):
    keys = ("loop_1", "loop_2", "limit_top", "limit_bottom", "network", "payment_reader", "qr_reader",
            "printer", "button_1", "button_2")
    return all(form.get(k) == "false" for k in keys)


def test_scanner_gone_with_the_operator_reachable_ends_the_process(lane, cloud, display):
    lane = start_lane(lane, cloud)
    lane.unplug_scanner()
    assert lane.wait_exit(15) == 1

    assert any(all_off(r["form"]) for r in display.requests("/indicator"))
    alarm = [a for a in alerts(display) if a["custom_code"] == "715"]
    assert alarm and alarm[0]["message"] == QR_ALERT
    assert alarm[0]["icon_url"].endswith("/ScannerTidakTerhubung.svg")
    helps = cloud.requests("/api/v2/gate/ask-help")
    assert [h["form"]["type"] for h in helps] == ["emergency_qrscannerdisconnected"]
    assert helps[0]["form"]["title"] == f"Pemindai QR tidak terhubung pada {GATE_NAMES['G1']}"
    assert helps[0]["form"]["message"] == f"Segera lakukan pengecekan pada {GATE_NAMES['G1']}"
    console = lane.console
    assert "QR disconnected!" in console and "error reading from USB: " in console
    assert "qr disconnected" in console
    assert "Help sent. ask type: emergency_qrscannerdisconnected success" in console


def test_scanner_gone_with_the_operator_unreachable_keeps_the_lane_running(lane, cloud, display):
    lane = start_lane(lane, cloud)
    cloud.script("/api/v2/gate/ask-help", status=500, raw="down", times=-1)
    lane.unplug_scanner()
    cloud.wait_for("/api/v2/gate/ask-help")
    time.sleep(10)
    # Asked again after growing pauses (1, 2, 4, 5 s), never in a tight loop.
    count = len(help_types(cloud))
    assert 2 <= count <= 6, count
    assert set(help_types(cloud)) == {"emergency_qrscannerdisconnected"}
    assert lane.process.poll() is None
    lane.wait_for_console(r"Help sent\. ask type: emergency_qrscannerdisconnected(?! success)")

    # Plugged back in, the scanner is read again.
    opened = lane.console.count("QR scanner initialized")
    lane.plug_scanner()
    wait_until(lambda: lane.console.count("QR scanner initialized") > opened, timeout=8, what="the reopened scanner")
    lane.scan("BACK-AGAIN")
    lane.wait_for_console(r"detected QR code: BACK-AGAIN")
    lane.assert_not_crashed()
