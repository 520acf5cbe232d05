"""The local API under abuse on loopback: many idle connections, a huge body, a client that
trickles a byte a second, a huge ota_url, a flood of keep-alive requests. After each the API
still answers a ping within 2 s, a card exit completes with its settlement row, and the
controller's resident memory stays under 64 MB."""

import csv
import http.client
import json
import os
import resource
import socket
import threading
import time

import pytest

from lane import Lane
from test_entry_lane import LIMIT_DOWN, LOOP1, free_port, wait_until
from test_exit_lane import reader  # noqa: F401  (fixture)

MAX_RSS_KB = 64 * 1024
# A sanitizer's shadow memory, quarantine and per-thread state are no measure of the controller's
# own memory: the bound holds for the normal build, where it is checked.
SANITIZED = bool(os.environ.get("VIRERUD_E2E_SANITIZER"))


@pytest.fixture
def api_lane(tmp_path, binary, cloud, display, reader):  # noqa: F811
    lane = Lane(tmp_path, binary, cloud, display, gate_id="G2")
    lane.api_port = free_port()
    cloud.control("POST", "gate", {"gate_id": "G2", "properties": {
        "webserver_base_url": f"127.0.0.1:{lane.api_port}", "check_lpr_delay": "100",
        "payment_port": reader.pty}})
    lane.card_port = reader.pty
    lane.set_input(LIMIT_DOWN, True)
    lane.write_config()
    lane.start()
    lane.wait_for_console(r"Web server listen on")
    wait_until(lambda: ping_seconds(lane.api_port, timeout=0.5) is not None, what="the API")
    time.sleep(1.2)  # the loops' first samples
    yield lane
    lane.close()
    print(f"--- controller console ---\n{lane.console_tail(80)}")


def ping_seconds(port, timeout=2.0):
    """Seconds a fresh connection's ping took, or None when it failed or was refused."""
    start = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        conn.request("GET", "/api/v1/gate/ping")
        answer = conn.getresponse()
        answer.read()
        conn.close()
    except OSError:
        return None
    return time.monotonic() - start if answer.status == 200 else None


def assert_memory_bounded(lane):
    if not SANITIZED:
        assert resident_kb(lane) < MAX_RSS_KB, f"resident memory {resident_kb(lane)} kB"


def resident_kb(lane):
    with open(f"/proc/{lane.process.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def post_raw(port, head, body_chunks, timeout=10.0):
    """Sends a request head and body chunks on a raw socket; returns the answer's status line
    (empty when the server closed without one)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(head)
        try:
            for chunk in body_chunks:
                s.sendall(chunk)
        except OSError:
            pass  # refused part-way: the answer may still be there
        data = b""
        try:
            while b"\r\n" not in data:
                got = s.recv(4096)
                if not got:
                    break
                data += got
        except OSError:
            pass
        return data.split(b"\r\n", 1)[0].decode(errors="replace")


# --- the abuses ------------------------------------------------------------------------------

def idle_connections(lane):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, 4096), hard), hard))
    held = []
    try:
        for _ in range(1500):
            s = socket.socket()
            s.settimeout(5)
            try:
                s.connect(("127.0.0.1", lane.api_port))
            except OSError:
                s.close()
                continue
            held.append(s)
        # While they are all still open, a new client is served.
        took = ping_seconds(lane.api_port)
        assert took is not None and took < 2.0, f"ping during 1,500 idle connections: {took}"
    finally:
        for s in held:
            s.close()


def huge_body(lane):
    size = 50 * 1024 * 1024
    head = (f"POST /api/v1/gate/set_nfc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {size}\r\n\r\n").encode()
    chunk = b"x" * (1024 * 1024)
    status = post_raw(lane.api_port, head, (chunk for _ in range(size // len(chunk))))
    assert status in ("HTTP/1.1 413 Payload Too Large", ""), status


def trickling_client(lane):
    # One byte a second: the request's deadline ends it while other clients are served.
    request = b"GET /api/v1/gate/ping HTTP/1.1\r\nHost: x\r\n" + b"X-Slow: " + b"a" * 40 + b"\r\n\r\n"
    ended = threading.Event()
    sent = []

    def trickle():
        with socket.create_connection(("127.0.0.1", lane.api_port), timeout=5) as s:
            for b in request:
                try:
                    s.sendall(bytes([b]))
                except OSError:
                    break
                sent.append(b)
                if ended.wait(1.0):
                    break
                # The server closing is seen as a readable end of stream.
                s.setblocking(False)
                try:
                    if s.recv(1) == b"":
                        break
                except BlockingIOError:
                    pass
                except OSError:
                    break
                s.setblocking(True)

    t = threading.Thread(target=trickle)
    started = time.monotonic()
    t.start()
    time.sleep(2.5)
    took = ping_seconds(lane.api_port)
    assert took is not None and took < 2.0, f"ping beside a trickling client: {took}"
    t.join(20)
    ended.set()
    assert not t.is_alive()
    assert len(sent) < len(request), "the trickling request was never cut"
    assert time.monotonic() - started < 15


def huge_ota_url(lane):
    conn = http.client.HTTPConnection("127.0.0.1", lane.api_port, timeout=10)
    # Over the body limit: refused before it is read.
    conn.request("POST", "/api/v1/gate/ota", json.dumps({"ota_url": "https://" + "a" * 200_000}),
                 {"Content-Type": "application/json"})
    answer = conn.getresponse()
    answer.read()
    assert answer.status == 413
    conn.close()
    # Within the limit, long enough to overflow a recursive matcher; the blank makes it invalid.
    conn = http.client.HTTPConnection("127.0.0.1", lane.api_port, timeout=10)
    conn.request("POST", "/api/v1/gate/ota", json.dumps({"ota_url": "http://" + "a" * 60_000 + " x"}),
                 {"Content-Type": "application/json"})
    answer = conn.getresponse()
    body = json.loads(answer.read())
    assert body == {"status": False, "message": "invalid ota_url: expected an http:// or https:// address"}
    conn.close()


def keep_alive_flood(lane):
    failures = []

    def client():
        conn = http.client.HTTPConnection("127.0.0.1", lane.api_port, timeout=5)
        for _ in range(1000):
            try:
                conn.request("GET", "/api/v1/gate/ping")
                r = conn.getresponse()
                r.read()
                if r.status != 200:
                    failures.append(r.status)
            except (OSError, http.client.HTTPException):
                conn.close()  # closed after its quota of requests: reconnect
                conn = http.client.HTTPConnection("127.0.0.1", lane.api_port, timeout=5)
        conn.close()

    threads = [threading.Thread(target=client) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not failures, failures[:5]


# --- after each abuse --------------------------------------------------------------------------

def card_exit_with_settlement(lane, cloud, display, reader):  # noqa: F811
    cloud.control("POST", "visit", {"plate": "B 4242 XYZ", "gate_id": "G1"})
    cloud.control("POST", "camera", {"gate_id": "G2", "plate": "B 4242 XYZ"})
    lane.set_input(LOOP1, True)
    cloud.wait_for("/api/v2/gate/out/check-lpr")
    reader.control("POST", "card", {"type": 5, "number": "6032980000001234", "balance": 50000})
    out = cloud.wait_for("/api/v2/gate/out", timeout=15)[0]["form"]
    assert out["paymentcard_number"] == "6032980000001234"

    def settled():
        files = list((lane.dir / "log_deduct").glob("*:G2.csv"))
        return files and len(list(csv.reader(files[0].open()))) == 2

    wait_until(settled, what="the settlement row")


@pytest.mark.parametrize("abuse", [idle_connections, huge_body, trickling_client, huge_ota_url, keep_alive_flood],
                         ids=lambda f: f.__name__)
def test_the_api_survives_abuse_and_the_lane_still_takes_payment(api_lane, cloud, display, reader, abuse):  # noqa: F811
    lane = api_lane
    abuse(lane)
    took = ping_seconds(lane.api_port)
    assert took is not None and took < 2.0, f"ping after {abuse.__name__}: {took}"
    assert_memory_bounded(lane)
    card_exit_with_settlement(lane, cloud, display, reader)
    assert_memory_bounded(lane)
    lane.assert_not_crashed()
    assert lane.process.poll() is None


def test_an_api_address_that_cannot_be_served_ends_the_process_with_status_1(tmp_path, binary, cloud, display,
                                                                              reader):  # noqa: F811
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    lane = Lane(tmp_path, binary, cloud, display, gate_id="G2")
    try:
        cloud.control("POST", "gate", {"gate_id": "G2", "properties": {
            "webserver_base_url": f"127.0.0.1:{taken.getsockname()[1]}", "payment_port": reader.pty}})
        lane.card_port = reader.pty
        lane.set_input(LIMIT_DOWN, True)
        lane.write_config()
        lane.start()
        # The service manager restarts a unit that failed, not one that ended cleanly.
        assert lane.wait_exit(20) == 1
        assert "Web server stopped: cannot listen on 127.0.0.1:" in lane.console, lane.console_tail(30)
        lane.assert_not_crashed()
    finally:
        lane.close()
        taken.close()
