#!/usr/bin/python3
"""The controller at rest and its local API under load, in the virtual lane.

1. Idle: the controller waits at standby (barrier down, no vehicle) for --seconds with its
   monitoring on (light/dark mode watcher, indicator records every 5 s, resource records every
   10 s from the board's /proc files and thermal zone); printed are its resident memory, the CPU
   time it used as a share of one core, its threads, which threads used that time, and the
   records the bridge received meanwhile.
2. Ping: GET /api/v1/gate/ping from 50 keep-alive loopback connections, back to back (the most
   the client and server manage together) and paced (a fixed total rate, where latency is the
   server's and not the client's queue). The same load runs against a trivial server in the same
   run as a baseline of what the client and machine allow. The connections are shared out among
   --client-processes load processes (4), so that the client is not the limit of what is seen;
   each server gets the same warm-up run before it is measured. Requests that had to be sent
   again (their connection closed without an answer) are counted.

Run:  /usr/bin/python3 bench/controller/idle_and_ping.py [BINARY] [--seconds 60] [--lanes in,out]
"""

from __future__ import annotations

import os
import subprocess
import sys
import time
import urllib.request
from contextlib import ExitStack
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import httpload  # noqa: E402
import lanebench as lb  # noqa: E402


PING = "/api/v1/gate/ping"
RSS_TARGET_MB, IDLE_CPU_TARGET, P99_TARGET_MS = 16, 0.5, 2
# The controller against the trivial baseline: at least twice its back-to-back throughput, and a
# paced p99 at most one and a half times its own.
THROUGHPUT_RATIO_TARGET, PACED_P99_RATIO_TARGET = 2.0, 1.5


def measure_idle(pid: int, seconds: float) -> dict:
    cpu0, tasks0 = lb.cpu_seconds(pid), lb.task_cpu(pid)
    wall0 = time.monotonic()
    rss, threads = [], []
    seen: dict[int, str] = {}  # every thread met, sampled four times a second
    busiest: list[str] = []    # the names at the sample with the most threads
    next_rss = wall0
    while (left := wall0 + seconds - time.monotonic()) > 0:
        if time.monotonic() >= next_rss:
            rss.append(lb.rss_kb(pid))
            next_rss += 1.0
        names = lb.thread_names(pid)
        seen.update(names)
        threads.append(len(names))
        if len(names) > len(busiest):
            busiest = sorted(names.values())
        time.sleep(min(0.25, left))
    wall = time.monotonic() - wall0
    cpu1, tasks1 = lb.cpu_seconds(pid), lb.task_cpu(pid)
    rss.append(lb.rss_kb(pid))
    threads.append(lb.threads(pid))
    busy = []
    for tid, (name, used, switches) in tasks1.items():
        _, used0, switches0 = tasks0.get(tid, (name, 0.0, 0))
        main = " (main thread)" if tid == pid else ""
        busy.append((used - used0, (switches - switches0) / wall, tid, name + main))
    busy.sort(reverse=True)
    st = lb.status(pid)
    came_and_went = sorted(name for tid, name in seen.items() if tid not in tasks1 and tid not in tasks0)
    return {"wall": wall, "cpu": cpu1 - cpu0, "rss": rss, "threads": threads, "busy": busy,
            "busiest": busiest, "came_and_went": came_and_went,
            "vmhwm": st["VmHWM"], "split": (st["RssAnon"], st["RssFile"]), "parts": lb.rss_by_mapping(pid),
            "pss": lb.pss_kb(pid)}


def bridge_records(cloud, gate: str, since: float) -> dict:
    counts = {"INDICATOR": 0, "RESOURCES": 0}
    for r in cloud.requests("/api/gate_log"):
        body = r.get("json") or {}
        if r["time"] >= since and body.get("gate") == gate:
            for entry in body.get("data", []):
                counts[entry.get("tag")] = counts.get(entry.get("tag"), 0) + 1
    return counts


def print_idle(name: str, figures: dict) -> None:
    share = 100.0 * figures["cpu"] / figures["wall"]
    print(f"\nIdle, {name}: {figures['wall']:.1f} s at standby")
    lb.figure("resident memory (VmRSS) at the end", figures["rss"][-1] / 1024, "MB", RSS_TARGET_MB)
    lb.figure("resident memory (VmRSS) highest sample", max(figures["rss"]) / 1024, "MB", RSS_TARGET_MB)
    print(f"  {'peak resident since start (VmHWM)':<56} {figures['vmhwm']:>13}")
    print(f"  {'resident: anonymous (heap, stacks) / file (code)':<56} {figures['split'][0]:>13} / "
          f"{figures['split'][1]}")
    print(f"  {'proportional set size (Pss: shared pages divided)':<56} {figures['pss']:>10} kB")
    print("  largest resident parts: " + ", ".join(f"{name} {kb} kB" for kb, name in figures["parts"]))
    lb.figure("CPU time (utime+stime)", figures["cpu"] * 1000, "ms", fmt=".0f")
    lb.figure("CPU as share of one core", share, "%", IDLE_CPU_TARGET, fmt=".3f")
    peak = max(figures['threads'])
    # Shown, not judged: what matters is that no lane duty waits behind I/O, not how many
    # threads the blocking devices and workers take.
    print(f"  {'threads (lowest / highest sample)':<56} {min(figures['threads']):>6} / {peak}")
    print(f"  {'threads at the busiest sample':<56} {', '.join(figures['busiest'])}")
    went = figures["came_and_went"]
    print(f"  {'threads that came and went during the run':<56} {len(went):>6}"
          + (f"   ({', '.join(sorted(set(went)))})" if went else ""))
    print("  per thread: CPU ms (10 ms ticks), wake-ups per second, thread id, name")
    for used, wakeups, tid, tname in figures["busy"]:
        print(f"    {used * 1000:6.0f}  {wakeups:7.1f}/s  {tid:>8}  {tname}")


def run_idle(root: Path, binary: str, cloud, display, lanes: list[str], seconds: float) -> None:
    for kind in lanes:
        with ExitStack() as stack:
            card_port, gate, name = None, "G1", "entry lane G1"
            if kind == "out":
                reader = stack.enter_context(lb.card_reader(root / "reader-idle"))
                card_port, gate, name = reader.pty, "G2", "exit lane G2 with the card reader emulator"
            lane, _ = stack.enter_context(lb.running_lane(root / f"idle-{kind}", binary, cloud, display,
                                                          gate_id=gate, card_port=card_port))
            zone = lane.sysroot / "sys/class/thermal/thermal_zone0"
            zone.mkdir(parents=True, exist_ok=True)
            (zone / "temp").write_text("48312\n")
            time.sleep(3)  # start-up work (first screens, indicator, version files) settles
            since = time.time()
            print_idle(name, measure_idle(lane.process.pid, seconds))
            records = bridge_records(cloud, gate, since)
            print(f"  {'monitoring: bridge records during the run':<56} {records['INDICATOR']:>6} indicator, "
                  f"{records['RESOURCES']} resources (due: one each 5 s and 10 s)")
            if lane.process.poll() is not None:
                print(f"  (the controller ended during the run with status {lane.process.returncode})")


def load_figures(label: str, r: httpload.LoadResult, p99_target: bool) -> None:
    print(f"  {label}")
    lb.figure("requests answered", len(r.latencies_ms), "", fmt=".0f")
    lb.figure("throughput", r.throughput, "req/s", fmt=".0f")
    lb.figure("latency median", lb.median(r.latencies_ms), "ms", fmt=".3f")
    lb.figure("latency p99", lb.percentile(r.latencies_ms, 99), "ms", P99_TARGET_MS if p99_target else None,
              fmt=".3f")
    lb.figure("latency max", max(r.latencies_ms), "ms", fmt=".3f")
    print(f"  {'requests sent again (connection closed unanswered)':<56} {r.retries:>10}"
          f"   (target 0: {'met' if r.retries == 0 else 'MISSED'})")
    print(f"  {'connections closed by the server after an answer':<56} {r.reconnects:>10}")
    print(f"  {'answers other than 200':<56} {r.failures:>10}")


def compare(label: str, value: float, target: float, at_least: bool) -> None:
    met = value >= target if at_least else value <= target
    print(f"  {label:<56} {value:>10.2f}   (target {'>=' if at_least else '<='} {target:g}: "
          f"{'met' if met else 'MISSED'})")


def start_baseline(root: Path, body: bytes) -> tuple[subprocess.Popen, int]:
    port_file = root / "baseline.port"
    server = subprocess.Popen([lb.PYTHON, str(Path(__file__).with_name("trivial_http.py")), str(port_file),
                               body.decode()], stdin=subprocess.DEVNULL)
    lb.wait_until(port_file.exists, timeout=10, what="the baseline server")
    return server, int(port_file.read_text())


def run_ping(root: Path, binary: str, cloud, display, clients: int, seconds: float, rate: float,
             processes: int) -> None:
    with lb.running_lane(root / "ping", binary, cloud, display) as (lane, port):
        pid = lane.process.pid
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{PING}", timeout=5) as answer:
            body = answer.read()
        print(f"\nLocal API {PING} from {clients} concurrent keep-alive loopback clients in {processes} "
              f"load processes (answer {body.decode()!r})")
        baseline, base_port = start_baseline(root, body)
        try:
            interval = clients / rate
            for label, paced in (("back to back (closed loop)", None),
                                 (f"paced: each client every {interval * 1000:.0f} ms, {rate:.0f} req/s in all",
                                  interval)):
                print(f"\n {label}")
                httpload.run(port, PING, clients, 1.0, paced, processes=processes)  # warm up
                cpu0, wall0 = lb.cpu_seconds(pid), time.monotonic()
                result = httpload.run(port, PING, clients, seconds, paced, processes=processes)
                cpu = lb.cpu_seconds(pid) - cpu0
                load_figures("controller", result, p99_target=True)
                lb.figure("controller CPU during the run, share of one core",
                          100 * cpu / (time.monotonic() - wall0), "%", fmt=".1f")
                httpload.run(base_port, PING, clients, 1.0, paced, processes=processes)  # the same warm-up
                base = httpload.run(base_port, PING, clients, seconds, paced, processes=processes)
                load_figures("baseline: trivial Python asyncio server, same client and load", base,
                             p99_target=False)
                if paced is None:
                    compare("throughput, controller / baseline", result.throughput / base.throughput,
                            THROUGHPUT_RATIO_TARGET, at_least=True)
                else:
                    compare("latency p99, controller / baseline", lb.percentile(result.latencies_ms, 99)
                            / lb.percentile(base.latencies_ms, 99), PACED_P99_RATIO_TARGET, at_least=False)
            print(f"  controller threads after the load: {lb.threads(pid)}")
        finally:
            baseline.terminate()
            baseline.wait(5)


def main() -> None:
    parser = lb.arguments(__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0, help="idle time measured per lane (60)")
    parser.add_argument("--lanes", default="in,out",
                        help="idle lanes to measure: in (entry), out (exit with card reader); default in,out")
    parser.add_argument("--clients", type=int, default=50, help="concurrent API clients (50)")
    parser.add_argument("--client-processes", type=int, default=4,
                        help="load processes the clients are shared out among (4)")
    parser.add_argument("--load-seconds", type=float, default=5.0, help="length of each load run (5)")
    parser.add_argument("--rate", type=float, default=2500.0,
                        help="total rate of the paced run (2500/s: each client every 20 ms, inside "
                             "the 40 ms delayed-ACK window)")
    parser.add_argument("--skip-idle", action="store_true")
    parser.add_argument("--skip-ping", action="store_true")
    args = parser.parse_args()
    binary = lb.check_binary(args.binary)
    lanes = [x.strip() for x in args.lanes.split(",") if x.strip()]
    if any(x not in ("in", "out") for x in lanes):
        sys.exit("--lanes takes in and/or out")
    print(f"controller: {binary}")
    with lb.workdir(args.keep) as root, lb.fakes(root) as (cloud, display):
        if not args.skip_idle:
            run_idle(root, binary, cloud, display, lanes, args.seconds)
        if not args.skip_ping:
            run_ping(root, binary, cloud, display, args.clients, args.load_seconds, args.rate,
                     args.client_processes)


if __name__ == "__main__":
    main()
