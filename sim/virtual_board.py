"""The field devices of one virtual lane, as the controller's simulated backends see them.

- GpioFile: the 256-byte file behind VIRERUD_GPIO=sim:PATH. Byte `pin` is the input level the
  board drives (1 inactive, 0 active: inputs are active low), byte 64+pin the output level the
  controller writes, 128+pin the mode, 192+pin the pull.
- VirtualBoard: barrier physics, lane light, vehicle loops and the two buttons on that file.
  A relay-1 pulse lifts the arm over TRAVEL_S seconds (limit-down releases at once, limit-top
  is reached at the top); a relay-2 pulse lowers it the same way. Relay 4 is the lane light
  (high green). Vehicles move between the loops when the page says so.
- QrScanner: types a text into the FIFO behind VIRERUD_QR=fifo:PATH as 8-byte HID keyboard
  reports, Enter at the end.
- decode_escpos / PrinterTray: the jobs of VIRERUD_PRINTER=dir:PATH decoded back into lines of
  text and QR contents, for showing as a paper strip.
"""

from __future__ import annotations

import errno
import itertools
import os
import re
import stat
import threading
import time
from dataclasses import dataclass

GPIO_SIZE = 256
OUTPUT_OFFSET = 64
TRAVEL_S = 2.0           # a full lift or drop of the arm
TOP_DEG = 90.0
BUTTON_PRESS_S = 0.4     # long enough for the 100 ms sampler to see it
TICK_S = 0.02
PASSING_S = 0.6          # a vehicle moving onto loop 2 covers both loops for this long


@dataclass(frozen=True)
class Pins:
    loop1: int = 17
    loop2: int = 27
    limit_up: int = 22
    limit_down: int = 23
    relay1: int = 5
    relay2: int = 6
    relay3: int = 13
    relay4: int = 19
    relay5: int = 26
    emergency: int = 24
    ticket: int = 25

    @classmethod
    def from_properties(cls, properties: dict) -> "Pins":
        """The pins of a gate entry's property list ("pinout_loop1": "17", ...)."""
        values = {}
        for name in cls.__dataclass_fields__:
            text = properties.get(f"pinout_{name}")
            if text is not None and str(text).isdigit():
                values[name] = int(text)
        return cls(**values)


class GpioFile:
    def __init__(self, path: str) -> None:
        self.path = path
        self._lock = threading.Lock()

    def create(self) -> None:
        """All inputs inactive, outputs low, before the controller opens the file."""
        tmp = self.path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(bytes([1] * 64 + [0] * (GPIO_SIZE - 64)))
        os.replace(tmp, self.path)

    def set_input(self, pin: int, active: bool) -> None:
        with self._lock, open(self.path, "r+b") as f:
            f.seek(pin)
            f.write(bytes([0 if active else 1]))

    def snapshot(self) -> bytes:
        with self._lock, open(self.path, "rb") as f:
            data = f.read(GPIO_SIZE)
        return data.ljust(GPIO_SIZE, b"\0")


class Refused(Exception):
    """An action the lane cannot do now (the page shows the reason)."""


class VirtualBoard:
    """One lane's wiring, driven by a thread that follows the relays every TICK_S."""

    def __init__(self, gpio: GpioFile, pins: Pins = Pins()) -> None:
        self.gpio, self.pins = gpio, pins
        self.angle = 0.0          # 0 down, 90 up
        self.motion = 0           # +1 lifting, -1 lowering, 0 still
        self.vehicles: list[dict] = []  # {"id", "pos": "loop1" | "both" | "loop2"}
        self.pressed: dict[str, float] = {}  # button -> release time
        self.relays = [0] * 5
        self.lifts = self.drops = 0
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._written: dict[int, bool] = {}

    # --- life -----------------------------------------------------------------------------

    def start(self) -> "VirtualBoard":
        self.gpio.create()
        self._apply()
        self._thread = threading.Thread(target=self._run, name="virtual-board", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        if self._thread:
            self._thread.join(2)

    def _run(self) -> None:
        previous = [0] * 5
        last = time.monotonic()
        while not self._stop.wait(TICK_S):
            now = time.monotonic()
            try:
                data = self.gpio.snapshot()
            except OSError:  # the folder went away under us: keep the last state
                continue
            pins = self.pins
            relays = [data[OUTPUT_OFFSET + p] for p in
                      (pins.relay1, pins.relay2, pins.relay3, pins.relay4, pins.relay5)]
            with self._lock:
                self.relays = relays
                # A pulse's rising edge starts the motor; the later command wins.
                if relays[0] and not previous[0]:
                    self.motion, self.lifts = 1, self.lifts + 1
                if relays[1] and not previous[1]:
                    self.motion, self.drops = -1, self.drops + 1
                step = (now - last) / TRAVEL_S * TOP_DEG
                if self.motion:
                    self.angle = min(TOP_DEG, max(0.0, self.angle + self.motion * step))
                    if self.angle in (0.0, TOP_DEG):
                        self.motion = 0
                for vehicle in self.vehicles:
                    if vehicle["pos"] == "both" and now >= vehicle["until"]:
                        vehicle["pos"] = "loop2"
                for button, until in list(self.pressed.items()):
                    if now >= until:
                        del self.pressed[button]
            previous, last = relays, now
            try:
                self._apply()
            except OSError:
                self._written.clear()  # written again once the file is back

    def _levels(self) -> dict[int, bool]:
        """Active inputs, from the model."""
        with self._lock:
            on1 = any(v["pos"] in ("loop1", "both") for v in self.vehicles)
            on2 = any(v["pos"] in ("both", "loop2") for v in self.vehicles)
            p = self.pins
            return {p.loop1: on1, p.loop2: on2,
                    p.limit_up: self.angle >= TOP_DEG, p.limit_down: self.angle <= 0.0,
                    p.ticket: "ticket" in self.pressed, p.emergency: "help" in self.pressed}

    def _apply(self) -> None:
        for pin, active in self._levels().items():
            if self._written.get(pin) != active:
                self.gpio.set_input(pin, active)
                self._written[pin] = active

    # --- what the page does ---------------------------------------------------------------

    def act(self, action: str) -> str:
        """arrive | loop2 | leave | back_off | ticket | help. Returns what happened."""
        with self._lock:
            text = self._act(action)
        self._apply()
        return text

    def _find(self, pos: str) -> dict | None:
        return next((v for v in self.vehicles if v["pos"] == pos), None)

    def _act(self, action: str) -> str:
        if action == "arrive":
            if self._find("loop1") or self._find("both"):
                raise Refused("loop 1 is already occupied")
            vehicle = {"id": next(self._ids), "pos": "loop1", "until": 0.0}
            self.vehicles.append(vehicle)
            return f"vehicle {vehicle['id']} is on loop 1"
        if action == "loop2":
            vehicle = self._find("loop1")
            if vehicle is None:
                raise Refused("no vehicle on loop 1")
            if self.angle < TOP_DEG * 0.6:
                raise Refused("the barrier is down: the vehicle cannot pass")
            if self._find("loop2") or self._find("both"):
                raise Refused("loop 2 is still occupied")
            vehicle.update(pos="both", until=time.monotonic() + PASSING_S)
            return f"vehicle {vehicle['id']} moves onto loop 2"
        if action == "leave":
            vehicle = self._find("loop2")
            if vehicle is None and (moving := self._find("both")):
                raise Refused(f"vehicle {moving['id']} is still moving from loop 1 onto loop 2: "
                              "wait until loop 1 is free, then it can leave")
            if vehicle is None:
                raise Refused("no vehicle on loop 2 (only a vehicle past the barrier can leave)")
            self.vehicles.remove(vehicle)
            return f"vehicle {vehicle['id']} drove away"
        if action == "back_off":
            vehicle = self._find("loop1")
            if vehicle is None:
                raise Refused("no vehicle on loop 1")
            self.vehicles.remove(vehicle)
            return f"vehicle {vehicle['id']} backed off"
        if action in ("ticket", "help"):
            self.pressed[action] = time.monotonic() + BUTTON_PRESS_S
            return f"{action} button pressed"
        raise Refused(f"unknown action {action!r}")

    def state(self) -> dict:
        levels = self._levels()
        p = self.pins
        with self._lock:
            return {
                "loop1": levels[p.loop1], "loop2": levels[p.loop2],
                "limit_top": levels[p.limit_up], "limit_down": levels[p.limit_down],
                "angle": round(self.angle, 1), "motion": self.motion,
                "light": "green" if self.relays[3] else "red",
                "relays": list(self.relays), "lifts": self.lifts, "drops": self.drops,
                "buttons": sorted(self.pressed),
                "vehicles": [{"id": v["id"], "pos": v["pos"]} for v in self.vehicles],
            }


# --- QR scanner -----------------------------------------------------------------------------

SHIFT = 0x02
ENTER = 40
_PLAIN = {**{chr(ord("a") + i): 4 + i for i in range(26)},
          **{str((i + 1) % 10): 30 + i for i in range(10)},
          " ": 44, "-": 45, "=": 46, "[": 47, "]": 48, "\\": 49, ";": 51, "'": 52, "`": 53,
          ",": 54, ".": 55, "/": 56}
_SHIFTED = {**{chr(ord("A") + i): 4 + i for i in range(26)},
            "!": 30, "@": 31, "#": 32, "$": 33, "%": 34, "^": 35, "&": 36, "*": 37, "(": 38,
            ")": 39, "_": 45, "+": 46, "{": 47, "}": 48, "|": 49, "~": 50, ":": 51, '"': 52,
            "<": 54, ">": 55, "?": 56}


def hid_reports(text: str) -> bytes:
    """Key-down and key-up reports for each character, then Enter. Characters a keyboard
    scanner cannot type raise ValueError."""
    out = bytearray()
    for ch in text:
        if ch in _PLAIN:
            modifier, code = 0, _PLAIN[ch]
        elif ch in _SHIFTED:
            modifier, code = SHIFT, _SHIFTED[ch]
        else:
            raise ValueError(f"a scanner cannot type {ch!r}")
        out += bytes([modifier, 0, code, 0, 0, 0, 0, 0]) + bytes(8)
    out += bytes([0, 0, ENTER, 0, 0, 0, 0, 0]) + bytes(8)
    return bytes(out)


class QrScanner:
    """Writes scans into the FIFO. Holding it open for reading and writing keeps it usable
    whether or not the controller has it open, and lets a restart drain stale reports."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.fd = -1

    def open(self) -> "QrScanner":
        try:
            if not stat.S_ISFIFO(os.stat(self.path).st_mode):
                os.unlink(self.path)
                os.mkfifo(self.path)
        except FileNotFoundError:
            os.mkfifo(self.path)
        self.fd = os.open(self.path, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
        return self

    def scan(self, text: str) -> None:
        data = hid_reports(text)
        written = 0
        while written < len(data):
            try:
                written += os.write(self.fd, data[written:])
            except BlockingIOError:
                raise RuntimeError("the scanner's FIFO is full: nobody reads it") from None

    def drain(self) -> None:
        while True:
            try:
                if not os.read(self.fd, 65536):
                    return
            except OSError as error:
                if error.errno in (errno.EAGAIN, errno.EWOULDBLOCK):
                    return
                raise

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


# --- printer --------------------------------------------------------------------------------

def decode_escpos(data: bytes) -> list[dict]:
    """Decodes a print job into paper items: {"kind": "text", "text", "align", "bold"},
    {"kind": "qr", "data", "size"}, {"kind": "feed", "lines"}, {"kind": "cut"}. Unknown bytes
    are kept as {"kind": "unknown", "hex"} so that a wrong job is visible, not hidden."""
    items: list[dict] = []
    align, bold, line = "left", False, bytearray()
    qr_size, qr_data = 3, b""
    i, n = 0, len(data)

    def flush(force: bool = False) -> None:
        nonlocal line
        if line or force:
            items.append({"kind": "text", "text": line.decode("cp437"), "align": align,
                          "bold": bold})
            line = bytearray()

    while i < n:
        b = data[i]
        if b == 0x0A:
            flush(force=True)
            i += 1
        elif b == 0x1B and i + 1 < n:
            cmd = data[i + 1]
            if cmd == 0x6D:  # ESC m: cut
                flush()
                items.append({"kind": "cut"})
                i += 2
            elif cmd in (0x7B, 0x45, 0x61, 0x74, 0x64) and i + 2 < n:
                arg = data[i + 2]
                if cmd == 0x45:
                    flush()
                    bold = bool(arg)
                elif cmd == 0x61:
                    flush()
                    align = {0: "left", 1: "center", 2: "right"}.get(arg, align)
                elif cmd == 0x64:
                    flush()
                    items.append({"kind": "feed", "lines": arg})
                i += 3
            else:
                items.append({"kind": "unknown", "hex": data[i:i + 2].hex(" ")})
                i += 2
        elif b == 0x1D and i + 1 < n:
            cmd = data[i + 1]
            if cmd in (0x4C, 0x57) and i + 3 < n:  # GS L / GS W: margin, area width
                i += 4
            elif cmd == 0x28 and i + 4 < n and data[i + 2] == 0x6B:  # GS ( k
                length = data[i + 3] | data[i + 4] << 8
                body = data[i + 5:i + 5 + length]
                if len(body) >= 2 and body[0] == 49:
                    fn = body[1]
                    if fn == 0x43 and len(body) >= 3:
                        qr_size = body[2]
                    elif fn == 0x50:
                        qr_data = body[3:]
                    elif fn == 0x51:
                        flush()
                        items.append({"kind": "qr", "data": qr_data.decode("utf-8", "replace"),
                                      "size": qr_size, "align": align})
                i += 5 + length
            else:
                items.append({"kind": "unknown", "hex": data[i:i + 2].hex(" ")})
                i += 2
        else:
            line.append(b)
            i += 1
    flush()
    return items


JOB_NAME = re.compile(r"^job-(\d+)\.bin$")


class PrinterTray:
    """The printed jobs of a printer folder, decoded once each."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._cache: dict[str, tuple[float, dict]] = {}

    def jobs(self) -> list[dict]:
        try:
            names = sorted(n for n in os.listdir(self.path) if JOB_NAME.match(n))
        except FileNotFoundError:
            return []
        out = []
        for name in names:
            full = os.path.join(self.path, name)
            try:
                mtime = os.stat(full).st_mtime
            except FileNotFoundError:
                continue
            cached = self._cache.get(name)
            if cached is None or cached[0] != mtime:
                with open(full, "rb") as f:
                    items = decode_escpos(f.read())
                texts = [it["text"] for it in items if it["kind"] == "text"]
                title = next((t.strip() for t in texts if t.strip()), "")
                cached = (mtime, {"name": name, "time": mtime, "title": title, "items": items,
                                  "qr": [it["data"] for it in items if it["kind"] == "qr"]})
                self._cache[name] = cached
            out.append(cached[1])
        return out
