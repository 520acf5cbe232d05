"""Money safety at the exit: amounts the reader cannot take as they stand are refused, the relays
go low at start before the back end is asked anything, and the failed-transaction file keeps
every undelivered exit across a torn last line."""

import signal
import time

import pytest

from lanes import (LOOP1, RELAY_CLOSE, RELAY_OPEN, exit_lane, reader, reader_commands, start_lane,  # noqa: F401
                   wait_until)
from test_exit_payments import arrive, rate_answer, succeeded, tap

FAILED_FILE = "log_failed_transaction.csv"
HEADER = "GateID,TrxID,Settlement,CardType,CardNumber,PlateNumber,Date,QR,ParkingRate,AmountFine,AmountTotal\n"
OLDER = "G2,TRX-OLDER,05aa,BCA FLAZZ Card,6032980000000777,B 7 OLD,2025-12-14 08:00:00,,5000,0,5000\n"


def kill(lane):
    """Ends the controller as a power cut or the OOM killer would: no clean-up at all."""
    lane.stopped_by_test = True
    lane.process.send_signal(signal.SIGKILL)
    lane.process.wait()
    lane._reader.join(5)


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
    # The back end is slow to answer the restarted controller.
    cloud.script("/api/v1/login", delay=4.0)
    since = len(cloud.requests())
    lane.start()
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 0 and lane.output_level(RELAY_CLOSE) == 0,
               timeout=3, what="both relays low")
    assert not cloud.requests("/api/v2/gate/list", since=since), "relays waited for the gate parameters"
    lane.wait_for_console(r"Relays of the previous run driven low")
    lane.wait_for_console(r"Web server listen on", timeout=20)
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
