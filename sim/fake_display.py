#!/usr/bin/python3
"""Fake display front end: accepts the lane controller's screen requests, remembers the screen
now shown and records every request.

Run:  /usr/bin/python3 sim/fake_display.py [--port 0] [--port-file F]

Wire protocol (what a display front end receives)
=================================================
Screens are POSTed with a JSON object body ("Content-Type: application/json"); key order
means nothing. Every screen body also carries the common keys "ads_source" (list of image
URLs), "ads_status" (bool), "ads_width", "ads_height" (int) and "mode" ("light"/"dark").

POST /standby    only the common keys
POST /wait       "message", "custom_code" (three-digit code text or empty)
POST /payment    "message", "license_plate", "time_in", "time_out" (display texts such as
                 "05 Januari 2025 | 07:08:09"), "duration", "price", "fine", "qris" (QR payload),
                 "qris_message", "total_price"
POST /gate_in    "message", "member_name", "license_plate", "time_in", "image_1".."image_3"
POST /gate_out   "message", "member_name", "prepaid_balance", "license_plate", "time_in",
                 "time_out", "price", "total_price", "image_1".."image_3", "duration"
POST /alert      "message" (may hold line breaks), "custom_code", "icon_url"
POST /indicator  form-encoded: "loop_1", "loop_2", "limit_top", "limit_bottom", "network",
                 "payment_reader", "qr_reader", "printer", "button_1", "button_2" ("true" or
                 "false") and "version"
POST /restart-service   no body: the front end restarts itself
The controller does not read the answers; this fake answers 200 {"status": "ok"}.

Control endpoints (besides those of fake_http: requests, wait, script, reset)
  GET /__fake/screen  {"screen": name, "body": last body, "missing": [keys the body lacked],
                       "count": screens shown, "indicator": last indicator form,
                       "restarts": n}
"""

from __future__ import annotations

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_http import FakeServer, add_common_arguments, json_response, serve  # noqa: E402

COMMON_KEYS = ["ads_source", "ads_status", "ads_width", "ads_height", "mode"]

SCREEN_KEYS = {
    "standby": [],
    "wait": ["message", "custom_code"],
    "payment": ["message", "license_plate", "time_in", "time_out", "duration", "price", "fine",
                "qris", "qris_message", "total_price"],
    "gate_in": ["message", "member_name", "license_plate", "time_in", "image_1", "image_2",
                "image_3"],
    "gate_out": ["message", "member_name", "prepaid_balance", "license_plate", "time_in",
                 "time_out", "price", "total_price", "image_1", "image_2", "image_3", "duration"],
    "alert": ["message", "custom_code", "icon_url"],
}

INDICATOR_KEYS = ["loop_1", "loop_2", "limit_top", "limit_bottom", "network", "payment_reader",
                  "qr_reader", "printer", "button_1", "button_2", "version"]


class FakeDisplay(FakeServer):
    def __init__(self) -> None:
        super().__init__()
        self.reset_model()
        for screen in SCREEN_KEYS:
            self.route("POST", f"/{screen}", self.screen_handler(screen))
        self.route("POST", "/indicator", self.indicator)
        self.route("POST", "/restart-service", self.restart)
        self.app.router.add_get("/__fake/screen", self.ctl_screen)

    def reset_model(self) -> None:
        self.screen = {"screen": "", "body": {}, "missing": [], "count": 0}
        self.last_indicator: dict = {}
        self.restarts = 0

    def screen_handler(self, screen: str):
        async def handler(request, record):
            body = record.get("json")
            if not isinstance(body, dict):
                body = {}
            missing = [k for k in SCREEN_KEYS[screen] + COMMON_KEYS if k not in body]
            self.screen = {"screen": screen, "body": body, "missing": missing,
                           "count": self.screen["count"] + 1}
            return json_response({"status": "ok"})

        return handler

    async def indicator(self, request, record):
        self.last_indicator = record.get("form", {})
        return json_response({"status": "ok"})

    async def restart(self, request, record):
        self.restarts += 1
        return json_response({"status": "ok"})

    async def ctl_screen(self, request):
        return json_response({**self.screen, "indicator": self.last_indicator,
                              "restarts": self.restarts})


def main() -> None:
    parser = argparse.ArgumentParser(description="Fake customer display front end")
    add_common_arguments(parser)
    args = parser.parse_args()
    serve(FakeDisplay(), "fake_display", args.host, args.port, args.port_file)


if __name__ == "__main__":
    main()
