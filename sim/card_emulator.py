#!/usr/bin/python3
"""Prepaid-card reader emulator: the exit lane's card reader on a pseudo-terminal.

Run:  /usr/bin/python3 sim/card_emulator.py [--port 0] [--port-file F] [--pty-file F]
          [--link PATH] [--card TYPE:NUMBER:BALANCE] [--script COMMAND:ACTION[:STATUS]]...
          [--key HEX] [--mid HEX16] [--tid HEX8] [--card-wait SECONDS] [--allow-origin ORIGIN]

On start it creates a pseudo-terminal and prints one JSON line on stdout:
    {"pty": "/dev/pts/N", "control": "http://127.0.0.1:PORT"}
--pty-file and --port-file receive the slave path and the control port (each written whole,
then renamed into place); --link makes PATH a symbolic link to the slave. The controller opens
the slave as its serial port ("payment_port"). Only standard library modules are used.

Wire protocol (what the reader speaks)
======================================
Request:  02 | L (2 bytes, big-endian, = data + 3) | command EF 01 0x | data | LRC
Response: 02 | L (2 bytes, = payload + 1)          | response code     | payload | LRC
LRC: exclusive-or of every byte after the first up to the one before the LRC. All numbers are
big-endian; the payload opens with a three-byte status, 00 00 00 for success.

  EF 01 01 initialise      data: the key.  payload: status, MID (8), TID (4).
                           With --key, another key is refused with status 01 10 03.
  EF 01 02 check balance   data: date-time (7, BCD DD MM YYYY hh mm ss), card wait (2).
                           payload: status, card type (1), card number (8), balance (4).
                           No card: no answer, unless a card is tapped within --card-wait.
  EF 01 03 deduct          data: date-time (7), amount (4), card wait (2).
                           payload: status, card type, MID (8), TID (4), date-time (7), then
                           card number (8), amount (4), balance left (4), counter (4), log (16);
                           card type 9 (QR payment) instead: QR payment type (1), amount (4),
                           order id (22), transaction id (36), one unused byte, RFU (4).
                           No card: waits --card-wait for a tap, then status 01 10 02.
                           Balance short: status 01 10 04, card type, card number.
  EF 01 04 cancel deduct correction   payload: status.
  EF 01 05 get last transaction       payload as for deduct (the last accepted deduct);
                           none yet: status 01 10 01.
A frame with a wrong LRC gets no answer.

Control (HTTP on 127.0.0.1, JSON bodies and answers; same paths as the other fakes)
==================================================================================
  GET  /__fake/state     {"card": {...} or null, "last_transaction": {...} or null,
                          "scripts": [...], "plugged": bool, "pty": path}
  GET  /__fake/requests  {"requests": [{"command": name, "frame": hex}, ...]} (key starred out)
  POST /__fake/card      {"type": 5, "number": "6032980000001234", "balance": 50000}
                         taps a card; it stays on the reader until removed
  POST /__fake/remove    takes the card away
  POST /__fake/script    {"command": C, "action": A, "status": "011005", "charge": true}
                         queues one reaction for the next request of command C
                         ("initialize", "balance", "deduct", "cancel", "last"):
                           status  answer with this status (a deduct refusal carries the
                                   fields the real reader fills: card for 011004, card and
                                   amount for 011010)
                           silent  no answer at all (a lost answer)
                           resp2   answer with response code 2
                           repeat  deduct: answer with the previous transaction again
                           badtime deduct: a success whose date-time cannot be read
                           badlrc  an answer whose LRC is wrong
                         "charge" (deduct only; default true for silent, resp2, badtime and
                         badlrc, false otherwise) says whether the card is charged all the same,
                         so that get last transaction finds the deduct.
                         "delay" (seconds) holds the answer back that long; the request's effect
                         (a charge) happens at once. A newer request drops an answer still held,
                         as the reader drops a command it has moved on from.
  POST /__fake/reset     no card, no scripts, no last transaction
  POST /__fake/unplug    closes the line: the controller's reads fail like an unplugged adapter
With --allow-origin the answers carry Access-Control-Allow-Origin for that one origin.
"""

from __future__ import annotations

import argparse
import json
import os
import select
import signal
import sys
import threading
import time
import tty
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

COMMANDS = {0x01: "initialize", 0x02: "balance", 0x03: "deduct", 0x04: "cancel", 0x05: "last"}
ACTIONS = {"status", "silent", "resp2", "repeat", "badtime", "badlrc"}
CHARGING_BY_DEFAULT = {"silent", "resp2", "badtime", "badlrc"}
OK = bytes(3)
QR_PAYMENT = 9


def lrc(data: bytes) -> int:
    x = 0
    for b in data:
        x ^= b
    return x


def response(resp: int, payload: bytes, bad_lrc: bool = False) -> bytes:
    body = (len(payload) + 1).to_bytes(2, "big") + bytes([resp]) + payload
    check = lrc(body) ^ (0xFF if bad_lrc else 0)
    return b"\x02" + body + bytes([check])


def status_bytes(text: str) -> bytes:
    return bytes.fromhex(text)


def valid_hex(text: str, size: int) -> bool:
    try:
        return len(bytes.fromhex(text)) == size
    except ValueError:
        return False


def parse_card(spec: dict) -> dict:
    """Checks a card given by the control interface or --card; raises ValueError."""
    card_type, number, balance = spec.get("type"), spec.get("number"), spec.get("balance")
    if not isinstance(card_type, int) or isinstance(card_type, bool) or not 0 <= card_type <= 255:
        raise ValueError("type must be a whole number 0..255")
    if not isinstance(number, str) or not valid_hex(number, 8):
        raise ValueError("number must be 16 hexadecimal characters")
    if not isinstance(balance, int) or isinstance(balance, bool) or not 0 <= balance < 2**32:
        raise ValueError("balance must be a whole number 0..4294967295")
    return {"type": card_type, "number": number.lower(), "balance": balance}


def parse_script(spec: dict) -> dict:
    command, action = spec.get("command"), spec.get("action")
    if command not in COMMANDS.values():
        raise ValueError("command must be one of " + ", ".join(COMMANDS.values()))
    if action not in ACTIONS:
        raise ValueError("action must be one of " + ", ".join(sorted(ACTIONS)))
    if action in ("repeat", "badtime") and command != "deduct":
        raise ValueError(action + " applies to deduct only")
    status = spec.get("status", "000000")
    if action == "status" and (not isinstance(status, str) or not valid_hex(status, 3)):
        raise ValueError("status must be 6 hexadecimal characters")
    charge = spec.get("charge", action in CHARGING_BY_DEFAULT)
    if not isinstance(charge, bool):
        raise ValueError("charge must be true or false")
    delay = spec.get("delay", 0)
    if not isinstance(delay, (int, float)) or isinstance(delay, bool) or not 0 <= delay <= 3600:
        raise ValueError("delay must be a number of seconds 0..3600")
    return {"command": command, "action": action, "status": status.lower(), "charge": charge, "delay": delay}


class Reader:
    """The emulated device. Line I/O runs on the main thread; the control server changes the
    state under the lock."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.lock = threading.Lock()
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)  # no echo before the controller configures the line
        self.path = os.ttyname(self.slave)
        self.key = bytes.fromhex(args.key) if args.key else None
        self.mid = bytes.fromhex(args.mid)
        self.tid = bytes.fromhex(args.tid)
        self.card_wait = args.card_wait
        self.card: dict | None = None
        self.scripts: list[dict] = []
        self.last: dict | None = None  # {"payload": bytes, "summary": dict}
        self.counter = 0
        self.requests: list[dict] = []
        self.pending: tuple[int, bytes, float] | None = None  # command, data, deadline
        self.held: tuple[float, bytes] | None = None  # an answer held back: when due, frame
        self.plugged = True
        self.inbox = bytearray()

    # --- control ------------------------------------------------------------------------

    def state(self) -> dict:
        with self.lock:
            return {"card": self.card, "scripts": list(self.scripts), "plugged": self.plugged,
                    "pty": self.path,
                    "last_transaction": self.last["summary"] if self.last else None}

    def tap(self, card: dict) -> None:
        with self.lock:
            self.card = card

    def remove(self) -> None:
        with self.lock:
            self.card = None

    def add_script(self, script: dict) -> None:
        with self.lock:
            self.scripts.append(script)

    def reset(self) -> None:
        with self.lock:
            self.card, self.scripts, self.last, self.pending, self.held = None, [], None, None, None
            self.requests = []

    def unplug(self) -> None:
        with self.lock:
            if self.plugged:
                self.plugged = False
                os.close(self.master)
                os.close(self.slave)

    # --- line ---------------------------------------------------------------------------

    def serve(self, stop: threading.Event) -> None:
        while not stop.is_set():
            with self.lock:
                plugged = self.plugged
            if not plugged:
                time.sleep(0.05)
                continue
            try:
                ready, _, _ = select.select([self.master], [], [], 0.05)
                chunk = os.read(self.master, 4096) if ready else b""
            except (OSError, ValueError):
                continue  # unplugged meanwhile
            self.inbox += chunk
            for frame in self.take_frames():
                self.handle(frame)
            self.serve_pending()
            self.serve_held()

    def take_frames(self) -> list[bytes]:
        frames = []
        while True:
            start = self.inbox.find(0x02)
            if start < 0:
                self.inbox.clear()
                return frames
            del self.inbox[:start]
            if len(self.inbox) < 3:
                return frames
            total = 4 + int.from_bytes(self.inbox[1:3], "big")
            if len(self.inbox) < total:
                return frames
            frames.append(bytes(self.inbox[:total]))
            del self.inbox[:total]

    def send(self, frame: bytes) -> None:
        try:
            os.write(self.master, frame)
        except OSError:
            pass

    def handle(self, frame: bytes) -> None:
        if lrc(frame[1:-1]) != frame[-1] or len(frame) < 7 or frame[3:5] != b"\xef\x01":
            return
        name = COMMANDS.get(frame[5])
        if name is None:
            return
        data = frame[6:-1]
        with self.lock:
            # A new request supersedes one still waiting for a card or for its held answer.
            self.pending, self.held = None, None
            shown = frame[:6].hex() + "*" * (2 * (len(frame) - 6)) if name == "initialize" else frame.hex()
            self.requests.append({"command": name, "frame": shown})
            print(f"card_emulator: {name} {shown}", file=sys.stderr, flush=True)
            script = next((s for s in self.scripts if s["command"] == name), None)
            if script is not None:
                self.scripts.remove(script)
            answer = self.answer(name, data, script)
            if answer is not None and script is not None and script["delay"]:
                self.held, answer = (time.monotonic() + script["delay"], answer), None
        if answer is not None:
            self.send(answer)

    def serve_held(self) -> None:
        with self.lock:
            if self.held is None or time.monotonic() < self.held[0]:
                return
            answer, self.held = self.held[1], None
        self.send(answer)

    def serve_pending(self) -> None:
        with self.lock:
            if self.pending is None:
                return
            command, data, deadline = self.pending
            if self.card is None and time.monotonic() < deadline:
                return
            self.pending = None
            if self.card is None:
                answer = response(0, status_bytes("011002")) if command == 0x03 else None
            elif command == 0x02:
                answer = self.balance_answer()
            else:
                answer = self.deduct(data, None)
        if answer is not None:
            self.send(answer)

    # --- commands (lock held) -------------------------------------------------------------

    def answer(self, name: str, data: bytes, script: dict | None) -> bytes | None:
        action = script["action"] if script else None
        if name == "deduct":
            return self.deduct(data, script)
        if action == "silent":
            return None
        if action in ("status", "resp2", "badlrc"):
            resp = 2 if action == "resp2" else 0
            if action == "status" and script["status"] != "000000":
                return response(resp, status_bytes(script["status"]))
            return self.plain_answer(name, data, resp=resp, bad_lrc=action == "badlrc")
        return self.plain_answer(name, data)

    def plain_answer(self, name: str, data: bytes, resp: int = 0, bad_lrc: bool = False) -> bytes | None:
        if name == "initialize":
            if self.key is not None and data != self.key:
                return response(resp, status_bytes("011003"), bad_lrc)
            return response(resp, OK + self.mid + self.tid, bad_lrc)
        if name == "balance":
            if self.card is None:
                self.pending = (0x02, data, time.monotonic() + self.card_wait)
                return None
            answer = self.balance_answer()
            return response(resp, answer[4:-1], bad_lrc) if resp or bad_lrc else answer
        if name == "cancel":
            return response(resp, OK, bad_lrc)
        if name == "last":
            if self.last is None:
                return response(resp, status_bytes("011001"), bad_lrc)
            return response(resp, self.last["payload"], bad_lrc)
        return None

    def balance_answer(self) -> bytes:
        card = self.card
        return response(0, OK + bytes([card["type"]]) + bytes.fromhex(card["number"]) +
                        card["balance"].to_bytes(4, "big"))

    def deduct(self, data: bytes, script: dict | None) -> bytes | None:
        if len(data) < 13:
            return response(0, status_bytes("011001"))
        when, amount = data[:7], int.from_bytes(data[7:11], "big")
        action = script["action"] if script else None
        if action == "repeat":
            return response(0, self.last["payload"]) if self.last else None
        if action == "status" and script["status"] != "000000":
            if script["charge"]:
                self.charge(when, amount)
            return response(0, self.refusal(script["status"], amount))
        if self.card is None:
            if script is None:
                self.pending = (0x03, data, time.monotonic() + self.card_wait)
                return None
            return response(0, status_bytes("011002"))
        if self.card["balance"] < amount:
            return response(0, self.refusal("011004", amount))
        charge = script["charge"] if script else True
        if action in (None, "status") or charge:
            payload = self.charge(when, amount)
        else:
            payload = self.transaction_payload(when, amount, self.card["balance"] - amount)
        if action == "silent":
            return None
        if action == "resp2":
            return response(2, payload)
        if action == "badtime":
            return response(0, payload[:16] + bytes.fromhex("32132099") + payload[20:])
        return response(0, payload, bad_lrc=action == "badlrc")

    def refusal(self, status: str, amount: int) -> bytes:
        payload = status_bytes(status)
        card = self.card or {"type": 0, "number": "00" * 8}
        if status in ("011004", "011010"):
            payload += bytes([card["type"]]) + bytes.fromhex(card["number"])
        if status == "011010":
            payload += b"\x00" + amount.to_bytes(4, "big")
        return payload

    def charge(self, when: bytes, amount: int) -> bytes:
        card = self.card or {"type": 0, "number": "00" * 8, "balance": amount}
        if self.card is not None:
            self.card["balance"] -= amount
        self.counter += 1
        payload = self.transaction_payload(when, amount, card["balance"] if self.card else 0)
        self.last = {"payload": payload,
                     "summary": {"type": card["type"], "number": card["number"], "amount": amount,
                                 "remain": card["balance"] if self.card else 0,
                                 "counter": self.counter, "settlement": payload[3:].hex()}}
        return payload

    def transaction_payload(self, when: bytes, amount: int, remain: int) -> bytes:
        card = self.card or {"type": 0, "number": "00" * 8}
        head = OK + bytes([card["type"]]) + self.mid + self.tid + when
        if card["type"] == QR_PAYMENT:
            order = f"ORD{self.counter:019d}".encode()[:22]
            trx = f"TRX{self.counter:033d}".encode()[:36]
            return head + b"\x01" + amount.to_bytes(4, "big") + order + trx + b"\x00" + bytes(4)
        log = bytes.fromhex(card["number"]) + self.counter.to_bytes(4, "big") + amount.to_bytes(4, "big")
        return (head + bytes.fromhex(card["number"]) + amount.to_bytes(4, "big") +
                remain.to_bytes(4, "big") + self.counter.to_bytes(4, "big") + log)


def make_handler(reader: Reader, allow_origin: str | None):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args) -> None:  # quiet: the line log on stderr is enough
            pass

        def reply(self, status: int, body: dict) -> None:
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            if allow_origin:
                self.send_header("Access-Control-Allow-Origin", allow_origin)
            self.end_headers()
            self.wfile.write(data)

        def do_OPTIONS(self) -> None:
            self.send_response(204)
            if allow_origin:
                self.send_header("Access-Control-Allow-Origin", allow_origin)
                self.send_header("Access-Control-Allow-Methods", "GET, POST")
                self.send_header("Access-Control-Allow-Headers", "Content-Type")
            self.end_headers()

        def do_GET(self) -> None:
            if self.path == "/__fake/state":
                self.reply(200, reader.state())
            elif self.path == "/__fake/requests":
                with reader.lock:
                    self.reply(200, {"requests": list(reader.requests)})
            else:
                self.reply(404, {"error": "not found"})

        def do_POST(self) -> None:
            try:
                length = int(self.headers.get("Content-Length") or 0)
                body = json.loads(self.rfile.read(length) or b"{}") if length else {}
                if not isinstance(body, dict):
                    raise ValueError("body must be a JSON object")
                if self.path == "/__fake/card":
                    reader.tap(parse_card(body))
                elif self.path == "/__fake/remove":
                    reader.remove()
                elif self.path == "/__fake/script":
                    reader.add_script(parse_script(body))
                elif self.path == "/__fake/reset":
                    reader.reset()
                elif self.path == "/__fake/unplug":
                    reader.unplug()
                else:
                    self.reply(404, {"error": "not found"})
                    return
            except ValueError as error:
                self.reply(400, {"error": str(error)})
                return
            self.reply(200, reader.state())

    return Handler


def write_whole(path: str, text: str) -> None:
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)  # readers never see a half-written file


def card_option(text: str) -> dict:
    try:
        card_type, number, balance = text.split(":")
        return parse_card({"type": int(card_type), "number": number, "balance": int(balance)})
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"--card TYPE:NUMBER:BALANCE: {error}")


def script_option(text: str) -> dict:
    parts = text.split(":")
    spec = {"command": parts[0], "action": parts[1] if len(parts) > 1 else None}
    if len(parts) > 2:
        spec["status"] = parts[2]
    try:
        return parse_script(spec)
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"--script COMMAND:ACTION[:STATUS]: {error}")


def hex_option(size: int):
    def check(text: str) -> str:
        if not valid_hex(text, size):
            raise argparse.ArgumentTypeError(f"expected {2 * size} hexadecimal characters")
        return text
    return check


def key_option(text: str) -> str:
    try:
        bytes.fromhex(text)
    except ValueError:
        raise argparse.ArgumentTypeError("the key must be hexadecimal") from None
    return text


def main() -> None:
    parser = argparse.ArgumentParser(description="Prepaid-card reader emulator")
    parser.add_argument("--host", default="127.0.0.1", help="control interface address")
    parser.add_argument("--port", type=int, default=0, help="control port (0: any free port)")
    parser.add_argument("--port-file", help="write the control port to this file")
    parser.add_argument("--pty-file", help="write the pseudo-terminal's slave path to this file")
    parser.add_argument("--link", help="make this path a symbolic link to the slave")
    parser.add_argument("--card", type=card_option, help="a card on the reader from the start")
    parser.add_argument("--script", type=script_option, action="append", default=[],
                        help="queue a reaction, as the control interface's /__fake/script")
    parser.add_argument("--key", type=key_option, help="the only key that initialises the reader")
    parser.add_argument("--mid", type=hex_option(8), default="0000000000001234")
    parser.add_argument("--tid", type=hex_option(4), default="00005678")
    parser.add_argument("--card-wait", type=float, default=9.0,
                        help="seconds a request without a card waits for a tap")
    parser.add_argument("--allow-origin", help="answer control requests from this web origin")
    args = parser.parse_args()

    reader = Reader(args)
    if args.card:
        reader.tap(args.card)
    for script in args.script:
        reader.add_script(script)

    server = ThreadingHTTPServer((args.host, args.port), make_handler(reader, args.allow_origin))
    server.daemon_threads = True
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()

    if args.link:
        tmp = args.link + ".tmp"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(reader.path, tmp)
        os.replace(tmp, args.link)
    if args.pty_file:
        write_whole(args.pty_file, reader.path)
    if args.port_file:
        write_whole(args.port_file, str(port))
    print(json.dumps({"pty": reader.path, "control": f"http://{args.host}:{port}"}), flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    try:
        reader.serve(stop)
    finally:
        server.shutdown()
        if args.link and os.path.islink(args.link):
            os.unlink(args.link)


if __name__ == "__main__":
    main()
