#!/usr/bin/python3
"""Soak: an entry lane and an exit lane of the virtual site, each its own controller, driven
side by side for a set number of vehicle cycles with faults mixed in, while the controllers'
threads, open files, resident memory and log size are sampled. At the end it prints their
growth and the money invariants of the card exits, with PASS/FAIL per target.

Vehicle cycles (each lane runs one per round, the two lanes at the same time):
  entry lane  ticket button, card from the board's card service, help press then ticket,
              back-off (the vehicle leaves loop 1 without entering)
  exit lane   card paid on the reader, QRIS paid for a scanned ticket (the back end opens the
              barrier through the local API), help press then card, back-off
Faults, on some cycles: back end slow / dropping the connection / answering garbage at the
plate check (the driver then gives up and backs off), display dropping every request, the
reader's deduct answer lost (charged once through the fallback), the exit report refused
(the exit stays queued in the failed-transaction file), loop 1 bouncing before an arrival and
loop 2 bouncing under the barrier. At two rounds early in the run the lanes lose a device:
the entry lane's printer goes away and the exit lane's reader is unplugged; the controller
ends (status 1, after its help request) and is started again as the service manager would,
with the device back. Growth is measured per process, first sample against last; the verdicts
use the later half of the samples of the process that ran longest (the last one of each lane),
past the warm-up of the first cycles.

Every cycle must end with the lane reset at standby ("reset control.") within --bound seconds;
one that does not is a stuck cycle: it is counted, its console tail printed, and the lane
brought back by hand (inputs to standby, the local API's reset).

Money, over the whole run: cards charged on the reader (its balance before and after each
card exit) = settlement rows (log_deduct/) = exits the back end accepted + exits queued in
log_failed_transaction.csv; no card charged twice, no row or report twice.

Run:  /usr/bin/python3 bench/controller/soak.py [BINARY] [--cycles 400] [--sample-every 25]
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
CARD_BALANCE = 50_000
SCREENS = ("/standby", "/wait", "/payment", "/gate_in", "/gate_out", "/alert", "/indicator")
GARBAGE = "<html><body>502 Bad Gateway</body></html>"
RESET, LISTENING, OPEN, CLOSE = "reset control.", "Web server listen on", "Open gate.", "Close gate."
ANOMALY = "loop 2 anomaly"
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
    MARKS = (RESET, LISTENING, OPEN, CLOSE, ANOMALY, "barier opening", "barier opened", "loop 2 detected",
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
    """What happened, for the report; updated by both lanes' threads."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.cycles = collections.Counter()   # (lane, kind) -> completed
        self.faults = collections.Counter()   # fault -> cycles it was applied to
        self.durations: dict[str, list[float]] = collections.defaultdict(list)
        self.stuck: list[str] = []
        self.over_bound: list[str] = []
        self.restarts: list[str] = []
        self.crashes: list[str] = []
        self.card_exits: list[dict] = []      # per card exit: number, amount charged, deducts sent
        self.reports = collections.Counter()  # card number -> exits the back end accepted
        self.refused_reports = collections.Counter()
        self.qris_exits = 0

    def add(self, **what) -> None:
        with self.lock:
            for key, value in what.items():
                getattr(self, key).append(value)


class Driver:
    """One lane's controller, its display and the vehicles that use it."""

    def __init__(self, site: "Site", gate: str, api_port: int, display: FakePeer) -> None:
        self.site, self.gate, self.api_port, self.display = site, gate, api_port, display
        self.exit = gate == "G2"
        self.lane = SoakLane(site.root / f"lane-{gate}", site.binary, site.cloud, display, gate_id=gate)
        if self.exit:
            self.lane.card_port = site.reader.pty
        self.cycles = 0
        self.loop1_edges: dict[bool, float] = {}
        self.segments: list[Segment] = []
        self.rng = random.Random(f"{site.seed}-{gate}")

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
        self.site.tally.add(restarts=f"{self.gate} after {self.cycles} cycles: {why} (status {code})")
        print(f"  [{self.gate}] controller ended with status {code} ({why}); started again", flush=True)
        self.start()

    # --- the peers' records -------------------------------------------------------------------

    def count(self, path: str) -> int:
        return len(self.site.cloud.requests(path))

    def wait_cloud(self, path: str, count: int, timeout: float = 15.0) -> list[dict]:
        answer = self.site.cloud.control("GET", "wait", path=path, count=count, timeout=timeout)
        if answer["timed_out"]:
            raise Stuck(f"{len(answer['requests'])} of {count} requests to {path} in {timeout:.0f} s")
        return answer["requests"]

    def alerts(self, code: str) -> int:
        return sum(1 for r in self.display.requests("/alert") if (r.get("json") or {}).get("custom_code") == code)

    def helps(self) -> int:
        return sum(1 for r in self.site.cloud.requests("/api/v2/gate/ask-help")
                   if r.get("form", {}).get("gate_id") == self.gate)

    # --- pieces of a cycle ----------------------------------------------------------------------

    def arrive(self, fault: str | None, give_up: bool = False) -> None:
        """A vehicle reaches loop 1 and the back end checks its plate (or fails to, under a
        back-end fault, and the driver gives up)."""
        path = f"/api/v2/gate/{'out' if self.exit else 'in'}/check-lpr"
        checks = self.count(path)
        invitations = self.alerts("411" if self.exit else "111")
        if fault == "backend-slow":
            self.site.cloud.script(path, delay=1.5)
        elif fault == "backend-down":
            self.site.cloud.script(path, drop=True)
        elif fault == "backend-garbage":
            self.site.cloud.script(path, status=200, raw=GARBAGE, content_type="text/html")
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
            number = f"6013{self.site.round:012d}"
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
        site, reader = self.site, self.site.reader
        n = site.round
        plate, ticket = f"B {n} SOAK", f"TKS{n:07d}"
        visit = site.cloud.control("POST", "visit", {"plate": plate, "gate_id": "G1", "ticket_id": ticket})
        site.cloud.control("POST", "camera", {"gate_id": "G2", "plate": plate})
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
            site.cloud.control("POST", "pay-qris", {"transaction_id": visit["transaction_id"]})
            time.sleep(0.3)
            status, answer = call_api(self.api_port, "/api/v1/gate/set_state",
                                      {"state": "open", "reason": "QRIS", "plate_number": plate,
                                       "in_date": visit["in_date"], "out_date": "", "member_name": "",
                                       "image": {"license_plate": "", "vehicle": "", "face": ""}})
            if status != 200 or not isinstance(answer, dict) or answer.get("status") is not True:
                raise Stuck(f"set_state open answered {status} {answer}")
            self.opened()
            with site.tally.lock:
                site.tally.qris_exits += 1
            self.drive_through(fault == "loop2-bounce")
            return
        # Card: laid on the reader while a check-balance waits for one.
        wait_until(lambda: sum(1 for r in reader.control("GET", "requests")["requests"]
                               if r["command"] == "balance") > balance_asks, 15, "a check-balance request")
        deducts = sum(1 for r in reader.control("GET", "requests")["requests"] if r["command"] == "deduct")
        if fault == "reader-lost-answer":
            reader.control("POST", "script", {"command": "deduct", "action": "silent"})
        elif fault == "report-refused":
            site.cloud.script("/api/v2/gate/out", status=500, raw="unavailable")
        number = f"6032{n:012d}"
        reader.control("POST", "card", {"type": 5, "number": number, "balance": CARD_BALANCE})
        try:
            self.opened()
            self.drive_through(fault == "loop2-bounce")
        finally:
            # The card stays on the reader until the vehicle has gone: any late second deduct
            # shows in its balance.
            card = reader.control("GET", "state")["card"] or {}
            sent = sum(1 for r in reader.control("GET", "requests")["requests"] if r["command"] == "deduct")
            reader.control("POST", "remove")
            site.tally.add(card_exits={"number": number, "charged": CARD_BALANCE - card.get("balance", CARD_BALANCE),
                                       "deducts": sent - deducts, "round": n})

    # --- one round ------------------------------------------------------------------------------

    KINDS = {False: [("ticket", 4), ("card", 2), ("help+ticket", 1), ("back-off", 1)],
             True: [("card", 4), ("qris", 2), ("help+card", 1), ("back-off", 1)]}
    FAULTS = {False: ["backend-slow", "backend-down", "backend-garbage", "display-down", "loop1-bounce",
                      "loop2-bounce"],
              True: ["backend-slow", "backend-down", "backend-garbage", "display-down", "loop1-bounce",
                     "loop2-bounce", "reader-lost-answer", "report-refused"]}

    def choose(self, plain: bool) -> tuple[str, str | None]:
        kinds, weights = zip(*self.KINDS[self.exit])
        if plain:
            return kinds[0], None
        kind = self.rng.choices(kinds, weights)[0]
        fault = self.rng.choice(self.FAULTS[self.exit]) if self.rng.random() < 0.3 else None
        if fault in ("reader-lost-answer", "report-refused") and kind not in ("card", "help+card"):
            fault = None
        if fault == "loop2-bounce" and kind == "back-off":
            fault = None
        return kind, fault

    def cycle(self, plain: bool) -> None:
        """One vehicle, from its arrival to the lane's reset, with its fault if any."""
        kind, fault = self.choose(plain)
        if not self.alive():
            self.site.tally.add(crashes=f"{self.gate}: found ended (status {self.lane.process.poll()}) "
                                        f"before cycle {self.cycles + 1}\n{self.lane.console_tail(30)}")
            self.restart("found ended")
        label = f"{self.gate} {kind}" + (f" + {fault}" if fault else "")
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
                self.site.tally.cycles[(self.gate, kind)] += 1
                if fault:
                    self.site.tally.faults[fault] += 1
                self.site.tally.durations[self.gate].append(seconds)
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
        print(f"  [{self.gate}] STUCK: {label}: {why}", flush=True)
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
        site = self.site
        if not self.exit:
            shutil.rmtree(self.lane.printer_dir)
            why = "printer gone"
            ended = self.lane.wait_exit(30)
        else:
            site.reader.control("POST", "unplug")
            why = "reader unplugged"
            plate = f"B {site.round} GONE"
            site.cloud.control("POST", "visit", {"plate": plate, "gate_id": "G1"})
            site.cloud.control("POST", "camera", {"gate_id": "G2", "plate": plate})
            self.loop1(True)
            ended = self.lane.wait_exit(30)
            self.lane.set_input(LOOP1, False)
        if ended is None:
            site.tally.add(stuck=f"{self.gate} {why}: the controller went on for 30 s\n{self.lane.console_tail(30)}")
            print(f"  [{self.gate}] {why}: the controller did not end", flush=True)
        if not self.exit:
            self.lane.printer_dir.mkdir()
        else:
            site.replug_reader()
            self.lane.card_port = site.reader.pty
        if ended is None:
            self.lane.stop()
        self.restart(why)

    # --- samples --------------------------------------------------------------------------------

    def sample(self, settle: float) -> dict:
        """Threads and open files at their lowest within `settle` seconds (tasks that end by
        themselves, the display-restart check among them, are let finish), then resident memory
        and the log folders' size."""
        pid = self.lane.process.pid
        segment = self.segments[-1]
        base = segment.samples[0] if segment.samples else None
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


class Site:
    def __init__(self, root: Path, binary: str, args) -> None:
        self.root, self.binary, self.seed, self.bound = root, binary, args.seed, args.bound
        self.tally = Tally()
        self.round = 0
        self.reader_count = 0
        self.displays = [FakePeer("fake_display.py", str(root / f"display-{g}")).start() for g in ("G1", "G2")]
        self.reader = self._start_reader()
        ports = [lb.free_port(), lb.free_port()]
        gates = []
        for (gate, kind), display, port in zip((("G1", "in"), ("G2", "out")), self.displays, ports):
            gates.append({"gate_id": gate, "type": kind, "ui_base_url": display.url,
                          "properties": {**PROPERTIES, "webserver_base_url": f"127.0.0.1:{port}"}})
        scenario = root / "scenario.json"
        scenario.write_text(json.dumps({"gates": gates}))
        self.cloud = FakePeer("fake_cloud.py", str(root / "cloud"), ["--scenario", str(scenario)]).start()
        self.drivers = [Driver(self, g, p, d) for g, p, d in zip(("G1", "G2"), ports, self.displays)]
        for driver in self.drivers:
            driver.lane.extra_env.update(args.env)
        self.companion = lb.FakeCompanion(self.drivers[1].lane.sysroot / "tmp" / "virerud_uds" / "uds.sock")

    def _start_reader(self) -> FakePeer:
        self.reader_count += 1
        peer = FakePeer("card_emulator.py", str(self.root / f"reader-{self.reader_count}")).start()
        peer.pty = peer.control("GET", "state")["pty"]
        return peer

    def replug_reader(self) -> None:
        self.reader.stop()
        self.reader = self._start_reader()

    def harvest(self) -> None:
        """Takes the exit reports out of the fake back end's records, then lets every fake
        forget its records (the lanes are idle): thousands of cycles stay cheap to look up."""
        for record in self.cloud.requests("/api/v2/gate/out"):
            number = record.get("form", {}).get("paymentcard_number")
            if not number:
                continue
            if record.get("scripted"):
                self.tally.refused_reports[number] += 1
            else:
                self.tally.reports[number] += 1
        self.cloud.reset()
        for display in self.displays:
            display.reset()
        self.reader.control("POST", "reset")

    def close(self) -> None:
        for driver in self.drivers:
            driver.lane.close()
        self.companion.close()
        self.reader.stop()
        self.cloud.stop()
        for display in self.displays:
            display.stop()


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


def interim_line(site: "Site") -> str:
    """Growth so far of each lane's current process, so that a run cut off without its report
    still leaves figures behind."""
    parts = []
    for driver in site.drivers:
        segment = driver.segments[-1]
        if len(segment.samples) < 3:
            continue
        first, last, rate = later_half(segment)
        parts.append(f"{driver.gate} cycles {first['cycles']}..{last['cycles']}: threads {first['threads']}->"
                     f"{last['threads']}, fds {first['fds']}->{last['fds']}, rss {rate:+.0f} kB per 10,000 cycles "
                     f"(anonymous {last['anon_kb'] - first['anon_kb']:+d} kB, files {last['file_kb'] - first['file_kb']:+d} kB)")
    return "  later half so far: " + "; ".join(parts) if parts else ""


def growth_report(driver: Driver) -> dict[str, bool]:
    """Prints each process's growth, first sample vs last, and per 10,000 of its cycles; the
    verdicts use the later half of the samples of the process with the most cycles sampled."""
    print(f"\n{driver.gate} ({'exit' if driver.exit else 'entry'} lane), {driver.cycles} cycles, "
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


def money_line(site: Site) -> str:
    tally, exit_lane = site.tally, site.drivers[1].lane
    charged = {e["number"] for e in tally.card_exits if e["charged"] > 0}
    rows = collections.Counter(r[4] for r in settlement_rows(exit_lane) if len(r) > 4)
    queued = collections.Counter(r[4] for r in queued_exits(exit_lane) if len(r) > 4)
    return (f"money: charged {len(charged)}, settlement rows {sum(rows.values())}, accepted "
            f"{sum(tally.reports.values())} + queued {sum(queued.values())}, stuck {len(tally.stuck)}, "
            f"crashes {len(tally.crashes)}")


def money_report(site: Site) -> dict[str, bool]:
    tally, exit_lane = site.tally, site.drivers[1].lane
    charged = [e for e in tally.card_exits if e["charged"] > 0]
    twice = [e for e in tally.card_exits if e["charged"] > 5000 or e["deducts"] > 2]
    rows = settlement_rows(exit_lane)
    row_cards = collections.Counter(r[4] for r in rows if len(r) > 4)
    queued = queued_exits(exit_lane)
    queued_cards = collections.Counter(r[4] for r in queued if len(r) > 4)
    charged_cards = {e["number"] for e in charged}
    reported_cards = set(tally.reports)
    print("\nMoney (card exits at the exit lane):")
    print(f"  card exits driven {len(tally.card_exits)}; cards charged on the reader {len(charged)} "
          f"(amounts: {sorted(collections.Counter(e['charged'] for e in tally.card_exits).items())})")
    print(f"  settlement rows {len(rows)}; exits the back end accepted {sum(tally.reports.values())} "
          f"(cards {len(reported_cards)}); refused reports {sum(tally.refused_reports.values())}; "
          f"exits queued in log_failed_transaction.csv {len(queued)}")
    reported_or_queued = reported_cards | set(queued_cards)
    lost = sorted(charged_cards - set(row_cards)) + sorted(charged_cards - reported_or_queued)
    doubled = ([e["number"] for e in twice] + [c for c, n in row_cards.items() if n > 1]
               + [c for c, n in tally.reports.items() if n > 1] + [c for c, n in queued_cards.items() if n > 1]
               + sorted(reported_cards & set(queued_cards)))
    strays = sorted((set(row_cards) | reported_or_queued) - charged_cards)
    print(f"  charges {len(charged_cards)} = settlement rows {len(row_cards)} = reported or queued exits "
          f"{len(reported_or_queued)}: {verdict(len(charged_cards) == len(row_cards) == len(reported_or_queued))}")
    if lost:
        print(f"  charged without a row or an exit: {lost[:20]}")
    if doubled:
        print(f"  charged, written or reported twice: {doubled[:20]}")
    if strays:
        print(f"  rows or exits without a charge: {strays[:20]}")
    print(f"  QRIS exits completed: {tally.qris_exits}")
    equal = len(charged_cards) == len(row_cards) == len(reported_or_queued)
    return {"no lost payment": not lost and not strays and equal, "no doubled payment": not doubled}


def report(site: Site, args, elapsed: float) -> None:
    tally = site.tally
    total = sum(d.cycles for d in site.drivers)
    print(f"\n==== soak: {total} vehicle cycles in {elapsed / 60:.1f} min "
          f"({', '.join(f'{d.gate} {d.cycles}' for d in site.drivers)}) ====")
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
            verdicts[f"{driver.gate} {key}"] = ok
    verdicts.update(money_report(site))
    for line in tally.crashes:
        print(f"\nunexpected end of a controller: {line}")
    for line in tally.stuck:
        print(f"\nstuck: {line}")
    verdicts["no stuck lane"] = not tally.stuck and not tally.crashes
    print("\nTargets:")
    labels = {"threads flat": "threads flat", "fds flat": "open files flat",
              "rss": f"resident memory growth < {RSS_TARGET_KB} kB per 10,000 cycles"}
    for key, ok in verdicts.items():
        gate, _, what = key.partition(" ")
        name = f"{gate} {labels[what]}" if what in labels else key
        print(f"  {name:<60} {verdict(ok)}")


def env_setting(text: str) -> tuple[str, str]:
    name, equals, value = text.partition("=")
    if not name or not equals:
        raise argparse.ArgumentTypeError(f"{text!r} is not NAME=VALUE")
    return name, value


def main() -> None:
    parser = lb.arguments(__doc__.split("\n\n")[0])
    parser.add_argument("--cycles", type=int, default=400, help="vehicle cycles of both lanes together (400)")
    parser.add_argument("--sample-every", type=int, default=25,
                        help="sample after every N cycles of each lane (25)")
    parser.add_argument("--settle", type=float, default=15.0,
                        help="seconds a sample waits for the lanes' own tasks to end (15)")
    parser.add_argument("--bound", type=float, default=45.0,
                        help="seconds a cycle may take from the arrival to the lane's reset (45)")
    parser.add_argument("--lose-devices-at", type=int, nargs="*",
                        help="cycles of each lane at which the entry lane's printer goes and the exit "
                             "lane's reader is unplugged (default: 5%% and 10%% into the run)")
    parser.add_argument("--seed", default="soak", help="the mix of cycles and faults follows this seed")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE", type=env_setting,
                        help="an environment variable for both controllers (e.g. MALLOC_ARENA_MAX=2); repeatable")
    args = parser.parse_args()
    binary = lb.check_binary(args.binary)
    rounds = max(2, args.cycles // 2)
    lose_at = set(args.lose_devices_at if args.lose_devices_at is not None
                  else [max(1, rounds // 20), max(2, rounds // 10)])
    print(f"controller: {binary}\n{rounds} rounds (one cycle on each lane per round), samples every "
          f"{args.sample_every} rounds, devices lost at rounds {sorted(lose_at)}", flush=True)
    # Ctrl-C ends the run after the round under way, then reports: an exception raised in the
    # middle of a wait would leave the lanes' threads running and the report unprinted.
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    began = time.monotonic()
    with lb.workdir(args.keep) as root:
        site = Site(root, binary, args)
        try:
            with ThreadPoolExecutor(2) as pool:
                for driver in site.drivers:
                    driver.start()
                # Warm-up: one plain round, then the first sample.
                list(pool.map(lambda d: d.cycle(True), site.drivers))
                site.harvest()
                list(pool.map(lambda d: d.sample(args.settle), site.drivers))
                for r in range(1, rounds):
                    if stop.is_set():
                        print("\ninterrupted: the report covers the cycles so far", flush=True)
                        break
                    site.round = r
                    if r in lose_at:
                        list(pool.map(lambda d: d.lose_device(), site.drivers))
                        list(pool.map(lambda d: d.cycle(True), site.drivers))
                        site.harvest()
                        list(pool.map(lambda d: d.sample(args.settle), site.drivers))
                        continue
                    plain = (r + 1) % args.sample_every == 0 or r == rounds - 1
                    list(pool.map(lambda d: d.cycle(plain), site.drivers))
                    if plain:
                        site.harvest()
                        samples = list(pool.map(lambda d: d.sample(args.settle), site.drivers))
                        print(f"[{time.strftime('%H:%M:%S')}] round {r + 1}/{rounds}: " + "; ".join(
                            f"{d.gate} threads {s['threads']} fds {s['fds']} rss {s['rss_kb']} kB "
                            f"logs {s['log_bytes'] // 1024} kB" for d, s in zip(site.drivers, samples))
                            + f"; stuck {len(site.tally.stuck)}", flush=True)
                        if (r + 1) % (args.sample_every * 10) == 0 and (line := interim_line(site)):
                            print(line + "; " + money_line(site), flush=True)
        finally:
            site.harvest()
            elapsed = time.monotonic() - began
            report(site, args, elapsed)
            site.close()


if __name__ == "__main__":
    main()
