"""Card payments at an exit gate with the reader emulated byte for byte: what is charged, what
is never charged, a deduct answer lost on the line, a transaction the reader hands back twice,
and the operator called from the payment screen."""

import csv
import time
from datetime import datetime

from lanes import (HELP, LIMIT_DOWN, LIMIT_UP, LOOP1, LOOP2, RELAY_CLOSE, RELAY_OPEN, alerts, deduct_amount,
                   exit_lane, help_types, press, reader, reader_commands, start_lane, wait_until)  # noqa: F401

SUCCESS = "Transaksi berhasil"
CALLING, CALLED = "Sedang memanggil petugas. Mohon tunggu...", "Berhasil memanggil petugas. Mohon tunggu..."


def arrive(lane, cloud, display, plate):
    """A vehicle that entered earlier reaches loop 1 and is invited to pay."""
    visit = cloud.control("POST", "visit", {"plate": plate, "gate_id": "G1"})
    cloud.control("POST", "camera", {"gate_id": "G2", "plate": plate})
    lane.set_input(LOOP1, True)
    cloud.wait_for("/api/v2/gate/out/check-lpr")
    wait_until(lambda: any(a["custom_code"] == "411" for a in alerts(display)), what="the 411 alert")
    return visit


def rate_answer(visit, rate, fine):
    return {"code": 200, "status": 1, "message": "check parking rate success", "data": {
        "transaction_id": visit["transaction_id"], "plate_number": visit["plate"],
        "in_date": visit["in_date"], "out_date": datetime.now().strftime("%Y-%m-%d %H:%M:%S"),
        "parking_rate": str(rate), "amount_fine": str(fine), "ewallet_balance": "0", "qris_value": "",
        "image": {"license_plate": "", "vehicle": "", "face": ""}, "ewallet_name": "", "member_name": ""}}


def tap(reader, number, balance):
    reader.control("POST", "card", {"type": 5, "number": number, "balance": balance})


def succeeded(display):
    return any(a["message"] == SUCCESS for a in alerts(display))


def deduct_frames(reader):
    return [r["frame"] for r in reader.control("GET", "requests")["requests"] if r["command"] == "deduct"]


def settlement_rows(lane):
    files = list((lane.dir / "log_deduct").glob("*:G2.csv"))
    return list(csv.reader(files[0].open()))[1:] if files else []


def test_balance_below_the_fee_charges_nothing_and_help_asks_for_cash(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    arrive(lane, cloud, display, "B 612 LOW")
    tap(reader, "6032980000000612", 1000)  # the first hour costs 5,000

    rate = cloud.wait_for("/api/v2/check-parking-rates", timeout=15)[0]["form"]
    assert rate["card_balance"] == "1000"
    wait_until(lambda: [a for a in alerts(display) if a["custom_code"] == "612"], timeout=10, what="alert 612")
    short = [a for a in alerts(display) if a["custom_code"] == "612"][0]
    assert short["message"] == "Saldo Anda tidak cukup"
    payments = [r["json"]["message"] for r in display.wait_for("/payment", count=1)]
    assert "Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa Rp 1.000" in payments
    time.sleep(1.0)  # a few more polls of the session
    assert "deduct" not in reader_commands(reader)
    assert reader.control("GET", "state")["card"]["balance"] == 1000

    # The driver asks to pay the operator: the rate stays in front with the call's progress.
    press(lane, HELP)
    help_form = cloud.wait_for("/api/v2/gate/ask-help")[0]["form"]
    assert help_form["type"] == "payment_cash"
    assert help_form["transaction_id"] and help_form["ticket_id"] == "6032980000000612"
    wait_until(lambda: CALLED in [r["json"]["message"] for r in display.requests("/payment")],
               what="the called note on the payment screen")
    notes = [r["json"]["message"] for r in display.requests("/payment")]
    assert notes.index(CALLING) < notes.index(CALLED)
    assert "deduct" not in reader_commands(reader)
    lane.assert_not_crashed()


def test_free_exit_sends_nothing_to_the_reader_beyond_the_balance(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    visit = arrive(lane, cloud, display, "B 0 FREE")
    cloud.script("/api/v2/check-parking-rates", json=rate_answer(visit, 0, 0))
    tap(reader, "6032980000000000", 30000)

    out = cloud.wait_for("/api/v2/gate/out", timeout=15)[0]["form"]
    assert out["transaction_id"] == visit["transaction_id"]
    assert not out.get("paymentcard_number") and not out.get("transaction_data")
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open relay")
    assert display.wait_for("/gate_out")[-1]["json"]["message"] == "Selamat Jalan"
    time.sleep(1.5)
    assert set(reader_commands(reader)) <= {"initialize", "balance"}
    assert reader.control("GET", "state")["card"]["balance"] == 30000
    assert settlement_rows(lane) == []
    lane.assert_not_crashed()


def test_deduct_charges_exactly_rate_plus_fine(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    visit = arrive(lane, cloud, display, "B 55 FINE")
    cloud.script("/api/v2/check-parking-rates", json=rate_answer(visit, 4000, 1500))
    tap(reader, "6032980000005500", 20000)

    out = cloud.wait_for("/api/v2/gate/out", timeout=15)[0]["form"]
    assert [deduct_amount(f) for f in deduct_frames(reader)] == [5500]
    assert reader.control("GET", "state")["card"]["balance"] == 14500
    assert out["paymentcard_number"] == "6032980000005500"
    (row,) = settlement_rows(lane)
    assert row[5:8] == ["4000", "1500", "5500"]
    wait_until(lambda: succeeded(display), what=SUCCESS)
    lane.assert_not_crashed()


def test_lost_deduct_answer_is_recovered_and_charged_once(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    arrive(lane, cloud, display, "B 404 LOST")
    # The reader charges the card, but its answer never arrives.
    reader.control("POST", "script", {"command": "deduct", "action": "silent"})
    tap(reader, "6032980000000404", 50000)

    out = cloud.wait_for("/api/v2/gate/out", timeout=30)
    commands = reader_commands(reader)
    assert commands.count("deduct") == 1 and commands.count("last") == 1
    assert commands.index("deduct") < commands.index("last")
    lane.wait_for_console(r"Retrieved deduct via fallback \(GetLastTransaction\)")
    wait_until(lambda: succeeded(display), what=SUCCESS)
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open relay")

    time.sleep(1.0)
    assert len(cloud.requests("/api/v2/gate/out")) == 1
    assert out[0]["form"]["paymentcard_number"] == "6032980000000404"
    assert reader_commands(reader).count("deduct") == 1
    assert reader.control("GET", "state")["card"]["balance"] == 45000
    assert len(settlement_rows(lane)) == 1
    lane.assert_not_crashed()


def drive_through(lane):
    """The paid vehicle leaves: barrier up, loop 1 released, loop 2 crossed, barrier down."""
    lane.set_input(LIMIT_DOWN, False)
    time.sleep(0.6)
    lane.set_input(LIMIT_UP, True)
    lane.wait_for_console(r"gate opened")
    lane.set_input(LOOP1, False)
    lane.set_input(LOOP2, True)
    time.sleep(1.0)
    lane.set_input(LOOP2, False)
    wait_until(lambda: lane.output_level(RELAY_CLOSE) == 1, what="the close relay")
    lane.set_input(LIMIT_UP, False)
    time.sleep(0.6)
    lane.set_input(LIMIT_DOWN, True)
    lane.wait_for_console(r"reset control\.")


def test_transaction_handed_back_twice_is_not_a_second_charge(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    arrive(lane, cloud, display, "B 1 ONE")
    tap(reader, "6032980000000001", 50000)
    cloud.wait_for("/api/v2/gate/out", timeout=15)
    first = cloud.requests("/api/v2/gate/out")[0]["form"]["transaction_data"]
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open relay")
    reader.control("POST", "remove")
    drive_through(lane)

    # The next vehicle's card: the reader answers its deduct with the previous transaction.
    time.sleep(1.0)
    reader.control("POST", "script", {"command": "deduct", "action": "repeat"})
    arrive(lane, cloud, display, "B 2 TWO")
    tap(reader, "6032980000000002", 50000)
    outs = cloud.wait_for("/api/v2/gate/out", count=2, timeout=20)
    lane.wait_for_console(r"deduct failed : data is from get last transaction \(last succeeded transaction\)")

    # Refused, then charged by the next deduct: one report per vehicle, each its own record.
    second = outs[1]["form"]
    assert second["paymentcard_number"] == "6032980000000002"
    assert second["transaction_data"] != first
    assert len(deduct_frames(reader)) == 3
    assert reader.control("GET", "state")["card"]["balance"] == 45000
    time.sleep(1.0)
    assert len(cloud.requests("/api/v2/gate/out")) == 2
    rows = settlement_rows(lane)
    assert [r[4] for r in rows] == ["6032980000000001", "6032980000000002"]
    assert rows[0][8] != rows[1][8]
    lane.assert_not_crashed()


def test_plate_mismatch_refusal_then_help_reports_it(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    arrive(lane, cloud, display, "B 313 DIF")
    cloud.script("/api/v2/check-parking-rates", json={"code": 313, "status": 0, "message": "plate differs"},
                 times=-1)
    tap(reader, "6032980000000313", 50000)
    wait_until(lambda: [a for a in alerts(display) if a["custom_code"] == "313"], timeout=10, what="alert 313")
    refused = [a for a in alerts(display) if a["custom_code"] == "313"][0]
    assert refused["message"] == ("Plat nomor terdeteksi tidak sesuai\n"
                                  "Silahkan tekan tombol bantuan untuk memanggil petugas")
    press(lane, HELP)
    form = cloud.wait_for("/api/v2/gate/ask-help")[0]["form"]
    assert form["type"] == "plate_not_similiar"
    assert help_types(cloud) == ["plate_not_similiar"]
    assert "deduct" not in reader_commands(reader)
    lane.assert_not_crashed()
