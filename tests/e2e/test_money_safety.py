"""Money safety at the exit: amounts the reader cannot take as they stand are refused, the relays
go low at start before the back end is asked anything, the failed-transaction file keeps every
undelivered exit across a torn last line, lost answers never charge twice, a kill at any step of a
card exit loses no charge and makes none twice, and a lane that cannot record a charge does not
make it."""

import csv
import os
import signal
import subprocess
import time
from datetime import date

import pytest

from lanes import (LOOP1, RELAY_CLOSE, RELAY_OPEN, alerts, exit_lane, help_types, reader,  # noqa: F401
                   reader_commands, start_lane, wait_until)
from test_exit_payments import arrive, drive_through, rate_answer, settlement_rows, succeeded, tap
from test_updates import Companion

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


def test_vehicle_backing_off_during_the_deduct_is_charged_recorded_and_left_closed(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    arrive(lane, cloud, display, "B 5 BACK")
    # The reader takes its time answering the deduct; meanwhile the vehicle backs off loop 1.
    reader.control("POST", "script", {"command": "deduct", "action": "status", "delay": 3.0})
    tap(reader, "6032980000000055", 50000)
    wait_until(lambda: "deduct" in reader_commands(reader), timeout=15, what="the deduct")
    lane.set_input(LOOP1, False)
    lane.wait_for_console(r"reset control\.")

    lane.wait_for_console(r"card charged for transaction \S+ but no vehicle to let out: operator called", timeout=20)
    assert reader.control("GET", "state")["card"]["balance"] == 45000
    (row,) = settlement_rows(lane)
    assert row[4] == "6032980000000055" and row[7] == "5000"
    outs = cloud.requests("/api/v2/gate/out")
    assert [o["form"]["paymentcard_number"] for o in outs] == ["6032980000000055"]
    assert (lane.dir / FAILED_FILE).read_text() == HEADER  # delivered, so its row went again
    assert "help" in [r["form"]["type"] for r in cloud.requests("/api/v2/gate/ask-help")]
    time.sleep(1.5)
    assert lane.output_level(RELAY_OPEN) == 0
    assert not succeeded(display)
    assert reader_commands(reader).count("deduct") == 1
    lane.assert_not_crashed()


# --- a crash at every step of a card exit ----------------------------------------------------------

CARD, BALANCE, FEE = "6032980000000077", 50000, 5000


def failed_rows(lane):
    path = lane.dir / FAILED_FILE
    return list(csv.reader(path.open()))[1:] if path.exists() else []


def open_intents(lane):
    path = lane.dir / "deduct_pending.csv"
    rows = list(csv.reader(path.open()))[1:] if path.exists() else []
    pending = []
    for row in rows:
        if row[-1] == "pending":
            pending.append(row[:-1])
        elif row[-1] == "closed" and row[:-1] in pending:
            pending.remove(row[:-1])
    return pending


def settlement_path(lane):
    return lane.dir / "log_deduct" / f"{date.today():%Y-%m-%d}:G2.csv"


def charged(reader) -> int:
    spent = BALANCE - reader.control("GET", "state")["card"]["balance"]
    assert spent % FEE == 0, spent
    return spent // FEE


# Each step: what holds the controller there (before the card is tapped), when it is there, and
# what the test undoes before the restart.
# The held back-end calls are dropped, never answered: a late answer would land in the next test.
def hold_rate_check(lane, cloud, reader):
    cloud.script("/api/v2/check-parking-rates", delay=6.0, drop=True)


def hold_deduct_unsent(lane, cloud, reader):
    # The frame never reaches the card: the reader stays silent and charges nothing.
    reader.control("POST", "script", {"command": "deduct", "action": "silent", "charge": False})


def hold_deduct_answer(lane, cloud, reader):
    reader.control("POST", "script", {"command": "deduct", "action": "status", "delay": 30})


def hold_settlement_write(lane, cloud, reader):
    # A reader-less pipe in place of the day's settlement file: its open blocks until the kill.
    settlement_path(lane).parent.mkdir(exist_ok=True)
    os.mkfifo(settlement_path(lane))


def hold_exit_row(lane, cloud, reader):
    # The companion service reads the failed-transaction file for as long as it is there: the
    # exit flow waits for it right after the settlement row.
    lane.companion = Companion(lane.sysroot / "tmp/virerud_uds/uds.sock", csv_state="busy")


def hold_gate_out(lane, cloud, reader):
    cloud.script("/api/v2/gate/out", delay=10.0, drop=True)


def no_hold(lane, cloud, reader):
    pass


def deduct_sent(lane, cloud, reader):
    return "deduct" in reader_commands(reader)


def deduct_answered(lane, cloud, reader):
    if reader.control("GET", "state")["last_transaction"] is None:
        return False
    time.sleep(0.8)  # the answer's quiet end, then the controller's own writes up to the pipe
    return True


def settlement_written(lane, cloud, reader):
    return bool(settlement_rows(lane))


def exit_row_removed(lane, cloud, reader):
    return cloud.requests("/api/v2/gate/out") and not failed_rows(lane)[1:]


STEPS = {
    "card-read": (hold_rate_check, lambda lane, cloud, reader: cloud.requests("/api/v2/check-parking-rates")),
    "intent-written": (hold_deduct_unsent, deduct_sent),
    "deduct-sent": (hold_deduct_answer, deduct_sent),
    "deduct-answered": (hold_settlement_write, deduct_answered),
    "settlement-written": (hold_exit_row, settlement_written),
    "gate-out-sent": (hold_gate_out, lambda lane, cloud, reader: cloud.requests("/api/v2/gate/out")),
    "exit-row-removed": (no_hold, exit_row_removed),
}


def undo_holds(lane):
    if getattr(lane, "companion", None):
        lane.companion.close()
        (lane.sysroot / "tmp/virerud_uds/uds.sock").unlink()
    if settlement_path(lane).is_fifo():
        settlement_path(lane).unlink()


@pytest.mark.parametrize("step", list(STEPS))
def test_killed_at_each_step_of_a_card_exit_charges_at_most_once_and_loses_nothing(
        exit_lane, cloud, display, reader, step):
    hold, reached = STEPS[step]
    (exit_lane.dir / FAILED_FILE).write_text(HEADER + OLDER)  # another visit's undelivered exit
    lane = start_lane(exit_lane, cloud)
    arrive(lane, cloud, display, "B 7 KILL")
    hold(lane, cloud, reader)
    tap(reader, CARD, BALANCE)
    wait_until(lambda: reached(lane, cloud, reader), timeout=20, what=step)
    kill(lane)
    undo_holds(lane)
    deducts = reader_commands(reader).count("deduct")
    pending = open_intents(lane)

    restart(lane)  # the vehicle is still on loop 1, its card still on the reader
    if pending:
        lane.wait_for_console(r"pending deduct of transaction \S+: ", timeout=20)
    time.sleep(2.0)  # the session polls the vehicle still on loop 1

    times = charged(reader)
    assert times <= 1
    assert reader_commands(reader).count("deduct") == deducts, "charged again after the restart"
    rows = [r for r in settlement_rows(lane) if r[4] == CARD]
    assert len(rows) == times, rows
    exits = [r for r in failed_rows(lane) if r[4] == CARD]
    outs = [o for o in cloud.requests("/api/v2/gate/out") if o["form"]["paymentcard_number"] == CARD]
    if times:
        assert rows[0][7] == str(FEE)
        assert len(exits) <= 1 and (exits or outs), "a charge neither reported nor kept for delivery"
        assert not exits or exits[0][2] == rows[0][8]
    else:
        assert not exits and not outs
    assert OLDER.rstrip("\n").split(",") in failed_rows(lane), "another visit's exit row removed"
    assert not open_intents(lane)
    assert lane.output_level(RELAY_OPEN) == 0 and lane.output_level(RELAY_CLOSE) == 0
    lane.assert_not_crashed()


def test_a_reader_silent_at_restart_keeps_the_charge_open_until_it_answers(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    arrive(lane, cloud, display, "B 6 MUTE")
    reader.control("POST", "script", {"command": "deduct", "action": "status", "delay": 30})
    tap(reader, CARD, BALANCE)
    wait_until(lambda: "deduct" in reader_commands(reader), timeout=15, what="the deduct")
    kill(lane)
    assert charged(reader) == 1

    # Restarted, the reader garbles every look-up: the charge may or may not have happened.
    for _ in range(3):
        reader.control("POST", "script", {"command": "last", "action": "badlrc"})
    restart(lane)
    lane.wait_for_console(r"pending deduct of transaction \S+: the reader does not tell whether the card was "
                          r"charged, kept open")
    assert "help" in help_types(cloud)
    assert [i[3] for i in open_intents(lane)] == [CARD]
    assert not settlement_rows(lane)
    time.sleep(2.0)
    assert reader_commands(reader).count("deduct") == 1

    # The next start hears the reader: the charge gets its rows and the intent is closed.
    kill(lane)
    restart(lane)
    lane.wait_for_console(r"pending deduct of transaction \S+: the card was charged")
    assert [r[4] for r in settlement_rows(lane)] == [CARD]
    assert [r[4] for r in failed_rows(lane)] == [CARD]
    assert not open_intents(lane)
    assert charged(reader) == 1 and reader_commands(reader).count("deduct") == 1
    lane.assert_not_crashed()


@pytest.mark.parametrize("lost", [2, 5])
def test_last_transaction_lost_again_and_again_still_charges_once(exit_lane, cloud, display, reader, lost):
    lane = start_lane(exit_lane, cloud)
    arrive(lane, cloud, display, "B 8 LOST")
    # The card is charged, the deduct answer is garbled, and so are the next look-ups.
    reader.control("POST", "script", {"command": "deduct", "action": "badlrc"})
    for _ in range(lost):
        reader.control("POST", "script", {"command": "last", "action": "badlrc"})
    tap(reader, "6032980000000088", 50000)

    out = cloud.wait_for("/api/v2/gate/out", timeout=30)[0]["form"]
    assert out["paymentcard_number"] == "6032980000000088"
    wait_until(lambda: succeeded(display), what="Transaksi berhasil")
    commands = reader_commands(reader)
    assert commands.count("deduct") == 1 and commands.count("last") == lost + 1
    assert reader.control("GET", "state")["card"]["balance"] == 45000
    assert len(settlement_rows(lane)) == 1
    assert not qris_invited(display)
    lane.assert_not_crashed()


def test_two_undelivered_exits_in_a_row_both_stay_for_delivery(exit_lane, cloud, display, reader):
    (exit_lane.dir / FAILED_FILE).write_text(HEADER + OLDER)
    lane = start_lane(exit_lane, cloud)
    cloud.script("/api/v2/gate/out", status=500, raw="unavailable", times=2)
    for n, card in enumerate(["6032980000000101", "6032980000000102", "6032980000000103"], start=1):
        since = len(display.requests())
        cloud.control("POST", "visit", {"plate": f"B {n} ROW", "gate_id": "G1"})
        cloud.control("POST", "camera", {"gate_id": "G2", "plate": f"B {n} ROW"})
        lane.set_input(LOOP1, True)
        wait_until(lambda: any(a["custom_code"] == "411" for a in alerts(display, since)), what="the 411 alert")
        tap(reader, card, 50000)
        cloud.wait_for("/api/v2/gate/out", count=n, timeout=20)
        wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open relay")
        reader.control("POST", "remove")
        drive_through(lane)
        time.sleep(1.0)

    # The first two reports failed and stay, in order, beside the older one; the third got through.
    rows = [r[4] for r in failed_rows(lane)]
    assert rows == ["6032980000000777", "6032980000000101", "6032980000000102"]
    assert [r[4] for r in settlement_rows(lane)] == ["6032980000000101", "6032980000000102", "6032980000000103"]
    assert reader_commands(reader).count("deduct") == 3
    lane.assert_not_crashed()


# --- a lane that cannot record a charge does not make it -------------------------------------------

def settlement_dir_is_a_file(lane):
    (lane.dir / "log_deduct").write_text("not a folder\n")
    return lambda: (lane.dir / "log_deduct").unlink()


def settlement_disk_full(lane):
    folder = lane.dir / "log_deduct"
    folder.mkdir()
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(folder)],
                                           capture_output=True).returncode != 0:
        pytest.skip("a small file system needs mounting rights")
    lane.unmount = folder
    settlement_path(lane).write_text(SETTLED)
    (folder / "filler").write_bytes(b"\0" * (240 * 1024))
    return lambda: (folder / "filler").unlink()


SETTLED = ("TrxID,TicketId,Date,CardName,CardNumber,AmountRate,AmountFine,AmountTotal,Settlement,CodeIdentifier\n"
           "TRX-OLDER,6032980000000777,2025-12-14 08:00:00,BCA FLAZZ Card,6032980000000777,5000,0,5000,05aa,x.csv\n")


@pytest.mark.parametrize("break_it", [settlement_dir_is_a_file, settlement_disk_full], ids=["not-a-folder", "full"])
def test_no_charge_while_the_settlement_file_cannot_take_it(exit_lane, cloud, display, reader, break_it):
    (exit_lane.dir / FAILED_FILE).write_text(HEADER + OLDER)
    try:
        mend = break_it(exit_lane)
        lane = start_lane(exit_lane, cloud)
        arrive(lane, cloud, display, "B 9 DISK")
        since = len(display.requests())
        tap(reader, "6032980000000099", 50000)
        lane.wait_for_console(r"deduct refused, the charge cannot be recorded: ")
        time.sleep(2.0)  # the session tries again at every poll
        assert "deduct" not in reader_commands(reader)
        assert reader.control("GET", "state")["card"]["balance"] == 50000
        assert help_types(cloud).count("help") == 1
        told = [a for a in alerts(display, since) if a["custom_code"] == "911"]
        assert [a["message"] for a in told] == ["Silakan tekan tombol bantuan untuk memanggil petugas"]
        assert (lane.dir / FAILED_FILE).read_text() == HEADER + OLDER
        assert not open_intents(lane)

        # Mended: the waiting vehicle's card is charged once, its row beside what was there.
        mend()
        cloud.wait_for("/api/v2/gate/out", timeout=15)
        wait_until(lambda: succeeded(display), what="Transaksi berhasil")
        assert reader_commands(reader).count("deduct") == 1
        assert reader.control("GET", "state")["card"]["balance"] == 45000
        cards = [r[4] for r in settlement_rows(lane)]
        assert cards[-1] == "6032980000000099" and len(cards) in (1, 2)
        if len(cards) == 2:
            assert settlement_path(lane).read_text().startswith(SETTLED)
        lane.assert_not_crashed()
    finally:
        if getattr(exit_lane, "unmount", None):
            exit_lane.stop()
            subprocess.run(["umount", "-l", str(exit_lane.unmount)], check=False)


def test_torn_last_line_of_the_settlement_file_is_set_aside_at_start(exit_lane, cloud, display, reader):
    path = settlement_path(exit_lane)
    path.parent.mkdir()
    path.write_text(SETTLED + "TRX-TORN,60329800")
    lane = start_lane(exit_lane, cloud)
    lane.wait_for_console(r"torn last line of log_deduct/\S+ \(17 bytes\) moved to")
    arrive(lane, cloud, display, "B 10 TORN")
    tap(reader, "6032980000000010", 50000)
    cloud.wait_for("/api/v2/gate/out", timeout=15)
    lines = path.read_text().splitlines(keepends=True)
    assert "".join(lines[:2]) == SETTLED and len(lines) == 3
    assert ",6032980000000010," in lines[2]
    assert (path.parent / (path.name + ".torn")).read_text() == "TRX-TORN,60329800\n"
    lane.assert_not_crashed()
