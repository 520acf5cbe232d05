"""An exit lane paid by prepaid card, with the card reader emulated on a pseudo-terminal: the
plate check, the rate, the deduction, the exit report, the settlement row and the barrier."""

import csv
import os
import sys
import time

import pytest

from lane import Lane
from test_entry_lane import LIMIT_DOWN, LOOP1, RELAY_OPEN, free_port, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "sim"))
from peers import FakePeer  # noqa: E402


@pytest.fixture
def reader(tmp_path):
    peer = FakePeer("card_emulator.py", str(tmp_path / "reader"))
    peer.start()
    peer.pty = peer.control("GET", "state")["pty"]
    yield peer
    peer.stop()


@pytest.fixture
def exit_lane(tmp_path, binary, cloud, display, reader):
    lane = Lane(tmp_path, binary, cloud, display, gate_id="G2")
    cloud.control("POST", "gate", {"gate_id": "G2", "properties": {
        "webserver_base_url": f"127.0.0.1:{free_port()}", "check_lpr_delay": "100",
        "payment_port": reader.pty}})
    lane.card_port = reader.pty  # start() hands it to the cloud again
    lane.set_input(LIMIT_DOWN, True)
    lane.write_config()
    lane.start()
    lane.wait_for_console(r"Web server listen on")
    time.sleep(1.2)
    yield lane
    lane.close()
    print(f"--- controller console ---\n{lane.console_tail(200)}")


def test_card_payment_from_arrival_to_the_open_barrier(exit_lane, cloud, display, reader):
    lane = exit_lane
    cloud.control("POST", "visit", {"plate": "B 4242 XYZ", "gate_id": "G1"})
    cloud.control("POST", "camera", {"gate_id": "G2", "plate": "B 4242 XYZ"})

    lane.set_input(LOOP1, True)
    cloud.wait_for("/api/v2/gate/out/check-lpr")
    alert = display.wait_for("/alert")[-1]["json"]
    assert alert["custom_code"] == "411"
    assert alert["message"] == "Silahkan tempelkan kartu atau scan tiket\nB 4242 XYZ"

    reader.control("POST", "card", {"type": 5, "number": "6032980000001234", "balance": 50000})
    rate = cloud.wait_for("/api/v2/check-parking-rates", timeout=15)[0]["form"]
    assert rate["ticket_id"] == "6032980000001234"
    payment = display.wait_for("/payment", timeout=10)[0]["json"]
    assert payment["license_plate"] == "B 4242 XYZ"
    assert payment["total_price"].startswith("Rp ")

    out = cloud.wait_for("/api/v2/gate/out", timeout=15)[0]["form"]
    assert out["paymentcard_number"] == "6032980000001234"
    assert out["transaction_data"]
    wait_until(lambda: any(a["json"]["message"] == "Transaksi berhasil" for a in display.requests("/alert")),
               what="Transaksi berhasil")
    goodbye = display.wait_for("/gate_out")[-1]["json"]
    assert goodbye["message"] == "Selamat Jalan"
    assert goodbye["prepaid_balance"].startswith("Rp ")
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open relay")

    # One settlement row; the delivered exit is not left in the failed-transaction file.
    settlement = list((lane.dir / "log_deduct").glob("*:G2.csv"))
    assert len(settlement) == 1
    rows = list(csv.reader(settlement[0].open()))
    assert rows[0][0] == "TrxID" and len(rows) == 2
    assert rows[1][9] == settlement[0].name
    failed = list(csv.reader((lane.dir / "log_failed_transaction.csv").open()))
    assert len(failed) == 1  # the header only
    lane.assert_not_crashed()


def test_undelivered_exit_stays_in_the_failed_transaction_file(exit_lane, cloud, display, reader):
    lane = exit_lane
    cloud.control("POST", "visit", {"plate": "B 7 QQ", "gate_id": "G1"})
    cloud.control("POST", "camera", {"gate_id": "G2", "plate": "B 7 QQ"})
    cloud.script("/api/v2/gate/out", status=500, raw="<html>down</html>")
    lane.set_input(LOOP1, True)
    cloud.wait_for("/api/v2/gate/out/check-lpr")
    reader.control("POST", "card", {"type": 5, "number": "6032980000005678", "balance": 90000})
    cloud.wait_for("/api/v2/gate/out", timeout=20)
    # The driver paid: the barrier opens all the same, and the exit waits in the file.
    wait_until(lambda: any(a["json"]["message"] == "Transaksi berhasil" for a in display.requests("/alert")),
               what="Transaksi berhasil")
    rows = list(csv.reader((lane.dir / "log_failed_transaction.csv").open()))
    assert len(rows) == 2 and rows[1][0] == "G2" and rows[1][4] == "6032980000005678"
