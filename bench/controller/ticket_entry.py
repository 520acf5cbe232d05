#!/usr/bin/python3
"""The controller's own time at an entry by ticket button, in the virtual lane: from the GPIO
sampler's "ticket button detected" line to the "Open gate." line that starts the relay-1 pulse,
with the fake back end (answers at once) and the simulated printer. The back end's round trip
("gate in latency: N ms", the controller's own measure) is shown and taken off; what remains
is the controller's time, split at its log lines. Each entry runs the whole barrier cycle back
to standby before the next.

Entries by a scanned code are timed beside them: from the scanner's "detected QR code: " line
(the end of its 300 ms quiet time) to the gate-in request and to "Open gate.".

Run:  /usr/bin/python3 bench/controller/ticket_entry.py [BINARY] [--entries 10] [--scans 10]
"""

from __future__ import annotations

import os
import random
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lanebench as lb  # noqa: E402

TARGET_MS = 50
SCAN_TARGET_MS = 20

# Stages between detection and the relay, each ending at the first line that matches after the
# previous one.
STAGES = [
    ("wait screen (fake display), gate-in request built", r"^gate in body: "),
    ("back-end round trip (gate/in)", r"^Gate In Status Code: "),
    ("answer read, ticket job prepared", r"^print time in: "),
    ("ticket printed (simulated printer), relay task started", r"^Open gate\.$"),
]


SCAN_STAGES = [
    ("gate-in request built and sent", r"^gate in body: "),
    ("back-end round trip (gate/in)", r"^Gate In Status Code: "),
    ("answer read, relay task started", r"^Open gate\.$"),
]


def one_entry(lane, cloud, display) -> float:
    """Drives one vehicle through the lane; returns the wall time at which the button went down."""
    since, cloud_since = len(display.requests()), len(cloud.requests())
    lane.set_input(lb.LOOP1, True)
    cloud.wait_for("/api/v2/gate/in/check-lpr", since=cloud_since)
    display.wait_for("/alert", since=since)
    time.sleep(0.3 + random.uniform(0, 0.1))  # any phase of the sampler's period
    pressed = time.time()
    lane.set_input(lb.TICKET, True)
    time.sleep(0.35)
    lane.set_input(lb.TICKET, False)
    lb.wait_until(lambda: lane.output_level(lb.RELAY_OPEN) == 1, what="the open relay")
    lb.pass_and_close(lane)
    return pressed


def one_scan_entry(lane, cloud, display, code: str) -> float:
    """Drives one vehicle through the lane on a scanned code; returns when the scan was typed."""
    since, cloud_since = len(display.requests()), len(cloud.requests())
    lane.set_input(lb.LOOP1, True)
    cloud.wait_for("/api/v2/gate/in/check-lpr", since=cloud_since)
    display.wait_for("/alert", since=since)
    scanned = time.time()
    lane.scan(code)
    lb.wait_until(lambda: lane.output_level(lb.RELAY_OPEN) == 1, what="the open relay")
    lb.pass_and_close(lane)
    return scanned


def analyse_scan(lines: list[lb.LogLine], scanned: float, code: str) -> dict | None:
    start = lb.find(lines, "^detected QR code: " + re.escape(code) + "$", after=scanned - 0.001)
    if start < 0:
        return None
    marks, at = [lines[start].time], start
    for _, pattern in SCAN_STAGES:
        at = lb.find(lines, pattern, start=at + 1)
        if at < 0:
            return None
        marks.append(lines[at].time)
    latency = lb.find(lines, r"^gate in latency: \d+ ms$", start=start)
    backend_ms = float(re.search(r"(\d+) ms", lines[latency].text).group(1)) if latency >= 0 else 0.0
    total = (marks[-1] - marks[0]) * 1000
    return {"request": (marks[1] - marks[0]) * 1000, "total": total, "backend": backend_ms,
            "own": total - backend_ms, "stages": [(b - a) * 1000 for a, b in zip(marks, marks[1:])]}


def analyse(lines: list[lb.LogLine], pressed: float) -> dict | None:
    start = lb.find(lines, r"^ticket button detected$", after=pressed - 0.001)
    if start < 0:
        return None
    marks, at = [lines[start].time], start
    for _, pattern in STAGES:
        at = lb.find(lines, pattern, start=at + 1)
        if at < 0:
            return None
        marks.append(lines[at].time)
    latency = lb.find(lines, r"^gate in latency: \d+ ms$", start=start)
    backend_ms = float(re.search(r"(\d+) ms", lines[latency].text).group(1)) if latency >= 0 else 0.0
    total = (marks[-1] - marks[0]) * 1000
    return {"sampler_ms": (marks[0] - pressed) * 1000, "total": total, "backend": backend_ms,
            "own": total - backend_ms,
            "stages": [(b - a) * 1000 for a, b in zip(marks, marks[1:])]}


def main() -> None:
    parser = lb.arguments(__doc__.split("\n\n")[0])
    parser.add_argument("--entries", type=int, default=10, help="entries to time (10)")
    parser.add_argument("--scans", type=int, default=10, help="entries by scanned code to time (10)")
    args = parser.parse_args()
    binary = lb.check_binary(args.binary)
    print(f"controller: {binary}")
    results, scans = [], []
    with lb.workdir(args.keep) as root, lb.fakes(root) as (cloud, display):
        with lb.running_lane(root, binary, cloud, display) as (lane, _):
            display.wait_for("/standby")
            for _ in range(args.entries):
                pressed = one_entry(lane, cloud, display)
                figures = analyse(lb.parse_console(lane.console), pressed)
                if figures is None:
                    print("  an entry left no complete trace in the log; skipped")
                    continue
                results.append(figures)
            for i in range(args.scans):
                code = f"SCAN-{i:04d}"
                scanned = one_scan_entry(lane, cloud, display, code)
                figures = analyse_scan(lb.parse_console(lane.console), scanned, code)
                if figures is None:
                    print("  a scanned entry left no complete trace in the log; skipped")
                    continue
                scans.append(figures)
    if not results and not scans:
        sys.exit("no entry could be timed")
    if results:
        report_button(results)
    if scans:
        report_scans(scans)


def report_button(results: list[dict]) -> None:
    print(f"\nTicket entry: button detected by the sampler -> start of the relay-1 pulse, "
          f"{len(results)} entries (log timestamps, 1 ms resolution)")
    for key, label, target in (("total", "detected -> Open gate., as logged", None),
                               ("backend", "of which the back end's round trip (gate/in)", None),
                               ("own", "controller's own time (without the back end)", TARGET_MS)):
        values = [r[key] for r in results]
        lb.figure(label + ", median", lb.median(values), "ms", target, fmt=".0f")
        lb.figure(label + ", max", max(values), "ms", target, fmt=".0f")
    print("  where the time goes (median / max, ms):")
    for i, (label, _) in enumerate(STAGES):
        values = [r["stages"][i] for r in results]
        print(f"    {label:<56} {lb.median(values):6.0f} / {max(values):.0f}")
    sampler = [r["sampler_ms"] for r in results]
    print(f"  (not counted: button down -> detected by the 100 ms sampler, "
          f"median {lb.median(sampler):.0f} / max {max(sampler):.0f} ms)")


def report_scans(scans: list[dict]) -> None:
    print(f"\nScan entry: code delivered by the scanner (end of its 300 ms quiet time) -> gate-in "
          f"request sent / -> start of the relay-1 pulse, {len(scans)} entries")
    for key, label, target in (("request", "delivered -> gate-in request sent", SCAN_TARGET_MS),
                               ("total", "delivered -> Open gate., as logged", None),
                               ("backend", "of which the back end's round trip (gate/in)", None),
                               ("own", "controller's own time (without the back end)", SCAN_TARGET_MS)):
        values = [r[key] for r in scans]
        lb.figure(label + ", median", lb.median(values), "ms", target, fmt=".0f")
        lb.figure(label + ", max", max(values), "ms", target, fmt=".0f")
    print("  where the time goes (median / max, ms):")
    for i, (label, _) in enumerate(SCAN_STAGES):
        values = [r["stages"][i] for r in scans]
        print(f"    {label:<56} {lb.median(values):6.0f} / {max(values):.0f}")


if __name__ == "__main__":
    main()
