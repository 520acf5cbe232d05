"""Money safety at the exit: amounts the reader cannot take as they stand are refused, the relays
go low at start before the back end is asked anything, and the failed-transaction file keeps
every undelivered exit across a torn last line."""

import signal
import time

import pytest

from lanes import (LOOP1, RELAY_CLOSE, RELAY_OPEN, alerts, exit_lane, reader, reader_commands,  # noqa: F401
                   start_lane, wait_until)
from test_exit_payments import arrive, rate_answer, settlement_rows, succeeded, tap

FAILED_FILE = "log_failed_transaction.csv"
HEADER = "GateID,TrxID,Settlement,CardType,CardNumber,PlateNumber,Date,QR,ParkingRate,AmountFine,AmountTotal\n"
OLDER = "G2,TRX-OLDER,05aa,BCA FLAZZ Card,6032980000000777,B 7 OLD,2025-12-14 08:00:00,,5000,0,5000\n"


def kill(lane):
    """Ends the controller as a power cut or the OOM killer would: no clean-up at all."""
    lane.stopped_by_test = True
    lane.process.send_signal(signal.SIGKILL)
    lane.process.wait()
    lane._reader.join(5)


def restart(lane):
    """Starts the controller again in the same working directory, ready as start_lane leaves it."""
    started = lane.console.count("Web server listen on")
    lane.start()
    wait_until(lambda: lane.console.count("Web server listen on") > started, timeout=20, what="the restart")
    time.sleep(1.2)  # the sampler's start-up windows


def set_output(lane, pin, level):
    data = bytearray(lane.gpio_path.read_bytes())
    data[64 + pin] = level
    lane.gpio_path.write_bytes(bytes(data))


@pytest.mark.parametrize("rate, fine", [
    (4294967296 + 5000, 0),  # narrowed to 32 bits it would charge 5,000
    (4294967295, 1),         # one above what the reader takes: would wrap to 0, a free exit
    (-5000, 0),
    (5000, -5000),           # a negative fine cancelling the rate
], ids=["wraps-to-5000", "wraps-to-0", "negative-rate", "negative-fine"])
def test_amount_the_reader_cannot_take_is_refused(exit_lane, cloud, display, reader, rate, fine):
    lane = start_lane(exit_lane, cloud)
    visit = arrive(lane, cloud, display, "B 912 AMT")
    cloud.script("/api/v2/check-parking-rates", json=rate_answer(visit, rate, fine), times=-1)
    tap(reader, "6032980000000912", 50000)

    lane.wait_for_console(r"Check parking rate failed 2: rate -?\d+ plus fine -?\d+")
    time.sleep(1.5)  # a few more polls of the session
    assert "deduct" not in reader_commands(reader)
    assert reader.control("GET", "state")["card"]["balance"] == 50000
    assert not cloud.requests("/api/v2/gate/out")
    assert not succeeded(display)
    assert lane.output_level(RELAY_OPEN) == 0
    lane.assert_not_crashed()


def test_relays_go_low_at_restart_before_the_back_end_answers(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    assert "relay1=5\n" in (lane.dir / "relay_pins.txt").read_text()
    kill(lane)
    # Killed in the middle of a pulse: the barrier motor is still driven.
    set_output(lane, RELAY_OPEN, 1)
    set_output(lane, RELAY_CLOSE, 1)
    # The back end is slow to answer the restarted controller (within the lane's 3 s time-out).
    cloud.script("/api/v1/login", delay=2.0)
    since = len(cloud.requests())
    lane.start()
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 0 and lane.output_level(RELAY_CLOSE) == 0,
               timeout=1.5, what="both relays low")
    assert not cloud.requests("/api/v2/gate/list", since=since), "relays waited for the gate parameters"
    lane.wait_for_console(r"Relays of the previous run driven low")
    wait_until(lambda: lane.console.count("Web server listen on") == 2, timeout=20, what="the restart")
    lane.assert_not_crashed()


def test_torn_last_line_is_set_aside_and_undelivered_exits_are_kept(exit_lane, cloud, display, reader):
    torn = "G2,TRX-TORN,05bb,BCA FL"
    (exit_lane.dir / FAILED_FILE).write_text(HEADER + OLDER + torn)
    lane = start_lane(exit_lane, cloud)
    lane.wait_for_console(r"torn last line of log_failed_transaction\.csv \(\d+ bytes\) moved to "
                          r"log_failed_transaction\.csv\.torn")
    assert (lane.dir / FAILED_FILE).read_text() == HEADER + OLDER
    assert (lane.dir / (FAILED_FILE + ".torn")).read_text() == torn + "\n"

    # This exit's report does not get through: its row joins the older one, on a line of its own.
    cloud.script("/api/v2/gate/out", status=500, raw="unavailable", times=-1)
    arrive(lane, cloud, display, "B 2 NEW")
    tap(reader, "6032980000000002", 50000)
    cloud.wait_for("/api/v2/gate/out", timeout=15)
    wait_until(lambda: succeeded(display), what="Transaksi berhasil")
    lines = (lane.dir / FAILED_FILE).read_text().splitlines(keepends=True)
    assert lines[:2] == [HEADER, OLDER]
    assert len(lines) == 3 and ",6032980000000002," in lines[2]
    lane.assert_not_crashed()


CHECKING = "Mohon tunggu\nPembayaran sedang diperiksa"
QRIS_INVITATION = "Silahkan melakukan pembayaran menggunakan QRIS"


def waits(display):
    return [r["json"]["message"] for r in display.requests("/wait")]


def qris_invited(display):
    return any(a["message"] == QRIS_INVITATION for a in alerts(display))


def test_lost_answer_and_lost_fallback_charge_once_and_never_invite_qris(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    arrive(lane, cloud, display, "B 2 LOST")
    # The reader charges the card but its answer is lost, and so is the first look-up.
    reader.control("POST", "script", {"command": "deduct", "action": "silent"})
    reader.control("POST", "script", {"command": "last", "action": "silent"})
    tap(reader, "6032980000000022", 50000)

    wait_until(lambda: CHECKING in waits(display), timeout=30, what="the please-wait screen")
    assert not qris_invited(display)
    out = cloud.wait_for("/api/v2/gate/out", timeout=20)[0]["form"]
    assert out["paymentcard_number"] == "6032980000000022"
    wait_until(lambda: succeeded(display), what="Transaksi berhasil")
    time.sleep(1.0)
    assert reader_commands(reader).count("deduct") == 1
    assert reader.control("GET", "state")["card"]["balance"] == 45000
    assert len(cloud.requests("/api/v2/gate/out")) == 1
    assert len(settlement_rows(lane)) == 1
    assert not qris_invited(display)
    lane.assert_not_crashed()


def test_after_a_restart_another_cards_record_is_no_free_exit(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    arrive(lane, cloud, display, "B 1 PAID")
    tap(reader, "6032980000000001", 50000)
    cloud.wait_for("/api/v2/gate/out", timeout=15)
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open relay")
    reader.control("POST", "remove")
    kill(lane)
    lane.set_input(LOOP1, False)
    restart(lane)

    # The next card's deduct answer is lost and the reader did not charge it: its last
    # transaction is still the previous vehicle's.
    reader.control("POST", "script", {"command": "deduct", "action": "silent", "charge": False})
    display_since, outs = len(display.requests()), len(cloud.requests("/api/v2/gate/out"))
    arrive(lane, cloud, display, "B 2 FREE")
    tap(reader, "6032980000000002", 50000)
    lane.wait_for_console(r"deduct fallback record does not match this charge", timeout=30)
    wait_until(lambda: CHECKING in [r["json"]["message"] for r in display.requests("/wait", since=display_since)],
               what="the please-wait screen")
    time.sleep(3.0)  # a look-up or two more
    assert len(cloud.requests("/api/v2/gate/out")) == outs
    assert lane.output_level(RELAY_OPEN) == 0
    assert reader_commands(reader).count("deduct") == 2
    assert reader.control("GET", "state")["card"]["balance"] == 50000
    assert len(settlement_rows(lane)) == 1
    assert not qris_invited(display)
    lane.assert_not_crashed()


def test_killed_between_charge_and_settlement_records_the_charge_at_restart(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    arrive(lane, cloud, display, "B 3 KILL")
    # The reader charges the card; its answer is lost, so the controller is still waiting for it
    # when it is killed.
    reader.control("POST", "script", {"command": "deduct", "action": "silent"})
    tap(reader, "6032980000000033", 50000)
    wait_until(lambda: "deduct" in reader_commands(reader), timeout=15, what="the deduct")
    intents = (lane.dir / "deduct_pending.csv").read_text().splitlines()
    assert len(intents) == 2 and ",6032980000000033," in intents[1] and intents[1].endswith(",pending")
    kill(lane)
    assert reader.control("GET", "state")["card"]["balance"] == 45000
    assert not settlement_rows(lane)

    # Restarted with the vehicle still on loop 1.
    restart(lane)
    lane.wait_for_console(r"pending deduct of transaction \S+: the card was charged")
    (row,) = settlement_rows(lane)
    assert row[4] == "6032980000000033" and row[7] == "5000"
    exits = (lane.dir / FAILED_FILE).read_text().splitlines()
    assert len(exits) == 2 and ",6032980000000033," in exits[1]
    assert (lane.dir / "deduct_pending.csv").read_text().splitlines()[-1].endswith(",closed")
    assert "help" in [r["form"]["type"] for r in cloud.requests("/api/v2/gate/ask-help")]
    time.sleep(3.0)  # the session polls the vehicle still on loop 1
    assert reader_commands(reader).count("deduct") == 1
    assert reader.control("GET", "state")["card"]["balance"] == 45000
    assert len(settlement_rows(lane)) == 1
    assert lane.output_level(RELAY_OPEN) == 0
    lane.assert_not_crashed()
