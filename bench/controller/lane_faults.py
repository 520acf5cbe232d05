#!/usr/bin/python3
"""How late the lane's safety and rhythm duties come while its peers misbehave, in the virtual
lane: each duty's delay past the moment it was due, median and worst, with the faults and in
the same run without them.

Faults (all at once): loop 2 chattering at 5 Hz (a failing loop detector), a connectivity check
that never answers, a back end that answers help requests after 15 s, and a display and a
bridge that accept connections and never answer.

Duties, each from the moment it was due (the controller's own log line or the bench's own
command, ms resolution) to the moment it happened (its log line, or the relay output seen by a
watcher that reads the GPIO file every millisecond):

  plate-check start   "loop 1 detected" + check_lpr_delay      -> "in date local: "
  relay after open    "gate open from server/monitoring ..."   -> relay 1 high
  relay after payment the card's charge answered ("Recv: " of the deduct) and the exit
                      reported ("gate out latency: N ms" taken off)  -> relay 1 high
  loop-2 re-open      "loop 2 detected" while closing          -> relay 1 high
  open watchdog       the open command + 10 s                  -> "fail to open gate"
  close watchdog      "loop 2 released" + 10 s                 -> "fail to close gate"
  cycle alarm         "loop 1 detected" + check_lpr_delay + max_life_cycle_duration
                                                             -> "maximum cycle count monitor"

Loop 2 chatters during the plate checks, the remote opens and the payments; the duties that
loop 2 itself drives or ends (re-open, both watchdogs: a loop-2 release closes the barrier) run
with the other faults only.

Run:  /usr/bin/python3 bench/controller/lane_faults.py [BINARY] [--rounds 3] [--no-payment]
"""

from __future__ import annotations

import os
import re
import socket
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lanebench as lb  # noqa: E402

TARGET_MS = 100
SETTLE_MS = 200
CYCLE_S = 4
WATCHDOG_S = 10
CARD = {"type": 5, "number": "6032980000001234", "balance": 5_000_000}
DUTIES = ["plate-check start", "relay after open", "relay after payment", "loop-2 re-open",
          "open watchdog", "close watchdog", "cycle alarm"]


class BlackHole:
    """A TCP listener that takes every connection and never answers."""

    def __init__(self) -> None:
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(256)
        self.url = "http://127.0.0.1:%d" % self.server.getsockname()[1]
        self.held: list[socket.socket] = []
        threading.Thread(target=self._take, daemon=True).start()

    def _take(self) -> None:
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self) -> None:
        self.server.close()
        for c in self.held:
            c.close()


class OutputWatch:
    """Rising edges of the relay outputs, read from the GPIO file every millisecond."""

    def __init__(self, lane) -> None:
        self.lane, self.rises, self._stop = lane, [], threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        last = {}
        while not self._stop.wait(0.001):
            data = self.lane.gpio_path.read_bytes()
            now = time.time()
            for pin in (lb.RELAY_OPEN, lb.RELAY_CLOSE):
                level = data[64 + pin]
                if level and not last.get(pin):
                    self.rises.append((now, pin))
                last[pin] = level

    def first_rise(self, pin: int, after: float, timeout: float = 30.0) -> float | None:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for when, p in list(self.rises):
                if p == pin and when >= after:
                    return when
            time.sleep(0.005)
        return None

    def stop(self) -> None:
        self._stop.set()
        self._thread.join()


class Chatter:
    """Loop 2 toggling at 5 Hz while running."""

    def __init__(self, lane) -> None:
        self.lane, self._stop, self._thread = lane, threading.Event(), None

    def __enter__(self):
        self._stop.clear()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self) -> None:
        on = False
        while not self._stop.wait(0.1):
            on = not on
            self.lane.set_input(lb.LOOP2, on)

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join()
        self.lane.set_input(lb.LOOP2, False)


def lines_of(lane) -> list[lb.LogLine]:
    return lb.parse_console(lane.console)


def wait_line(lane, pattern: str, after: float, timeout: float = 40.0) -> lb.LogLine | None:
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        lines = lines_of(lane)
        i = lb.find(lines, pattern, after=after)
        if i >= 0:
            return lines[i]
        time.sleep(0.02)
    return None


def api_post(lane, port: int, name: str, body: dict, timeout: float = 30.0) -> None:
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/gate/{name}",
                                     data=lb.json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            answer.read()
    except OSError:
        pass  # the duty is measured on the lane, not on the answer


class Run:
    def __init__(self, faults: bool) -> None:
        self.faults = faults
        self.delays: dict[str, list[float]] = {d: [] for d in DUTIES}
        self.missed: dict[str, int] = {d: 0 for d in DUTIES}

    def add(self, duty: str, due: float | None, happened: float | None) -> None:
        if due is None or happened is None:
            self.missed[duty] += 1
            return
        self.delays[duty].append(max(0.0, (happened - due) * 1000))


def barrier_to(lane, up: bool) -> None:
    lane.set_input(lb.LIMIT_DOWN, not up)
    lane.set_input(lb.LIMIT_UP, up)


def entry_round(run: Run, lane, port: int, watch: OutputWatch, chatter: Chatter) -> None:
    # A vehicle arrives while loop 2 chatters; the operator opens for it remotely; the barrier
    # never leaves the bottom: the open watchdog's alarm.
    with chatter:
        time.sleep(1.0)
        mark = time.time()
        lane.set_input(lb.LOOP1, True)
        detected = wait_line(lane, r"^loop 1 detected$", mark)
        started = wait_line(lane, r"^in date local: ", mark)
        run.add("plate-check start", detected and detected.time + SETTLE_MS / 1000, started and started.time)
        time.sleep(0.5)
        mark = time.time()
        threading.Thread(target=api_post, args=(lane, port, "set_state",
                                                 {"state": "open", "reason": "bench"}), daemon=True).start()
        ordered = wait_line(lane, r"^gate open from server/monitoring with reason: bench", mark)
        rise = watch.first_rise(lb.RELAY_OPEN, mark)
        run.add("relay after open", ordered and ordered.time, rise)
        lane.set_input(lb.LOOP1, False)
    time.sleep(1.5)
    api_post(lane, port, "reset_transaction", {"gate_id": lane.gate_id}, timeout=30)
    # An open the barrier never follows (loop 2 still: its release would close the barrier and
    # end the open's watch).
    time.sleep(1.5)
    mark = time.time()
    threading.Thread(target=api_post, args=(lane, port, "set_state",
                                             {"state": "open", "reason": "watchdog"}), daemon=True).start()
    ordered = wait_line(lane, r"^gate open from server/monitoring with reason: watchdog", mark)
    alarm = wait_line(lane, r"^fail to open gate$", mark, timeout=WATCHDOG_S + 30)
    run.add("open watchdog", ordered and ordered.time + WATCHDOG_S, alarm and alarm.time)
    # The cycle monitor of the visit: loop 1 stays taken.
    time.sleep(1.5)
    api_post(lane, port, "reset_transaction", {"gate_id": lane.gate_id}, timeout=30)
    barrier_to(lane, up=False)
    time.sleep(1.5)
    mark = time.time()
    lane.set_input(lb.LOOP1, True)
    detected = wait_line(lane, r"^loop 1 detected$", mark)
    alarm = wait_line(lane, r"^maximum cycle count monitor", mark, timeout=CYCLE_S + 40)
    run.add("cycle alarm", detected and detected.time + SETTLE_MS / 1000 + CYCLE_S, alarm and alarm.time)
    lane.set_input(lb.LOOP1, False)
    time.sleep(1.5)
    # A vehicle passes under an open barrier that does not come down: the close watchdog; a
    # second vehicle reaches loop 2 while it closes: the re-open.
    barrier_to(lane, up=True)
    time.sleep(1.2)
    mark = time.time()
    lane.set_input(lb.LOOP2, True)
    time.sleep(1.0)
    lane.set_input(lb.LOOP2, False)
    released = wait_line(lane, r"^loop 2 released$", mark)
    close = watch.first_rise(lb.RELAY_CLOSE, mark)
    if close:
        time.sleep(0.4)
        again = time.time()
        lane.set_input(lb.LOOP2, True)
        seen = wait_line(lane, r"^loop 2 detected$", again)
        rise = watch.first_rise(lb.RELAY_OPEN, again)
        run.add("loop-2 re-open", seen and seen.time, rise)
        time.sleep(1.2)
        lane.set_input(lb.LOOP2, False)
    else:
        run.add("loop-2 re-open", None, None)
    # The re-open's own close command restarts the close watch: measure the alarm of the last
    # close ordered, from its loop-2 release.
    time.sleep(0.5)
    last_release = None
    for ln in lines_of(lane):
        if ln.time >= mark and ln.text == "loop 2 released":
            last_release = ln
    alarm = wait_line(lane, r"^fail to close gate$", (last_release or released).time if (last_release or released) else mark,
                      timeout=WATCHDOG_S + 30)
    run.add("close watchdog", last_release and last_release.time + WATCHDOG_S, alarm and alarm.time)
    barrier_to(lane, up=False)
    time.sleep(2.0)
    # Reset the lane for the next round.
    api_post(lane, port, "reset_transaction", {"gate_id": lane.gate_id}, timeout=30)
    time.sleep(1.5)


def payment_round(run: Run, n: int, lane, cloud, reader, watch: OutputWatch, chatter: Chatter) -> None:
    plate = f"B {2000 + n} FLT"
    cloud.control("POST", "visit", {"plate": plate, "gate_id": "G1"})
    cloud.control("POST", "camera", {"gate_id": "G2", "plate": plate})
    asked = len(reader.control("GET", "requests")["requests"])
    with chatter:
        time.sleep(0.5)
        lane.set_input(lb.LOOP1, True)
        try:
            lb.wait_until(lambda: any(r["command"] == "balance"
                                      for r in reader.control("GET", "requests")["requests"][asked:]),
                          timeout=40, what="a check-balance request", step=0.01)
        except TimeoutError:
            run.add("relay after payment", None, None)
            lane.set_input(lb.LOOP1, False)
            return
        time.sleep(0.05)
        laid = time.time()
        reader.control("POST", "card", CARD)
        rise = watch.first_rise(lb.RELAY_OPEN, laid, timeout=40)
        reader.control("POST", "remove")
        due = None
        if rise:
            lines = [ln for ln in lines_of(lane) if laid <= ln.time <= rise + 0.002]
            recv = [ln for ln in lines if ln.tag == "STI" and ln.text.startswith("Recv: ")]
            report = [float(m.group(1)) for ln in lines if (m := re.match(r"^gate out latency: (\d+) ms$", ln.text))]
            if recv:
                due = recv[-1].time + sum(report) / 1000
        run.add("relay after payment", due, rise)
    lane.set_input(lb.LOOP1, False)
    barrier_to(lane, up=True)
    time.sleep(0.5)
    barrier_to(lane, up=False)
    time.sleep(2.0)


class Site:
    """One lane run's peers: the cloud reset, and with the faults the bridge, the display and the
    connectivity check black-holed and help requests answered after 15 s."""

    def __init__(self, cloud, display, hole: BlackHole, faults: bool, props: dict) -> None:
        cloud.control("POST", "reset")
        self.faults = faults
        self.props, self.display, self.environment = props, display, None
        if faults:
            cloud.control("POST", "script", {"path": "/api/v2/gate/ask-help", "delay": 15, "times": -1})
            self.props = {**props, "bridge_url": hole.url, "ui_base_url": hole.url}
            self.display = hole
            self.environment = {"VIRERUD_CONNECTIVITY_URL": hole.url + "/generate_204"}

    def chatter(self, lane):
        return Chatter(lane) if self.faults else NoChatter()


def entry_lane(root, binary, cloud, display, hole, faults: bool, rounds: int, run: Run) -> None:
    site = Site(cloud, display, hole, faults, {"check_lpr_delay": str(SETTLE_MS),
                                               "max_life_cycle_duration": str(CYCLE_S), "gate_lock_state": "unlock"})
    with lb.running_lane(root / ("in-faults" if faults else "in-clean"), binary, cloud, site.display, "G1",
                         properties=site.props, environment=site.environment) as (lane, port):
        watch = OutputWatch(lane)
        chatter = site.chatter(lane)
        try:
            for _ in range(rounds):
                entry_round(run, lane, port, watch, chatter)
        finally:
            watch.stop()


def exit_lane(root, binary, cloud, display, hole, faults: bool, rounds: int, run: Run) -> None:
    site = Site(cloud, display, hole, faults, {"check_lpr_delay": str(SETTLE_MS), "max_life_cycle_duration": "300"})
    with lb.card_reader(root / ("reader-faults" if faults else "reader-clean")) as reader, \
            lb.running_lane(root / ("out-faults" if faults else "out-clean"), binary, cloud, site.display, "G2",
                            properties=site.props, card_port=reader.pty, companion=True,
                            environment=site.environment) as (lane, _):
        watch = OutputWatch(lane)
        chatter = site.chatter(lane)
        try:
            for n in range(rounds):
                payment_round(run, n, lane, cloud, reader, watch, chatter)
        finally:
            watch.stop()


class NoChatter:
    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        pass


def report(clean: Run, faulty: Run) -> bool:
    print(f"\n  {'duty':<22} {'without faults (ms)':>24} {'with faults (ms)':>24}")
    print(f"  {'':<22} {'median':>11} {'worst':>12} {'median':>11} {'worst':>12}")
    ok = True
    for d in DUTIES:
        cells = []
        for r in (clean, faulty):
            v = r.delays[d]
            miss = r.missed[d]
            if v:
                cells += [f"{lb.median(v):11.1f}", f"{max(v):12.1f}"]
            else:
                cells += [f"{'n/a':>11}", f"{'n/a':>12}"]
            if miss:
                cells[-1] += f" ({miss} missed)"
        print(f"  {d:<22} " + " ".join(cells))
        worst = max(faulty.delays[d]) if faulty.delays[d] else float("inf")
        if faulty.missed[d] or worst >= TARGET_MS:
            ok = False
    print(f"\n  target: worst under {TARGET_MS} ms with the faults: {'met' if ok else 'MISSED'}")
    return ok


def main() -> None:
    parser = lb.arguments(__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-payment", action="store_true", help="leave out the exit lane's card payments")
    args = parser.parse_args()
    binary = lb.check_binary(args.binary)
    clean, faulty = Run(False), Run(True)
    with lb.workdir(args.keep) as root, lb.fakes(root) as (cloud, display):
        hole = BlackHole()
        try:
            for faults, run in ((False, clean), (True, faulty)):
                print(f"entry lane, {'with' if faults else 'without'} faults ...", flush=True)
                entry_lane(root, binary, cloud, display, hole, faults, args.rounds, run)
                if not args.no_payment:
                    print(f"exit lane, {'with' if faults else 'without'} faults ...", flush=True)
                    exit_lane(root, binary, cloud, display, hole, faults, args.rounds, run)
        finally:
            hole.close()
    report(clean, faulty)


if __name__ == "__main__":
    main()
