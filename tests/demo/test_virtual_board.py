"""The virtual board as the controller sees it through the GPIO file, the scanner FIFO and the
printer folder."""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "sim"))
import virtual_board as vb  # noqa: E402

P = vb.Pins()


@pytest.fixture
def board(tmp_path):
    b = vb.VirtualBoard(vb.GpioFile(str(tmp_path / "gpio.bin")), P).start()
    yield b
    b.stop()


def inputs(board):
    data = board.gpio.snapshot()
    return {name: data[getattr(P, name)] == 0 for name in
            ("loop1", "loop2", "limit_up", "limit_down", "ticket", "emergency")}


def pulse(board, relay_pin, seconds=0.3):
    with open(board.gpio.path, "r+b") as f:  # the output level, as the controller writes it
        f.seek(vb.OUTPUT_OFFSET + relay_pin)
        f.write(b"\x01")
    time.sleep(seconds)
    with open(board.gpio.path, "r+b") as f:
        f.seek(vb.OUTPUT_OFFSET + relay_pin)
        f.write(b"\x00")


def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.02)


def test_file_starts_with_inputs_inactive_and_barrier_down(board):
    assert board.gpio.snapshot()[:64].count(1) == 63  # only limit-down (active low) is 0
    assert inputs(board) == {"loop1": False, "loop2": False, "limit_up": False, "limit_down": True,
                             "ticket": False, "emergency": False}


def test_open_pulse_lifts_over_two_seconds_then_close_pulse_lowers(board):
    start = time.monotonic()
    pulse(board, P.relay1)
    wait_for(lambda: not inputs(board)["limit_down"], 0.5)  # leaves the bottom at once
    assert not inputs(board)["limit_up"]
    wait_for(lambda: inputs(board)["limit_up"], 4)
    assert 1.6 < time.monotonic() - start < 3.0
    assert board.state()["angle"] == 90

    pulse(board, P.relay2)
    wait_for(lambda: not inputs(board)["limit_up"], 0.5)
    wait_for(lambda: inputs(board)["limit_down"], 4)
    assert board.state()["lifts"] == board.state()["drops"] == 1


def test_close_pulse_while_rising_reverses_the_arm(board):
    pulse(board, P.relay1, 0.1)
    time.sleep(0.6)
    pulse(board, P.relay2, 0.1)
    wait_for(lambda: inputs(board)["limit_down"], 3)
    assert not inputs(board)["limit_up"]


def test_light_follows_relay_4(board):
    with open(board.gpio.path, "r+b") as f:
        f.seek(vb.OUTPUT_OFFSET + P.relay4)
        f.write(b"\x01")
    wait_for(lambda: board.state()["light"] == "green", 1)


def test_vehicle_passes_only_an_open_barrier(board):
    with pytest.raises(vb.Refused, match="no vehicle on loop 1"):
        board.act("loop2")
    board.act("arrive")
    assert inputs(board)["loop1"]
    with pytest.raises(vb.Refused, match="already occupied"):
        board.act("arrive")
    with pytest.raises(vb.Refused, match="barrier is down"):
        board.act("loop2")

    pulse(board, P.relay1)
    wait_for(lambda: inputs(board)["limit_up"], 4)
    with pytest.raises(vb.Refused, match="no vehicle on loop 2"):
        board.act("leave")
    board.act("loop2")
    assert inputs(board)["loop1"] and inputs(board)["loop2"]  # passing over both loops
    with pytest.raises(vb.Refused, match="still moving from loop 1 onto loop 2: wait until loop 1 is free"):
        board.act("leave")
    wait_for(lambda: not inputs(board)["loop1"], 2)
    assert inputs(board)["loop2"]
    board.act("arrive")  # the next vehicle may queue on loop 1 meanwhile
    board.act("leave")
    assert not inputs(board)["loop2"] and inputs(board)["loop1"]
    board.act("back_off")
    assert not inputs(board)["loop1"]


def test_buttons_are_held_long_enough_for_the_sampler(board):
    board.act("ticket")
    assert inputs(board)["ticket"]
    time.sleep(0.25)
    assert inputs(board)["ticket"]  # more than two 100 ms samples
    wait_for(lambda: not inputs(board)["ticket"], 1)


def test_scanner_types_hid_reports_and_enter(tmp_path):
    scanner = vb.QrScanner(str(tmp_path / "qr.fifo")).open()
    try:
        scanner.scan("aB1:/")
        data = os.read(scanner.fd, 4096)
    finally:
        scanner.close()
    reports = [data[i:i + 8] for i in range(0, len(data), 8)]
    presses = [(r[0], r[2]) for r in reports if r[2]]
    assert presses == [(0, 4), (0x02, 5), (0, 30), (0x02, 51), (0, 56), (0, 40)]
    assert all(r == bytes(8) for r in reports[1::2])  # each key is released
    with pytest.raises(ValueError):
        vb.hid_reports("é")


def test_scanner_drain_forgets_unread_scans(tmp_path):
    scanner = vb.QrScanner(str(tmp_path / "qr.fifo")).open()
    try:
        scanner.scan("stale")
        scanner.drain()
        scanner.scan("ok")
        assert len(os.read(scanner.fd, 4096)) == 16 * 3
    finally:
        scanner.close()


def ticket_job(qr: bytes) -> bytes:
    preamble = b"\x1b{\x00\x1dL\x2a\x00\x1dW\xf0\x01\x1bt\x00"
    store = b"\x1d(k" + bytes([len(qr) + 3, 0]) + b"1P0" + qr
    return (preamble + b"\x1ba\x01\x1bE\x01TIKET MASUK\n\n\x1ba\x00Sim Park\n\x1bE\x00"
            + b"ID           : TKT000001\n\n\x1ba\x01"
            + b"\x1d(k\x04\x001A2\x00" + b"\x1d(k\x03\x001C\x05" + b"\x1d(k\x03\x001E3" + store
            + b"\x1d(k\x03\x001Q0" + b"\n" + "\u00e9".encode("cp437") + b"\n\x1bd\x05\x1bm")


def test_printed_job_decodes_to_lines_and_qr(tmp_path):
    link = b"http://127.0.0.1:1/ticket?ticket_id=TKT000001"
    (tmp_path / "job-0001.bin").write_bytes(ticket_job(link))
    (tmp_path / ".job-tmp").write_bytes(b"half")  # a job being written is not shown
    jobs = vb.PrinterTray(str(tmp_path)).jobs()
    assert [j["name"] for j in jobs] == ["job-0001.bin"]
    job = jobs[0]
    texts = [(i["text"], i["align"], i["bold"]) for i in job["items"] if i["kind"] == "text"]
    assert texts[0] == ("TIKET MASUK", "center", True)
    assert ("Sim Park", "left", True) in texts
    assert ("ID           : TKT000001", "left", False) in texts
    assert ("\u00e9", "center", False) in texts  # Code Page 437 back to text
    assert job["qr"] == [link.decode()] and job["title"] == "TIKET MASUK"
    qr = next(i for i in job["items"] if i["kind"] == "qr")
    assert qr["size"] == 5
    assert [i["kind"] for i in job["items"]][-2:] == ["feed", "cut"]
    assert not [i for i in job["items"] if i["kind"] == "unknown"]
