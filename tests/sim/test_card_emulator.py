"""The card reader emulator, byte for byte on its pseudo-terminal, and its control interface."""

import json
import os
import subprocess
import time
import urllib.error
import urllib.request

import pytest
import serial

EMULATOR = os.path.join(os.path.dirname(__file__), "..", "..", "sim", "card_emulator.py")
WHEN = bytes.fromhex("14122025091530")
MID, TID = bytes.fromhex("0102030405060708"), bytes.fromhex("0a0b0c0d")
NUMBER = "6032980000001234"


def lrc(data):
    x = 0
    for b in data:
        x ^= b
    return x


class Emulator:
    def __init__(self, tmp_path, *args):
        self.stderr_path = tmp_path / "emulator.err"
        with open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                ["/usr/bin/python3", EMULATOR, "--mid", MID.hex(), "--tid", TID.hex(), *args],
                stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL)
        info = json.loads(self.process.stdout.readline())
        self.pty, self.url = info["pty"], info["control"]
        self.line = serial.Serial(self.pty, 38400, timeout=0.3)

    def stop(self):
        self.line.close()
        self.process.terminate()
        self.process.wait(5)

    def request(self, code, data=b"", wait=0.3):
        body = (len(data) + 3).to_bytes(2, "big") + bytes([0xEF, 0x01, code]) + data
        self.line.write(b"\x02" + body + bytes([lrc(body)]))
        self.line.timeout = wait
        return self.line.read(512)

    def control(self, method, name, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + "/__fake/" + name, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=5) as answer:
                return answer.status, json.loads(answer.read())
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read())


@pytest.fixture
def make_emulator(tmp_path):
    started = []

    def make(*args):
        started.append(Emulator(tmp_path, *args))
        return started[-1]

    yield make
    for emulator in started:
        emulator.stop()


def split(frame):
    """(response code, payload) after checking the frame's length field and LRC."""
    assert frame[0] == 0x02
    assert int.from_bytes(frame[1:3], "big") == len(frame) - 4
    assert lrc(frame[1:-1]) == frame[-1]
    return frame[3], frame[4:-1]


def deduct(emulator, amount, wait=0.3):
    return emulator.request(0x03, WHEN + amount.to_bytes(4, "big") + b"\x00\x01", wait)


def test_read_card_deduct_and_last_transaction(make_emulator):
    emu = make_emulator("--card", f"5:{NUMBER}:50000")
    assert split(emu.request(0x01, bytes.fromhex("a1b2"))) == (0, bytes(3) + MID + TID)
    resp, card = split(emu.request(0x02, WHEN + b"\x00\x01"))
    assert (resp, card) == (0, bytes(3) + b"\x05" + bytes.fromhex(NUMBER) + (50000).to_bytes(4, "big"))

    resp, payload = split(deduct(emu, 5000))
    assert resp == 0 and payload[:3] == bytes(3)
    assert payload[3] == 5 and payload[4:12] == MID and payload[12:16] == TID
    assert payload[16:23] == WHEN  # the reader stamps the host's date-time
    assert payload[23:31].hex() == NUMBER
    assert int.from_bytes(payload[31:35], "big") == 5000
    assert int.from_bytes(payload[35:39], "big") == 45000
    assert int.from_bytes(payload[39:43], "big") == 1
    assert split(emu.request(0x05)) == (0, payload)
    assert split(emu.request(0x04)) == (0, bytes(3))

    status, state = emu.control("GET", "state")
    assert state["card"]["balance"] == 45000
    assert state["last_transaction"]["settlement"] == payload[3:].hex()


def test_qr_payment_card_has_its_own_layout(make_emulator):
    emu = make_emulator("--card", f"9:{NUMBER}:100000")
    resp, payload = split(deduct(emu, 12000))
    assert resp == 0 and payload[3] == 9
    assert len(payload) == 91  # up to byte 86, then 4 bytes RFU
    assert int.from_bytes(payload[24:28], "big") == 12000


def test_no_card_is_silence_until_a_tap(make_emulator):
    emu = make_emulator("--card-wait", "3")
    assert emu.request(0x02, WHEN + b"\x00\x01", wait=0.5) == b""
    emu.control("POST", "card", {"type": 3, "number": NUMBER, "balance": 700})
    emu.line.timeout = 1.0
    resp, card = split(emu.line.read(21))
    assert card[3] == 3 and int.from_bytes(card[12:16], "big") == 700

    emu.control("POST", "remove")
    assert emu.request(0x02, WHEN + b"\x00\x01", wait=0.5) == b""


def test_deduct_without_card_times_out_and_short_balance_is_refused(make_emulator):
    emu = make_emulator("--card-wait", "0.2")
    assert split(deduct(emu, 5000, wait=1.0)) == (0, bytes.fromhex("011002"))
    emu.control("POST", "card", {"type": 4, "number": NUMBER, "balance": 4000})
    assert split(deduct(emu, 5000)) == (0, bytes.fromhex("011004") + b"\x04" + bytes.fromhex(NUMBER))
    assert emu.control("GET", "state")[1]["card"]["balance"] == 4000


@pytest.mark.parametrize("script, answered, resp, charged", [
    ({"action": "status", "status": "011005"}, True, 0, False),
    ({"action": "silent"}, False, None, True),
    ({"action": "silent", "charge": False}, False, None, False),
    ({"action": "resp2"}, True, 2, True),
    ({"action": "badlrc"}, True, None, True),
    ({"action": "badtime"}, True, 0, True),
])
def test_scripted_deduct_reactions(make_emulator, script, answered, resp, charged):
    emu = make_emulator("--card", f"5:{NUMBER}:50000")
    status, _ = emu.control("POST", "script", {"command": "deduct", **script})
    assert status == 200
    frame = deduct(emu, 5000)
    assert bool(frame) == answered
    if script["action"] == "badlrc":
        assert lrc(frame[1:-1]) != frame[-1]
    elif answered:
        assert split(frame)[0] == resp
    if script["action"] == "status":
        assert split(frame)[1] == bytes.fromhex("011005")
    if script["action"] == "badtime":
        assert split(frame)[1][16:18] == bytes.fromhex("3213")
    assert emu.control("GET", "state")[1]["card"]["balance"] == (45000 if charged else 50000)
    last = emu.request(0x05)
    if charged:
        assert int.from_bytes(split(last)[1][35:39], "big") == 45000
    else:
        assert split(last) == (0, bytes.fromhex("011001"))
    # The script is used up: the next deduct is a plain success.
    resp, payload = split(deduct(emu, 1000))
    assert resp == 0 and payload[:3] == bytes(3)


def test_repeat_answers_the_previous_transaction_without_charging(make_emulator):
    emu = make_emulator("--card", f"5:{NUMBER}:50000", "--script", "deduct:repeat")
    assert deduct(emu, 5000) == b""  # nothing to repeat yet
    first = deduct(emu, 5000)
    emu.control("POST", "script", {"command": "deduct", "action": "repeat"})
    assert deduct(emu, 7000) == first
    assert emu.control("GET", "state")[1]["card"]["balance"] == 45000


def test_key_is_checked_and_never_shown(make_emulator):
    key = "00112233445566778899aabbccddeeff"
    emu = make_emulator("--key", key)
    assert split(emu.request(0x01, bytes.fromhex("ffff"))) == (0, bytes.fromhex("011003"))
    assert split(emu.request(0x01, bytes.fromhex(key)))[1] == bytes(3) + MID + TID
    requests = emu.control("GET", "requests")[1]["requests"]
    assert [r["command"] for r in requests] == ["initialize", "initialize"]
    assert requests[1]["frame"] == "020013ef0101" + "*" * 34
    emu.stop()
    assert key not in emu.stderr_path.read_text()
    assert "8899aabb" not in emu.stderr_path.read_text()


@pytest.mark.parametrize("name, body", [
    ("card", {"type": 5, "number": "xyz", "balance": 1}),
    ("card", {"type": 300, "number": NUMBER, "balance": 1}),
    ("card", {"type": 5, "number": NUMBER, "balance": -1}),
    ("script", {"command": "deduct", "action": "explode"}),
    ("script", {"command": "balance", "action": "repeat"}),
    ("script", {"command": "deduct", "action": "status", "status": "01100"}),
])
def test_control_refuses_bad_input(make_emulator, name, body):
    emu = make_emulator()
    status, answer = emu.control("POST", name, body)
    assert status == 400 and answer["error"]
    assert emu.control("GET", "state")[1]["card"] is None


def test_unplug_hangs_up_the_line(make_emulator):
    emu = make_emulator("--card", f"5:{NUMBER}:50000")
    assert emu.control("POST", "unplug")[1]["plugged"] is False
    time.sleep(0.1)
    with pytest.raises(serial.SerialException):
        emu.line.write(b"\x02\x00\x03\xef\x01\x05\xe8")
        emu.line.read(10)
