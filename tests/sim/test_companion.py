"""The lane's companion service answers on its socket as the controller expects: one request
object per connection, without a delimiter, one answer object back."""

import json
import os
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "sim"))
import companion  # noqa: E402


@pytest.fixture
def socket_path(tmp_path):
    path = tmp_path / "root" / "tmp" / "virerud_uds" / "uds.sock"
    process = subprocess.Popen(["/usr/bin/python3", companion.__file__, "--socket", str(path)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    while not path.exists():
        assert process.poll() is None and time.monotonic() < deadline, process.stdout.read()
        time.sleep(0.02)
    yield path
    process.terminate()
    assert process.wait(5) == 0
    assert not path.exists()


def exchange(path, command, gate_type="", csv_state=""):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(str(path))
        s.sendall(json.dumps({"command": command, "data": {"gate_type": gate_type, "hour": 0, "minutes": 0,
                                                           "csv_state": csv_state}}).encode())
        return json.loads(s.recv(1024))


def test_ping_and_the_csv_lock_over_the_socket(socket_path):
    # The controller trusts only a folder that no one else may write to.
    assert os.stat(socket_path.parent).st_mode & 0o022 == 0
    ping = exchange(socket_path, "ping", gate_type="out")
    assert ping["status"] is True
    assert ping["data"] == {"version": "1.0.0", "state": "idle", "csv_state": "idle", "gate_type": "out"}

    for state, then in (("busy", "busy"), ("", "busy"), ("idle", "idle"), ("", "idle")):
        answer = exchange(socket_path, "csv", csv_state=state)
        assert (answer["status"], answer["data"]["csv_state"]) == (True, then), state
    refused = exchange(socket_path, "csv", csv_state="locked")
    assert refused["status"] is False and refused["data"]["csv_state"] == "idle"
    assert exchange(socket_path, "reboot")["status"] is False


def test_a_lock_never_given_back_lapses(monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(companion.time, "monotonic", lambda: now[0])
    service = companion.Companion()
    service.answer({"command": "csv", "data": {"csv_state": "busy"}})
    now[0] += companion.LOCK_S - 1
    assert service.answer({"command": "csv", "data": {}})["data"]["csv_state"] == "busy"
    now[0] += 2
    assert service.answer({"command": "csv", "data": {}})["data"]["csv_state"] == "idle"
