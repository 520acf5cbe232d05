#!/usr/bin/python3
"""Time of an exit paid by prepaid card in the virtual lane: from the card's presence on the
reader (the card-reader emulator on a pseudo-terminal) to the "Open gate." line that starts the
relay-1 pulse, with the fake back end answering at once. The time is split, from the STI log's
own lines, into the reader protocol's waits and everything else:

  write delay     "Write command delay 10 ms" -> "Write command clear buffer"
  clearing read   "Write command clear buffer" -> "Send: ..." (waits for the port, then reads
                  until the line is quiet)
  response read   "Send: ..." -> "Recv: ..." (the reader's answer, then the 500 ms quiet read
                  that ends it); for the check-balance already waiting when the card comes,
                  from the card's presence to its "Recv:"

Everything else is the controller's work between those (the rate query, the screens, the
settlement file, the exit report, the relay task); the back end's round trips, as the
controller logs them ("... latency: N ms"), are shown and also taken off.

The card is laid on the reader while a check-balance request waits for one, as a driver's card
meets a polling reader; each exit then completes the barrier cycle back to standby.

Both framings of the reader's answers run in one go, each in a fresh lane: by declared length
(the default) and by quiet end (config.yaml `card_reader_framing: quiet`), then side by side.

Run:  /usr/bin/python3 bench/controller/card_exit.py [BINARY] [--exits 5]
"""

from __future__ import annotations

import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lanebench as lb  # noqa: E402

TARGET_MS = 50
TOTAL_TARGET_MS = 600  # card -> relay with length framing
MODES = ("length", "quiet")
CARD = {"type": 5, "number": "6032980000001234", "balance": 5_000_000}
PROTOCOL = ("write delay", "clearing read", "response read")
BACKEND = r"^(check parking rate|gate out) latency: (\d+) ms$"


def reader_requests(reader) -> list[dict]:
    return reader.control("GET", "requests")["requests"]


def one_exit(n: int, lane, cloud, display, reader) -> float:
    """Drives one paying vehicle out; returns the wall time at which the card was laid down."""
    plate = f"B {1000 + n} BEN"
    cloud.control("POST", "visit", {"plate": plate, "gate_id": "G1"})
    cloud.control("POST", "camera", {"gate_id": "G2", "plate": plate})
    since, cloud_since = len(display.requests()), len(cloud.requests())
    asked = len(reader_requests(reader))
    lane.set_input(lb.LOOP1, True)
    cloud.wait_for("/api/v2/gate/out/check-lpr", since=cloud_since)
    display.wait_for("/alert", since=since)
    # A check-balance waits for a card once the plate is known.
    lb.wait_until(lambda: any(r["command"] == "balance" for r in reader_requests(reader)[asked:]),
                  timeout=15, what="a check-balance request", step=0.002)
    time.sleep(0.05)
    laid = time.time()
    reader.control("POST", "card", CARD)
    lb.wait_until(lambda: lane.output_level(lb.RELAY_OPEN) == 1, timeout=20, what="the open relay")
    reader.control("POST", "remove")
    lb.pass_and_close(lane)
    return laid


def analyse(lines: list[lb.LogLine], laid: float) -> dict | None:
    """Splits laid -> "Open gate." into protocol waits and the rest."""
    end = lb.find(lines, r"^Open gate\.$", after=laid)
    if end < 0:
        return None
    opened = lines[end].time
    window = [ln for ln in lines if laid - 0.001 <= ln.time <= opened]
    protocol = dict.fromkeys(PROTOCOL, 0.0)
    commands = 0
    # (what, from, to) in order, for the timeline
    segments: list[tuple[str, float, float]] = []
    mark, phase = laid, "response read"  # a check-balance is waiting for the card
    for ln in window:
        if ln.tag != "STI":
            continue
        if ln.text == "Write command delay 10 ms":
            segments.append(("everything else", mark, ln.time))
            mark, phase = ln.time, "write delay"
        elif ln.text == "Write command clear buffer" and phase == "write delay":
            segments.append((phase, mark, ln.time))
            mark, phase = ln.time, "clearing read"
        elif ln.text.startswith("Send: ") and phase == "clearing read":
            segments.append((phase, mark, ln.time))
            mark, phase = ln.time, "response read"
        elif ln.text.startswith("Recv: ") and phase == "response read":
            segments.append((phase, mark, ln.time))
            mark, phase = ln.time, "everything else"
            commands += 1
    segments.append((phase, mark, opened))
    for what, a, b in segments:
        if what in protocol:
            protocol[what] += (b - a) * 1000
    total = (opened - laid) * 1000
    backend = sum(float(m.group(2)) for ln in window if (m := re.match(BACKEND, ln.text)))
    other = total - sum(protocol.values())
    return {"total": total, "protocol": protocol, "other": other, "backend": backend,
            "own": other - backend, "commands": commands, "segments": segments, "laid": laid}


class ThreadPeak:
    """The controller's highest thread count while a block runs, sampled every 5 ms, and the
    threads' names at the first sample that reached it."""

    def __init__(self, pid: int) -> None:
        self.pid, self.peak, self.names, self._stop = pid, 0, [], threading.Event()

    def _take(self) -> None:
        count = lb.threads(self.pid)
        if count > self.peak:
            self.peak, self.names = count, sorted(lb.thread_names(self.pid).values())

    def _sample(self) -> None:
        while not self._stop.wait(0.005):
            try:
                self._take()
            except (OSError, KeyError):
                return

    def __enter__(self) -> "ThreadPeak":
        self._take()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join()


def run_mode(mode: str, args, binary: str) -> list[dict]:
    results = []
    with lb.workdir(args.keep) as root, lb.fakes(root) as (cloud, display), lb.card_reader(root) as reader:
        with lb.running_lane(root, binary, cloud, display, gate_id="G2", card_port=reader.pty,
                             companion=not args.no_companion,
                             config={"card_reader_framing": mode}) as (lane, _):
            for n in range(args.exits):
                with ThreadPeak(lane.process.pid) as threads:
                    laid = one_exit(n, lane, cloud, display, reader)
                figures = analyse(lb.parse_console(lane.console), laid)
                if figures is None:
                    print("  an exit left no complete trace in the log; skipped")
                    continue
                figures["threads"] = threads.peak
                figures["thread_names"] = threads.names
                results.append(figures)
    return results


# What a paid exit writes with fsync before the barrier opens: the deduct intent, the settlement
# row, the exit row, the intent's closing row (appends), the last accepted reader transaction and
# the failed-transaction file without the reported exit's row (replacements by rename, with the
# folder synced).
DURABLE_APPENDS, DURABLE_REPLACES = 4, 2


def durable_write_cost(directory, rounds: int = 30) -> tuple[float, float]:
    """Median milliseconds of one synced append of a row and of one synced replacement, on the
    file system the lane writes to."""
    row = b"TRX0000000001,6032980000001234,BCA FLAZZ Card,6032980000001234,B 1000 BEN,5000,0,5000,1765700000\n"
    appends, replaces = [], []
    path, tmp = os.path.join(directory, "bench-append.csv"), os.path.join(directory, "bench-replace.txt")
    for _ in range(rounds):
        t0 = time.perf_counter()
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        os.write(fd, row)
        os.fsync(fd)
        os.close(fd)
        appends.append((time.perf_counter() - t0) * 1000)
        t0 = time.perf_counter()
        fd = os.open(tmp + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.write(fd, row)
        os.fsync(fd)
        os.close(fd)
        os.rename(tmp + ".new", tmp)
        dfd = os.open(directory, os.O_RDONLY)
        os.fsync(dfd)
        os.close(dfd)
        replaces.append((time.perf_counter() - t0) * 1000)
    return lb.median(appends), lb.median(replaces)


def report(mode: str, results: list[dict], args) -> None:
    print(f"\nCard exit, framing by {mode}: card on the reader -> start of the relay-1 pulse, "
          f"{len(results)} exits (log timestamps, 1 ms resolution; companion socket: "
          f"{'absent' if args.no_companion else 'fake, answers idle'})")

    def show(label: str, values: list[float], target: float | None = None) -> None:
        lb.figure(f"{label}, median", lb.median(values), "ms", target, fmt=".0f")
        lb.figure(f"{label}, max", max(values), "ms", target, fmt=".0f")

    show("total", [r["total"] for r in results], TOTAL_TARGET_MS if mode == "length" else None)
    for what in PROTOCOL:
        show(f"protocol: {what} (all commands)", [r["protocol"][what] for r in results])
    show("everything else", [r["other"] for r in results], TARGET_MS)
    show("  of which the back end's round trips", [r["backend"] for r in results])
    show("  everything else without the back end", [r["own"] for r in results], TARGET_MS)
    print(f"  reader commands on the way: {sorted({r['commands'] for r in results})}")
    peak = max(r["threads"] for r in results)
    print(f"  {'controller threads during an exit, highest':<56} {peak:>10}")
    names = next(r["thread_names"] for r in results if r["threads"] == peak)
    print(f"    at that peak: {', '.join(names)}")
    print("  per exit (total / protocol / everything else, ms): " +
          ", ".join(f"{r['total']:.0f}/{sum(r['protocol'].values()):.0f}/{r['other']:.0f}" for r in results))
    typical = sorted(results, key=lambda r: r["total"])[len(results) // 2]
    print("  timeline of the median exit (ms from the card's presence):")
    for what, a, b in typical["segments"]:
        print(f"    {1000 * (a - typical['laid']):7.0f} -> {1000 * (b - typical['laid']):7.0f}  "
              f"{1000 * (b - a):6.0f}  {what}")


def main() -> None:
    parser = lb.arguments(__doc__.split("\n\n")[0])
    parser.add_argument("--exits", type=int, default=5, help="exits to time in each framing (5)")
    parser.add_argument("--no-companion", action="store_true",
                        help="no companion service on the lane's socket (the exit then waits for its "
                             "retries)")
    args = parser.parse_args()
    binary = lb.check_binary(args.binary)
    print(f"controller: {binary}")
    by_mode = {mode: run_mode(mode, args, binary) for mode in MODES}
    if not all(by_mode.values()):
        sys.exit("no exit could be timed in " + ", ".join(m for m, r in by_mode.items() if not r))
    for mode in MODES:
        report(mode, by_mode[mode], args)

    print("\nSide by side (medians, ms):          by length   by quiet end")
    rows = [("total", lambda r: r["total"])] + \
        [(f"protocol: {what}", lambda r, w=what: r["protocol"][w]) for what in PROTOCOL] + \
        [("everything else", lambda r: r["other"])]
    for label, value in rows:
        a, b = (lb.median([value(r) for r in by_mode[m]]) for m in MODES)
        print(f"  {label:<34}{a:10.0f}{b:15.0f}")
    fast, slow = (lb.median([r["total"] for r in by_mode[m]]) for m in MODES)
    print(f"  quiet-end total / length total: {slow / fast:.1f}x")

    with lb.workdir(False) as root:
        append, replace = durable_write_cost(str(root))
    per_exit = DURABLE_APPENDS * append + DURABLE_REPLACES * replace
    print(f"\nDurable writes of a paid exit ({DURABLE_APPENDS} synced appends, {DURABLE_REPLACES} synced "
          f"replacements; part of 'everything else' above):")
    print(f"  synced append, median {append:.2f} ms; synced replacement, median {replace:.2f} ms; "
          f"per exit {per_exit:.2f} ms")


if __name__ == "__main__":
    main()
