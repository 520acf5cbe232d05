"""The operator's remote control through the lane's local API: each command's main path and its
refusals, checked by what the lane does (relays, screens, prompts, back-end requests, files and
the exit status)."""

import os
import stat
import threading
import time

import pytest
import yaml

from lanes import (LIMIT_DOWN, LIMIT_UP, LOOP1, LOOP2, RELAY_CLOSE, RELAY_OPEN, alerts, api, command,  # noqa: F401
                   exit_lane, last_seq, prompts, reader, relay_pulses, start_lane, wait_until)

PAY_PROMPT = "silahkan_gunakan_qris_untuk_melakukan_pembayaran.mp3"


def vehicle_checked(lane, cloud, kind="in"):
    """A vehicle on loop 1 whose plate the back end has checked."""
    lane.set_input(LOOP1, True)
    return cloud.wait_for(f"/api/v2/gate/{kind}/check-lpr")[0]


def arrive_at_exit(lane, cloud, display, plate):
    visit = cloud.control("POST", "visit", {"plate": plate, "gate_id": "G1"})
    cloud.control("POST", "camera", {"gate_id": "G2", "plate": plate})
    vehicle_checked(lane, cloud, "out")
    wait_until(lambda: any(a["custom_code"] == "411" for a in alerts(display)), what="the 411 alert")
    return visit


def rate_body(visit, rate, fine="0", **extra):
    return {"transaction_id": visit["transaction_id"], "parking_rate": rate, "amount_fine": fine,
            "qris_value": "", "in_date": visit["in_date"], "out_date": "", "plate_number": visit["plate"],
            "lpr_data": "", "image": {"license_plate": "", "vehicle": "", "face": ""}, "generate_qris": True,
            **extra}


def test_set_lpr_needs_a_vehicle_then_invites_the_driver(lane, cloud, display):
    start_lane(lane, cloud)
    lpr = {"transaction_id": "TRX-MOBILE", "plate_number": "B 77 MOB", "lpr_data": "{}", "lpr_detected": 0}
    assert command(lane, "set_lpr", lpr) == {"status": False, "message": "there is no vehicle detected"}
    assert alerts(display) == []

    vehicle_checked(lane, cloud)
    assert command(lane, "set_lpr", lpr) == {"status": True, "message": "success"}
    alert = wait_until(lambda: [a for a in alerts(display)
                                if a["message"] == "Silakan tempelkan kartu atau tekan tombol tiket"],
                       what="the set-LPR alert")[-1]
    assert alert["custom_code"] == "111"
    wait_until(lambda: "silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3" in prompts(lane), what="the prompt")

    # lpr_detected 0 still marks the plate as read: a card now registers the entry with it.
    command(lane, "set_nfc", {"status": 1, "raw": "r", "card_type": "BCA Flazz", "card_number": "6013500000000001"})
    gate_in = cloud.wait_for("/api/v2/gate/in")[0]["form"]
    assert gate_in["credentials_type"] == "paymentcard"
    assert gate_in["ticket_id"] == "6013500000000001"
    assert (gate_in["plate_number"], gate_in["transaction_id"]) == ("B 77 MOB", "TRX-MOBILE")
    lane.assert_not_crashed()


def test_a_plate_set_while_the_plate_check_runs_outlasts_its_answer(lane, cloud, display):
    start_lane(lane, cloud)
    cloud.control("POST", "camera", {"gate_id": "G1", "plate": "B 1 CAM"})
    cloud.control("POST", "script", {"path": "/api/v2/gate/in/check-lpr", "delay": 1.5})
    vehicle_checked(lane, cloud)
    lpr = {"transaction_id": "TRX-MOBILE", "plate_number": "B 77 MOB", "lpr_data": "{}", "lpr_detected": 1}
    assert command(lane, "set_lpr", lpr) == {"status": True, "message": "success"}
    lane.wait_for_console(r"plate set from mobile during the LPR check is kept")

    command(lane, "set_nfc", {"status": 1, "raw": "r", "card_type": "BCA Flazz", "card_number": "6013500000000002"})
    gate_in = cloud.wait_for("/api/v2/gate/in")[0]["form"]
    assert (gate_in["plate_number"], gate_in["transaction_id"]) == ("B 77 MOB", "TRX-MOBILE")
    lane.assert_not_crashed()


def test_remote_open_and_close_at_the_entry(lane, cloud, display):
    start_lane(lane, cloud)
    assert command(lane, "set_state", {"state": "up"}) == {"status": False, "message": "invalid state"}
    assert relay_pulses(lane, RELAY_OPEN, 0.5) == 0

    opened = command(lane, "set_state", {"state": "open", "reason": "operator", "plate_number": "B 5 OPN",
                                         "member_name": "Ani", "in_date": "2025-01-31 08:00:00"})
    assert opened == {"status": True, "message": "success"}
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open pulse")
    welcome = display.wait_for("/gate_in")[-1]["json"]
    assert (welcome["message"], welcome["license_plate"]) == ("Selamat Datang", "B 5 OPN")
    wait_until(lambda: "selamat_datang.mp3" in prompts(lane), what="the welcome prompt")

    # Closing with nothing under the barrier: close pulse, lane reset, standby.
    since = last_seq(display)
    assert command(lane, "set_state", {"state": "close"}) == {"status": True, "message": "success"}
    wait_until(lambda: lane.output_level(RELAY_CLOSE) == 1, what="the close pulse")
    display.wait_for("/standby", since=since)
    lane.wait_for_console(r"reset control\.")

    # A vehicle in front of the barrier: refused, nothing moves and nothing is reset.
    lane.set_input(LOOP2, True)
    time.sleep(0.5)
    resets = lane.console.count("reset control.")
    refused = command(lane, "set_state", {"state": "close"})
    assert refused == {"status": False, "message": "can not close gate. a vehicle detected in front of gate"}
    assert relay_pulses(lane, RELAY_CLOSE, 0.8) == 0
    assert lane.console.count("reset control.") == resets
    lane.wait_for_console(r"can not close gate when loop 2 detected")
    lane.assert_not_crashed()


def test_remote_open_at_the_exit_says_goodbye(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    command(lane, "set_state", {"state": "open", "plate_number": "B 9 BYE", "in_date": "2025-01-31 08:00:00",
                                "out_date": "2025-01-31 09:05:07.250"})
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open pulse")
    goodbye = display.wait_for("/gate_out")[-1]["json"]
    assert goodbye["message"] == "Selamat jalan"  # lower-case j on the remote open, as the peers know it
    assert goodbye["license_plate"] == "B 9 BYE"
    assert goodbye["duration"] == "1 jam 5 menit 7.250 detik"
    wait_until(lambda: "selamat_jalan.mp3" in prompts(lane), what="the goodbye prompt")
    lane.assert_not_crashed()


def config_mode(lane) -> int:
    return stat.S_IMODE(os.stat(lane.dir / "config.yaml").st_mode)


def test_lock_state_is_kept_and_the_config_file_rewritten_safely(lane, cloud):
    start_lane(lane, cloud)
    cfg = lane.dir / "config.yaml"
    os.chmod(cfg, 0o644)
    before = yaml.safe_load(cfg.read_text())

    assert command(lane, "set_lock_state", {"state": "lock"}) == {"status": True, "message": "success"}
    status, state = api(lane, "GET", "/api/v1/gate/get_gate_state")
    assert (status, state["state"]) == (200, "lock")
    assert yaml.safe_load(cfg.read_text()) == before
    assert config_mode(lane) == 0o600

    # A locked lane leaves the barrier up behind a vehicle.
    lane.set_input(LOOP2, True)
    time.sleep(0.8)
    lane.set_input(LOOP2, False)
    lane.wait_for_console(r"gate in lock state")
    assert relay_pulses(lane, RELAY_CLOSE, 1.0) == 0

    for bad in ("open", "../../etc/passwd", "lock; reboot", ""):
        assert command(lane, "set_lock_state", {"state": bad}) == {"status": False,
                                                                   "message": f"{bad} is invalid command"}
    assert api(lane, "GET", "/api/v1/gate/get_gate_state")[1]["state"] == "lock"

    # Requests at once: every one answered, the file whole afterwards, no temporary file left.
    answers = []

    def flip(state):
        answers.append(command(lane, "set_lock_state", {"state": state}))

    tasks = [threading.Thread(target=flip, args=("lock" if i % 2 else "unlock",)) for i in range(8)]
    for t in tasks:
        t.start()
    for t in tasks:
        t.join()
    assert answers == [{"status": True, "message": "success"}] * 8
    assert yaml.safe_load(cfg.read_text()) == before
    assert sorted(p.name for p in lane.dir.iterdir() if p.name.startswith("config")) == ["config.yaml"]

    # A file that cannot be read as a configuration is never replaced by a partial one.
    damaged = "base_url: [" + before["base_url"] + "\npassword: keep-me\n"
    cfg.write_text(damaged)
    refused = command(lane, "set_lock_state", {"state": "unlock"})
    assert refused["status"] is False and "Parsing file config.yaml error" in refused["message"]
    assert cfg.read_text() == damaged
    assert "lane-secret" not in lane.console  # the password is never logged
    lane.assert_not_crashed()


def test_card_reports_at_the_entry(lane, cloud, display):
    start_lane(lane, cloud)
    assert command(lane, "set_nfc", {"status": 0}) == {"status": True, "message": "success"}
    retap = wait_until(lambda: [a for a in alerts(display)
                                if a["message"] == "Silahkan tempelkan kembali kartu Anda"], what="the re-tap alert")
    assert retap[-1]["custom_code"] == ""
    wait_until(lambda: "tap_kembali_kartu_anda.mp3" in prompts(lane), what="the re-tap prompt")

    for unsupported in ("Visa Debit", "KTM Card", "Member Card", "bca flazz"):
        since = last_seq(display)
        command(lane, "set_nfc", {"status": 1, "raw": "x", "card_type": unsupported, "card_number": "1"})
        alert = display.wait_for("/alert", since=since)[-1]["json"]
        assert (alert["custom_code"], alert["message"]) == (
            "420", "Kartu prepaid yang Anda gunakan tidak didukung oleh sistem"), unsupported

    command(lane, "set_nfc", {"status": 1, "raw": "x", "card_type": "BRI Brizzi", "card_number": "6013"})
    lane.wait_for_console(r"detected card number, but no vehicle detected")
    assert cloud.requests("/api/v2/gate/in") == []

    assert command(lane, "set_nfc_status", {"status": 0}) == {"status": False, "message": "status should be 1"}
    assert command(lane, "set_nfc_status", {"status": 1}) == {"status": True, "message": "success"}
    lane.assert_not_crashed()


def test_parking_rate_is_refused_at_an_entry(lane, cloud):
    start_lane(lane, cloud)
    vehicle_checked(lane, cloud)
    answer = command(lane, "set_parking_rate", {"parking_rate": "5000"})
    assert answer == {"status": False, "message": "can not set parking rate in virerud in"}
    lane.assert_not_crashed()


def test_operator_rate_shows_the_payment_screen_and_blocks_a_new_plate(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    visit = cloud.control("POST", "visit", {"plate": "B 70 RTE", "gate_id": "G1"})
    assert command(lane, "set_parking_rate", rate_body(visit, "7000")) == {
        "status": False, "message": "there is no vehicle detected"}

    arrive_at_exit(lane, cloud, display, "B 70 RTE")
    since = last_seq(display)
    asked = time.monotonic()
    assert command(lane, "set_parking_rate", rate_body(visit, "7000", "3000")) == {"status": True,
                                                                                 "message": "success"}
    # The answer follows the rate's half-second settling time.
    assert time.monotonic() - asked >= 0.5
    payment = display.wait_for("/payment", since=since)[0]["json"]
    assert payment["message"] == "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran"
    assert payment["total_price"] == "Rp 10.000"
    assert cloud.wait_for("/api/v2/gate/generate-qris")[0]["form"]["transaction_id"] == visit["transaction_id"]
    wait_until(lambda: PAY_PROMPT in prompts(lane), what="the QRIS prompt")

    refused = command(lane, "set_lpr", {"plate_number": "B 1 NEW", "lpr_detected": 1})
    assert refused == {"status": False,
                       "message": "parking rate has been checked. Please reset gate to retry the transaction"}
    assert relay_pulses(lane, RELAY_OPEN, 0.5) == 0
    lane.assert_not_crashed()


@pytest.mark.parametrize("rate,fine", [("abc", ""), ("-5000", ""), ("5000", "-5000"), ("nan", ""),
                                       ("1e400", ""), ("99999999999", "")])
def test_garbage_rate_is_refused_and_the_barrier_stays_down(exit_lane, cloud, display, reader, rate, fine):
    lane = start_lane(exit_lane, cloud)
    visit = arrive_at_exit(lane, cloud, display, "B 13 BAD")
    answer = command(lane, "set_parking_rate", rate_body(visit, rate, fine))
    assert answer["status"] is False and answer["message"].startswith("invalid "), answer
    assert relay_pulses(lane, RELAY_OPEN, 1.0) == 0
    assert cloud.requests("/api/v2/gate/out") == []
    assert display.requests("/payment") == []
    lane.assert_not_crashed()


def test_free_exit_completes_once(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    visit = arrive_at_exit(lane, cloud, display, "B 0 FRE")
    assert command(lane, "set_parking_rate", rate_body(visit, "0", "")) == {"status": True, "message": "success"}
    out = cloud.wait_for("/api/v2/gate/out")[0]["form"]
    assert out["transaction_id"] == visit["transaction_id"]
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open pulse")
    paid = [r["json"] for r in display.requests("/payment")]
    assert paid[0]["message"] == "Transaksi sudah dibayar"

    again = command(lane, "set_parking_rate", rate_body(visit, "0", ""))
    assert again == {"status": False, "message": "transaction already completed"}
    time.sleep(0.5)
    assert len(cloud.requests("/api/v2/gate/out")) == 1
    lane.assert_not_crashed()


def test_rate_and_reset_wait_for_an_exit_report_in_flight(exit_lane, cloud, display, reader):
    lane = start_lane(exit_lane, cloud)
    visit = arrive_at_exit(lane, cloud, display, "B 2 SLW")
    cloud.script("/api/v2/gate/out", delay=2.5)
    command(lane, "set_parking_rate", rate_body(visit, "0", ""))
    cloud.wait_for("/api/v2/gate/out")
    assert command(lane, "set_parking_rate", rate_body(visit, "0", "")) == {
        "status": False, "message": "gate out has taken by another process"}
    assert command(lane, "reset_transaction", {"gate_id": "G2"}) == {
        "status": False, "message": "GateOut transaction in progress"}
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open pulse")
    assert len(cloud.requests("/api/v2/gate/out")) == 1
    lane.assert_not_crashed()


def test_reset_checks_the_waiting_vehicle_again(lane, cloud, display):
    start_lane(lane, cloud)
    first = vehicle_checked(lane, cloud)["form"]
    since = last_seq(display)
    assert command(lane, "reset_transaction", {"gate_id": "G1"}) == {"status": True, "message": "success"}
    display.wait_for("/standby", since=since)
    checks = cloud.wait_for("/api/v2/gate/in/check-lpr", count=2)
    assert checks[1]["form"]["tracking_code"] != first["tracking_code"]
    lane.assert_not_crashed()


JOURNAL = """#!/bin/sh
/usr/bin/python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' journalctl "$@" >> "$VIRERUD_TEST_COMMAND_LOG"
printf '%s\\n' 'Jan 02 08:00:01 board virerud[1]: [INFO ] [CONTROL]: reset control.' \\
               'Jan 02 08:00:02 board virerud[1]: [INFO ] [GPIO   ]: loop 1 fall'
if [ -n "$JOURNAL_BYTES" ]; then head -c "$JOURNAL_BYTES" /dev/zero | tr '\\0' 'x'; fi
"""


def journal(lane, **body):
    request = {"date_since": "2025-01-02", "hour_since": "08:00", "date_until": "2025-01-02",
               "hour_until": "09:00:00", "tag": "", **body}
    return api(lane, "GET", "/api/v1/gate/logger", request, timeout=60)


def test_journal_extract(lane, cloud):
    lane._write_command("journalctl", JOURNAL)
    start_lane(lane, cloud)
    status, answer = journal(lane)
    assert (status, answer["status"], answer["message"]) == (200, True, "success")
    assert "loop 1 fall" in answer["data"] and "reset control." in answer["data"]
    call = [c for c in lane.commands() if c[0] == "journalctl"][-1]
    assert call[1:] == ["--user", "-u", "virerud.service", "--since", "2025-01-02 08:00",
                        "--until", "2025-01-02 09:00:00"]

    status, answer = journal(lane, tag="CONTROL")
    assert answer["data"] == "Jan 02 08:00:01 board virerud[1]: [INFO ] [CONTROL]: reset control.\n"

    # Only journalctl's runs count: the start-up service checks may still be running beside.
    def journal_runs():
        return len([c for c in lane.commands() if c[0] == "journalctl"])
    calls = journal_runs()
    for bad in ({"date_since": "2025-01-02; reboot"}, {"hour_until": "$(id)"}, {"tag": "../../x"},
                {"date_until": "--output=json"}):
        status, answer = journal(lane, **bad)
        assert status == 200 and answer["status"] is False and answer["message"].startswith("invalid "), bad
    assert journal_runs() == calls
    lane.assert_not_crashed()


def test_journal_extract_is_bounded(lane, cloud):
    lane._write_command("journalctl", JOURNAL.replace('"$JOURNAL_BYTES"', '"6000000"'))
    start_lane(lane, cloud)
    status, answer = journal(lane, tag="all")
    # A journal beyond the cap is not sent: the caller narrows the window instead.
    assert (status, answer["status"]) == (200, False)
    assert answer["message"] == "output larger than 4194304 bytes"
    assert api(lane, "GET", "/api/v1/gate/ping")[0] == 200
    lane.assert_not_crashed()


def test_restart_service_ends_the_process_with_status_0(lane, cloud):
    start_lane(lane, cloud)
    started = time.monotonic()
    assert command(lane, "restart_service", None) == {"status": True, "message": "success"}
    assert lane.wait_exit(10) == 0
    assert time.monotonic() - started >= 0.9
    lane.wait_for_console(r"Restart service")


def test_camera_vision_loops_stand_in_for_the_detectors(lane, cloud, display):
    start_lane(lane, cloud)
    assert command(lane, "cv_loop_event", {"loop_status": "fall", "loop_type": "loop1"}) == {
        "status": True, "message": "cv as loop1 event success"}
    cloud.wait_for("/api/v2/gate/in/check-lpr")
    lane.wait_for_console(r"Loop 1 fall triggers from CV")
    command(lane, "cv_loop_event", {"loop_status": "fall", "loop_type": "loop1"})
    lane.wait_for_console(r"Loop 1 already in fall state, ignore CV trigger")
    # The CV vehicle counts as present for the operator's commands.
    assert command(lane, "set_lpr", {"plate_number": "B 3 CV"})["status"] is True

    since = last_seq(display)
    command(lane, "cv_loop_event", {"loop_status": "rise", "loop_type": "loop1"})
    display.wait_for("/standby", since=since)
    assert command(lane, "set_lpr", {"plate_number": "B 3 CV"})["message"] == "there is no vehicle detected"

    assert command(lane, "cv_loop_event", {"loop_status": "up", "loop_type": "loop2"}) == {
        "status": False, "message": "cv as loop2 event failed: wrong loop  status"}
    assert command(lane, "cv_loop_event", {"loop_status": "fall", "loop_type": "loop3"}) == {
        "status": False, "message": "cv as loop3 event failed: wrong loop type"}

    # The state route sets the virtual loops without running a handler.
    checks = len(cloud.requests("/api/v2/gate/in/check-lpr"))
    assert command(lane, "cv_loop_state", {"loop1_state": True, "loop2_state": False}) == {
        "status": True, "message": "set cv loop state success"}
    lane.wait_for_console(r"Set loop 1 state from CV: true")
    assert command(lane, "set_lpr", {"plate_number": "B 4 CV"})["status"] is True
    time.sleep(0.5)
    assert len(cloud.requests("/api/v2/gate/in/check-lpr")) == checks
    lane.assert_not_crashed()


def test_vehicle_lock_check_and_versions(lane, cloud, display):
    start_lane(lane, cloud)
    assert command(lane, "check-vehicle-lock", {"is_lock": True}) == {"status": True, "code": 200,
                                                                      "message": "Kendaraan terkunci"}
    alert = display.wait_for("/alert")[-1]["json"]
    assert (alert["custom_code"], alert["message"]) == (
        "115", "Kendaraan Anda masih terkunci\nBuka kunci kendaraan melalui aplikasi")
    assert command(lane, "check-vehicle-lock", {"is_lock": False})["message"] == "Kendaraan tidak terkunci"
    lane.wait_for_console(r"Vehicle unlocked")

    status, versions = api(lane, "GET", "/api/v1/gate/virerud-version")
    assert status == 200 and versions["status"] is True
    assert versions["data"]["gate"] == "G1"
    assert versions["data"]["location"] == "Sim Park"  # the location's name, not its number
    assert versions["data"]["virerud_version"] == "1.31.0-orlo"

    status, state = api(lane, "GET", "/api/v1/gate/get_gate_state")
    assert state == {"status": True, "message": "success", "position": state["position"], "state": "unlock"}
    assert state["position"] in ("opening", "opened", "closing", "closed")
    lane.assert_not_crashed()


# Large, yet with its request within the API's 64 KiB body limit (a larger body is answered 413).
BIG = "B" * 60000


@pytest.mark.parametrize("name,raw", [
    ("set_state", b'{"state": "open"'),
    ("set_state", b'{"state": 1}'),
    ("set_state", b'[]'),
    ("set_lock_state", b'{"state": ["lock"]}'),
    ("set_parking_rate", b'{"parking_rate": 5000}'),
    ("set_nfc", b'{"status": "one"}'),
    ("update-property", b'{"location_id": "12", "data": {}}'),
    ("update-property", b'{"location_id": 12, "data": {"gate_id": "G1", "relay_open_duration": 900}}'),
    ("cv_loop_state", b'{"loop1_state": "yes"}'),
])
def test_malformed_requests_change_nothing(lane, cloud, name, raw):
    start_lane(lane, cloud)
    status, answer = api(lane, "POST", f"/api/v1/gate/{name}", raw=raw)
    assert status in (200, 500), (status, answer)
    if status == 200:
        assert answer["status"] is False
    assert relay_pulses(lane, RELAY_OPEN, 0.6) == 0
    assert api(lane, "GET", "/api/v1/gate/ping")[0] == 200
    lane.assert_not_crashed()


def test_odd_values_are_plain_data(lane, cloud, display):
    start_lane(lane, cloud)
    cfg_before = (lane.dir / "config.yaml").read_text()
    odd = ["$(reboot)", "; rm -rf /", "../../etc/passwd", "line\nbreak\x07", BIG]
    for value in odd:
        assert command(lane, "set_lock_state", {"state": value})["status"] is False
        assert command(lane, "set_state", {"state": value})["message"] == "invalid state"
        answer = command(lane, "cv_loop_event", {"loop_status": value, "loop_type": "loop1"})
        assert answer["status"] is False
    assert (lane.dir / "config.yaml").read_text() == cfg_before
    command(lane, "set_state", {"state": "open", "plate_number": BIG, "member_name": "x\ny"})
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 1, what="the open pulse")
    assert display.wait_for("/gate_in")[-1]["json"]["license_plate"] == BIG
    assert api(lane, "GET", "/api/v1/gate/ping")[0] == 200
    lane.assert_not_crashed()
