#!/usr/bin/python3
"""Fake cloud: the parking back end, the main engine, the bridge and the update server of a
virtual site, in one small HTTP server on loopback.

Run:  /usr/bin/python3 sim/fake_cloud.py [--port 0] [--port-file F] [--scenario S.json]
                                         [--gate gate_id=G1,type=in,ui=URL,payment_port=PATH]...
Several gates (an entry and an exit lane) can share one fake cloud: each lane's controller logs
in, picks its own entry from the gate list and works on the same visits.

Wire protocol (what a back end has to answer for the lane controller)
=====================================================================
Back-end requests are form-encoded ("application/x-www-form-urlencoded"); every form starts
with source=VIRERUD. They carry "Authorization: Bearer <token>" and are answered with JSON
{"code": int, "status": int, "message": text, "data": {...} | null}. "code" 200 is success;
any other code is a refusal that the controller turns into a customer message. Times are local
times "YYYY-MM-DD hh:mm:ss[.fff]" (fraction without trailing zeros); amounts are whole rupiah
written as decimal texts.

POST /api/v1/login            form: username, password
    -> {"status": 1, "code": 200, "message", "token"}; refused: {"status": 0, "message": why}.
       Only the body decides; the HTTP status is not read.
GET  /api/v2/gate/list?location_id=N   (form source=VIRERUD sent as a GET body)
    -> {"status": 1, "data": {"gate_list": [gate entry, ...]}}. A gate entry holds "id",
       "gate_id", "name", "type" ("in"/"out"), "vehicle_type", "has_gate_response",
       "location_id", "location_name" and "property_list": texts for the pins
       ("pinout_loop1" ...), USB identifiers, "payment_key"/"payment_port" (card reader),
       timings, and the peers' base URLs: "ui_base_url" (display), "bridge_url",
       "ip" and "webserver_base_url" (back end), "main_engine_base_url", and the update
       server's version files "version_update_url", "version_service2_update_url",
       "version_fe_update_url". 29 properties are required (see DEFAULT_PROPERTIES).
GET  /api/v1/main-engine/location-package/<gate_id>/virerud      (no token)
    -> {"status", "code", "message", "data": {"location_id", "location_name", "gate_id",
       "package", "features": [{"code", "name", "enabled", "feature_active"}]}}. Feature codes:
       NFC, STI, MONITOR, PRINTER, SPEAKER, HELP_BTN, INTERCOM, QR_SCANNER, TICKET_BTN.
POST /api/v2/gate/in/check-lpr, /api/v2/gate/out/check-lpr
    form: gate_id, vehicle_type, plate_number (usually empty: the back end's camera reads it),
          date, tracking_code
    -> data: "transaction_id", "plate_number", "lpr_data", "image" {"license_plate", "vehicle",
       "face"}, "lpr_detected", "is_member", "is_membership" (JSON numbers, > 0 is true),
       "member_name" (members only). Codes of this model: entry 111 (visitor: tap a card or
       press the ticket button), 412 (already inside); exit 411 (must pay: tap a card or scan
       the ticket), 412 (already left), 114 (no such vehicle); 311 plate not readable.
POST /api/v2/gate/in
    form: gate_id, ticket_id (card number, scanned ticket, or empty: issue a ticket),
          credentials_type ("paymentcard" | "ticket"), vehicle_type, lpr_data, transaction_id,
          plate_number, date (entry time), tracking_code
    -> data: "ticket_id" (for an issued ticket a link whose query has ticket_id=<id>),
       "transaction_id", "plate_number", "image", "card_balance_status" (number, > 0 true).
POST /api/v2/check-parking-rates
    form: gate_id, ticket_id (card number or scanned ticket), card_balance (empty when 0),
          plate_number, lpr_data, date (exit time), tracking_code
    -> data: "transaction_id", "plate_number", "in_date", "out_date", "parking_rate",
       "amount_fine", "ewallet_balance" (decimal texts), "qris_value", "image",
       "ewallet_name", "member_name". Codes: 200; 612 card balance below the rate;
       411 no such visit; 412 visit already left.
POST /api/v2/gate/out
    form: gate_id, transaction_id, plate_number, date, tracking_code; for a card payment also
          paymentcard_type, paymentcard_number, transaction_data (the reader's settlement
          record); for a cash exit authorised by a scanned code also qrcash
    -> data: "transaction_id". This model does not refuse an unpaid exit: the controller only
       reports exits that it already allowed.
POST /api/v2/gate/generate-qris     form: transaction_id, gate_id, date
    -> data: "qris_value" (an EMVCo QRIS payload for the rate).
POST /api/v2/gate/check-xendit-status     form: transaction_id   (no date, no tracking code)
    -> {"code", "status", "message"}: 200 paid, 404 already settled (visit left), 402 pending.
POST /api/v2/gate/delete-transaction      form: transaction_id, gate_id   (ticket not printed)
    -> data: "transaction_id"; the entry is withdrawn.
POST /api/v2/gate/ask-help
    form: gate_id, type, title and message (only when not empty), lpr_data, ticket_id,
          transaction_id, date  -> {"code", "status", "message", "token"}
POST /api/v2/trigger-member-notification   form: transaction_id, date
POST /api/v2/gate/in/response, /api/v2/gate/out/response   form: id (transaction or ticket), date
POST /api/v2/gate/log/tracking
    form: tracking_id, gate_id, tracking_code, order, description, date
POST /api/gate_log   (bridge) JSON {"gate": gate_id, "data": [{"tag": "INDICATOR"|"RESOURCES",
    "timestamp", "message": JSON text}]}  -> {"status": true, "message"}. The INDICATOR message
    holds "loop_1", "loop_2", "payment_reader", "qr_reader", "printer", "button_1", "button_2",
    "limit_top", "limit_down", "network" (booleans); RESOURCES holds "cpu", "memory" (percent)
    and "temperature" (degrees Celsius), numbers with two decimals.
GET  /generate_204   connectivity check, answers 204.
GET  /ota-update/qor-virerud/version.txt, .../version_service2.txt, /ota-update/qor-frontend/
     version.txt: three lines (version, executable URL, digest: MD5 for the controller and
     the companion, SHA-256 for the front end) and the files they name;
     /qor-frontend/2.0.0/start.sh; images under /images/, /icon-virerud/, /ads-banner/.

Control endpoints (besides those of fake_http: requests, wait, script, reset)
  POST /__fake/camera   {"gate_id", "plate": text | null}  next plate read at that gate
                         (null: not readable). Without one, an entry invents a plate and an
                         exit sees the vehicle that has been inside longest.
  POST /__fake/visit    {"plate", "in_date"?, "ticket_id"?, "card_number"?, "gate_id"?}
                         puts a vehicle inside, as if it had entered
  POST /__fake/pay-qris {"transaction_id"?}  the driver paid by QRIS (latest QRIS if none)
  POST /__fake/gate     {"gate_id", "properties": {key: text | null}, "features": [...], ...}
                         changes a gate entry; a null property is removed
  GET  /__fake/state    visits, help requests, tracking, passages, bridge records (every record
                         as received, and per gate the last indicator message and the latest
                         resource samples, decoded: "bridge_lanes")
  POST /__fake/files    {path: text | {"file": local path} | {"text": ..., "status": 200,
                         "stall": false, "cut": false, "endless": false, "rate": 0}} serves these
                         from the update server ("{base}" in a text becomes the fake's address;
                         "stall" sends half, then nothing; "cut" sends half, then closes the
                         connection; "endless" repeats the content for ever without a length;
                         "rate" sends at most that many bytes a second)
  POST /__fake/reset    also puts the gates back as they were at start
"""

from __future__ import annotations

import argparse
import asyncio
import hashlib
import json
import math
import os
import secrets
import sys
import urllib.parse
from datetime import datetime
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_http import FakeServer, add_common_arguments, json_response, serve  # noqa: E402

from aiohttp import web  # noqa: E402

CONTROLLER_VERSION = "1.31.0-orlo"

FEATURE_CODES = ["NFC", "STI", "MONITOR", "PRINTER", "SPEAKER", "HELP_BTN", "INTERCOM",
                 "QR_SCANNER", "TICKET_BTN"]

# The 29 required properties and a few optional ones. "{base}" is this server's URL.
DEFAULT_PROPERTIES = {
    "pinout_loop1": "17", "pinout_loop2": "27", "pinout_limit_up": "22",
    "pinout_limit_down": "23", "pinout_relay1": "5", "pinout_relay2": "6",
    "pinout_relay3": "13", "pinout_relay4": "19", "pinout_relay5": "26",
    "pinout_emergency": "24", "pinout_ticket": "25",
    "qr_endpoint": "1", "qr_vid": "1155", "qr_pid": "22288",
    "payment_key": "0123456789ABCDEF0123456789ABCDEF", "payment_port": "/dev/ttyUSB0",
    "loop2_debouncing_time": "300", "printer_vid": "1046", "printer_pid": "20497",
    "bridge_url": "{base}", "gate_lock_state": "unlock", "ui_base_url": "http://127.0.0.1:9",
    "webserver_base_url": "{base}", "check_lpr_delay": "200",
    "max_opened_gate_duration": "30", "max_life_cycle_duration": "300",
    "relay_open_duration": "500", "relay_close_duration": "500", "ip": "{base}",
    # optional
    "version_update_url": "{base}/ota-update/qor-virerud/version.txt",
    "version_service2_update_url": "{base}/ota-update/qor-virerud/version_service2.txt",
    "version_fe_update_url": "{base}/ota-update/qor-frontend/version.txt",
    "main_engine_base_url": "{base}",
    "default_ads_base_url": "{base}/ads-banner/default_ads.jpg",
    "virerud_delay_check_xendit": "5",
}

# The bridge keeps the latest records of the site, and per lane the latest load samples (ten
# minutes at one every 10 s).
BRIDGE_RECORDS_KEPT = 5000
RESOURCE_SAMPLES_KEPT = 60

DEFAULT_TARIFF = {"first_hour": 5000, "next_hour": 2000, "grace_minutes": 0, "max": 0}

STUB_PROGRAM = b"#!/bin/sh\n# stand-in program served by the fake update server\nexit 0\n"

# 1x1 PNG for icons, advertising and vehicle images.
PIXEL_PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360606060000000050001a5f645400000000049454e44ae426082")


def time_str(moment: datetime) -> str:
    """Local time as the controller writes it: fraction to milliseconds, trailing zeros cut."""
    text = moment.strftime("%Y-%m-%d %H:%M:%S")
    fraction = f"{moment.microsecond // 1000:03d}".rstrip("0")
    return f"{text}.{fraction}" if fraction else text


def parse_time(text: str | None) -> datetime | None:
    for form in ("%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%d %H:%M:%S"):
        try:
            return datetime.strptime(text or "", form)
        except ValueError:
            pass
    return None


def ticket_id_of(text: str) -> str:
    """The ticket ID inside a ticket link (query parameter ticket_id), or the text itself."""
    query = urllib.parse.urlparse(text).query
    values = urllib.parse.parse_qs(query).get("ticket_id")
    return values[0] if values and values[0] else text


def qris_payload(reference: str, amount: int) -> str:
    """A dynamic EMVCo merchant-presented QR payload with its CRC-16/CCITT-FALSE."""

    def tlv(tag: str, value: str) -> str:
        return f"{tag}{len(value):02d}{value}"

    body = (tlv("00", "01") + tlv("01", "12")
            + tlv("26", tlv("00", "ID.CO.SIMPARK.WWW") + tlv("01", "936000000000000001"))
            + tlv("52", "7523") + tlv("53", "360") + tlv("54", str(amount)) + tlv("58", "ID")
            + tlv("59", "SIM PARKING") + tlv("60", "JAKARTA")
            + tlv("62", tlv("05", reference[:25])) + "6304")
    crc = 0xFFFF
    for byte in body.encode():
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return body + f"{crc:04X}"


def answer(code: int, message: str, data: Any = None, http_status: int = 200) -> web.Response:
    return json_response({"code": code, "status": 1 if code == 200 else 0, "message": message,
                          "data": data}, status=http_status)


class FakeCloud(FakeServer):
    def __init__(self, scenario: dict) -> None:
        super().__init__()
        self.location_id = int(scenario.get("location_id", 12))
        self.location_name = scenario.get("location_name", "Sim Park")
        self.users: dict[str, str] = scenario.get("users", {})
        self.require_token = bool(scenario.get("require_token", True))
        self.tariff = {**DEFAULT_TARIFF, **scenario.get("tariff", {})}
        self.qris_in_rate = bool(scenario.get("qris_in_rate", False))
        self.scenario_files: dict[str, Any] = scenario.get("files", {})
        self.initial_gates = json.loads(json.dumps(scenario.get("gates", [])))
        self.tokens: set[str] = set()
        self.reset_model()

        r = self.route
        r("POST", "/api/v1/login", self.login)
        r("GET", "/api/v2/gate/list", self.gate_list)
        r("GET", "/api/v1/main-engine/location-package/{gate_id}/virerud", self.package)
        r("POST", "/api/v2/gate/{kind:in|out}/check-lpr", self.check_lpr)
        r("POST", "/api/v2/gate/in", self.gate_in)
        r("POST", "/api/v2/check-parking-rates", self.check_parking_rates)
        r("POST", "/api/v2/gate/out", self.gate_out)
        r("POST", "/api/v2/gate/generate-qris", self.generate_qris)
        r("POST", "/api/v2/gate/check-xendit-status", self.check_xendit_status)
        r("POST", "/api/v2/gate/delete-transaction", self.delete_transaction)
        r("POST", "/api/v2/gate/ask-help", self.ask_help)
        r("POST", "/api/v2/trigger-member-notification", self.member_notification)
        r("POST", "/api/v2/gate/{kind:in|out}/response", self.gate_response)
        r("POST", "/api/v2/gate/log/tracking", self.tracking)
        r("POST", "/api/gate_log", self.bridge_log)
        r("GET", "/generate_204", self.connectivity)
        r("GET", "/{prefix:ota-update|qor-frontend}/{rest:.+}", self.update_file)
        r("GET", "/{prefix:images|icon-virerud|ads-banner}/{rest:.+}", self.image)
        self.app.router.add_post("/__fake/camera", self.ctl_camera)
        self.app.router.add_post("/__fake/visit", self.ctl_visit)
        self.app.router.add_post("/__fake/pay-qris", self.ctl_pay_qris)
        self.app.router.add_post("/__fake/gate", self.ctl_gate)
        self.app.router.add_get("/__fake/state", self.ctl_state)
        self.app.router.add_post("/__fake/files", self.ctl_files)

    # --- configuration --------------------------------------------------------------------

    def add_gate(self, spec: dict) -> None:
        gate = self.gates.setdefault(spec["gate_id"], {
            "gate_id": spec["gate_id"], "name": f"Gate {spec['gate_id']}", "type": "in",
            "vehicle_type": "car", "properties": {}, "features": None})
        for key in ("name", "type", "vehicle_type"):
            if key in spec:
                gate[key] = spec[key]
        gate["properties"].update(spec.get("properties", {}))
        if "ui_base_url" in spec:
            gate["properties"]["ui_base_url"] = spec["ui_base_url"]
        if "payment_port" in spec:
            gate["properties"]["payment_port"] = spec["payment_port"]
        if "features" in spec:
            gate["features"] = spec["features"]

    def gate_entry(self, number: int, gate: dict) -> dict:
        properties = {k: v.replace("{base}", self.base_url) if isinstance(v, str) else v
                      for k, v in {**DEFAULT_PROPERTIES, **gate["properties"]}.items()}
        return {"id": number, "gate_id": gate["gate_id"], "name": gate["name"],
                "type": gate["type"], "vehicle_type": gate["vehicle_type"],
                "has_gate_response": 1, "location_id": self.location_id,
                "location_name": self.location_name,
                "property_list": {k: v for k, v in properties.items() if v is not None}}

    def reset_model(self) -> None:
        self.files: dict[str, Any] = dict(self.scenario_files)  # /__fake/files adds to these
        self.gates: dict[str, dict] = {}  # changes made through /__fake/gate are undone too
        for gate in self.initial_gates:
            self.add_gate(json.loads(json.dumps(gate)))
        self.visits: dict[str, dict] = {}  # by transaction ID, in arrival order
        self.camera: dict[str, list] = {}  # gate ID -> plates its camera reads next
        self.help: list[dict] = []
        self.tracking_log: list[dict] = []
        self.passages: list[dict] = []
        self.bridge: list[dict] = []
        self.bridge_lanes: dict[str, dict] = {}  # gate ID -> the monitoring view of that lane
        self.member_notifications: list[dict] = []
        self.counter = 0
        self.last_qris_trx = ""

    # --- model helpers --------------------------------------------------------------------

    def next_number(self) -> int:
        self.counter += 1
        return self.counter

    def new_visit(self, plate: str, gate_id: str) -> dict:
        trx = f"TRX{self.next_number():06d}"
        visit = {"transaction_id": trx, "plate": plate, "state": "pending", "gate_in": gate_id,
                 "in_date": None, "ticket_id": "", "card_number": "", "credentials_type": "",
                 "rate": None, "out_date": None, "gate_out": "", "payment": "", "qris": "",
                 "qris_paid": False}
        self.visits[trx] = visit
        return visit

    def find_visit(self, *, trx: str = "", ticket: str = "", plate: str = "",
                   states: tuple = ("inside",)) -> dict | None:
        if trx and trx in self.visits:
            return self.visits[trx]
        if ticket:
            wanted = ticket_id_of(ticket)
            for visit in reversed(self.visits.values()):
                if wanted in (visit["ticket_id"], visit["card_number"], visit["transaction_id"]):
                    return visit
        for state in states if plate else ():  # earlier states first: "inside" before "out"
            for visit in self.visits.values():
                if visit["plate"] == plate and visit["state"] == state:
                    return visit
        return None

    def images(self, visit: dict | None) -> dict:
        trx = visit["transaction_id"] if visit else "none"
        return {k: f"{self.base_url}/images/{trx}/{k}.jpg"
                for k in ("license_plate", "vehicle", "face")}

    def rate_for(self, visit: dict, out: datetime) -> int:
        t = self.tariff
        seconds = max(0.0, (out - (visit["in_date"] or out)).total_seconds())
        if seconds <= float(t["grace_minutes"]) * 60 and t["grace_minutes"]:
            return 0
        hours = max(1, math.ceil(seconds / 3600))
        rate = int(t["first_hour"]) + (hours - 1) * int(t["next_hour"])
        return min(rate, int(t["max"])) if int(t["max"]) > 0 else rate

    def authorised(self, record: dict) -> bool:
        header = record["headers"].get("Authorization", "")
        return not self.require_token or header.removeprefix("Bearer ") in self.tokens

    def refuse_unauthorised(self, record: dict) -> web.Response | None:
        if self.authorised(record):
            return None
        return answer(401, "Unauthenticated.", http_status=401)

    # --- login, parameters, features ------------------------------------------------------

    async def login(self, request, record):
        form = record.get("form", {})
        user, password = form.get("username", ""), form.get("password", "")
        known = self.users.get(user) == password if self.users else bool(user and password)
        if not known:
            return json_response({"status": 0, "code": 401, "message": "invalid username or password"})
        token = secrets.token_hex(16)
        self.tokens.add(token)
        return json_response({"status": 1, "code": 200, "message": "login success", "token": token})

    async def gate_list(self, request, record):
        if (refused := self.refuse_unauthorised(record)) is not None:
            return refused
        location = request.query.get("location_id", "")
        gates = []
        if location == str(self.location_id):
            gates = [self.gate_entry(n, g) for n, g in enumerate(self.gates.values(), start=1)]
        return json_response({"status": 1, "code": 200, "message": "success",
                              "data": {"gate_list": gates}})

    async def package(self, request, record):
        gate = self.gates.get(request.match_info["gate_id"])
        if gate is None:
            return json_response({"status": 0, "code": 404, "message": "gate not found", "data": None})
        features = gate["features"]
        if features is None:
            features = [{"code": c, "name": c.replace("_", " ").title(), "enabled": True,
                         "feature_active": True} for c in FEATURE_CODES]
        return json_response({"status": 1, "code": 200, "message": "success", "data": {
            "location_id": self.location_id, "location_name": self.location_name,
            "gate_id": gate["gate_id"], "package": "SIM FULL", "features": features}})

    # --- vehicle transactions -------------------------------------------------------------

    def lpr_data(self, visit: dict | None, detected: bool) -> dict:
        return {"transaction_id": visit["transaction_id"] if visit else "",
                "plate_number": visit["plate"] if visit else "",
                "lpr_data": json.dumps({"plate": visit["plate"] if visit else "",
                                        "confidence": 0.97 if detected else 0.0}),
                "image": self.images(visit), "lpr_detected": 1 if detected else 0,
                "is_member": 0, "is_membership": 0}

    async def check_lpr(self, request, record):
        if (refused := self.refuse_unauthorised(record)) is not None:
            return refused
        form, kind = record.get("form", {}), request.match_info["kind"]
        gate_id = form.get("gate_id", "")
        plate: str | None = form.get("plate_number", "")
        if not plate:
            queued = self.camera.get(gate_id)
            if queued:
                plate = queued.pop(0)
            elif kind == "in":
                plate = f"B {1000 + self.next_number()} SIM"
            else:
                inside = [v for v in self.visits.values() if v["state"] == "inside"]
                plate = inside[0]["plate"] if inside else f"B {1000 + self.next_number()} SIM"
        if not plate:
            return answer(311, "plate number not detected", self.lpr_data(None, False))
        if kind == "in":
            if (inside := self.find_visit(plate=plate)) is not None:
                return answer(412, "vehicle is still inside", self.lpr_data(inside, True))
            visit = self.find_visit(plate=plate, states=("pending",)) or self.new_visit(plate, gate_id)
            return answer(111, "visitor, tap a card or press the ticket button",
                          self.lpr_data(visit, True))
        if (visit := self.find_visit(plate=plate)) is not None:
            return answer(411, "tap a card or scan the ticket", self.lpr_data(visit, True))
        if self.find_visit(plate=plate, states=("out",)) is not None:
            return answer(412, "vehicle has already left", self.lpr_data(None, True))
        return answer(114, "vehicle not found", self.lpr_data(None, True))

    async def gate_in(self, request, record):
        if (refused := self.refuse_unauthorised(record)) is not None:
            return refused
        form = record.get("form", {})
        gate_id = form.get("gate_id", "")
        visit = self.find_visit(trx=form.get("transaction_id", ""))
        plate = form.get("plate_number", "") or (visit["plate"] if visit else "")
        if self.find_visit(plate=plate) is not None:
            return answer(412, "vehicle is still inside")
        if visit is None or visit["state"] != "pending":
            visit = self.find_visit(plate=plate, states=("pending",))
        visit = visit or self.new_visit(plate or f"B {1000 + self.next_number()} SIM", gate_id)
        credential = form.get("ticket_id", "")
        visit["credentials_type"] = form.get("credentials_type", "")
        if visit["credentials_type"] == "paymentcard":
            visit["card_number"] = visit["ticket_id"] = credential
            shown_ticket = credential
        elif credential:
            visit["ticket_id"] = shown_ticket = ticket_id_of(credential)
        else:
            visit["ticket_id"] = f"TKT{self.next_number():06d}"
            shown_ticket = f"{self.base_url}/ticket?ticket_id={visit['ticket_id']}"
        visit.update(state="inside", gate_in=gate_id,
                     in_date=parse_time(form.get("date")) or datetime.now())
        return answer(200, "gate in success", {
            "ticket_id": shown_ticket, "transaction_id": visit["transaction_id"],
            "plate_number": visit["plate"], "image": self.images(visit), "card_balance_status": 1})

    def rate_data(self, visit: dict, card_balance: str) -> dict:
        return {"transaction_id": visit["transaction_id"], "plate_number": visit["plate"],
                "in_date": time_str(visit["in_date"]) if visit["in_date"] else "",
                "out_date": time_str(visit["out_date"]) if visit["out_date"] else "",
                "parking_rate": str(visit["rate"] or 0), "amount_fine": "0",
                "ewallet_balance": card_balance or "0",
                "qris_value": visit["qris"] if self.qris_in_rate else "",
                "image": self.images(visit), "ewallet_name": "", "member_name": ""}

    async def check_parking_rates(self, request, record):
        if (refused := self.refuse_unauthorised(record)) is not None:
            return refused
        form = record.get("form", {})
        visit = self.find_visit(ticket=form.get("ticket_id", ""), plate=form.get("plate_number", ""),
                                states=("inside", "out"))
        if visit is None or visit["state"] not in ("inside", "out"):
            return answer(411, "transaction not found")
        balance = form.get("card_balance", "")
        balance = balance if balance.isdigit() else ""
        if visit["state"] == "out":
            return answer(412, "ticket or card already used", self.rate_data(visit, balance))
        out = parse_time(form.get("date")) or datetime.now()
        visit.update(out_date=out, gate_out=form.get("gate_id", ""), rate=self.rate_for(visit, out))
        if self.qris_in_rate:
            visit["qris"] = qris_payload(visit["transaction_id"], visit["rate"])
        if balance and int(balance) < visit["rate"]:
            return answer(612, "insufficient card balance", self.rate_data(visit, balance))
        return answer(200, "check parking rate success", self.rate_data(visit, balance))

    async def gate_out(self, request, record):
        if (refused := self.refuse_unauthorised(record)) is not None:
            return refused
        form = record.get("form", {})
        visit = self.find_visit(trx=form.get("transaction_id", ""), plate=form.get("plate_number", ""),
                                states=("inside", "out"))
        if visit is None or visit["state"] not in ("inside", "out"):
            return answer(411, "transaction not found")
        if visit["state"] == "out":
            return answer(412, "vehicle has already left", {"transaction_id": visit["transaction_id"]})
        if form.get("paymentcard_type"):
            payment = "paymentcard"
        elif form.get("qrcash"):
            payment = "qrcash"
        else:
            payment = "qris" if visit["qris_paid"] else ""
        visit.update(state="out", payment=payment, gate_out=form.get("gate_id", ""),
                     out_date=visit["out_date"] or parse_time(form.get("date")) or datetime.now())
        return answer(200, "gate out success", {"transaction_id": visit["transaction_id"]})

    async def generate_qris(self, request, record):
        if (refused := self.refuse_unauthorised(record)) is not None:
            return refused
        form = record.get("form", {})
        visit = self.find_visit(trx=form.get("transaction_id", ""))
        if visit is None or visit["state"] != "inside":
            return answer(411, "transaction not found")
        if visit["rate"] is None:
            visit["rate"] = self.rate_for(visit, parse_time(form.get("date")) or datetime.now())
        visit["qris"] = qris_payload(visit["transaction_id"], visit["rate"])
        self.last_qris_trx = visit["transaction_id"]
        return answer(200, "generate qris success",
                      {"qris_value": visit["qris"], "transaction_id": visit["transaction_id"]})

    async def check_xendit_status(self, request, record):
        if (refused := self.refuse_unauthorised(record)) is not None:
            return refused
        visit = self.find_visit(trx=record.get("form", {}).get("transaction_id", ""))
        if visit is None:
            return answer(400, "transaction not found")
        if visit["state"] == "out":
            return answer(404, "transaction already settled")
        if visit["qris_paid"]:
            return answer(200, "PAID")
        return answer(402, "PENDING")

    async def delete_transaction(self, request, record):
        if (refused := self.refuse_unauthorised(record)) is not None:
            return refused
        visit = self.find_visit(trx=record.get("form", {}).get("transaction_id", ""))
        if visit is None or visit["state"] not in ("pending", "inside"):
            return answer(411, "transaction not found")
        visit["state"] = "cancelled"
        return answer(200, "transaction deleted", {"transaction_id": visit["transaction_id"]})

    # --- reports --------------------------------------------------------------------------

    async def ask_help(self, request, record):
        if (refused := self.refuse_unauthorised(record)) is not None:
            return refused
        self.help.append({**record.get("form", {}), "time": record["time"]})
        return json_response({"code": 200, "status": 1, "message": "help requested", "token": ""})

    async def member_notification(self, request, record):
        if (refused := self.refuse_unauthorised(record)) is not None:
            return refused
        self.member_notifications.append(record.get("form", {}))
        return json_response({"code": 200, "status": 1, "message": "member notified"})

    async def gate_response(self, request, record):
        if (refused := self.refuse_unauthorised(record)) is not None:
            return refused
        self.passages.append({"gate_type": request.match_info["kind"], **record.get("form", {})})
        return json_response({"code": 200, "status": 1, "message": "gate response received"})

    async def tracking(self, request, record):
        if (refused := self.refuse_unauthorised(record)) is not None:
            return refused
        self.tracking_log.append(record.get("form", {}))
        return json_response({"code": 200, "status": 1, "message": "tracking received"})

    async def bridge_log(self, request, record):
        body = record.get("json")
        if not isinstance(body, dict) or not isinstance(body.get("data"), list):
            return json_response({"status": False, "message": "expected {\"gate\", \"data\": [...]}"},
                                 status=400)
        for entry in body["data"]:
            record = {"gate": body.get("gate"), **(entry if isinstance(entry, dict) else {})}
            self.bridge.append(record)
            self.watch_lane(record)
        del self.bridge[:-BRIDGE_RECORDS_KEPT]
        return json_response({"status": True, "message": "success"})

    def watch_lane(self, record: dict) -> None:
        """What the operators' monitoring shows of a lane: its inputs and devices as last
        reported, and a short history of its load."""
        try:
            message = json.loads(record.get("message", ""))
        except (TypeError, ValueError):
            return
        if not isinstance(message, dict):
            return
        view = self.bridge_lanes.setdefault(str(record.get("gate")), {"indicator": None, "resources": []})
        stamp = record.get("timestamp", "")
        if record.get("tag") == "INDICATOR":
            view["indicator"] = {"timestamp": stamp, **message}
        elif record.get("tag") == "RESOURCES":
            view["resources"].append({"timestamp": stamp, **message})
            del view["resources"][:-RESOURCE_SAMPLES_KEPT]

    async def connectivity(self, request, record):
        return web.Response(status=204)

    # --- update server and images ---------------------------------------------------------

    def default_files(self) -> dict[str, bytes]:
        base = self.base_url
        md5 = hashlib.md5(STUB_PROGRAM).hexdigest()
        sha = hashlib.sha256(STUB_PROGRAM).hexdigest()
        return {
            "/ota-update/qor-virerud/version.txt":
                f"{CONTROLLER_VERSION}\n{base}/ota-update/qor-virerud/virerud\n{md5}\n".encode(),
            "/ota-update/qor-virerud/virerud": STUB_PROGRAM,
            "/ota-update/qor-virerud/version_service2.txt":
                f"1.0.0\n{base}/ota-update/qor-virerud/dividez2\n{md5}\n".encode(),
            "/ota-update/qor-virerud/dividez2": STUB_PROGRAM,
            "/ota-update/qor-frontend/version.txt":
                f"2.0.0\n{base}/ota-update/qor-frontend/qor-frontend\n{sha}\n".encode(),
            "/ota-update/qor-frontend/qor-frontend": STUB_PROGRAM,
            "/qor-frontend/2.0.0/start.sh": STUB_PROGRAM,
        }

    async def update_file(self, request, record):
        content: Any = self.files.get(request.path)
        status, stall, cut, endless, rate = 200, False, False, False, 0
        if isinstance(content, dict):  # {"file": local path} or {"text": ...}, and how it is sent
            status, stall = int(content.get("status", 200)), bool(content.get("stall", False))
            cut, endless = bool(content.get("cut", False)), bool(content.get("endless", False))
            rate = int(content.get("rate", 0))
            if "file" in content:
                with open(content["file"], "rb") as f:
                    content = f.read()
            else:
                content = content.get("text", "")
        if isinstance(content, str):
            content = content.replace("{base}", self.base_url).encode()
        elif content is None:
            content = self.default_files().get(request.path)
        if content is None:
            return web.Response(status=404, text="not found")
        if endless or rate:
            return await self.stream_file(request, status, content, endless, rate)
        if cut:
            # Half the body, then the connection closes: a download cut off in the middle.
            response = web.StreamResponse(status=status, headers={"Content-Length": str(len(content))})
            await response.prepare(request)
            await response.write(content[:len(content) // 2])
            request.transport.close()
            return response
        if not stall:
            return web.Response(status=status, body=content, content_type="application/octet-stream")
        # Half the body, then silence: a download cut off in the middle.
        response = web.StreamResponse(status=status, headers={"Content-Length": str(len(content))})
        await response.prepare(request)
        await response.write(content[:len(content) // 2])
        await asyncio.sleep(3600)
        return response

    async def stream_file(self, request, status: int, content: bytes, endless: bool, rate: int):
        """The content in pieces: at `rate` bytes a second when given, and over and over without
        a length when endless."""
        headers = {} if endless else {"Content-Length": str(len(content))}
        response = web.StreamResponse(status=status, headers=headers)
        await response.prepare(request)
        piece = max(1, rate // 10) if rate else 65536
        data = content or b"x"
        try:
            while True:
                for start in range(0, len(data), piece):
                    await response.write(data[start:start + piece])
                    if rate:
                        await asyncio.sleep(0.1)
                if not endless:
                    break
        except (ConnectionResetError, RuntimeError):
            return response
        return response

    async def image(self, request, record):
        return web.Response(body=PIXEL_PNG, content_type="image/png")

    # --- control --------------------------------------------------------------------------

    async def ctl_camera(self, request):
        body = await request.json()
        self.camera.setdefault(body["gate_id"], []).append(body.get("plate"))
        return json_response({"queued": len(self.camera[body["gate_id"]])})

    async def ctl_visit(self, request):
        body = await request.json()
        visit = self.new_visit(body["plate"], body.get("gate_id", ""))
        visit.update(state="inside", in_date=parse_time(body.get("in_date")) or datetime.now(),
                     ticket_id=body.get("ticket_id", ""), card_number=body.get("card_number", ""))
        return json_response(self.visit_view(visit))

    async def ctl_pay_qris(self, request):
        body = await request.json() if request.can_read_body else {}
        visit = self.find_visit(trx=body.get("transaction_id") or self.last_qris_trx)
        if visit is None:
            return json_response({"error": "no such transaction"}, status=404)
        visit["qris_paid"] = True
        return json_response(self.visit_view(visit))

    async def ctl_files(self, request):
        self.files.update(await request.json())
        return json_response({"files": sorted(self.files)})

    async def ctl_gate(self, request):
        body = await request.json()
        self.add_gate(body)
        return json_response(self.gate_entry(0, self.gates[body["gate_id"]]))

    def visit_view(self, visit: dict) -> dict:
        return {**visit, "in_date": time_str(visit["in_date"]) if visit["in_date"] else None,
                "out_date": time_str(visit["out_date"]) if visit["out_date"] else None}

    async def ctl_state(self, request):
        return json_response({
            "visits": [self.visit_view(v) for v in self.visits.values()],
            "help": self.help, "tracking": self.tracking_log, "passages": self.passages,
            "bridge": self.bridge, "bridge_lanes": self.bridge_lanes,
            "member_notifications": self.member_notifications,
            "camera": self.camera})


def parse_gate_option(text: str) -> dict:
    """gate_id=G1,type=in,ui=URL,payment_port=PATH[,name=...,vehicle_type=...]"""
    spec: dict[str, Any] = {}
    for part in text.split(","):
        key, _, value = part.partition("=")
        key = {"ui": "ui_base_url", "id": "gate_id"}.get(key.strip(), key.strip())
        spec[key] = value.strip()
    if not spec.get("gate_id"):
        raise argparse.ArgumentTypeError(f"--gate needs gate_id=...: {text}")
    return spec


def main() -> None:
    parser = argparse.ArgumentParser(description="Fake parking cloud for the virtual lane")
    add_common_arguments(parser)
    parser.add_argument("--scenario", help="JSON file: location, users, tariff, gates, files")
    parser.add_argument("--gate", action="append", type=parse_gate_option, default=[],
                        help="gate_id=G1,type=in,ui=URL,payment_port=PATH (repeatable)")
    parser.add_argument("--location", type=int, help="location ID (default 12)")
    args = parser.parse_args()
    scenario: dict = {}
    if args.scenario:
        with open(args.scenario) as f:
            scenario = json.load(f)
    scenario.setdefault("gates", []).extend(args.gate)
    if args.location is not None:
        scenario["location_id"] = args.location
    serve(FakeCloud(scenario), "fake_cloud", args.host, args.port, args.port_file)


if __name__ == "__main__":
    main()
