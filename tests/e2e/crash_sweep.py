"""One card exit crashed at every file-system call it makes on the money files, the way crash
studies of file systems do it: the card session's thread is traced with strace, and the Nth call
of each kind on those files ends the process (SIGKILL) before it runs. The controller is then
started again in the same folder, with the vehicle still on loop 1 and its card on the reader,
either on the disk as the killed process left it (a process crash) or on the disk a power cut at
that moment would leave: what was not yet made durable by an fsync of its file, and every
rename or unlink not yet followed by an fsync of its directory, is gone."""

from __future__ import annotations

import collections
import csv
import os
import re
import shutil
import subprocess
import time
from dataclasses import dataclass, field
from datetime import date
from pathlib import Path

import pytest

from lane import Lane
from lanes import LOOP1, alerts, reader_commands, start_lane, wait_until
from test_money_safety import FAILED_FILE, HEADER, OLDER

CARD, BALANCE, FEE = "6032980000000591", 50000, 5000
INTENTS = "deduct_pending.csv"
LAST = "last_reader_transaction.txt"
INJECTED = ("openat", "write", "fsync", "fdatasync", "rename", "unlink")
TRACED = INJECTED + ("renameat", "renameat2", "unlinkat", "mkdir", "mkdirat", "ftruncate")


def settlement_name() -> str:
    return f"log_deduct/{date.today():%Y-%m-%d}:G2.csv"


def money_paths(folder: Path) -> list[str]:
    """The money files, as the controller names them and as their descriptors resolve."""
    relative = [INTENTS, FAILED_FILE, LAST, settlement_name(), "log_deduct", "log_deduct/", "."]
    paths = []
    for name in relative:
        paths += [name, str((folder / name).resolve()) if name != "." else str(folder.resolve())]
    return sorted(set(paths))


def poll_thread(pid: int) -> int:
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            if task.joinpath("comm").read_text().strip() == "card-poll":
                return int(task.name)
        except OSError:
            continue
    raise LookupError("no card-poll thread")


def thread_name(pid: int, tid: int | None) -> str:
    try:
        return f"{tid} ({Path(f'/proc/{pid}/task/{tid}/comm').read_text().strip()})"
    except OSError:
        return str(tid)


@dataclass
class Call:
    name: str
    path: str          # the file the call is on (descriptor resolved), or the first path argument
    target: str = ""   # rename's new path
    data: bytes = b""  # what a write wrote
    flags: str = ""
    result: str = ""
    tid: int | None = None  # the thread, when several were traced


LINE = re.compile(r"^(?:(\d+)\s+)?(\w+)\((.*)\)\s+=\s+(.*)$")
FD = re.compile(r"^-?\d+<([^>]*)>")
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')


def unescape(text: str) -> bytes:
    out, i = bytearray(), 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            nxt = text[i + 1]
            if nxt == "x":
                out.append(int(text[i + 2:i + 4], 16))
                i += 4
                continue
            out += {"n": b"\n", "t": b"\t", "\\": b"\\", '"': b'"'}.get(nxt, nxt.encode())
            i += 2
            continue
        out += text[i].encode()
        i += 1
    return bytes(out)


def parse_trace(path: Path) -> list[Call]:
    calls = []
    for line in path.read_text(errors="replace").splitlines():
        m = LINE.match(line.strip())
        if not m or m.group(2) not in TRACED:
            continue
        tid, name, args, result = m.groups()
        call = Call(name, "", result=result, tid=int(tid) if tid else None)
        fd = FD.match(args)
        strings = [unescape(s).decode(errors="replace") for s in STRING.findall(args)]
        if name in ("write", "fsync", "fdatasync", "ftruncate"):
            call.path = unescape(fd.group(1)).decode(errors="replace") if fd else ""
            if name == "write" and strings:
                call.data = unescape(STRING.findall(args)[0])
        elif name in ("rename", "renameat", "renameat2"):
            call.path, call.target = (strings + ["", ""])[:2]
        else:
            call.path = strings[0] if strings else ""
            call.flags = args
        calls.append(call)
    return calls


@dataclass
class Point:
    syscall: str
    n: int
    file: str = ""
    outcome: str = ""
    detail: str = ""


@dataclass
class Sweep:
    """The lane's peers, shared by every point; each point gets a folder of its own."""
    root: Path
    binary: str
    cloud: object
    display: object
    reader: object
    points: list[Point] = field(default_factory=list)
    card_thread: int | None = None  # the card session's thread in the latest run

    # --- one card exit, optionally crashed ------------------------------------------------------

    def new_lane(self, name: str) -> Lane:
        self.cloud.control("POST", "reset")
        self.reader.control("POST", "reset")
        folder = self.root / name
        folder.mkdir(parents=True)
        lane = Lane(folder, self.binary, self.cloud, self.display, gate_id="G2")
        lane.card_port = self.reader.pty
        (lane.dir / FAILED_FILE).write_text(HEADER + OLDER)  # another visit's undelivered exit
        return lane

    def run_exit(self, lane: Lane, inject: tuple[str, int] | None, trace: Path, paths: bool = True,
                 every_thread: bool = False) -> bool:
        """Drives one card exit with the card session traced, only its calls on the money files
        (`paths`) or all of them, and with `every_thread` the process's other threads too; True
        when the process was killed."""
        start_lane(lane, self.cloud)
        since = len(self.display.requests())
        self.cloud.control("POST", "visit", {"plate": "B 591 CRS", "gate_id": "G1"})
        self.cloud.control("POST", "camera", {"gate_id": "G2", "plate": "B 591 CRS"})
        lane.set_input(LOOP1, True)
        wait_until(lambda: any(a["custom_code"] == "411" for a in alerts(self.display, since)), timeout=15,
                   what="the 411 alert")
        tid = None
        wait_until(lambda: self._thread(lane), timeout=10, what="the card session's thread")
        tid = self._thread(lane)
        self.card_thread = tid
        attach = ["-f", "-p", str(lane.process.pid)] if every_thread else ["-p", str(tid)]
        command = ["strace", *attach, "-y", "-xx", "-s", "65536", "-o", str(trace),
                   "-e", "trace=" + ",".join(TRACED)]
        if paths:
            for p in money_paths(lane.dir):
                command += ["-P", p]
        if inject:
            command += ["-e", f"inject={inject[0]}:signal=SIGKILL:when={inject[1]}"]
        # Relative paths resolve as the controller's do.
        tracer = subprocess.Popen(command, cwd=lane.dir, stderr=subprocess.PIPE, text=True)
        # The card session's thread is attached before the card is laid on the reader (every
        # thread: strace says so once, for the process, when all are).
        attached = f"Process {lane.process.pid} attached with" if every_thread else f"Process {tid} attached"
        said = ""
        for _ in range(40):
            said = tracer.stderr.readline()
            if attached in said or not said:
                break
        assert attached in said, said
        if every_thread:
            time.sleep(0.5)  # the process's other threads are attached one after another
        self.reader.control("POST", "card", {"type": 5, "number": CARD, "balance": BALANCE})
        try:
            wait_until(lambda: lane.process.poll() is not None or self._exit_done(lane), timeout=40,
                       what="the end of the exit")
        finally:
            killed = lane.process.poll() is not None
            if not killed:
                tracer.terminate()
            tracer.wait(10)
        if killed:
            lane.stopped_by_test = True
            lane._reader.join(5)
        return killed

    def _thread(self, lane: Lane):
        try:
            return poll_thread(lane.process.pid)
        except (LookupError, OSError):
            return None

    def _exit_done(self, lane: Lane) -> bool:
        # Its intent is closed last, once the exit is reported and the vehicle let out.
        outs = [o for o in self.cloud.requests("/api/v2/gate/out") if o["form"].get("paymentcard_number") == CARD]
        return bool(outs) and "Transaksi berhasil" in [a["message"] for a in alerts(self.display)] and \
            lane.console.count("transaction:  |") > 0 and not self.open_intents(lane)

    def record(self) -> tuple[list[Call], dict[str, int]]:
        """A run without a crash, every call of the card session traced: the money calls in order
        (the deduct frame's write among them, named "deduct"), and how many calls of each kind
        a crash can be injected at (as strace's path filter counts them)."""
        lane = self.new_lane("recording")
        trace = lane.dir.parent / "recording.trace"
        try:
            assert not self.run_exit(lane, None, trace, paths=False)
            time.sleep(1.0)
            every = parse_trace(trace)
            money = money_calls(lane.dir, parse_trace(trace))
        finally:
            lane.close()
        self.money_only_on_the_card_thread()
        counts = {name: 0 for name in INJECTED}
        for call in money:
            temporary = call.path not in MONEY_NAMES()
            if call.name in counts and call.name not in ("rename", "unlink") and not temporary:
                counts[call.name] += 1
        for call in every:
            if call.name in ("rename", "unlink"):
                counts[call.name] += 1
        return money, counts

    def money_only_on_the_card_thread(self) -> None:
        """The points are injected on the card session's thread alone (strace counts calls per
        thread): one more exit, every thread traced, shows no other thread touches a money file.
        The folder's own opens are left out: other writers open it to make their renames durable."""
        lane = self.new_lane("threads")
        trace = lane.dir.parent / "threads.trace"
        try:
            assert not self.run_exit(lane, None, trace, paths=False, every_thread=True)
            time.sleep(1.0)
            others = [c for c in parse_trace(trace) if c.tid != self.card_thread]
            elsewhere = [c for c in money_calls(lane.dir, others) if c.path != "." or c.name != "openat"]
            assert not elsewhere, "money files touched off the card session's thread: " + "; ".join(
                f"{c.name} {c.path} by {thread_name(lane.process.pid, c.tid)}" for c in elsewhere)
        finally:
            lane.close()

    # --- the restart and its checks -------------------------------------------------------------

    def restart_and_check(self, lane: Lane, deducts_before: int, outs_ignored: int) -> str:
        started = lane.console.count("Web server listen on")
        lane.start()
        wait_until(lambda: lane.console.count("Web server listen on") > started, timeout=20, what="the restart")
        time.sleep(4.0)  # start-up settles what was open; the session polls the vehicle still there
        problems = []
        state = self.reader.control("GET", "state")["card"]
        spent = BALANCE - state["balance"]
        times = spent // FEE
        if spent % FEE or times > 1:
            problems.append(f"card charged {spent}")
        if reader_commands(self.reader).count("deduct") != deducts_before:
            problems.append("charged again after the restart")
        rows = [r for r in self.settlement(lane) if r[4] == CARD]
        if len(rows) != times:
            problems.append(f"{len(rows)} settlement rows for {times} charges")
        exits = [r for r in self.failed(lane) if r[4] == CARD]
        outs = [o["form"] for o in self.cloud.requests("/api/v2/gate/out")[outs_ignored:]
                if o["form"].get("paymentcard_number") == CARD]
        trx = {v["transaction_id"] for v in self.cloud.control("GET", "state")["visits"]
               if v.get("plate") == "B 591 CRS"}
        if times:
            if not exits and not outs:
                problems.append("charge neither reported nor kept for delivery")
            if len(exits) > 1:
                problems.append("exit row twice")
            for r in rows + exits:
                if r[0 if r in rows else 1] not in trx:
                    problems.append(f"row attributed to {r[0]}")
            if any(r[7] != str(FEE) for r in rows):
                problems.append("settlement amount wrong")
        elif exits or outs:
            problems.append("an exit without a charge")
        if OLDER.rstrip("\n").split(",") not in self.failed(lane):
            problems.append("another visit's exit row lost")
        if self.open_intents(lane) and times and rows:
            problems.append("intent left open for a recorded charge")
        return "; ".join(problems)

    @staticmethod
    def settlement(lane: Lane) -> list[list[str]]:
        path = lane.dir / settlement_name()
        return list(csv.reader(path.open()))[1:] if path.is_file() else []

    @staticmethod
    def failed(lane: Lane) -> list[list[str]]:
        path = lane.dir / FAILED_FILE
        return list(csv.reader(path.open()))[1:] if path.is_file() else []

    @staticmethod
    def open_intents(lane: Lane) -> list[list[str]]:
        path = lane.dir / INTENTS
        pending = []
        for row in (list(csv.reader(path.open()))[1:] if path.is_file() else []):
            if row[-1] == "pending":
                pending.append(row[:-1])
            elif row[-1] == "closed" and row[:-1] in pending:
                pending.remove(row[:-1])
        return pending

    # --- one point ------------------------------------------------------------------------------

    def crash(self, syscall: str, n: int) -> Point:
        """Killed at the Nth call of the kind on the money files; restarted on the disk as left."""
        point = Point(syscall, n)
        lane = self.new_lane(f"kill-{syscall}-{n}")
        trace = lane.dir.parent / f"{lane.dir.name}.trace"
        try:
            # The card session renames and unlinks nothing but money files; strace's path filter
            # does not see a rename's new name.
            killed = self.run_exit(lane, (syscall, n), trace, paths=syscall not in ("rename", "unlink"))
            self.finish(point, lane, killed, reported=True)
        except Exception as error:  # noqa: BLE001  a point that cannot be run is a failure too
            point.outcome, point.detail = "ERROR", f"{type(error).__name__}: {str(error)[:300]}"
        finally:
            lane.close()
        return point

    def power_cut(self, recorded: list[Call], k: int) -> Point:
        """The power fails just before the kth money call; restarted on what the disk holds."""
        call = recorded[k]
        n = sum(1 for c in recorded[:k + 1] if c.name == call.name)
        point = Point(call.name, n, call.target or call.path)
        lane = self.new_lane(f"power-{k}")
        before = snapshot(lane.dir)
        trace = lane.dir.parent / f"{lane.dir.name}.trace"
        deduct = next(i for i, c in enumerate(recorded) if c.name == "deduct")
        # The exit report goes out after the exit row is synced, before it is read back.
        report = next((i for i, c in enumerate(recorded) if i > deduct and c.name == "openat"
                       and c.path == FAILED_FILE and "O_RDONLY" in c.flags), len(recorded))
        try:
            if k <= deduct:
                # Nothing charged yet: the run is killed there (at the next call a kill can be
                # injected at, when this one's kind cannot), the reader untouched.
                j = next(i for i in range(k, deduct + 1) if recorded[i].name in INJECTED)
                at = recorded[j].name
                killed = self.run_exit(lane, (at, sum(1 for c in recorded[:j + 1] if c.name == at)), trace)
                calls = money_calls(lane.dir, parse_trace(trace))[:k]
            else:
                # Charged: the whole exit runs, and the disk is cut back to the kth call.
                assert not self.run_exit(lane, None, trace, paths=False)
                time.sleep(0.5)
                killed = True
                lane.process.kill()
                lane.process.wait()
                lane.stopped_by_test = True
                calls = money_calls(lane.dir, parse_trace(trace))
                if [c.name for c in calls] != [c.name for c in recorded]:
                    raise AssertionError("this run's calls differ from the recorded ones: " + " ".join(
                        f"{c.name}:{c.path}" for c in calls) + " | recorded: " + " ".join(
                        f"{c.name}:{c.path}" for c in recorded))
                calls = calls[:k]
            power_cut_disk(lane.dir, before, calls)
            self.finish(point, lane, killed, reported=k > report)
        except Exception as error:  # noqa: BLE001
            point.outcome, point.detail = "ERROR", f"{type(error).__name__}: {str(error)[:300]}"
        finally:
            lane.close()
        return point

    def finish(self, point: Point, lane: Lane, killed: bool, reported: bool) -> None:
        if not killed:
            point.outcome = "not reached"
            return
        deducts = reader_commands(self.reader).count("deduct")
        outs = len(self.cloud.requests("/api/v2/gate/out"))
        problem = self.restart_and_check(lane, deducts, 0 if reported else outs)
        point.outcome = "VIOLATED" if problem else "holds"
        point.detail = problem or ("charged" if deducts else "not charged")
        if problem:
            point.detail += "\n" + lane.console_tail(40)


def MONEY_NAMES() -> set[str]:  # noqa: N802  (the day's file name changes at midnight)
    return {INTENTS, FAILED_FILE, LAST, settlement_name(), "log_deduct", "."}


def money_calls(folder: Path, calls: list[Call]) -> list[Call]:
    """The calls on the money files, in order, with paths relative to the lane's folder; the
    deduct frame's write to the reader stays in, named "deduct"."""
    root = str(folder.resolve())
    names = MONEY_NAMES()

    def rel(path: str) -> str:
        if path in (root, ".", "./"):
            return "."
        return (path[len(root) + 1:] if path.startswith(root + "/") else path).rstrip("/")

    def money(path: str) -> bool:
        return path in names or any(path.startswith(n + ".") for n in names if n != ".")

    kept = []
    for call in calls:
        if call.name == "write" and call.path.startswith("/dev/pts/") and call.data[3:6] == b"\xef\x01\x03":
            kept.append(Call("deduct", call.path, result=call.result))
            continue
        call.path, call.target = rel(call.path), rel(call.target) if call.target else ""
        if money(call.path) or (call.target and money(call.target)):
            kept.append(call)
    return kept


# --- the power cut's disk ----------------------------------------------------------------------

def snapshot(folder: Path) -> dict[str, bytes]:
    files = {}
    for p in folder.rglob("*"):
        if p.is_file() and not p.is_symlink():
            files[str(p.relative_to(folder))] = p.read_bytes()
    return files


def power_cut_disk(folder: Path, before: dict[str, bytes], calls: list[Call]) -> None:
    """Turns the folder the killed process left into what a power cut at the same moment would
    leave of the money files: per file the bytes an fsync of it made durable; per directory the
    names (created, renamed in, removed) an fsync of it made durable. A renamed-in file comes
    from a temporary synced before the rename, so it is whole once the rename is durable."""
    root = str(folder.resolve())

    def rel(path: str) -> str:
        if path in (root, ".", "./"):
            return "."
        path = path[len(root) + 1:] if path.startswith(root + "/") else path
        return path.rstrip("/")

    final = snapshot(folder)
    cur = dict(before)       # content as the process saw it
    dur = dict(before)       # content an fsync made durable
    created: set[str] = set()                      # names created in the run
    bound: set[str] = set()                        # created or renamed-in names made durable
    pending: dict[str, list[tuple]] = {}           # directory -> changes not yet made durable
    for call in calls:
        if not call.result[:1].isdigit():
            continue  # failed, or never ran (the injected kill)
        name = rel(call.path)
        directory = os.path.dirname(name) or "."
        if call.name in ("mkdir", "mkdirat") or (call.name == "openat" and "O_CREAT" in call.flags
                                                  and name not in cur and name not in created):
            created.add(name)
            cur.setdefault(name, b"")
            dur.setdefault(name, b"")
            pending.setdefault(directory, []).append(("bind", name, None))
        elif call.name == "write":
            cur[name] = cur.get(name, b"") + call.data[:int(call.result)]
        elif call.name in ("fsync", "fdatasync"):
            if name == "." or (folder / name).is_dir():
                for change in pending.pop(name, []):
                    if change[0] == "bind":
                        bound.add(change[1])
                    else:
                        bound.discard(change[1])
                        created.add(change[1])  # gone for good: as if never there
            else:
                dur[name] = cur.get(name, b"")
        elif call.name.startswith("rename"):
            target = rel(call.target)
            pending.setdefault(os.path.dirname(target) or ".", []).append(("bind", target, dur.get(target)))
            cur[target] = dur[target] = final.get(target, b"")
        elif call.name.startswith("unlink"):
            pending.setdefault(directory, []).append(("gone", name, None))
    lost: dict[str, bytes | None] = {}
    for changes in pending.values():
        for kind, name, old in changes:
            if kind == "bind" and name not in lost:
                lost[name] = old if name not in created else None
    folder_gone = False
    for name in ["log_deduct", INTENTS, FAILED_FILE, LAST, settlement_name()]:
        path = folder / name
        if folder_gone and name.startswith("log_deduct/"):
            continue
        if name in lost:
            content = lost[name]
        elif name in created and name not in bound:
            content = None
        else:
            content = dur.get(name)
        if path.is_dir() and not path.is_symlink():
            if content is None and name not in bound and name in created:
                shutil.rmtree(path)
                folder_gone = True
            continue
        if content is None:
            path.unlink(missing_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)


# --- the sweep and its table -------------------------------------------------------------------

def table(title, points):
    lines = [title, f"{'syscall':<10} {'N':>3}  {'file':<28}  outcome       detail"]
    for p in points:
        detail = p.detail.splitlines()[0] if p.detail else ""
        lines.append(f"{p.syscall:<10} {p.n:>3}  {p.file[-28:]:<28}  {p.outcome:<12}  {detail}")
    by = collections.Counter((p.syscall, p.outcome) for p in points)
    lines.append("by syscall: " + ", ".join(f"{s} {o} {c}" for (s, o), c in sorted(by.items())))
    return "\n".join(lines)


def selected():
    """VIRERUD_SWEEP_POINTS=write:3,fsync:1 runs only those points (to look into one)."""
    only = {tuple(p.split(":")) for p in os.environ.get("VIRERUD_SWEEP_POINTS", "").split(",") if p}
    return lambda syscall, n: not only or (syscall, str(n)) in only


def power_cut_point(sweep: "Sweep", recorded: list[Call], k: int, runs: int = 3) -> Point:
    """The power cut before the kth call. The lane's threads may order their money calls
    differently from the recorded run; such a run cuts at another place than the point names, so
    it is run again (at most `runs` times) rather than counted."""
    for _ in range(runs):
        point = sweep.power_cut(recorded, k)
        if not (point.outcome == "ERROR" and "differ from the recorded" in point.detail):
            break
    return point


def sweep_all(root, binary, cloud, display, reader, power_cut: bool) -> tuple[str, list[Point]]:
    """Every point of one kind; the table of their outcomes and the points that did not hold."""
    sweep = Sweep(root, binary, cloud, display, reader)
    recorded, counts = sweep.record()
    assert counts["openat"] and counts["write"] and counts["fsync"] and counts["rename"], counts
    wanted = selected()
    points = []
    if power_cut:
        seen = collections.Counter()
        for k, call in enumerate(recorded):
            seen[call.name] += 1
            if call.name != "deduct" and wanted(call.name, seen[call.name]):
                points.append(power_cut_point(sweep, recorded, k))
    else:
        for syscall in INJECTED:
            for n in range(1, counts[syscall] + 1):
                if wanted(syscall, n):
                    points.append(sweep.crash(syscall, n))
    title = "power cut before each money call" if power_cut else f"process crash at each money call {counts}"
    return table(title, points), [p for p in points if p.outcome != "holds"]


# Both sweeps need strace and root; hundreds of restarts are left out under a sanitizer, whose
# trees run the money paths through the other scenario files.
MARKS = [
    pytest.mark.skipif(shutil.which("strace") is None or os.geteuid() != 0,
                       reason="the sweep traces the controller with strace as root"),
    pytest.mark.skipif(bool(os.environ.get("VIRERUD_E2E_SANITIZER")), reason="not under a sanitizer"),
]


def check_every_point(root, binary, cloud, display, reader, capsys, power_cut: bool) -> None:
    """Runs the sweep, prints its table, and fails on any point that did not hold."""
    printed, bad = sweep_all(root, binary, cloud, display, reader, power_cut)
    with capsys.disabled():
        print("\n" + printed)
    assert not bad, "\n\n".join(f"{p.syscall} #{p.n}: {p.outcome}: {p.detail}" for p in bad)
