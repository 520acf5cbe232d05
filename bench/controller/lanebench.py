"""Shared pieces of the controller benchmarks: the built binary in a virtual lane with the fake
cloud and display (the same Lane and FakePeer the black-box tests use), the controller's own log
lines with their timestamps, and /proc figures of a process."""

from __future__ import annotations

import argparse
import json
import os
import re
import socket
import statistics
import sys
import tempfile
import threading
import time
from contextlib import contextmanager
from datetime import datetime
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "sim"))

from lane import Lane  # noqa: E402
from peers import FakePeer  # noqa: E402

# The lane's pins as the fake cloud hands them out.
LOOP1, LOOP2, LIMIT_UP, LIMIT_DOWN, TICKET, HELP = 17, 27, 22, 23, 25, 24
RELAY_OPEN, RELAY_CLOSE = 5, 6

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


def arguments(description: str) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("binary", nargs="?",
                        default=os.environ.get("VIRERUD_BIN", str(REPO / "build" / "virerud")),
                        help="the built controller (default: $VIRERUD_BIN, else build/virerud)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the lane's working directory (its path is printed)")
    return parser


def check_binary(path: str) -> str:
    path = os.path.abspath(path)
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        sys.exit(f"no controller binary at {path}: build it, or pass its path / set VIRERUD_BIN")
    return path


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextmanager
def workdir(keep: bool):
    path = Path(tempfile.mkdtemp(prefix="virerud-bench-"))
    try:
        yield path
    finally:
        if keep:
            print(f"(lane files kept in {path})")
        else:
            import shutil
            shutil.rmtree(path, ignore_errors=True)


@contextmanager
def fakes(root: Path):
    """The fake display and the fake cloud (entry gate G1, exit gate G2), started as processes."""
    display = FakePeer("fake_display.py", str(root / "display")).start()
    try:
        cloud = FakePeer("fake_cloud.py", str(root / "cloud"),
                         ["--gate", f"gate_id=G1,type=in,ui={display.url}",
                          "--gate", f"gate_id=G2,type=out,ui={display.url}"]).start()
        try:
            yield cloud, display
        finally:
            cloud.stop()
    finally:
        display.stop()


class FakeCompanion:
    """The companion service's local socket as the kiosk has it: answers every "csv" exchange
    with the failed-transaction file's state (idle unless set busy) and every "ping" as idle."""

    def __init__(self, path: Path) -> None:
        path.parent.mkdir(parents=True, exist_ok=True)
        self.csv_state = "idle"
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(str(path))
        self.server.listen(16)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return  # closed
            with conn:
                conn.settimeout(2)
                try:
                    request = json.loads(conn.recv(4096) or b"{}")
                except (OSError, ValueError):
                    continue
                data = request.get("data") or {}
                if request.get("command") == "csv" and data.get("csv_state"):
                    self.csv_state = data["csv_state"]
                answer = {"status": True, "message": "ok",
                          "data": {"version": "bench", "state": "idle", "csv_state": self.csv_state,
                                   "gate_type": data.get("gate_type", "")}}
                try:
                    conn.sendall(json.dumps(answer).encode())
                except OSError:
                    pass

    def close(self) -> None:
        self.server.close()


@contextmanager
def running_lane(root: Path, binary: str, cloud, display, gate_id: str = "G1",
                 properties: dict | None = None, card_port: str | None = None,
                 companion: bool = False, config: dict | None = None, environment: dict | None = None):
    """A started lane with the barrier down, serving its local API; yields (lane, api_port).
    With `companion` a fake companion service answers on the lane's local socket; `environment`
    adds to or replaces the lane's environment variables."""
    api_port = free_port()
    props = {"webserver_base_url": f"127.0.0.1:{api_port}", "check_lpr_delay": "100",
             "max_opened_gate_duration": "60"}
    props.update(properties or {})
    if card_port:
        props["payment_port"] = card_port
    cloud.control("POST", "gate", {"gate_id": gate_id, "properties": props})
    lane = Lane(root / f"lane-{gate_id}", binary, cloud, display, gate_id=gate_id)
    if card_port:
        lane.card_port = card_port  # start() hands it to the cloud again
    lane.extra_env.update(environment or {})
    fake_companion = FakeCompanion(lane.sysroot / "tmp" / "virerud_uds" / "uds.sock") if companion else None
    lane.set_input(LIMIT_DOWN, True)
    lane.write_config(**(config or {}))
    lane.start()
    try:
        lane.wait_for_console(r"Web server listen on", timeout=30)
        # An input active at start is refused by the sampler's windows; let them pass.
        time.sleep(1.2)
        yield lane, api_port
    finally:
        lane.close()
        if fake_companion:
            fake_companion.close()


def wait_until(cond, timeout: float = 10.0, what: str = "condition", step: float = 0.005):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(step)
    raise TimeoutError(f"timed out waiting for {what}")


def pass_and_close(lane) -> None:
    """After the open pulse: the barrier goes up, the vehicle passes, the barrier comes down and
    the lane is back at standby, past the sampler's repeat windows."""
    wait_until(lambda: lane.output_level(RELAY_OPEN) == 0, what="the end of the open pulse")
    lane.set_input(LIMIT_DOWN, False)
    time.sleep(0.3)
    lane.set_input(LIMIT_UP, True)
    time.sleep(0.3)
    lane.set_input(LOOP1, False)
    lane.set_input(LOOP2, True)
    time.sleep(1.0)
    lane.set_input(LOOP2, False)
    wait_until(lambda: lane.output_level(RELAY_CLOSE) == 1, what="the close relay")
    lane.set_input(LIMIT_UP, False)
    time.sleep(0.3)
    lane.set_input(LIMIT_DOWN, True)
    wait_until(lambda: re.search(r"reset control\.", lane.console[-20000:]), what="the lane reset")
    time.sleep(1.5)


# --- the controller's log -------------------------------------------------------------------

ANSI = re.compile(r"\x1b\[[0-9;]*m")
LINE = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\] \[\w+\s*\] \[([^\]]*?)\s*\]: (.*)$")


class LogLine:
    __slots__ = ("time", "tag", "text")

    def __init__(self, when: float, tag: str, text: str) -> None:
        self.time, self.tag, self.text = when, tag, text

    def __repr__(self) -> str:
        return f"{self.time:.3f} [{self.tag}] {self.text}"


def parse_console(text: str) -> list[LogLine]:
    """The controller's console lines with their timestamps (epoch seconds, ms resolution)."""
    lines = []
    for raw in ANSI.sub("", text).splitlines():
        match = LINE.match(raw)
        if match:
            stamp = datetime.strptime(match.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
            lines.append(LogLine(stamp, match.group(2), match.group(3)))
    return lines


def find(lines: list[LogLine], pattern: str, after: float = 0.0, start: int = 0) -> int:
    """Index of the first line at or after `start` whose text matches and whose time is not
    before `after`; -1 when there is none."""
    regex = re.compile(pattern)
    for i in range(start, len(lines)):
        if lines[i].time >= after and regex.search(lines[i].text):
            return i
    return -1


# --- /proc ----------------------------------------------------------------------------------

def cpu_seconds(pid: int, task: int | None = None) -> float:
    path = f"/proc/{pid}/task/{task}/stat" if task else f"/proc/{pid}/stat"
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3): utime and stime are fields 14 and 15
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def status(pid: int) -> dict[str, str]:
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            values[key] = value.strip()
    return values


def rss_kb(pid: int) -> int:
    return int(status(pid)["VmRSS"].split()[0])


def threads(pid: int) -> int:
    return int(status(pid)["Threads"])


def thread_names(pid: int) -> dict[int, str]:
    """Every thread's id and name now."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                out[int(tid)] = f.read().strip()
        except OSError:
            pass  # the thread ended meanwhile
    return out


def task_cpu(pid: int) -> dict[int, tuple[str, float, int]]:
    """Every thread's name, CPU seconds and context switches (its wake-ups, mostly) so far."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                switches = sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
            out[int(tid)] = (name, cpu_seconds(pid, int(tid)), switches)
        except OSError:
            pass  # the thread ended meanwhile
    return out


# --- figures --------------------------------------------------------------------------------

def percentile(values: list[float], p: float) -> float:
    """Nearest-rank percentile."""
    ordered = sorted(values)
    rank = max(1, min(len(ordered), int(-(-p * len(ordered) // 100))))
    return ordered[rank - 1]


def median(values: list[float]) -> float:
    return statistics.median(values)


def verdict(value: float, target: float) -> str:
    return "meets target" if value < target else "MISSES target"


def figure(name: str, value: float, unit: str, target: float | None = None, fmt: str = ".2f") -> None:
    text = f"  {name:<56} {value:>10{fmt}} {unit}"
    if target is not None:
        text += f"   (target < {target:g} {unit}: {verdict(value, target)})"
    print(text)


@contextmanager
def card_reader(root: Path):
    """The card-reader emulator on a pseudo-terminal; the peer's .pty is the controller's port."""
    peer = FakePeer("card_emulator.py", str(root / "reader")).start()
    try:
        peer.pty = peer.control("GET", "state")["pty"]
        yield peer
    finally:
        peer.stop()

PYTHON = "/usr/bin/python3"


def rss_by_mapping(pid: int, top: int = 6) -> list[tuple[int, str]]:
    """The largest resident parts of a process (kB, file or [heap]/[stack]/anonymous), summed
    over their mappings."""
    sizes: dict[str, int] = {}
    name = ""
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if not head:
                continue
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                name = os.path.basename(head[5]) if len(head) > 5 else "[anonymous]"
            elif head[0] == "Rss:":
                sizes[name] = sizes.get(name, 0) + int(head[1])
    return sorted(((kb, n) for n, kb in sizes.items()), reverse=True)[:top]


def pss_kb(pid: int) -> int:
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
