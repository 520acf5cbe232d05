#!/usr/bin/python3
"""Soak: pairs of lanes of the virtual site (an entry and an exit lane each, every lane its own
controller), each lane driven on its own for a share of a set number of vehicle cycles with
faults mixed in, while the controllers' threads, open files, resident memory and log size are
sampled. At the end it prints their growth and the money invariants of the card exits, with
PASS/FAIL per target.

Vehicle cycles (every lane runs its own, one after another, whatever the other lanes do):
  entry lane  ticket button, card from the board's card service, help press then ticket,
              back-off (the vehicle leaves loop 1 without entering)
  exit lane   card paid on the reader, QRIS paid for a scanned ticket (the back end opens the
              barrier through the local API), help press then card, back-off
Faults, on some cycles: back end slow / dropping the connection / answering garbage at the
plate check (the driver then gives up and backs off), display dropping every request, the
reader's deduct answer lost (charged once through the fallback), the exit report refused
(the exit stays queued in the failed-transaction file), the operator's reset or remote open
while the reader is still answering a deduct (refused until the charge is known), a card laid
on the reader after the QRIS was paid (not charged), loop 1 bouncing before an arrival and
loop 2 bouncing under the barrier. At two cycles early in the run the first pair's lanes lose
a device: the entry lane's printer goes away and the exit lane's reader is unplugged; the
controller ends (status 1, after its help request) and is started again as the service
manager would, with the device back. Growth is measured per process, first sample against
last; the verdicts use the later half of the samples of the process that ran longest (the last
one of each lane), past the warm-up of the first cycles.

--pairs N runs N pairs side by side, each with its own controllers, displays, back ends, card
reader, ports and folders; --cycles is the total over all lanes (a lane that is done early
leaves the rest to the others).

Every cycle must end with the lane reset at standby ("reset control.") within --bound seconds;
one that does not is a stuck cycle: it is counted, its console tail printed, and the lane
brought back by hand (inputs to standby, the local API's reset).

Money, per exit lane and over all of them: cards charged on the reader (its balance before and
after each card exit) = settlement rows (log_deduct/) = exits the back end accepted + exits
queued in log_failed_transaction.csv; no card charged twice, no row or report twice.

Run:  /usr/bin/python3 bench/controller/soak.py [BINARY] [--cycles 400] [--pairs 1] [--sample-every 25]
      [--fault-rate 0.3]
"""

from __future__ import annotations

import argparse
import collections
import csv
import json
import os
import random
import shutil
import signal
import sys
import threading
import time
import urllib.error
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lanebench as lb  # noqa: E402
from lane import Lane  # noqa: E402  (lanebench puts tests/e2e and sim on the path)
from peers import FakePeer  # noqa: E402

LOOP1, LOOP2, LIMIT_UP, LIMIT_DOWN, TICKET, HELP = (lb.LOOP1, lb.LOOP2, lb.LIMIT_UP, lb.LIMIT_DOWN,
                                                    lb.TICKET, lb.HELP)
RELAY_OPEN, RELAY_CLOSE = lb.RELAY_OPEN, lb.RELAY_CLOSE

RSS_TARGET_KB = 1024  # per 10,000 cycles
HARVEST_EVERY = 25  # cycles of a lane between two clean-ups of its fakes' records
CARD_BALANCE = 50_000
SCREENS = ("/standby", "/wait", "/payment", "/gate_in", "/gate_out", "/alert", "/indicator")
GARBAGE = "<html><body>502 Bad Gateway</body></html>"
RESET, LISTENING, OPEN, CLOSE = "reset control.", "Web server listen on", "Open gate.", "Close gate."
ANOMALY = "loop 2 anomaly"
QRIS_PAID = "Xendit status PAID, stopping checker"
LOOP2_HOLD = 0.45  # beyond the debouncing time below
LOOP1_GAP = 1.3  # between two arrivals (or two departures) on loop 1

# Short waits: the sampler's windows still hold (1 s between starts of a handler, 500 ms
# limit-switch bounce), everything the lane waits for itself is cut down.
PROPERTIES = {"check_lpr_delay": "300", "relay_open_duration": "100", "relay_close_duration": "100",
              "loop2_debouncing_time": "300", "virerud_delay_check_xendit": "1",
              "max_opened_gate_duration": "60", "max_life_cycle_duration": "120",
              "restart_fe_delay": "1"}


class SoakLane(Lane):
    """The black-box lane with its console kept as a bounded tail and a count of a few marker
    lines: thousands of cycles neither fill memory nor rescan megabytes on every wait."""

    TAIL = 256 * 1024
    MARKS = (RESET, LISTENING, OPEN, CLOSE, ANOMALY, QRIS_PAID, "barier opening", "barier opened", "loop 2 detected",
             "barier closing", "loop 1 detected", "loop 1 released")

    def __init__(self, *args, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self.marks: collections.Counter = collections.Counter()
        self.console_bytes = 0
        self._partial = b""

    def _read_console(self) -> None:
        process = self.process
        while chunk := process.stdout.read1(65536):
            lines = (self._partial + chunk).split(b"\n")
            self._partial = lines.pop()
            with self._console_changed:
                for line in lines:
                    for mark in self.MARKS:
                        if mark.encode() in line:
                            self.marks[mark] += 1
                self._console += chunk
                if len(self._console) > 2 * self.TAIL:
                    del self._console[:-self.TAIL]
                self.console_bytes += len(chunk)
                self._console_changed.notify_all()
        with self._console_changed:
            self._console_changed.notify_all()

    def wait_mark(self, mark: str, count: int, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        with self._console_changed:
            while self.marks[mark] < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {mark!r} (#{count}) within {timeout:.0f} s")
                self._console_changed.wait(min(left, 0.5))


class Stuck(Exception):
    pass


def wait_until(cond, timeout: float, what: str):
    try:
        return lb.wait_until(cond, timeout=timeout, what=what, step=0.02)
    except TimeoutError as error:
        raise Stuck(str(error)) from None


def press(lane, pin: int, seconds: float = 0.35) -> None:
    lane.set_input(pin, True)
    time.sleep(seconds)
    lane.set_input(pin, False)


def call_api(port: int, path: str, body: dict, timeout: float = 10.0) -> tuple[int, object]:
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=json.dumps(body).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            status, raw = answer.status, answer.read()
    except urllib.error.HTTPError as error:
        status, raw = error.code, error.read()
    except OSError as error:
        return 0, str(error)
    try:
        return status, json.loads(raw)
    except ValueError:
        return status, raw.decode(errors="replace")


# --- /proc samples ----------------------------------------------------------------------------

def fds(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def fd_kinds(pid: int) -> collections.Counter:
    """What the open files are: sockets, pipes, event and timer descriptors, devices, files."""
    kinds: collections.Counter = collections.Counter()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        kind = target.split(":", 1)[0] if ":[" in target or target.startswith("anon_inode:") else target
        kinds[kind] += 1
    return kinds


def tree_bytes(*dirs: Path) -> int:
    total = 0
    for d in dirs:
        if d.is_dir():
            total += sum(f.stat().st_size for f in d.rglob("*") if f.is_file())
    return total


class Segment:
    """The samples of one controller process."""

    def __init__(self, pid: int, started_at_cycle: int) -> None:
        self.pid, self.started_at_cycle = pid, started_at_cycle
        self.samples: list[dict] = []


# --- the site ---------------------------------------------------------------------------------

class Tally:
    """What happened, for the report; updated by every lane's thread."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.cycles = collections.Counter()   # (lane, kind) -> completed
        self.faults = collections.Counter()   # fault -> cycles it was applied to
        self.durations: dict[str, list[float]] = collections.defaultdict(list)
        self.stuck: list[str] = []
        self.restarts: list[str] = []
        self.crashes: list[str] = []
        self.harness_errors: list[str] = []

    def add(self, **what) -> None:
        with self.lock:
            for key, value in what.items():
                getattr(self, key).append(value)


class Driver:
    """One lane's controller, its display and the vehicles that use it."""

    def __init__(self, pair: "Pair", gate: str, api_port: int, display: FakePeer, cloud: FakePeer) -> None:
        self.pair, self.site, self.gate, self.api_port = pair, pair.site, gate, api_port
        self.display, self.cloud = display, cloud
        self.name = f"P{pair.index}-{gate}"
        self.exit = gate == "G2"
        self.lane = SoakLane(pair.root / f"lane-{gate}", self.site.binary, cloud, display, gate_id=gate)
        if self.exit:
            self.lane.card_port = pair.reader.pty
        self.cycles = 0
        self.loop1_edges: dict[bool, float] = {}
        self.segments: list[Segment] = []
        self.rng = random.Random(f"{self.site.seed}-{pair.index}-{gate}")
        # Money at this lane (exit lanes): per card exit its number, the amount charged and the
        # deducts sent; the exits its back end accepted or refused; QRIS exits completed.
        self.card_exits: list[dict] = []
        # What the operator's reset or open during a deduct was answered, by message.
        self.operator_answers: collections.Counter = collections.Counter()
        self.reports: collections.Counter = collections.Counter()
        self.refused_reports: collections.Counter = collections.Counter()
        self.qris_exits = 0

    # --- process ----------------------------------------------------------------------------

    def loop1(self, active: bool) -> None:
        """Loop 1 on or off, never sooner than the sampler takes the same edge again (1 s from
        its last start): a vehicle closer behind than that is ignored, as on a real lane. The
        gap counts from when the sampler showed the edge: on a loaded machine it sees one late."""
        wait = self.loop1_edges.get(active, 0.0) + LOOP1_GAP - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        seen = "loop 1 detected" if active else "loop 1 released"
        count = self.lane.marks[seen]
        self.lane.set_input(LOOP1, active)
        try:
            self.lane.wait_mark(seen, count + 1, 5)
        except TimeoutError:
            pass  # the cycle's own waits tell what went wrong
        self.loop1_edges[active] = time.monotonic()

    def standby_inputs(self) -> None:
        for pin in (LOOP1, LOOP2, LIMIT_UP, TICKET, HELP):
            self.lane.set_input(pin, False)
        self.lane.set_input(LIMIT_DOWN, True)

    def start(self) -> None:
        self.standby_inputs()
        listening = self.lane.marks[LISTENING]
        if self.lane.process is None:
            self.lane.write_config()
        self.lane.start()
        self.lane.wait_mark(LISTENING, listening + 1, 60)
        time.sleep(1.2)  # an input active at start is refused by the sampler's windows
        self.segments.append(Segment(self.lane.process.pid, self.cycles))

    def alive(self) -> bool:
        return self.lane.process is not None and self.lane.process.poll() is None

    def restart(self, why: str) -> None:
        code = self.lane.process.poll()
        if self.lane._reader:
            self.lane._reader.join(5)
        self.site.tally.add(restarts=f"{self.name} after {self.cycles} cycles: {why} (status {code})")
        print(f"  [{self.name}] controller ended with status {code} ({why}); started again", flush=True)
        self.start()

    # --- the peers' records -------------------------------------------------------------------

    def count(self, path: str) -> int:
        return len(self.cloud.requests(path))

    def wait_cloud(self, path: str, count: int, timeout: float = 15.0) -> list[dict]:
        answer = self.cloud.control("GET", "wait", path=path, count=count, timeout=timeout)
        if answer["timed_out"]:
            raise Stuck(f"{len(answer['requests'])} of {count} requests to {path} in {timeout:.0f} s")
        return answer["requests"]

    def alerts(self, code: str) -> int:
        return sum(1 for r in self.display.requests("/alert") if (r.get("json") or {}).get("custom_code") == code)

    def helps(self) -> int:
        return sum(1 for r in self.cloud.requests("/api/v2/gate/ask-help")
                   if r.get("form", {}).get("gate_id") == self.gate)

    # --- pieces of a cycle ----------------------------------------------------------------------

    def arrive(self, fault: str | None, give_up: bool = False) -> None:
        """A vehicle reaches loop 1 and the back end checks its plate (or fails to, under a
        back-end fault, and the driver gives up)."""
        path = f"/api/v2/gate/{'out' if self.exit else 'in'}/check-lpr"
        checks = self.count(path)
        invitations = self.alerts("411" if self.exit else "111")
        if fault == "backend-slow":
            self.cloud.script(path, delay=1.5)
        elif fault == "backend-down":
            self.cloud.script(path, drop=True)
        elif fault == "backend-garbage":
            self.cloud.script(path, status=200, raw=GARBAGE, content_type="text/html")
        self.loop1(True)
        self.wait_cloud(path, checks + 1)
        if fault in ("backend-down", "backend-garbage") or give_up:
            time.sleep(1.0)
            return
        wait_until(lambda: self.alerts("411" if self.exit else "111") > invitations, 15, "the invitation")

    def help_press(self) -> None:
        helps = self.helps()
        press(self.lane, HELP)
        wait_until(lambda: self.helps() > helps, 15, "the help request")

    def back_off(self) -> None:
        self.loop1(False)

    def step(self, pin: int, active: bool, seen: str) -> None:
        """Drives an input and waits for the sampler's line that shows it was seen: the ticket
        handler runs on the sampler's own task, and a loaded machine delays a sample too."""
        count = self.lane.marks[seen]
        self.lane.set_input(pin, active)
        try:
            self.lane.wait_mark(seen, count + 1, 10)
        except TimeoutError:
            raise Stuck(f"the sampler never showed {seen!r}") from None

    def drive_through(self, loop2_bounce: bool) -> None:
        """After the open pulse: barrier up, loop 1 left, loop 2 crossed, barrier down."""
        lane = self.lane
        wait_until(lambda: lane.output_level(RELAY_OPEN) == 0, 5, "the end of the open pulse")
        self.step(LIMIT_DOWN, False, "barier opening")
        self.step(LIMIT_UP, True, "barier opened")
        self.loop1(False)
        self.step(LOOP2, True, "loop 2 detected")
        if loop2_bounce:  # a release within the debouncing time is not dispatched
            anomalies = lane.marks[ANOMALY]
            lane.set_input(LOOP2, False)
            try:
                lane.wait_mark(ANOMALY, anomalies + 1, 3)
            except TimeoutError:
                raise Stuck("a short release of loop 2 was not taken for a bounce") from None
            lane.set_input(LOOP2, True)
        time.sleep(LOOP2_HOLD)
        closes = lane.marks[CLOSE]
        lane.set_input(LOOP2, False)
        try:
            lane.wait_mark(CLOSE, closes + 1, 10)
        except TimeoutError:
            raise Stuck("no close pulse within 10 s of loop 2's release") from None
        self.step(LIMIT_UP, False, "barier closing")
        time.sleep(0.3)  # the limit switch's bounce window
        lane.set_input(LIMIT_DOWN, True)

    def opened(self) -> None:
        """The open pulse started (it may be over already: a pulse is short)."""
        try:
            self.lane.wait_mark(OPEN, self.opens + 1, 20)
        except TimeoutError:
            raise Stuck("no open pulse within 20 s") from None

    # --- cycles -------------------------------------------------------------------------------

    def entry(self, kind: str, fault: str | None) -> None:
        gave_up = fault in ("backend-down", "backend-garbage")
        self.arrive(fault)
        if kind == "back-off" or gave_up:
            self.back_off()
            return
        if kind == "help+ticket":
            self.help_press()
        if kind == "card":
            ins = self.count("/api/v2/gate/in")
            number = f"6013{self.pair.index:02d}{self.cycles:010d}"
            status, answer = call_api(self.api_port, "/api/v1/gate/set_nfc",
                                      {"status": 1, "raw": "r", "card_type": "BCA Flazz", "card_number": number})
            if status != 200:
                raise Stuck(f"set_nfc answered {status} {answer}")
            self.wait_cloud("/api/v2/gate/in", ins + 1)
        else:
            press(self.lane, TICKET)
        self.opened()
        self.drive_through(fault == "loop2-bounce")

    def exit_cycle(self, kind: str, fault: str | None) -> None:
        cloud, reader = self.cloud, self.pair.reader
        n = self.cycles
        plate, ticket = f"B {n} SOAK", f"TKS{n:07d}"
        visit = cloud.control("POST", "visit", {"plate": plate, "gate_id": "G1", "ticket_id": ticket})
        cloud.control("POST", "camera", {"gate_id": "G2", "plate": plate})
        gave_up = fault in ("backend-down", "backend-garbage")
        if kind in ("card", "help+card"):
            balance_asks = sum(1 for r in reader.control("GET", "requests")["requests"] if r["command"] == "balance")
        self.arrive(fault)
        if kind == "back-off" or gave_up:
            self.back_off()
            return
        if kind == "help+card":
            self.help_press()
        if kind == "qris":
            qris = self.count("/api/v2/gate/generate-qris")
            self.lane.scan(ticket)
            self.wait_cloud("/api/v2/gate/generate-qris", qris + 1)
            cloud.control("POST", "pay-qris", {"transaction_id": visit["transaction_id"]})
            if fault == "card-after-qris":
                # The lane hears of the payment from its status poll; a card laid on the reader
                # before the back end's open is not charged.
                paid = self.lane.marks[QRIS_PAID]
                self.lane.wait_mark(QRIS_PAID, paid + 1, 30)
                number = f"6033{self.pair.index:02d}{n:010d}"
                deducts = sum(1 for r in reader.control("GET", "requests")["requests"] if r["command"] == "deduct")
                reader.control("POST", "card", {"type": 5, "number": number, "balance": CARD_BALANCE})
                time.sleep(1.5)
                card = reader.control("GET", "state")["card"] or {}
                sent = sum(1 for r in reader.control("GET", "requests")["requests"] if r["command"] == "deduct")
                reader.control("POST", "remove")
                self.card_exits.append({"number": number, "charged": CARD_BALANCE - card.get("balance", CARD_BALANCE),
                                        "deducts": sent - deducts, "cycle": n})
            time.sleep(0.3)
            status, answer = call_api(self.api_port, "/api/v1/gate/set_state",
                                      {"state": "open", "reason": "QRIS", "plate_number": plate,
                                       "in_date": visit["in_date"], "out_date": "", "member_name": "",
                                       "image": {"license_plate": "", "vehicle": "", "face": ""}})
            if status != 200 or not isinstance(answer, dict) or answer.get("status") is not True:
                raise Stuck(f"set_state open answered {status} {answer}")
            self.opened()
            self.qris_exits += 1
            self.drive_through(fault == "loop2-bounce")
            return
        # Card: laid on the reader while a check-balance waits for one.
        wait_until(lambda: sum(1 for r in reader.control("GET", "requests")["requests"]
                               if r["command"] == "balance") > balance_asks, 15, "a check-balance request")
        deducts = sum(1 for r in reader.control("GET", "requests")["requests"] if r["command"] == "deduct")
        if fault == "reader-lost-answer":
            reader.control("POST", "script", {"command": "deduct", "action": "silent"})
        elif fault == "report-refused":
            cloud.script("/api/v2/gate/out", status=500, raw="unavailable")
        elif fault in ("reset-during-deduct", "open-during-deduct"):
            # The reader takes its time with the deduct's answer; meanwhile the operator acts.
            reader.control("POST", "script", {"command": "deduct", "action": "status", "delay": 2.0})
        number = f"6032{self.pair.index:02d}{n:010d}"
        reader.control("POST", "card", {"type": 5, "number": number, "balance": CARD_BALANCE})
        if fault in ("reset-during-deduct", "open-during-deduct"):
            wait_until(lambda: sum(1 for r in reader.control("GET", "requests")["requests"]
                                   if r["command"] == "deduct") > deducts, 15, "the deduct")
            if fault == "reset-during-deduct":
                status, answer = call_api(self.api_port, "/api/v1/gate/reset_transaction", {"gate_id": "G2"})
            else:
                status, answer = call_api(self.api_port, "/api/v1/gate/set_state",
                                          {"state": "open", "reason": "operator", "plate_number": plate})
            self.operator_answers[(answer or {}).get("message", str(answer)) if isinstance(answer, dict)
                                  else str(answer)] += 1
        try:
            self.opened()
            self.drive_through(fault == "loop2-bounce")
        finally:
            # The card stays on the reader until the vehicle has gone: any late second deduct
            # shows in its balance.
            card = reader.control("GET", "state")["card"] or {}
            sent = sum(1 for r in reader.control("GET", "requests")["requests"] if r["command"] == "deduct")
            reader.control("POST", "remove")
            self.card_exits.append({"number": number, "charged": CARD_BALANCE - card.get("balance", CARD_BALANCE),
                                    "deducts": sent - deducts, "cycle": n})

    # --- one cycle ------------------------------------------------------------------------------

    KINDS = {False: [("ticket", 4), ("card", 2), ("help+ticket", 1), ("back-off", 1)],
             True: [("card", 4), ("qris", 2), ("help+card", 1), ("back-off", 1)]}
    FAULTS = {False: ["backend-slow", "backend-down", "backend-garbage", "display-down", "loop1-bounce",
                      "loop2-bounce"],
              True: ["backend-slow", "backend-down", "backend-garbage", "display-down", "loop1-bounce",
                     "loop2-bounce", "reader-lost-answer", "report-refused", "reset-during-deduct",
                     "open-during-deduct", "card-after-qris"]}
    CARD_FAULTS = ("reader-lost-answer", "report-refused", "reset-during-deduct", "open-during-deduct")

    def choose(self, plain: bool) -> tuple[str, str | None]:
        kinds, weights = zip(*self.KINDS[self.exit])
        if plain:
            return kinds[0], None
        kind = self.rng.choices(kinds, weights)[0]
        fault = self.rng.choice(self.FAULTS[self.exit]) if self.rng.random() < self.site.fault_rate else None
        if fault in self.CARD_FAULTS and kind not in ("card", "help+card"):
            fault = None
        if fault == "card-after-qris" and kind != "qris":
            fault = None
        if fault == "loop2-bounce" and kind == "back-off":
            fault = None
        return kind, fault

    def cycle(self, plain: bool) -> None:
        """One vehicle, from its arrival to the lane's reset, with its fault if any."""
        kind, fault = self.choose(plain)
        if not self.alive():
            self.site.tally.add(crashes=f"{self.name}: found ended (status {self.lane.process.poll()}) "
                                        f"before cycle {self.cycles + 1}\n{self.lane.console_tail(30)}")
            self.restart("found ended")
        label = f"{self.name} {kind}" + (f" + {fault}" if fault else "")
        resets = self.lane.marks[RESET]
        if fault == "loop1-bounce":  # shorter than the plate-check delay: no plate check
            self.loop1(True)
            time.sleep(0.15)
            self.loop1(False)
            time.sleep(0.5)
            resets = self.lane.marks[RESET]  # the release resets the lane
        if fault == "display-down":
            for path in SCREENS:
                self.display.script(path, drop=True, times=-1)
        started = time.monotonic()
        self.opens = self.lane.marks[OPEN]
        try:
            (self.exit_cycle if self.exit else self.entry)(kind, fault)
            self.lane.wait_mark(RESET, resets + 1, max(1.0, self.site.bound - (time.monotonic() - started)))
        except (Stuck, TimeoutError) as error:
            self.recover(label, str(error))
        else:
            seconds = time.monotonic() - started
            with self.site.tally.lock:
                self.site.tally.cycles[(self.name, kind)] += 1
                if fault:
                    self.site.tally.faults[fault] += 1
                self.site.tally.durations[self.name].append(seconds)
        finally:
            if fault == "display-down":
                self.display.reset()
            self.cycles += 1
            time.sleep(0.2)

    def recover(self, label: str, why: str) -> None:
        if not self.alive():
            self.site.tally.add(crashes=f"{label} (cycle {self.cycles + 1}): controller ended with status "
                                        f"{self.lane.process.poll()}: {why}\n{self.lane.console_tail(30)}")
            self.restart("ended during a cycle")
            return
        self.site.tally.add(stuck=f"{label} (cycle {self.cycles + 1}): {why}\n{self.lane.console_tail(30)}")
        print(f"  [{self.name}] STUCK: {label}: {why}", flush=True)
        resets = self.lane.marks[RESET]
        self.standby_inputs()
        call_api(self.api_port, "/api/v1/gate/reset_transaction", {})
        try:
            self.lane.wait_mark(RESET, resets + 1, 15)
        except TimeoutError:
            pass
        time.sleep(1.5)

    # --- devices lost ---------------------------------------------------------------------------

    def lose_device(self) -> None:
        """The entry lane's printer goes away, or the exit lane's reader is unplugged; the
        controller ends after its help request and is started again with the device back."""
        pair = self.pair
        if not self.exit:
            shutil.rmtree(self.lane.printer_dir)
            why = "printer gone"
            ended = self.lane.wait_exit(30)
        else:
            pair.reader.control("POST", "unplug")
            why = "reader unplugged"
            plate = f"B {self.cycles} GONE"
            self.cloud.control("POST", "visit", {"plate": plate, "gate_id": "G1"})
            self.cloud.control("POST", "camera", {"gate_id": "G2", "plate": plate})
            self.loop1(True)
            ended = self.lane.wait_exit(30)
            self.lane.set_input(LOOP1, False)
        if ended is None:
            self.site.tally.add(stuck=f"{self.name} {why}: the controller went on for 30 s\n{self.lane.console_tail(30)}")
            print(f"  [{self.name}] {why}: the controller did not end", flush=True)
        if not self.exit:
            self.lane.printer_dir.mkdir()
        else:
            pair.replug_reader()
            self.lane.card_port = pair.reader.pty
        if ended is None:
            self.lane.stop()
        self.restart(why)

    # --- the lane's own run ---------------------------------------------------------------------

    def harvest(self) -> None:
        """Takes the exit reports out of this lane's back end, then lets its fakes forget their
        records (the lane is idle): thousands of cycles stay cheap to look up."""
        if self.exit:
            for record in self.cloud.requests("/api/v2/gate/out"):
                number = record.get("form", {}).get("paymentcard_number")
                if not number:
                    continue
                if record.get("scripted"):
                    self.refused_reports[number] += 1
                else:
                    self.reports[number] += 1
            self.pair.reader.control("POST", "reset")
        self.cloud.reset()
        self.display.reset()

    def checkpoint(self) -> dict:
        self.harvest()
        return self.sample(self.site.settle)

    def run(self) -> None:
        """Cycles one after another until the run's total is reached or it is stopped; a sample
        after every --sample-every cycles of this lane."""
        site = self.site
        every = site.sample_every
        try:
            if not site.claim():
                return
            self.cycle(True)  # warm-up, then the first sample
            self.checkpoint()
            errors = 0
            while not site.stop.is_set() and site.claim():
                try:
                    if self.pair.loses_devices and self.cycles in site.lose_at:
                        self.lose_device()
                        self.cycle(True)
                        self.checkpoint()
                        continue
                    plain = (self.cycles + 1) % every == 0
                    self.cycle(plain)
                    if plain:
                        self.progress(self.checkpoint())
                    elif self.cycles % HARVEST_EVERY == 0:
                        self.harvest()
                    errors = 0
                except Exception as error:  # a fake peer failed: noted, and the lane goes on
                    errors += 1
                    site.tally.add(harness_errors=f"{self.name} after {self.cycles} cycles: {error!r}")
                    print(f"  [{self.name}] harness error: {error!r}", flush=True)
                    if errors >= 3:
                        print(f"  [{self.name}] three harness errors in a row: this lane stops", flush=True)
                        return
                    self.recover(f"{self.name} after a harness error", repr(error))
            if len(self.segments[-1].samples) < 2 or self.segments[-1].samples[-1]["cycles"] != self.cycles:
                self.checkpoint()
        except Exception as error:
            site.tally.add(harness_errors=f"{self.name} after {self.cycles} cycles (lane stopped): {error!r}")
            print(f"  [{self.name}] harness error, lane stopped: {error!r}", flush=True)

    def progress(self, sample: dict) -> None:
        site = self.site
        print(f"[{time.strftime('%H:%M:%S')}] {self.name} cycle {self.cycles} (all lanes {site.done()}/"
              f"{site.total}): threads {sample['threads']} fds {sample['fds']} rss {sample['rss_kb']} kB "
              f"logs {sample['log_bytes'] // 1024} kB; stuck {len(site.tally.stuck)}", flush=True)
        segment = self.segments[-1]
        if len(segment.samples) % 10 == 0 and (line := interim_line(self)):
            print(line + (f"; {money_line([self])}" if self.exit else ""), flush=True)

    # --- samples --------------------------------------------------------------------------------

    def sample(self, settle: float) -> dict:
        """Threads and open files at their lowest within `settle` seconds (tasks that end by
        themselves, the display-restart check among them, are let finish), then resident memory
        and the log folders' size."""
        pid = self.lane.process.pid
        segment = self.segments[-1]
        # Down to the previous sample's level is low enough: the first sample's would make every
        # sample wait out `settle` once the HTTP clients have filled their pools of kept-alive
        # connections, and a lasting rise still shows from sample to sample.
        base = segment.samples[-1] if segment.samples else None
        low_threads, low_fds = lb.threads(pid), fds(pid)
        end = time.monotonic() + settle
        while time.monotonic() < end:
            if base and low_threads <= base["threads"] and low_fds <= base["fds"]:
                break
            time.sleep(0.25)
            low_threads, low_fds = min(low_threads, lb.threads(pid)), min(low_fds, fds(pid))
        d = self.lane.dir
        status = lb.status(pid)
        sample = {"cycles": self.cycles, "threads": low_threads, "fds": low_fds, "rss_kb": lb.rss_kb(pid),
                  "anon_kb": int(status["RssAnon"].split()[0]), "file_kb": int(status["RssFile"].split()[0]),
                  "log_bytes": tree_bytes(d / "log_files", d / "log_STI"), "console_bytes": self.lane.console_bytes,
                  "fd_kinds": fd_kinds(pid), "rss_parts": dict((n, kb) for kb, n in lb.rss_by_mapping(pid, 12)),
                  "time": time.time()}
        segment.samples.append(sample)
        return sample


class Pair:
    """An entry lane (G1) and an exit lane (G2), each with its own controller, display and fake
    back end; the exit lane's card reader and companion socket."""

    def __init__(self, site: "Site", index: int) -> None:
        self.site, self.index = site, index
        self.root = site.root / f"pair-{index}"
        self.root.mkdir()
        self.loses_devices = index == 1
        self.reader_count = 0
        self.displays = [FakePeer("fake_display.py", str(self.root / f"display-{g}")).start() for g in ("G1", "G2")]
        self.reader = self._start_reader()
        ports = [lb.free_port(), lb.free_port()]
        gates = []
        for (gate, kind), display, port in zip((("G1", "in"), ("G2", "out")), self.displays, ports):
            gates.append({"gate_id": gate, "type": kind, "ui_base_url": display.url,
                          "properties": {**PROPERTIES, "webserver_base_url": f"127.0.0.1:{port}"}})
        scenario = self.root / "scenario.json"
        scenario.write_text(json.dumps({"gates": gates}))
        # One back end per lane: each lane's records are taken and forgotten by its own thread
        # between its own cycles, never under the other lane's feet.
        self.clouds = [FakePeer("fake_cloud.py", str(self.root / f"cloud-{g}"), ["--scenario", str(scenario)]).start()
                       for g in ("G1", "G2")]
        self.drivers = [Driver(self, g, p, d, c) for g, p, d, c in zip(("G1", "G2"), ports, self.displays, self.clouds)]
        for driver in self.drivers:
            driver.lane.extra_env.update(site.env)
        self.companion = lb.FakeCompanion(self.drivers[1].lane.sysroot / "tmp" / "virerud_uds" / "uds.sock")

    def _start_reader(self) -> FakePeer:
        self.reader_count += 1
        peer = FakePeer("card_emulator.py", str(self.root / f"reader-{self.reader_count}")).start()
        peer.pty = peer.control("GET", "state")["pty"]
        return peer

    def replug_reader(self) -> None:
        self.reader.stop()
        self.reader = self._start_reader()

    def close(self) -> None:
        for driver in self.drivers:
            driver.lane.close()
        self.companion.close()
        self.reader.stop()
        for peer in (*self.clouds, *self.displays):
            peer.stop()


class Site:
    """The pairs of lanes, the run's shared budget of cycles and its stop signal."""

    def __init__(self, root: Path, binary: str, args) -> None:
        self.root, self.binary, self.seed, self.bound = root, binary, args.seed, args.bound
        self.fault_rate = args.fault_rate
        self.settle, self.sample_every, self.env = args.settle, args.sample_every, args.env
        self.total = args.cycles
        per_lane = max(2, args.cycles // (2 * args.pairs))
        self.lose_at = set(args.lose_devices_at if args.lose_devices_at is not None
                           else [max(1, per_lane // 20), max(2, per_lane // 10)])
        self.tally = Tally()
        self.stop = threading.Event()
        self._claimed = 0
        self._claim_lock = threading.Lock()
        self.pairs = [Pair(self, i + 1) for i in range(args.pairs)]
        self.drivers = [d for pair in self.pairs for d in pair.drivers]

    def claim(self) -> bool:
        """One more cycle of the run's total, if any is left."""
        with self._claim_lock:
            if self._claimed >= self.total:
                return False
            self._claimed += 1
            return True

    def done(self) -> int:
        return sum(d.cycles for d in self.drivers)

    def close(self) -> None:
        for pair in self.pairs:
            pair.close()


# --- the report -------------------------------------------------------------------------------

def verdict(ok: bool) -> str:
    return "PASS" if ok else "FAIL"


def later_half(segment: Segment) -> tuple[dict, dict, float]:
    """The first and last of the later half of a process's samples, and the resident memory's
    growth between them per 10,000 cycles."""
    late = segment.samples[(len(segment.samples) - 1) // 2:]
    first, last = late[0], late[-1]
    span = last["cycles"] - first["cycles"]
    return first, last, (last["rss_kb"] - first["rss_kb"]) * 10_000 / span if span else float("inf")


def interim_line(driver: Driver) -> str:
    """Growth so far of the lane's current process, so that a run cut off without its report
    still leaves figures behind."""
    segment = driver.segments[-1]
    if len(segment.samples) < 3:
        return ""
    first, last, rate = later_half(segment)
    return (f"  {driver.name} later half so far, cycles {first['cycles']}..{last['cycles']}: threads "
            f"{first['threads']}->{last['threads']}, fds {first['fds']}->{last['fds']}, rss {rate:+.0f} kB per "
            f"10,000 cycles (anonymous {last['anon_kb'] - first['anon_kb']:+d} kB, files "
            f"{last['file_kb'] - first['file_kb']:+d} kB)")


def window_growth(segment: Segment, windows: int = 4) -> str:
    """Resident memory growth in consecutive windows of the process's samples, per 10,000 cycles:
    a warm-up falls off from window to window, a leak does not."""
    samples = segment.samples
    if len(samples) < windows + 1:
        return ""
    bounds = [round(i * (len(samples) - 1) / windows) for i in range(windows + 1)]
    parts = []
    for a, b in zip(bounds, bounds[1:]):
        first, last = samples[a], samples[b]
        span = last["cycles"] - first["cycles"]
        if span:
            parts.append(f"{first['cycles']}..{last['cycles']} {(last['rss_kb'] - first['rss_kb']) * 10_000 / span:+.0f}"
                         f" (anonymous {(last['anon_kb'] - first['anon_kb']) * 10_000 / span:+.0f})")
    return "    rss growth per window, kB per 10,000 cycles: " + ", ".join(parts)


def growth_report(driver: Driver) -> dict[str, bool]:
    """Prints each process's growth, first sample vs last, and per 10,000 of its cycles; the
    verdicts use the later half of the samples of the process with the most cycles sampled."""
    print(f"\n{driver.name} ({'exit' if driver.exit else 'entry'} lane), {driver.cycles} cycles, "
          f"{len(driver.segments)} process(es):")
    best, best_span = None, -1
    for i, seg in enumerate(driver.segments):
        if len(seg.samples) < 2:
            print(f"  process {i + 1} (pid {seg.pid}): fewer than two samples")
            continue
        first, last = seg.samples[0], seg.samples[-1]
        span = last["cycles"] - first["cycles"]
        print(f"  process {i + 1} (pid {seg.pid}): samples at cycles {first['cycles']}..{last['cycles']} "
              f"({len(seg.samples)} samples, {span} cycles, {(last['time'] - first['time']) / 60:.1f} min)")
        for key, unit, scale in (("threads", "", 1), ("fds", "", 1), ("rss_kb", "kB", 1), ("anon_kb", "kB", 1),
                                 ("file_kb", "kB", 1),
                                 ("log_bytes", "kB", 1 / 1024), ("console_bytes", "kB", 1 / 1024)):
            delta = (last[key] - first[key]) * scale
            per10k = delta * 10_000 / span if span else 0.0
            print(f"    {key:<14} {first[key] * scale:>12.0f} -> {last[key] * scale:>12.0f} {unit:<3}"
                  f"  growth {delta:>+10.0f} {unit:<3} per 10,000 cycles {per10k:>+12.0f} {unit}")
        changed = {k: last["fd_kinds"][k] - first["fd_kinds"][k]
                   for k in set(first["fd_kinds"]) | set(last["fd_kinds"]) if last["fd_kinds"][k] != first["fd_kinds"][k]}
        if changed:
            print("    open files that came or went: " + ", ".join(f"{k} {v:+d}" for k, v in sorted(changed.items())))
        grew = sorted(((last["rss_parts"].get(k, 0) - first["rss_parts"].get(k, 0), k)
                       for k in set(first["rss_parts"]) | set(last["rss_parts"])), reverse=True)
        print("    resident memory by mapping, largest changes (kB): " + ", ".join(
            f"{k} {d:+d}" for d, k in grew[:4] if d))
        if line := window_growth(seg):
            print(line)
        print("    trace (cycles: threads/fds/rss kB): " + ", ".join(
            f"{s['cycles']}: {s['threads']}/{s['fds']}/{s['rss_kb']}" for s in seg.samples))
        if span > best_span:
            best, best_span = seg, span
    if best is None:
        print("  no process was sampled twice: no verdict")
        return {"threads flat": False, "fds flat": False, "rss": False}
    # The first cycles page in code and fill the HTTP clients' pools of kept-alive handles; the
    # verdicts take the later half of the longest-lived process's samples, where a leak still
    # shows as a slope and a warm-up no longer does.
    first, last, rss_rate = later_half(best)
    print(f"  later half of process {driver.segments.index(best) + 1} (cycles {first['cycles']}..{last['cycles']}): "
          f"threads {first['threads']} -> {last['threads']}, open files {first['fds']} -> {last['fds']}, "
          f"resident memory {first['rss_kb']} -> {last['rss_kb']} kB ({rss_rate:+.0f} kB per 10,000 cycles; "
          f"anonymous {first['anon_kb']} -> {last['anon_kb']} kB, mapped files {first['file_kb']} -> {last['file_kb']} kB)")
    return {"threads flat": last["threads"] <= first["threads"], "fds flat": last["fds"] <= first["fds"],
            "rss": rss_rate < RSS_TARGET_KB}


def settlement_rows(lane: Lane) -> list[list[str]]:
    rows = []
    for path in sorted((lane.dir / "log_deduct").glob("*.csv")):
        with path.open(newline="") as f:
            rows += list(csv.reader(f))[1:]
    return rows


def queued_exits(lane: Lane) -> list[list[str]]:
    path = lane.dir / "log_failed_transaction.csv"
    if not path.exists():
        return []
    with path.open(newline="") as f:
        return [r for r in list(csv.reader(f))[1:] if r]


class Money:
    """The card exits of some exit lanes against their settlement rows and exit reports."""

    def __init__(self, drivers: list[Driver]) -> None:
        self.card_exits = [e for d in drivers for e in d.card_exits]
        self.reports = sum((d.reports for d in drivers), collections.Counter())
        self.refused = sum(sum(d.refused_reports.values()) for d in drivers)
        self.qris = sum(d.qris_exits for d in drivers)
        self.rows = [r for d in drivers for r in settlement_rows(d.lane)]
        self.queued = [r for d in drivers for r in queued_exits(d.lane)]
        self.charged = {e["number"] for e in self.card_exits if e["charged"] > 0}
        self.row_cards = collections.Counter(r[4] for r in self.rows if len(r) > 4)
        self.queued_cards = collections.Counter(r[4] for r in self.queued if len(r) > 4)
        reported = set(self.reports)
        self.reported_or_queued = reported | set(self.queued_cards)
        self.lost = sorted(self.charged - set(self.row_cards)) + sorted(self.charged - self.reported_or_queued)
        self.doubled = ([e["number"] for e in self.card_exits if e["charged"] > 5000 or e["deducts"] > 2]
                        + [c for c, n in self.row_cards.items() if n > 1]
                        + [c for c, n in self.reports.items() if n > 1]
                        + [c for c, n in self.queued_cards.items() if n > 1]
                        + sorted(reported & set(self.queued_cards)))
        self.strays = sorted((set(self.row_cards) | self.reported_or_queued) - self.charged)
        self.equal = len(self.charged) == len(self.row_cards) == len(self.reported_or_queued)

    def print(self, title: str) -> None:
        print(f"\n{title}:")
        print(f"  card exits driven {len(self.card_exits)}; cards charged on the reader {len(self.charged)} "
              f"(amounts: {sorted(collections.Counter(e['charged'] for e in self.card_exits).items())})")
        print(f"  settlement rows {len(self.rows)}; exits the back end accepted {sum(self.reports.values())} "
              f"(cards {len(self.reports)}); refused reports {self.refused}; "
              f"exits queued in log_failed_transaction.csv {len(self.queued)}")
        print(f"  charges {len(self.charged)} = settlement rows {len(self.row_cards)} = reported or queued exits "
              f"{len(self.reported_or_queued)}: {verdict(self.equal)}")
        if self.lost:
            print(f"  charged without a row or an exit: {self.lost[:20]}")
        if self.doubled:
            print(f"  charged, written or reported twice: {self.doubled[:20]}")
        if self.strays:
            print(f"  rows or exits without a charge: {self.strays[:20]}")
        print(f"  QRIS exits completed: {self.qris}")


def money_line(drivers: list[Driver]) -> str:
    money = Money(drivers)
    return (f"money: charged {len(money.charged)}, settlement rows {sum(money.row_cards.values())}, accepted "
            f"{sum(money.reports.values())} + queued {sum(money.queued_cards.values())}")


def money_report(site: Site) -> dict[str, bool]:
    exits = [d for d in site.drivers if d.exit]
    verdicts: dict[str, bool] = {}
    for driver in exits:
        money = Money([driver])
        money.print(f"Money at {driver.name}")
        verdicts[f"{driver.name} money"] = not money.lost and not money.strays and money.equal and not money.doubled
    total = Money(exits)
    total.print(f"Money over all {len(exits)} exit lanes")
    answers = sum((d.operator_answers for d in exits), collections.Counter())
    print(f"  operator's reset or open during a deduct answered: {dict(answers) or 'none tried'}")
    verdicts["reset and open refused while charging"] = set(answers) <= {"card payment in progress"}
    verdicts["no lost payment"] = not total.lost and not total.strays and total.equal
    verdicts["no doubled payment"] = not total.doubled
    return verdicts


def report(site: Site, elapsed: float) -> None:
    tally = site.tally
    total = site.done()
    print(f"\n==== soak: {total} vehicle cycles in {elapsed / 60:.1f} min ({total / elapsed:.2f} cycles/s) on "
          f"{len(site.pairs)} pair(s) of lanes ({', '.join(f'{d.name} {d.cycles}' for d in site.drivers)}) ====")
    print("cycles completed by kind: " + ", ".join(f"{g} {k} {n}" for (g, k), n in sorted(tally.cycles.items())))
    print("faults applied: " + ", ".join(f"{k} {n}" for k, n in sorted(tally.faults.items())))
    for gate, values in sorted(tally.durations.items()):
        if values:
            print(f"cycle time {gate}: median {lb.median(values):.2f} s, p99 {lb.percentile(values, 99):.2f} s, "
                  f"max {max(values):.2f} s")
    for line in tally.restarts:
        print(f"restart: {line}")
    verdicts: dict[str, bool] = {}
    for driver in site.drivers:
        for key, ok in growth_report(driver).items():
            verdicts[f"{driver.name} {key}"] = ok
    verdicts.update(money_report(site))
    for line in tally.crashes:
        print(f"\nunexpected end of a controller: {line}")
    for line in tally.stuck:
        print(f"\nstuck: {line}")
    for line in tally.harness_errors:
        print(f"\nharness error: {line}")
    verdicts["no stuck lane"] = not tally.stuck and not tally.crashes
    print("\nTargets:")
    labels = {"threads flat": "threads flat", "fds flat": "open files flat",
              "rss": f"resident memory growth < {RSS_TARGET_KB} kB per 10,000 cycles",
              "money": "charges = rows = reported or queued, none twice"}
    for key, ok in verdicts.items():
        gate, _, what = key.partition(" ")
        name = f"{gate} {labels[what]}" if what in labels else key
        print(f"  {name:<64} {verdict(ok)}")


def env_setting(text: str) -> tuple[str, str]:
    name, equals, value = text.partition("=")
    if not name or not equals:
        raise argparse.ArgumentTypeError(f"{text!r} is not NAME=VALUE")
    return name, value


def main() -> None:
    parser = lb.arguments(__doc__.split("\n\n")[0])
    parser.add_argument("--cycles", type=int, default=400, help="vehicle cycles of all lanes together (400)")
    parser.add_argument("--pairs", type=int, default=1,
                        help="pairs of lanes (an entry and an exit lane each) run side by side (1)")
    parser.add_argument("--sample-every", type=int, default=25,
                        help="sample after every N cycles of each lane (25)")
    parser.add_argument("--settle", type=float, default=15.0,
                        help="seconds a sample waits for the lanes' own tasks to end (15)")
    parser.add_argument("--bound", type=float, default=45.0,
                        help="seconds a cycle may take from the arrival to the lane's reset (45)")
    parser.add_argument("--lose-devices-at", type=int, nargs="*",
                        help="cycles of a lane at which the first pair's entry lane loses its printer and its "
                             "exit lane's reader is unplugged (default: 5%% and 10%% into the run)")
    parser.add_argument("--fault-rate", type=float, default=0.3,
                        help="share of the cycles (after the first few) that get a fault (0.3)")
    parser.add_argument("--seed", default="soak", help="the mix of cycles and faults follows this seed")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE", type=env_setting,
                        help="an environment variable for every controller (e.g. MALLOC_ARENA_MAX=2); repeatable")
    args = parser.parse_args()
    if args.pairs < 1 or args.cycles < 2 * args.pairs or args.sample_every < 1:
        parser.error("--pairs, --sample-every must be at least 1 and --cycles at least two per pair")
    binary = lb.check_binary(args.binary)
    # Ctrl-C ends every lane after the cycle under way, then reports: an exception raised in the
    # middle of a wait would leave the lanes' threads running and the report unprinted.
    began = time.monotonic()
    with lb.workdir(args.keep) as root:
        site = Site(root, binary, args)
        signal.signal(signal.SIGINT, lambda *_: site.stop.set())
        print(f"controller: {binary}\n{args.cycles} cycles over {len(site.drivers)} lanes ({args.pairs} pair(s)), "
              f"each lane on its own; samples every {args.sample_every} cycles of a lane; devices lost in "
              f"pair 1 at lane cycles {sorted(site.lose_at)}", flush=True)
        try:
            with ThreadPoolExecutor(len(site.drivers)) as pool:
                list(pool.map(lambda d: d.start(), site.drivers))
                runs = [threading.Thread(target=d.run, name=d.name) for d in site.drivers]
                for thread in runs:
                    thread.start()
                for thread in runs:
                    while thread.is_alive():
                        thread.join(1.0)
            if site.stop.is_set():
                print("\ninterrupted: the report covers the cycles so far", flush=True)
        finally:
            site.stop.set()
            elapsed = time.monotonic() - began
            for driver in site.drivers:
                if driver.lane.process is not None:
                    try:
                        driver.harvest()
                    except Exception as error:
                        print(f"  [{driver.name}] last harvest failed: {error!r}", flush=True)
            report(site, elapsed)
            site.close()


if __name__ == "__main__":
    main()
