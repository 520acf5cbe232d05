"""Card money when something else happens while a charge is in flight or its outcome unknown: the
operator's reset or loop 1 leaving, a remote open, a vehicle backing off, rows that cannot be
written, QRIS paid first, a refused close, and an operator's rate after another visit's charge.
Charged at most once, every charge recorded for the visit it was made for."""

import csv
import shutil
import time

from lanes import (LIMIT_DOWN, LOOP1, LOOP2, alerts, command, deduct_amount, exit_lane, reader,  # noqa: F401
                   reader_commands, start_lane, wait_until)
from test_exit_payments import arrive, deduct_frames, settlement_rows, succeeded, tap
from test_money_safety import CHECKING, FAILED_FILE, failed_rows, kill, open_intents, restart, waits

IN_PROGRESS = {"status": False, "message": "card payment in progress"}


def balance(reader):
    return reader.control("GET", "state")["card"]["balance"]


def helps_for_card(cloud, card):
    return [r["form"] for r in cloud.requests("/api/v2/gate/ask-help") if r["form"].get("ticket_id") == card]


def deducts(reader):
    return reader_commands(reader).count("deduct")


def lose_the_answer(reader):
    """The reader takes the money; its answer and the first look-up are lost."""
    reader.control("POST", "script", {"command": "deduct", "action": "silent"})
    reader.control("POST", "script", {"command": "last", "action": "silent"})


def test_reset_or_loop1_leaving_during_an_unanswered_deduct_charges_once(exit_lane, cloud, display, reader):
    card = "6032980000000261"
    lane = start_lane(exit_lane, cloud)
    arrive(lane, cloud, display, "B 261 RST")
    lose_the_answer(reader)
    tap(reader, card, 50000)
    wait_until(lambda: deducts(reader) == 1, timeout=15, what="the deduct")

    reset = command(lane, "reset_transaction", {"gate_id": "G2"})
    # Loop 1 leaves for a moment as well: the reset waits for the outcome.
    lane.set_input(LOOP1, False)
    time.sleep(1.6)
    lane.set_input(LOOP1, True)

    out = cloud.wait_for("/api/v2/gate/out", timeout=40)[0]["form"]
    assert out["paymentcard_number"] == card and out["transaction_id"]
    wait_until(lambda: succeeded(display), what="Transaksi berhasil")
    time.sleep(2.0)  # any second visit would be charged by now
    assert deducts(reader) == 1
    assert balance(reader) == 45000
    (row,) = settlement_rows(lane)
    assert row[0] == out["transaction_id"] and row[4] == card and row[7] == "5000"
    assert not open_intents(lane)
    assert reset == IN_PROGRESS
    lane.wait_for_console(r"reset_transaction refused: a card charge is in progress")
    lane.wait_for_console(r"reset deferred until the card charge outcome is known")
    lane.assert_not_crashed()


def test_remote_open_during_a_deduct_is_refused_and_the_charge_keeps_its_visit(exit_lane, cloud, display, reader):
    card = "6032980000000262"
    lane = start_lane(exit_lane, cloud)
    visit = arrive(lane, cloud, display, "B 262 OPN")
    reader.control("POST", "script", {"command": "deduct", "action": "status", "delay": 3.0})
    tap(reader, card, 50000)
    wait_until(lambda: deducts(reader) == 1, timeout=15, what="the deduct")

    opened = command(lane, "set_state", {"state": "open", "reason": "operator"})

    out = cloud.wait_for("/api/v2/gate/out", timeout=20)[0]["form"]
    assert out["transaction_id"] == visit["transaction_id"] and out["plate_number"] == "B 262 OPN"
    (row,) = settlement_rows(lane)
    assert row[0] == visit["transaction_id"] and row[4] == card and row[7] == "5000"
    wait_until(lambda: succeeded(display), what="Transaksi berhasil")
    assert balance(reader) == 45000 and deducts(reader) == 1
    assert opened == IN_PROGRESS
    lane.wait_for_console(r"gate open refused: a card charge is in progress")
    lane.assert_not_crashed()


def test_a_vehicle_backing_off_with_a_charge_of_unknown_outcome_keeps_the_charge(exit_lane, cloud, display, reader):
    first, second = "6032980000000263", "6032980000000264"
    lane = start_lane(exit_lane, cloud)
    arrive(lane, cloud, display, "B 263 OFF")
    lose_the_answer(reader)
    tap(reader, first, 50000)
    wait_until(lambda: CHECKING in waits(display), timeout=30, what="the please-wait screen")
    assert balance(reader) == 45000  # charged, and the lane does not know it yet
    lane.set_input(LOOP1, False)
    reader.control("POST", "remove")
    time.sleep(4.0)

    # The next driver pays with another card; the reader's last transaction becomes theirs.
    since = len(display.requests())
    cloud.control("POST", "visit", {"plate": "B 264 NXT", "gate_id": "G1"})
    cloud.control("POST", "camera", {"gate_id": "G2", "plate": "B 264 NXT"})
    lane.set_input(LOOP1, True)
    wait_until(lambda: any(a["custom_code"] == "411" for a in alerts(display, since)), timeout=20,
               what="the next 411 alert")
    tap(reader, second, 50000)
    wait_until(lambda: any(o["form"]["paymentcard_number"] == second for o in cloud.requests("/api/v2/gate/out")),
               timeout=30, what="the second exit")
    kill(lane)
    restart(lane)
    time.sleep(2.0)

    rows = [r for r in settlement_rows(lane) if r[4] == first]
    kept = [i for i in open_intents(lane) if i[3] == first]
    assert len(rows) == 1 or (kept and helps_for_card(cloud, first)), "the first card's charge is lost"
    if rows:
        assert rows[0][7] == "5000"
        assert any(r[4] == first for r in failed_rows(lane)) or any(
            o["form"]["paymentcard_number"] == first for o in cloud.requests("/api/v2/gate/out"))
    assert [r[4] for r in settlement_rows(lane)].count(second) == 1
    lane.assert_not_crashed()


def test_a_charge_whose_rows_cannot_be_written_stays_open_until_recorded(exit_lane, cloud, display, reader):
    card = "6032980000000265"
    lane = start_lane(exit_lane, cloud)
    arrive(lane, cloud, display, "B 265 IO")
    reader.control("POST", "script", {"command": "deduct", "action": "status", "delay": 3.0})
    cloud.script("/api/v2/gate/out", status=500, raw="unavailable", times=-1)
    tap(reader, card, 50000)
    wait_until(lambda: deducts(reader) == 1, timeout=15, what="the deduct")
    # While the reader works, both files become unwritable.
    folder, exits = lane.dir / "log_deduct", lane.dir / FAILED_FILE
    shutil.rmtree(folder, ignore_errors=True)
    folder.write_text("not a folder\n")
    exits.unlink(missing_ok=True)
    exits.mkdir()

    cloud.wait_for("/api/v2/gate/out", timeout=20)
    time.sleep(1.0)
    assert balance(reader) == 45000
    assert [i[3] for i in open_intents(lane)] == [card], "a charge recorded nowhere was closed"
    wait_until(lambda: helps_for_card(cloud, card), what="the operator told of the card")

    kill(lane)
    folder.unlink()
    exits.rmdir()
    restart(lane)
    lane.wait_for_console(r"pending deduct of transaction \S+: the card was charged")
    (row,) = settlement_rows(lane)
    assert row[4] == card and row[7] == "5000"
    assert [r[4] for r in failed_rows(lane)] == [card]
    assert not open_intents(lane)
    assert deducts(reader) == 1 and balance(reader) == 45000
    lane.assert_not_crashed()


def scan_for_rate(lane, cloud, display, plate, ticket):
    """A vehicle that entered with a printed ticket scans it: the payment screen, the card ready."""
    # The barrier goes down once, so that the lane knows it closed and polls the QRIS status.
    lane.set_input(LIMIT_DOWN, False)
    time.sleep(1.0)
    lane.set_input(LIMIT_DOWN, True)
    time.sleep(1.0)
    visit = cloud.control("POST", "visit", {"plate": plate, "gate_id": "G1", "ticket_id": ticket})
    cloud.control("POST", "camera", {"gate_id": "G2", "plate": plate})
    lane.set_input(LOOP1, True)
    cloud.wait_for("/api/v2/gate/out/check-lpr")
    wait_until(lambda: any(a["custom_code"] == "411" for a in alerts(display)), what="the 411 alert")
    lane.scan(ticket)
    cloud.wait_for("/api/v2/check-parking-rates")
    lane.wait_for_console(r"State set to deduct")
    return visit


def test_qris_paid_ends_card_charging_at_once(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    visit = scan_for_rate(lane, cloud, display, "B 266 QRS", "TKQ0000266")
    cloud.control("POST", "pay-qris", {"transaction_id": visit["transaction_id"]})
    lane.wait_for_console(r"Xendit status PAID, stopping checker", timeout=20)

    # The back end's open has not come yet; a card laid on the reader meanwhile is not charged.
    tap(reader, "6032980000000266", 50000)
    time.sleep(3.0)
    assert deducts(reader) == 0
    assert balance(reader) == 50000
    assert not settlement_rows(lane)
    lane.assert_not_crashed()


def test_a_refused_close_changes_nothing_and_the_card_still_pays(exit_lane, cloud, display, reader):
    card = "6032980000000267"
    lane = start_lane(exit_lane, cloud)
    visit = scan_for_rate(lane, cloud, display, "B 267 CLS", "TKQ0000267")
    lane.set_input(LOOP2, True)
    time.sleep(1.0)  # the sampler's debounce
    timeouts = lane.console.count("read timeout")
    assert command(lane, "set_state", {"state": "close", "plate_number": "B 999 XX"}) == {
        "status": False, "message": "can not close gate. a vehicle detected in front of gate"}
    # The session's look for a card that was under way ends without one.
    wait_until(lambda: lane.console.count("read timeout") > timeouts, timeout=20, what="the card wait's end")
    time.sleep(1.0)

    # The driver, still across both loops, pays by card.
    tap(reader, card, 50000)
    out = cloud.wait_for("/api/v2/gate/out", timeout=20)[0]["form"]
    assert out["paymentcard_number"] == card and out["plate_number"] == "B 267 CLS"
    assert out["transaction_id"] == visit["transaction_id"]
    wait_until(lambda: succeeded(display), what="Transaksi berhasil")
    assert balance(reader) == 45000 and deducts(reader) == 1
    lane.assert_not_crashed()


def test_an_operator_rate_never_charges_an_earlier_visits_amount(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    visit = arrive(lane, cloud, display, "B 268 OLD")
    # The card is short: the charge for the visit's 5,000 is refused.
    tap(reader, "6032980000000268", 1000)
    wait_until(lambda: any(a["custom_code"] == "612" for a in alerts(display)), timeout=15, what="alert 612")
    reader.control("POST", "remove")
    assert command(lane, "reset_transaction", {"gate_id": "G2"}) == {"status": True, "message": "success"}
    cloud.wait_for("/api/v2/gate/out/check-lpr", count=2)
    time.sleep(1.0)

    # The operator sets a rate without a transaction id; a card with money is laid on.
    assert command(lane, "set_parking_rate", {
        "transaction_id": "", "parking_rate": "3000", "amount_fine": "0", "qris_value": "",
        "in_date": visit["in_date"], "out_date": "", "plate_number": "B 268 OLD", "lpr_data": "",
        "image": {"license_plate": "", "vehicle": "", "face": ""}, "generate_qris": False})["status"] is True
    tap(reader, "6032980000000269", 50000)
    time.sleep(3.0)
    assert all(deduct_amount(f) == 3000 for f in deduct_frames(reader)), "charged the earlier visit's amount"
    assert all(r[0] != visit["transaction_id"] for r in settlement_rows(lane))
    assert all(o["form"]["transaction_id"] != visit["transaction_id"] for o in cloud.requests("/api/v2/gate/out"))
    lane.assert_not_crashed()
