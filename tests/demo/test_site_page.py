"""The virtual parking site in a headless browser: what `make demo` shows, and one visitor in
through the entry lane by ticket and out through the exit lane by card. Screenshots go to the
artefacts folder (DEMO_ARTIFACTS)."""

import os
import time

import pytest

from conftest import controller_runs, environment_errors

PLATE = "B 1234 DEM"
CARD = "BCA Flazz"


def lane_state(page, key):
    return page.site.lane(key)


def wait_screen(page, key, predicate, what, timeout=25):
    def check():
        screen = lane_state(page, key)["screen"]
        return screen.get("screen") and predicate(screen.get("screen"), screen.get("body") or {})
    return page.wait(check, f"lane {key}: {what}", timeout)


def visit_of(page, plate):
    return next((v for v in page.site.state()["visits"] if v["plate"] == plate), None)


def test_visit_in_by_ticket_and_out_by_card(page):
    """First, while both lanes are fresh."""
    reason = controller_runs(page.site)
    if reason:
        pytest.skip(reason)

    for key in ("in", "out"):
        wait_screen(page, key, lambda s, b: s == "standby", "the standby screen")
    page.wait(lambda: "Selamat datang" in page.text("in-display-body"), "standby on the page")
    page.shot("both-lanes-idle")

    # --- entry by ticket ---
    page.type_into("in-plate", PLATE)
    page.click("in", "camera")
    page.click("in", "arrive")
    wait_screen(page, "in", lambda s, b: s != "standby", "the invitation after the plate check")
    page.shot("entry-vehicle-on-loop-1")
    page.click("in", "ticket")
    page.wait(lambda: "TIKET MASUK" in page.text("in-paper"), "the entry ticket", 30)
    assert PLATE in page.text("in-paper")
    ticket_qr = page.driver.find_elements("css selector", "#in-paper svg.qr-code")
    assert ticket_qr, "the ticket's QR code"
    page.wait(lambda: page.text("in-barrier") == "up", "the entry barrier up", 15)
    page.wait(lambda: page.text("in-light") == "green", "the entry light green", 5)
    assert visit_of(page, PLATE)["state"] == "inside"
    page.shot("entry-ticket-printed-barrier-up")
    page.click("in", "loop2")
    page.wait(lambda: page.text("in-loop1") == "free", "the vehicle past loop 1")
    time.sleep(0.8)
    page.click("in", "leave")
    page.wait(lambda: page.text("in-barrier") == "down", "the entry barrier down", 20)
    page.shot("entry-done")

    # --- exit by card ---
    out = lane_state(page, "out")
    if out["has_reader"] and not any(r.get("command") == "initialize" for r in reader_requests(page)):
        pytest.skip("the exit lane's controller never initialised the card reader: "
                    "card payment is not built yet")
    page.type_into("out-plate", PLATE)
    page.click("out", "camera")
    page.click("out", "arrive")
    wait_screen(page, "out", lambda s, b: s != "standby", "the invitation to pay")
    page.choose("out-card-choice", CARD)
    page.click("out", "card")
    # A card pays within a second: the payment screen may be gone before the page polls again,
    # so it is looked for among the screens shown.
    page.wait(lambda: any(s["screen"] == "payment" for s in lane_state(page, "out")["screens"]),
              "lane out: the payment screen", 25)
    page.shot("exit-payment-screen")
    page.wait(lambda: page.text("out-barrier") == "up", "the exit barrier up", 30)
    assert any("Transaksi berhasil" in s["message"] for s in lane_state(page, "out")["screens"])
    page.click("out", "ticket")
    page.wait(lambda: "BUKTI PEMBAYARAN PARKIR" in page.text("out-paper"), "the receipt", 15)
    page.shot("exit-paid-barrier-up")
    page.click("out", "remove_card")
    page.click("out", "loop2")
    page.wait(lambda: page.text("out-loop1") == "free", "the vehicle past loop 1")
    time.sleep(0.8)
    page.click("out", "leave")
    page.wait(lambda: page.text("out-barrier") == "down", "the exit barrier down", 20)
    assert page.text("in-barrier") == "down"

    visit = page.wait(lambda: (v := visit_of(page, PLATE)) and v["state"] == "out" and v,
                      "the visit closed at the back end")
    assert visit["in_date"] and visit["out_date"] and visit["rate"] > 0
    assert visit["payment"] == "paymentcard"
    row = page.driver.find_element("css selector", f"#visits tr[data-trx='{visit['transaction_id']}']")
    assert "out" in row.text and "paymentcard" in row.text
    page.shot("visit-complete")
    # The card exit took the companion's lock on the failed-transaction file and gave it back.
    with open(os.path.join(page.site.folder, "out", "console.log"), errors="replace") as f:
        assert "CSV R/W state is idle, continue the process" in f.read()
    assert environment_errors(page.site) == []


def test_visit_in_by_scanned_code_and_out_by_scanned_ticket_and_cash(page):
    """A member code scanned at the entry; at the exit the same code brings up the rate and the
    attendant's cash code lets the vehicle go."""
    reason = controller_runs(page.site)
    if reason:
        pytest.skip(reason)
    plate, code = "B 5678 DEM", "MEMBER-DEMO-2"
    for key in ("in", "out"):
        wait_screen(page, key, lambda s, b: s == "standby", "the standby screen")

    # --- entry by a scanned code ---
    page.type_into("in-plate", plate)
    page.click("in", "camera")
    page.click("in", "arrive")
    wait_screen(page, "in", lambda s, b: s != "standby", "the invitation after the plate check")
    page.type_into("in-scan-text", code)
    page.click("in", "scan-text")
    page.wait(lambda: page.text("in-barrier") == "up", "the entry barrier up", 15)
    assert visit_of(page, plate)["state"] == "inside"
    page.shot("entry-by-scanned-code")
    page.click("in", "loop2")
    page.wait(lambda: page.text("in-loop1") == "free", "the vehicle past loop 1")
    time.sleep(0.8)
    page.click("in", "leave")
    page.wait(lambda: page.text("in-barrier") == "down", "the entry barrier down", 20)

    # --- exit: the code again, then the cash code ---
    page.type_into("out-plate", plate)
    page.click("out", "camera")
    page.click("out", "arrive")
    wait_screen(page, "out", lambda s, b: s != "standby", "the invitation to pay")
    page.type_into("out-scan-text", code)
    page.click("out", "scan-text")
    wait_screen(page, "out", lambda s, b: s == "payment", "the payment screen")
    page.shot("exit-rate-of-scanned-ticket")
    page.type_into("out-scan-text", "QRCASH-DEMO-2")
    page.click("out", "scan-text")
    page.wait(lambda: page.text("out-barrier") == "up", "the exit barrier up", 30)
    page.shot("exit-paid-cash-barrier-up")
    page.click("out", "loop2")
    page.wait(lambda: page.text("out-loop1") == "free", "the vehicle past loop 1")
    time.sleep(0.8)
    page.click("out", "leave")
    page.wait(lambda: page.text("out-barrier") == "down", "the exit barrier down", 20)
    visit = page.wait(lambda: (v := visit_of(page, plate)) and v["state"] == "out" and v,
                      "the visit closed at the back end")
    assert visit["payment"] == "qrcash"


def test_page_shows_both_lanes_and_drives_the_board(page):
    """Works with or without a running controller: the board, scanner and printer are the
    site's own."""
    for key, title in (("in", "Entry lane"), ("out", "Exit lane")):
        assert title in page.el(f"lane-{key}").text
        assert page.text(f"{key}-barrier") == "down"
        assert page.text(f"{key}-loop1") == "free"

    page.click("in", "loop2")  # loop 2 before loop 1
    page.wait(lambda: "no vehicle on loop 1" in page.text("in-events"), "the refusal")
    page.click("in", "arrive")
    page.wait(lambda: page.text("in-loop1") == "occupied", "loop 1 occupied")
    assert page.driver.find_elements("css selector", "#in-cars .vehicle[data-pos=loop1]")
    page.click("in", "arrive")  # a second vehicle on the same loop
    page.wait(lambda: "already occupied" in page.text("in-events"), "the second arrival refused")
    page.shot("vehicle-on-loop-1")
    page.click("in", "back_off")
    page.wait(lambda: page.text("in-loop1") == "free", "loop 1 free again")

    page.type_into("out-scan-text", "QRCASH-DEMO-1")
    page.click("out", "scan-text")
    page.wait(lambda: "scanned 'QRCASH-DEMO-1'" in page.text("out-events"), "the scan")

    # A ticket lands in the entry lane's printer: the page shows it as paper with its QR code.
    link = "http://127.0.0.1:1/ticket?ticket_id=TKTPAGE"
    store = b"\x1d(k" + bytes([len(link) + 3, 0]) + b"1P0" + link.encode()
    job = (b"\x1ba\x01\x1bE\x01TIKET MASUK\n\x1bE\x00\x1ba\x00ID           : TKTPAGE\n\x1ba\x01"
           + b"\x1d(k\x03\x001C\x05" + store + b"\x1d(k\x03\x001Q0\n\x1bd\x05\x1bm")
    path = os.path.join(page.site.folder, "in", "printer", "job-9000.bin")
    with open(path, "wb") as f:
        f.write(job)
    strip = "#in-paper .paper[data-job='job-9000.bin']"
    page.wait(lambda: page.driver.find_elements("css selector", strip), "the printed strip")
    assert "TIKET MASUK" in page.driver.find_element("css selector", strip).text
    qr = page.driver.find_elements("css selector", strip + " svg.qr-code")
    assert qr and qr[0].get_attribute("data-qr") == link
    assert qr[0].find_elements("css selector", "path")[0].get_attribute("d").count("h1v1") > 100
    page.choose("out-ticket-choice", "TKTPAGE")
    page.shot("paper-strip")
    os.remove(path)


def test_page_shows_the_bridge_records_and_the_advert(page):
    """Each lane's last indicator record and its load as the monitoring bridge received them,
    and the campaign's advert on the display."""
    reason = controller_runs(page.site)
    if reason:
        pytest.skip(reason)
    for key in ("in", "out"):
        page.wait(lambda: page.driver.find_elements("css selector", f"#{key}-indicators span[data-ind=network].on"),
                  f"lane {key}: an indicator record with the network up", 15)
        page.wait(lambda: page.driver.find_elements("css selector", f"#{key}-resources svg polyline.cpu"),
                  f"lane {key}: a resource record", 25)
        assert "47.25 °C" in page.text(f"{key}-resources")
        assert page.driver.find_elements("css selector", f"#{key}-indicators span[data-ind=limit_down].on")
        page.wait(lambda: "promo-parkir.jpg" in page.text(f"{key}-advert"), f"lane {key}: the campaign's advert")
    page.shot("monitoring-bridge")


def since_last_start(page, key):
    """The lane's console since its controller was last started (the page shows only its tail)."""
    with open(os.path.join(page.site.folder, key, "console.log"), errors="replace") as f:
        return f.read().rsplit("--- site: controller started", 1)[-1]


def lane_api(page, key, path):
    import json
    import re
    import urllib.request
    with open(os.path.join(page.site.folder, key, "console.log"), errors="replace") as f:
        port = re.findall(r"Web server listen on [\d.]+:(\d+)", f.read())[-1]
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as answer:
        return json.load(answer)


def test_a_release_offered_from_the_page_is_installed_and_the_lane_comes_back_on_it(page):
    reason = controller_runs(page.site)
    if reason:
        pytest.skip(reason)
    before = lane_state(page, "out")["controller"]
    assert page.text("out-version") == "version 1.31.0-orlo"
    page.click("out", "release")
    page.wait(lambda: "installed; controller restarted on it" in page.text("out-events"),
              "the release installed", 60)
    version = page.text("out-releases").split()[-1]
    assert version.endswith("-demo") and version != "1.31.0-orlo"
    page.wait(lambda: page.text("out-version") == f"version {version}", "the lane on the new release", 20)
    page.wait(lambda: "Virerud is up to date" in since_last_start(page, "out"),
              "the new release finds itself up to date at start", 20)
    page.shot("lane-on-new-release")
    assert lane_api(page, "out", "/api/v1/gate/version")["data"]["version"] == version
    work = os.path.join(page.site.folder, "out", "lane")
    assert os.path.exists(os.path.join(work, "virerud_1.31.0-orlo"))  # the release it replaced

    # It stays on it: no update at its start, one start for the release, the other lane untouched.
    time.sleep(2.5)
    after = lane_state(page, "out")["controller"]
    assert after["running"] and after["starts"] == before["starts"] + 1
    assert page.text("in-version") == "version 1.31.0-orlo"
    assert environment_errors(page.site) == []


def reader_requests(page):
    import json
    import urllib.request
    port = open(os.path.join(page.site.folder, "out", "card.port")).read().strip()
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/__fake/requests", timeout=5) as answer:
        return json.load(answer)["requests"]


def test_second_site_on_a_taken_port_leaves_the_running_one_alone(demo_site, binary):
    import subprocess
    env = {**os.environ, "DEMO_PORT": str(demo_site.port), "DEMO_DIR": demo_site.folder,
           "VIRERUD_BIN": binary}
    second = subprocess.run(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "..", "..",
                                                             "sim", "site.py")],
                            env=env, capture_output=True, text=True, timeout=30)
    assert second.returncode != 0
    assert "set DEMO_PORT to another port" in second.stdout + second.stderr
    assert os.path.exists(os.path.join(demo_site.folder, "in", "gpio.bin"))
    assert demo_site.lane("in")["board"]["limit_down"]


def test_ctrl_c_stops_everything(demo_site):
    assert demo_site.processes_left(), "the site's processes are visible while it runs"
    demo_site.interrupt()
    deadline = time.monotonic() + 5
    while demo_site.processes_left() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert demo_site.processes_left() == []
    assert "virtual parking site stopped" in demo_site.output
