"""The fake cloud's default model and its scripting, over HTTP as a lane controller sees it."""

import time

import pytest

REQUIRED = ["pinout_loop1", "pinout_loop2", "pinout_limit_up", "pinout_limit_down",
            "pinout_relay1", "pinout_relay2", "pinout_relay3", "pinout_relay4", "pinout_relay5",
            "pinout_emergency", "pinout_ticket", "qr_endpoint", "qr_vid", "qr_pid", "payment_key",
            "payment_port", "loop2_debouncing_time", "printer_vid", "printer_pid", "bridge_url",
            "gate_lock_state", "ui_base_url", "webserver_base_url", "check_lpr_delay",
            "max_opened_gate_duration", "max_life_cycle_duration", "relay_open_duration",
            "relay_close_duration", "ip"]


def test_login_token_and_gate_list(cloud, display, entry):
    refused = cloud.call("POST", "/api/v1/login",
                         form={"source": "VIRERUD", "username": "lane-g1", "password": "wrong"})[1]
    assert refused["status"] == 0 and refused["message"]

    status, _ = cloud.call("GET", "/api/v2/gate/list?location_id=12", form={"source": "VIRERUD"},
                           headers={"Authorization": "Bearer "})
    assert status == 401

    auth = {"Authorization": "Bearer " + entry.token}
    gates = cloud.call("GET", "/api/v2/gate/list?location_id=12", form={"source": "VIRERUD"},
                       headers=auth)[1]["data"]["gate_list"]
    assert [(g["gate_id"], g["type"]) for g in gates] == [("G1", "in"), ("G2", "out")]
    g1 = gates[0]["property_list"]
    assert all(isinstance(g1[key], str) for key in REQUIRED)
    assert g1["ui_base_url"] == display.url and g1["payment_port"] == "/dev/pts/77"
    for key in ("bridge_url", "ip", "webserver_base_url", "main_engine_base_url"):
        assert g1[key] == cloud.url, key
    assert g1["version_update_url"] == cloud.url + "/ota-update/qor-virerud/version.txt"
    assert cloud.call("GET", "/api/v2/gate/list?location_id=99", headers=auth)[1]["data"] == \
        {"gate_list": []}

    # A property removed by the test is absent from the next list; the feature list follows it.
    cloud.control("POST", "gate", {"gate_id": "G1", "properties": {"ip": None},
                                   "features": [{"code": "PRINTER", "name": "Printer",
                                                 "enabled": True, "feature_active": False}]})
    gates = cloud.call("GET", "/api/v2/gate/list?location_id=12", headers=auth)[1]["data"]["gate_list"]
    assert "ip" not in gates[0]["property_list"]
    package = cloud.call("GET", "/api/v1/main-engine/location-package/G1/virerud")[1]
    assert package["data"]["gate_id"] == "G1"
    assert package["data"]["features"] == [{"code": "PRINTER", "name": "Printer", "enabled": True,
                                            "feature_active": False}]

    cloud.reset()  # puts the gates back as they were at start
    gates = cloud.call("GET", "/api/v2/gate/list?location_id=12", headers=auth)[1]["data"]["gate_list"]
    assert gates[0]["property_list"]["ip"] == cloud.url


def test_visit_from_entry_to_exit(cloud, entry, exit_lane):
    """Plate check at the entry, ticket gate-in, plate check and rate at the exit, QRIS payment
    and exit; afterwards the visit is settled and refused everywhere."""
    lpr = entry.post("/api/v2/gate/in/check-lpr", gate_id="G1", vehicle_type="car",
                     plate_number="", date="2025-01-06 08:00:00", tracking_code="T1")
    assert lpr["code"] == 111
    trx, plate = lpr["data"]["transaction_id"], lpr["data"]["plate_number"]
    assert trx and plate and lpr["data"]["lpr_detected"] == 1

    gate_in = entry.post("/api/v2/gate/in", gate_id="G1", ticket_id="", credentials_type="ticket",
                         vehicle_type="car", lpr_data=lpr["data"]["lpr_data"], transaction_id=trx,
                         plate_number=plate, date="2025-01-06 08:00:00.25", tracking_code="T1")
    assert gate_in["code"] == 200
    assert "?ticket_id=TKT" in gate_in["data"]["ticket_id"]
    assert gate_in["data"]["plate_number"] == plate
    assert set(gate_in["data"]["image"]) == {"license_plate", "vehicle", "face"}
    assert entry.post("/api/v2/gate/in/check-lpr", gate_id="G1", plate_number=plate)["code"] == 412

    # The exit camera sees the vehicle that is inside.
    out_lpr = exit_lane.post("/api/v2/gate/out/check-lpr", gate_id="G2", vehicle_type="car",
                             plate_number="", date="2025-01-06 10:30:00", tracking_code="T2")
    assert (out_lpr["code"], out_lpr["data"]["transaction_id"]) == (411, trx)

    # 2 h 29 min 59.75 s: first hour plus two started hours.
    short = exit_lane.post("/api/v2/check-parking-rates", gate_id="G2", ticket_id="",
                           card_balance="8000", plate_number=plate, lpr_data="",
                           date="2025-01-06 10:30:00", tracking_code="T2")
    assert short["code"] == 612 and short["data"]["parking_rate"] == "9000"
    rate = exit_lane.post("/api/v2/check-parking-rates", gate_id="G2", ticket_id="",
                          card_balance="", plate_number=plate, lpr_data="",
                          date="2025-01-06 10:30:00", tracking_code="T2")
    assert rate["code"] == 200
    assert {k: rate["data"][k] for k in ("transaction_id", "in_date", "out_date", "parking_rate",
                                         "amount_fine", "ewallet_balance")} == {
        "transaction_id": trx, "in_date": "2025-01-06 08:00:00.25",
        "out_date": "2025-01-06 10:30:00", "parking_rate": "9000", "amount_fine": "0",
        "ewallet_balance": "0"}

    qris = exit_lane.post("/api/v2/gate/generate-qris", transaction_id=trx, gate_id="G2",
                          date="2025-01-06 10:30:00")["data"]["qris_value"]
    assert qris.startswith("000201") and "54049000" in qris
    status = "/api/v2/gate/check-xendit-status"
    assert exit_lane.post(status, transaction_id=trx)["code"] == 402
    cloud.control("POST", "pay-qris", {"transaction_id": trx})
    assert exit_lane.post(status, transaction_id=trx)["code"] == 200

    out = exit_lane.post("/api/v2/gate/out", gate_id="G2", transaction_id=trx, plate_number=plate,
                         date="2025-01-06 10:30:05", tracking_code="T2")
    assert (out["code"], out["data"]["transaction_id"]) == (200, trx)
    visit = cloud.control("GET", "state")["visits"][0]
    assert (visit["state"], visit["payment"], visit["gate_out"]) == ("out", "qris", "G2")

    assert exit_lane.post(status, transaction_id=trx)["code"] == 404
    assert exit_lane.post("/api/v2/gate/out", gate_id="G2", transaction_id=trx)["code"] == 412
    assert exit_lane.post("/api/v2/gate/out/check-lpr", gate_id="G2",
                          plate_number=plate)["code"] == 412


@pytest.mark.parametrize("credential_type, credential, presented", [
    ("paymentcard", "6032984000012345", "6032984000012345"),
    ("ticket", "TKT-QR-0042", "TKT-QR-0042"),
    ("ticket", "", "ISSUED"),  # the printed ticket's link, scanned at the exit
])
def test_exit_finds_the_visit_by_its_credential(entry, exit_lane, credential_type, credential,
                                                presented):
    gate_in = entry.post("/api/v2/gate/in", gate_id="G1", ticket_id=credential,
                         credentials_type=credential_type, plate_number="B 77 CRD",
                         date="2025-01-06 08:00:00")
    shown = gate_in["data"]["ticket_id"]
    rate = exit_lane.post("/api/v2/check-parking-rates", gate_id="G2",
                          ticket_id=shown if presented == "ISSUED" else presented,
                          card_balance="", plate_number="", date="2025-01-06 08:20:00")
    assert rate["code"] == 200
    assert rate["data"]["transaction_id"] == gate_in["data"]["transaction_id"]
    assert rate["data"]["parking_rate"] == "5000"
    unknown = exit_lane.post("/api/v2/check-parking-rates", gate_id="G2", ticket_id="NOPE",
                             plate_number="", date="2025-01-06 08:20:00")
    assert unknown["code"] == 411


def test_script_overrides_then_model_resumes(cloud, entry):
    cloud.control("POST", "visit", {"plate": "B 1 SCR", "in_date": "2025-01-06 08:00:00"})
    path = "/api/v2/check-parking-rates"
    cloud.script(path, json={"code": 611, "status": 0, "message": "scripted"}, times=2)
    cloud.script(path, delay=0.2)  # only slows the model's answer
    fields = dict(gate_id="G1", ticket_id="", plate_number="B 1 SCR", date="2025-01-06 08:10:00")
    codes, elapsed = [], []
    for _ in range(4):
        start = time.monotonic()
        codes.append(entry.post(path, **fields)["code"])
        elapsed.append(time.monotonic() - start)
    assert codes == [611, 611, 200, 200]
    assert elapsed[2] >= 0.2

    records = cloud.requests(path)
    assert [r["scripted"] for r in records] == [True, True, False, False]
    assert records[0]["headers"]["Authorization"] == "Bearer " + entry.token
    assert records[0]["form_pairs"][0] == ["source", "VIRERUD"]

    # Repeated keys are kept in order; the record shows what was on the wire.
    status, _ = cloud.call("POST", "/api/v2/gate/log/tracking", form=[("order", "1"), ("order", "2")])
    assert status == 401  # no token
    last = cloud.requests("/api/v2/gate/log/tracking")[-1]
    assert last["form_pairs"] == [["order", "1"], ["order", "2"]] and last["body"] == "order=1&order=2"

    since = cloud.requests()[-1]["seq"]
    assert cloud.control("GET", "wait", path="/api/v2/gate/ask-help", count=1, since=since,
                         timeout=0.2)["timed_out"]
    help_fields = dict(gate_id="G1", type="emergency_printer", title="Printer",
                       message="Printer tidak terhubung", lpr_data="", ticket_id="",
                       transaction_id="", date="2025-01-06 08:11:00")
    assert entry.post("/api/v2/gate/ask-help", **help_fields)["code"] == 200
    assert cloud.wait_for("/api/v2/gate/ask-help", since=since)[0]["form"]["type"] == "emergency_printer"
    assert cloud.control("GET", "state")["help"][0]["title"] == "Printer"

    cloud.reset()
    assert cloud.requests() == [] and cloud.control("GET", "state")["help"] == []


def test_bridge_log_and_connectivity(cloud):
    record = {"tag": "INDICATOR", "timestamp": "2025-01-06 08:00:00",
              "message": "{\"loop_1\":true}"}
    status, answer = cloud.call("POST", "/api/gate_log", json_body={"gate": "G1", "data": [record]})
    assert (status, answer) == (200, {"status": True, "message": "success"})
    assert cloud.control("GET", "state")["bridge"] == [{"gate": "G1", **record}]
    assert cloud.call("POST", "/api/gate_log", json_body={"gate": "G1"})[0] == 400
    assert cloud.call("GET", "/generate_204")[0] == 204


def test_bridge_keeps_each_lanes_last_indicator_and_load(cloud):
    def send(gate, tag, stamp, message):
        cloud.call("POST", "/api/gate_log", json_body={"gate": gate, "data": [
            {"tag": tag, "timestamp": stamp, "message": message}]})

    send("G1", "INDICATOR", "2025-01-06 08:00:00", '{"loop_1":true,"network":true}')
    send("G1", "INDICATOR", "2025-01-06 08:00:05", '{"loop_1":false,"network":true}')
    send("G2", "INDICATOR", "2025-01-06 08:00:06", "not json")
    for second in range(70):
        send("G1", "RESOURCES", f"2025-01-06 08:{second // 60:02d}:{second % 60:02d}",
             f'{{"cpu": {second}.00, "memory": 40.50, "temperature": 48.31}}')

    lanes = cloud.control("GET", "state")["bridge_lanes"]
    assert lanes["G1"]["indicator"] == {"timestamp": "2025-01-06 08:00:05", "loop_1": False,
                                        "network": True}
    resources = lanes["G1"]["resources"]
    assert len(resources) == 60  # ten minutes of samples
    assert resources[-1] == {"timestamp": "2025-01-06 08:01:09", "cpu": 69.0, "memory": 40.5,
                             "temperature": 48.31}
    assert "G2" not in lanes  # garbage is recorded, never shown as a lane's state


def test_camera_decides_the_plate(cloud, entry, exit_lane):
    check_in = "/api/v2/gate/in/check-lpr"
    cloud.control("POST", "camera", {"gate_id": "G1", "plate": None})
    cloud.control("POST", "camera", {"gate_id": "G1", "plate": "B 9 CAM"})
    unread = entry.post(check_in, gate_id="G1", plate_number="")
    assert (unread["code"], unread["data"]["lpr_detected"]) == (311, 0)
    read = entry.post(check_in, gate_id="G1", plate_number="")
    assert (read["code"], read["data"]["plate_number"]) == (111, "B 9 CAM")

    # A vehicle the back end never saw enter cannot leave by its plate.
    cloud.control("POST", "camera", {"gate_id": "G2", "plate": "B 404 NO"})
    assert exit_lane.post("/api/v2/gate/out/check-lpr", gate_id="G2", plate_number="")["code"] == 114
