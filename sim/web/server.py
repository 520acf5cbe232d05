"""The virtual site's web page and its JSON API.

GET  /                      the page (static/index.html, app.js, style.css)
GET  /api/state             everything the page shows, refreshed by poll_forever
POST /api/lanes/{lane}/{action}   lane = "in" | "out"; JSON body per action:
       arrive, loop2, leave, back_off, ticket, help      (no body)
       card {"card": wallet index}   tap a card: the entry lane's card service reports it,
                                     the exit lane's reader holds it until "remove_card"
       remove_card
       scan {"text": ...}            the QR scanner reads a code
       camera {"plate": text | null} the plate the lane's camera reads next (null: unreadable)
       pay_qris                      the driver pays the QRIS shown at the lane
       backend {"answer": code | "slow" | "drop"}  how the back end answers the lane's next
                                     plate check (BACKEND_ANSWERS)
       stop, start                   the lane's controller
       release                       the update server offers a new release, the lane installs
                                     it (local API /api/v1/gate/ota) and its controller is
                                     restarted on it
Answers: {"ok": bool, "message": text}.
"""

from __future__ import annotations

import asyncio
import functools
import json
import os
import time
from typing import Any

from aiohttp import ClientError, ClientSession, ClientTimeout, web

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
POLL_S = 0.3
SCREEN_PATHS = {"/standby", "/wait", "/payment", "/gate_in", "/gate_out", "/alert"}


async def fetch(session: ClientSession, method: str, url: str, body: Any = None) -> Any:
    async with session.request(method, url, json=body) as answer:
        text = await answer.text()
        try:
            return json.loads(text) if text else None
        except ValueError:
            return text


async def poll_lane(site, lane, session: ClientSession) -> None:
    lane.read_console()
    if lane.display_url:
        try:
            lane.screen = await fetch(session, "GET", lane.display_url + "/__fake/screen")
            found = await fetch(session, "GET", lane.display_url +
                                f"/__fake/requests?since={lane.screen_seq}")
            for record in found["requests"]:
                lane.screen_seq = max(lane.screen_seq, record["seq"])
                if record["path"] in SCREEN_PATHS:
                    body = record.get("json") or {}
                    lane.screens.append({"time": time.strftime("%H:%M:%S",
                                                               time.localtime(record["time"])),
                                         "screen": record["path"][1:],
                                         "message": body.get("message", ""),
                                         "custom_code": body.get("custom_code", "")})
        except (ClientError, asyncio.TimeoutError, KeyError, TypeError):
            lane.screen = {"screen": "", "error": "display not answering"}
    if lane.card_url:
        try:
            lane.reader = await fetch(session, "GET", lane.card_url + "/__fake/state")
            card = (lane.reader or {}).get("card")
            for entry in site.wallet:  # what the reader charged shows in the wallet
                if card and entry["number"] == card.get("number") and "balance" in card:
                    entry["balance"] = card["balance"]
        except (ClientError, asyncio.TimeoutError):
            lane.reader = None


async def poll_forever(site, session: ClientSession) -> None:
    while True:
        for lane in site.lanes.values():
            await poll_lane(site, lane, session)
            # From this (the main) thread, like every start of a controller.
            lane.supervise(site.cloud_url)
        if site.cloud_url:
            try:
                site.cloud_state = await fetch(session, "GET", site.cloud_url + "/__fake/state")
            except (ClientError, asyncio.TimeoutError):
                site.cloud_state = {"error": "cloud not answering"}
        await asyncio.sleep(POLL_S)


@functools.lru_cache(maxsize=256)
def qr_matrix(text: str) -> tuple[str, ...]:
    """Dark modules as rows of "1"/"0", for the page to draw; empty when the text cannot be
    encoded (the page then shows the text alone)."""
    try:
        import qrcode
        code = qrcode.QRCode(border=0, error_correction=qrcode.constants.ERROR_CORRECT_M)
        code.add_data(text)
        code.make(fit=True)
        return tuple("".join("1" if m else "0" for m in row) for row in code.get_matrix())
    except Exception:  # noqa: BLE001
        return ()


# Answers the page can have the back end give to the next plate check, besides its own model.
BACKEND_ANSWERS = {
    "112": "membership overtime", "113": "another vehicle of the member is inside",
    "114": "vehicle not found", "115": "vehicle locked in the app", "214": "wrong gate for the vehicle type",
    "311": "plate not readable", "312": "a different vehicle detected", "412": "still inside / already left",
}


def plate_check_script(lane, answer: str, plate: str) -> dict:
    path = f"/api/v2/gate/{lane.kind}/check-lpr"
    if answer == "slow":  # the model answers, 12 s late: longer than the lane's timeout
        return {"path": path, "delay": 12}
    if answer == "drop":
        return {"path": path, "drop": True}
    if answer not in BACKEND_ANSWERS:
        raise ValueError(f"unknown back-end answer {answer!r}")
    data = {"transaction_id": "", "plate_number": plate, "lpr_data": json.dumps({"plate": plate}),
            "image": {"license_plate": "", "vehicle": "", "face": ""}, "lpr_detected": 1,
            "is_member": 1 if answer in ("112", "113", "115") else 0,
            "is_membership": 1 if answer in ("112", "113", "115") else 0,
            "member_name": "Budi Santoso" if answer in ("112", "113", "115") else ""}
    return {"path": path, "json": {"code": int(answer), "status": 0,
                                   "message": BACKEND_ANSWERS[answer], "data": data}}


def with_qr(text: str) -> dict:
    return {"text": text, "matrix": list(qr_matrix(text))}


def lane_view(site, lane) -> dict:
    screen = dict(lane.screen or {})
    body = screen.get("body") or {}
    if body.get("qris"):
        screen["qris"] = with_qr(body["qris"])
    jobs = []
    for job in lane.tray.jobs()[-8:]:
        items = [dict(item, **({"matrix": with_qr(item["data"])["matrix"]}
                               if item["kind"] == "qr" else {})) for item in job["items"]]
        jobs.append({**job, "items": items})
    help_requests = [h for h in site.cloud_state.get("help", []) if h.get("gate_id") == lane.gate_id]
    return {
        "key": lane.key, "gate_id": lane.gate_id, "name": lane.name, "kind": lane.kind,
        "controller": lane.controller_state(), "board": lane.board.state(),
        "screen": screen, "screens": list(lane.screens)[-12:], "jobs": jobs,
        "prompts": list(lane.prompts)[-12:], "log": list(lane.console)[-60:],
        "events": list(lane.events)[-8:], "help": help_requests[-8:],
        "reader": lane.reader, "has_reader": bool(lane.card_url),
        "bridge": site.cloud_state.get("bridge_lanes", {}).get(lane.gate_id, {}),
        "folder": lane.root, "speaker_level": lane.speaker_level(),
        "version": lane.version, "releases": site.releases,
    }


async def install_release(site, lane) -> str:
    """What an operator does for a new release: the update server offers it, the lane is told
    to update through its local API, and its service is restarted to run it."""
    if not (lane.controller and lane.controller.running()):
        raise ValueError("the controller is not running: start it first")
    version = await asyncio.to_thread(site.offer_release)
    async with ClientSession(timeout=ClientTimeout(total=120)) as session:
        answer = await fetch(session, "POST", f"http://127.0.0.1:{lane.api_port}/api/v1/gate/ota",
                             {"ota_url": site.version_url()})
    if not isinstance(answer, dict) or not answer.get("status"):
        message = answer.get("message") if isinstance(answer, dict) else answer
        raise ValueError(f"release {version} offered; the lane did not install it: {message}")
    await asyncio.to_thread(lane.stop_controller)
    lane.start_controller(site.cloud_url)
    lane.controller_note = f"restarted to run release {version}"
    return f"release {version} installed; controller restarted on it"


def tickets(site) -> list[dict]:
    """Every QR code printed at any lane, newest first: what a driver could hold to a scanner."""
    out = []
    for lane in site.lanes.values():
        for job in lane.tray.jobs():
            for data in job["qr"]:
                out.append({"lane": lane.key, "job": job["name"], "data": data})
    return out[::-1]


def make_app(site) -> web.Application:
    app = web.Application()

    async def index(request):
        return web.FileResponse(os.path.join(STATIC, "index.html"),
                                headers={"Cache-Control": "no-store"})

    async def state(request):
        body = {"lanes": [lane_view(site, lane) for lane in site.lanes.values()],
                "wallet": site.wallet, "tickets": tickets(site), "backend_answers": BACKEND_ANSWERS,
                "visits": site.cloud_state.get("visits", [])[-10:],
                "cloud_error": site.cloud_state.get("error", ""),
                "root": site.root, "time": time.strftime("%H:%M:%S")}
        return web.json_response(body, headers={"Cache-Control": "no-store"})

    async def action(request):
        lane = site.lanes.get(request.match_info["lane"])
        if lane is None:
            return web.json_response({"ok": False, "message": "no such lane"}, status=404)
        name = request.match_info["action"]
        try:
            body = await request.json() if request.can_read_body else {}
        except ValueError:
            body = {}
        try:
            message = await run_action(site, lane, name, body if isinstance(body, dict) else {})
            ok = True
        except Exception as error:  # noqa: BLE001 - the page shows why an action did nothing
            message, ok = str(error) or type(error).__name__, False
        lane.note(f"{name}: {message}", ok)
        return web.json_response({"ok": ok, "message": message})

    async def intercom(request):
        """Passes the page's WebRTC offer to the lane's signalling route and its answer back."""
        lane = site.lanes.get(request.match_info["lane"])
        if lane is None:
            return web.json_response({"sdp": "", "code": 404, "message": "no such lane"}, status=404)
        try:
            body = await request.json()
            async with ClientSession() as session:
                answer = await fetch(session, "POST",
                                     f"http://127.0.0.1:{lane.api_port}/api/v1/intercom/signaling",
                                     {"sdp": str(body.get("sdp", ""))})
        except Exception as error:  # noqa: BLE001 - the page shows why the call did not start
            answer = {"sdp": "", "code": 0, "message": str(error) or type(error).__name__}
        lane.note(f"intercom call: {answer.get('code')} {answer.get('message')}", answer.get("code") == 200)
        return web.json_response(answer)

    async def favicon(request):
        return web.FileResponse(os.path.join(STATIC, "favicon.svg"),
                                headers={"Content-Type": "image/svg+xml"})

    app.router.add_get("/", index)
    app.router.add_get("/favicon.ico", favicon)
    app.router.add_post("/api/lanes/{lane}/intercom", intercom)
    app.router.add_get("/api/state", state)
    app.router.add_post("/api/lanes/{lane}/{action}", action)
    app.router.add_static("/static/", STATIC)
    return app


async def run_action(site, lane, name: str, body: dict) -> str:
    if name in ("arrive", "loop2", "leave", "back_off", "ticket", "help"):
        return lane.board.act(name)
    if name == "scan":
        text = str(body.get("text", ""))
        if not text:
            raise ValueError("nothing to scan")
        lane.scanner.scan(text)
        return f"scanned {text!r}"
    if name == "stop":
        await asyncio.to_thread(lane.stop_controller)
        return "controller stopped"
    if name == "start":
        await asyncio.to_thread(lane.stop_controller)
        # Started from this (the main) thread: the child's parent-death signal follows the
        # thread that forked it, and worker threads come and go.
        lane.start_controller(site.cloud_url)
        return "controller (re)started"
    if name == "release":
        return await install_release(site, lane)
    async with ClientSession() as session:
        if name == "card":
            index = int(body.get("card", -1))
            if not 0 <= index < len(site.wallet):
                raise ValueError("choose a card from the wallet")
            card = site.wallet[index]
            if lane.card_url:
                await fetch(session, "POST", lane.card_url + "/__fake/card",
                            {"type": card["type"], "number": card["number"],
                             "balance": card["balance"]})
                return f"{card['name']} {card['number']} lies on the reader"
            raw = f"{card['type']:02x}{card['number']}{card['balance']:08x}"
            answer = await fetch(session, "POST",
                                 f"http://127.0.0.1:{lane.api_port}/api/v1/gate/set_nfc",
                                 {"status": 1, "raw": raw, "card_type": card["name"],
                                  "card_number": card["number"]})
            return f"card service reported {card['name']} {card['number']}: {answer}"
        if name == "remove_card":
            if not lane.card_url:
                return "card taken away (the entry lane's card service reports taps only)"
            await fetch(session, "POST", lane.card_url + "/__fake/remove", {})
            return "card taken off the reader"
        if name == "camera":
            plate = body.get("plate")
            plate = str(plate).strip().upper() if plate else None
            await fetch(session, "POST", site.cloud_url + "/__fake/camera",
                        {"gate_id": lane.gate_id, "plate": plate})
            return f"camera reads {plate!r} next" if plate else "camera cannot read the next plate"
        if name == "backend":
            answer = str(body.get("answer", ""))
            plate = str(body.get("plate") or "B 7777 SIM").upper()
            await fetch(session, "POST", site.cloud_url + "/__fake/script",
                        plate_check_script(lane, answer, plate))
            return f"the back end answers the next plate check: {BACKEND_ANSWERS.get(answer, answer)}"
        if name == "pay_qris":
            answer = await fetch(session, "POST", site.cloud_url + "/__fake/pay-qris", {})
            if isinstance(answer, dict) and answer.get("error"):
                raise ValueError(answer["error"])
            return f"QRIS paid for {answer.get('transaction_id', '?')}"
    raise ValueError(f"unknown action {name!r}")
