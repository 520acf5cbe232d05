#!/usr/bin/python3
"""The virtual parking site: an entry lane "in" and an exit lane "out", each run by the real
controller binary, around one fake cloud, driven from a web page.

Run:  /usr/bin/python3 sim/site.py [--binary build/virerud] [--dir demo-site] [--port 8080]
      (DEMO_PORT, DEMO_DIR and VIRERUD_BIN are the environment's defaults for the three)

Started here, each in a process group of its own that dies with this process:
  - fake_cloud.py: one site (location 12) with the two gates G1 (in) and G2 (out);
  - fake_display.py per lane;
  - card_emulator.py for the exit lane (when present), its pseudo-terminal as "payment_port";
  - companion.py per lane, on the lane's companion socket;
  - the controller per lane, run as DIR/<lane>/lane/virerud (so that it can update itself
    there), with its GPIO file, printer folder and QR FIFO beside it, the board's system below
    DIR/<lane>/sysroot (VIRERUD_ROOT: unit folders, memory figures, thermal zone) and the
    stand-ins of sudo/systemctl/journalctl first in PATH. Its console goes to
    DIR/<lane>/console.log. Like its service, it is started again RESTART_S after it ends,
    unless it was stopped from the page.
The update server offers releases made from the built controller: its stripped executable with
its own version text replaced by the release's (releases 1.31.1-demo, 1.31.2-demo, ...).
The virtual boards (barrier, loops, buttons, light) run as threads in this process. The page
is served on 127.0.0.1:PORT; Ctrl-C (or SIGTERM) stops everything. DIR is emptied at start and
kept afterwards for inspection.
"""

from __future__ import annotations

import argparse
import asyncio
import atexit
import array
import collections
import ctypes
import hashlib
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.request
from typing import Any

SIM_DIR = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(SIM_DIR)
PYTHON = "/usr/bin/python3"
sys.path.insert(0, SIM_DIR)

import virtual_board as vb  # noqa: E402
from ports import free_port  # noqa: E402
# The built controller's version text, replaced in the releases made from it.
from fake_cloud import CONTROLLER_VERSION as OWN_VERSION  # noqa: E402

# The board's system as the black-box tests' lane has it: stateful systemctl, sudo that refuses
# paths outside the lane, unit folders and a board's memory figures.
from board_system import COMPANION_SOCKET, install_commands, prepare_root  # noqa: E402

from aiohttp import ClientSession, ClientTimeout, web  # noqa: E402

LOCATION = 12
ANSI = re.compile(r"\x1b\[[0-9;]*m")
PROMPT = re.compile(r"(?:Playing |skipping playback: )(\S+\.mp3)")
LOG_LINES = 300
BANNER = re.compile(r"\[MAIN\s*\]: virerud ver(\S+)")
RESTART_S = 2.0  # how long an ended controller stays down before it is started again
VERSION_PATH = "/ota-update/qor-virerud/version.txt"

# Cards in the visitor's wallet: the name the entry lane's card service reports, the issuer
# code the exit lane's reader answers with, a 16-digit number and the balance in rupiah.
WALLET = [
    {"name": "BCA Flazz", "type": 5, "number": "6013500000001234", "balance": 150000},
    {"name": "Mandiri E-Money", "type": 2, "number": "6032980000005678", "balance": 75000},
    {"name": "BNI Tapcash", "type": 4, "number": "7546990000003456", "balance": 500000},
    {"name": "BRI Brizzi", "type": 3, "number": "6013010000009012", "balance": 1500},
    {"name": "DKI JakCard", "type": 6, "number": "9360000000007890", "balance": 40000},
]

_PR_SET_PDEATHSIG = 1


def _child_setup() -> None:
    """In the child: a session of its own (so one signal reaches its whole group) that gets
    SIGTERM when the site dies, however it dies."""
    os.setsid()
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        pass


class Child:
    """One child process in its own process group."""

    def __init__(self, name: str, argv: list[str], cwd: str, out_path: str,
                 env: dict | None = None) -> None:
        self.name, self.argv, self.cwd, self.out_path, self.env = name, argv, cwd, out_path, env
        self.process: subprocess.Popen | None = None
        self.started = 0.0

    def start(self) -> "Child":
        with open(self.out_path, "ab") as out:
            self.process = subprocess.Popen(self.argv, cwd=self.cwd, env=self.env,
                                            stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT, preexec_fn=_child_setup)
        self.started = time.time()
        return self

    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def stop(self, grace: float = 3.0) -> None:
        process = self.process
        if process is None or process.poll() is not None:
            return
        for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
            try:
                os.killpg(process.pid, sig)
            except ProcessLookupError:
                break
            try:
                process.wait(wait)
                break
            except subprocess.TimeoutExpired:
                continue

    def wait_file(self, path: str, timeout: float = 20.0) -> str:
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            if not self.running() or time.monotonic() > deadline:
                raise RuntimeError(f"{self.name} did not start; see {self.out_path}")
            time.sleep(0.02)
        with open(path) as f:
            return f.read().strip()


class LaneSite:
    """One lane: its folder, devices, display, card reader and controller."""

    def __init__(self, key: str, gate_id: str, name: str, root: str, binary: str) -> None:
        self.key, self.gate_id, self.name, self.binary = key, gate_id, name, binary
        self.kind = "in" if key == "in" else "out"
        self.root = root
        self.work = os.path.join(root, "lane")
        self.sysroot = os.path.join(root, "sysroot")
        self.bin_dir = os.path.join(root, "bin")
        self.printer_dir = os.path.join(root, "printer")
        self.console_path = os.path.join(root, "console.log")
        # The kiosk's microphone and speaker for the intercom (simulated sound devices).
        self.audio_dir = os.path.join(root, "audio")
        for d in (self.work, self.sysroot, self.bin_dir, self.printer_dir, self.audio_dir):
            os.makedirs(d, exist_ok=True)
        open(os.path.join(self.audio_dir, "mic.raw"), "ab").close()
        # The board's CPU temperature, which the controller reports to the bridge.
        thermal = os.path.join(self.sysroot, "sys/class/thermal/thermal_zone0")
        os.makedirs(thermal, exist_ok=True)
        with open(os.path.join(thermal, "temp"), "w") as f:
            f.write("47250\n")
        media = os.path.join(REPO, "media")
        if os.path.isdir(media):
            os.symlink(media, os.path.join(self.work, "media"))
        # The service manager starts ./virerud in the working directory; an update replaces it.
        self.executable = os.path.join(self.work, "virerud")
        os.symlink(binary, self.executable)
        install_commands(self.bin_dir)
        prepare_root(self.sysroot)
        self.systemd_state = os.path.join(root, "systemd-state.json")
        self.companion_socket = os.path.join(self.sysroot, COMPANION_SOCKET)
        self.companion: Child | None = None
        with open(os.path.join(root, "asound.conf"), "w") as f:
            f.write("pcm.!default { type null }\n")
        self.gpio = vb.GpioFile(os.path.join(root, "gpio.bin"))
        self.board = vb.VirtualBoard(self.gpio, vb.Pins())
        self.scanner = vb.QrScanner(os.path.join(root, "qr.fifo"))
        self.tray = vb.PrinterTray(self.printer_dir)
        self.api_port = free_port()
        self.display: Child | None = None
        self.display_url = ""
        self.card: Child | None = None
        self.card_url = ""
        self.card_pty = ""
        self.controller: Child | None = None
        self.controller_note = ""
        self.starts = 0
        self.wanted = False      # started, and not stopped from the page: runs again when it ends
        self.ended_at = 0.0      # when the supervisor saw it end
        self.version = ""        # from the controller's banner
        self.console_offset = 0
        self.console = collections.deque(maxlen=LOG_LINES)
        self.prompts: collections.deque = collections.deque(maxlen=50)
        self.events: collections.deque = collections.deque(maxlen=50)  # what the page did
        self.screens: collections.deque = collections.deque(maxlen=30)  # screens shown
        self.screen_seq = 0
        self.screen: dict = {}
        self.reader: dict | None = None

    # --- peers ------------------------------------------------------------------------------

    def start_devices(self) -> None:
        self.board.start()
        self.scanner.open()

    def start_display(self) -> Child:
        port_file = os.path.join(self.root, "display.port")
        self.display = Child(f"display {self.key}", [
            PYTHON, os.path.join(SIM_DIR, "fake_display.py"), "--port", "0",
            "--port-file", port_file], self.root, os.path.join(self.root, "display.out")).start()
        return self.display

    def start_card_reader(self) -> Child | None:
        program = os.path.join(SIM_DIR, "card_emulator.py")
        if self.kind != "out" or not os.path.exists(program):
            return None
        self.card = Child(f"card reader {self.key}", [
            PYTHON, program, "--port", "0",
            "--port-file", os.path.join(self.root, "card.port"),
            "--pty-file", os.path.join(self.root, "card.pty"),
            "--link", os.path.join(self.root, "card-reader")],
            self.root, os.path.join(self.root, "card.out")).start()
        return self.card

    def start_companion(self) -> Child:
        self.companion = Child(f"companion {self.key}", [
            PYTHON, os.path.join(SIM_DIR, "companion.py"), "--socket", self.companion_socket],
            self.root, os.path.join(self.root, "companion.out")).start()
        return self.companion

    def wait_peers(self) -> None:
        port = self.display.wait_file(os.path.join(self.root, "display.port"))
        self.display_url = f"http://127.0.0.1:{int(port)}"
        if self.card:
            port = self.card.wait_file(os.path.join(self.root, "card.port"))
            self.card_url = f"http://127.0.0.1:{int(port)}"
            self.card_pty = self.card.wait_file(os.path.join(self.root, "card.pty"))

    def gate_entry(self) -> dict:
        # The operator's campaign runs from yesterday to tomorrow, on the board's clock.
        day = 24 * 3600
        properties = {"ui_base_url": self.display_url,
                      "webserver_base_url": f"127.0.0.1:{self.api_port}",
                      "timed_ads_url": json.dumps(["promo-parkir.jpg", "promo-member.jpg"]),
                      "ads_start_date": time.strftime("%d-%m-%Y 00:00:00", time.localtime(time.time() - day)),
                      "ads_end_date": time.strftime("%d-%m-%Y 23:59:59", time.localtime(time.time() + day))}
        if self.card_pty:
            properties["payment_port"] = self.card_pty
        return {"gate_id": self.gate_id, "name": self.name, "type": self.kind,
                "vehicle_type": "car", "properties": properties}

    # --- controller -------------------------------------------------------------------------

    def write_config(self, cloud_url: str) -> None:
        values = {"base_url": cloud_url, "user_name": f"lane-{self.gate_id.lower()}",
                  "password": "demo-lane-secret", "timeout": 5, "renew_rate": 3600,
                  "location": LOCATION, "gate": self.gate_id, "download_url": cloud_url}
        path = os.path.join(self.work, "config.yaml")
        with open(path, "w") as f:
            f.write("".join(f"{k}: {json.dumps(v)}\n" for k, v in values.items()))
        os.chmod(path, 0o600)

    def env(self, cloud_url: str) -> dict:
        env = {k: v for k, v in os.environ.items() if not k.startswith("VIRERUD_")}
        env.update({
            "VIRERUD_ROOT": self.sysroot,
            "VIRERUD_GPIO": f"sim:{self.gpio.path}",
            "VIRERUD_PRINTER": f"dir:{self.printer_dir}",
            "VIRERUD_QR": f"fifo:{self.scanner.path}",
            "VIRERUD_ALSA_PCM": "null",
            "ALSA_CONFIG_PATH": f"/usr/share/alsa/alsa.conf:{os.path.join(self.root, 'asound.conf')}",
            "VIRERUD_CONNECTIVITY_URL": f"{cloud_url}/generate_204",
            "VIRERUD_STUN_HOST": "",
            "VIRERUD_AUDIO": f"sim:{self.audio_dir}",
            "VIRERUD_ICE_ADDRESS": "127.0.0.1",
            "VIRERUD_TEST_COMMAND_LOG": os.path.join(self.root, "commands.log"),
            "VIRERUD_TEST_SYSTEMD_STATE": self.systemd_state,
            "PATH": f"{self.bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
        })
        return env

    def start_controller(self, cloud_url: str) -> None:
        self.stop_controller()
        self.scanner.drain()  # a scan typed while nobody listened is not a new scan
        with open(self.console_path, "ab") as f:
            f.write(f"--- site: controller started {time.strftime('%H:%M:%S')} ---\n".encode())
        self.controller = Child(f"controller {self.key}", [self.executable], self.work,
                                self.console_path, self.env(cloud_url)).start()
        self.starts += 1
        self.controller_note = ""
        self.wanted, self.ended_at = True, 0.0

    def stop_controller(self) -> None:
        self.wanted = False
        if self.controller and self.controller.running():
            self.controller.stop()
            self.controller_note = "stopped from the page"

    def supervise(self, cloud_url: str) -> None:
        """Starts the controller again RESTART_S after it ended by itself, as its service would."""
        c = self.controller
        if not self.wanted or c is None or c.process is None or c.process.poll() is None:
            return
        now = time.monotonic()
        if not self.ended_at:
            self.ended_at = now
            self.controller_note = f"ended by itself: starting it again in {RESTART_S:g} s"
            return
        if now - self.ended_at >= RESTART_S:
            code = c.process.poll()
            self.start_controller(cloud_url)
            self.controller_note = f"started again after it ended with status {code}"

    def controller_state(self) -> dict:
        c = self.controller
        if c is None or c.process is None:
            return {"status": "not started", "pid": None, "starts": self.starts}
        code = c.process.poll()
        status = "running" if code is None else (
            f"ended by signal {-code}" if code < 0 else f"ended with status {code}")
        return {"status": status, "running": code is None, "pid": c.process.pid,
                "exit_code": code, "uptime": round(time.time() - c.started, 1),
                "starts": self.starts, "note": self.controller_note}

    # --- reading what the lane shows ----------------------------------------------------------

    SPEAKER_KEEP = 10 * 1024 * 1024  # the speaker file is cut back beyond this (about 2 minutes)

    def speaker_level(self) -> int:
        """Loudness (RMS) of the kiosk speaker's last half second; the file is kept short, as
        the controller appends to it for as long as it runs."""
        path = os.path.join(self.audio_dir, "speaker.raw")
        try:
            with open(path, "rb") as f:
                size = f.seek(0, os.SEEK_END)
                f.seek(max(0, size - 48000) & ~1)
                tail = f.read()
            if size > self.SPEAKER_KEEP:
                os.truncate(path, 0)  # the controller appends, so it goes on at the new end
        except OSError:
            return 0
        if len(tail) < 2:
            return 0
        samples = array.array("h", tail[:len(tail) & ~1])
        return int(math.sqrt(sum(v * v for v in samples) / len(samples)))

    def read_console(self) -> None:
        try:
            with open(self.console_path, "rb") as f:
                f.seek(self.console_offset)
                chunk = f.read()
        except FileNotFoundError:
            return
        end = chunk.rfind(b"\n")
        if end < 0:
            return
        self.console_offset += end + 1
        for raw in chunk[:end].split(b"\n"):
            line = ANSI.sub("", raw.decode("utf-8", "replace")).rstrip()
            self.console.append(line)
            if match := BANNER.search(line):
                self.version = match.group(1)
            if match := PROMPT.search(line):
                stamp = line[1:24] if line.startswith("[") else ""
                self.prompts.append({"time": stamp, "file": os.path.basename(match.group(1))})

    def note(self, text: str, ok: bool = True) -> None:
        self.events.append({"time": time.strftime("%H:%M:%S"), "text": text, "ok": ok})


class Site:
    def __init__(self, root: str, binary: str) -> None:
        self.root, self.binary = root, binary
        self.lanes: dict[str, LaneSite] = {}
        self.cloud: Child | None = None
        self.cloud_url = ""
        self.cloud_state: dict = {}
        self.wallet = [dict(card) for card in WALLET]
        self.children: list[Child] = []
        self.releases: list[str] = []  # versions offered by the update server, oldest first

    def start(self) -> None:
        # Only once the page's port is ours: a second site started by mistake must not wipe
        # the folder of the one that runs.
        if os.path.isdir(self.root):
            shutil.rmtree(self.root)
        os.makedirs(self.root)
        self.lanes = {
            "in": LaneSite("in", "G1", "Pintu Masuk", os.path.join(self.root, "in"), self.binary),
            "out": LaneSite("out", "G2", "Pintu Keluar", os.path.join(self.root, "out"), self.binary)}
        for lane in self.lanes.values():
            lane.start_devices()
            self.children.append(lane.start_display())
            if card := lane.start_card_reader():
                self.children.append(card)
            self.children.append(lane.start_companion())
        for lane in self.lanes.values():
            lane.wait_peers()
        scenario = {"location_id": LOCATION, "location_name": "Sim Park",
                    "gates": [lane.gate_entry() for lane in self.lanes.values()]}
        scenario_path = os.path.join(self.root, "cloud-scenario.json")
        with open(scenario_path, "w") as f:
            json.dump(scenario, f, indent=2)
        port_file = os.path.join(self.root, "cloud.port")
        self.cloud = Child("fake cloud", [
            PYTHON, os.path.join(SIM_DIR, "fake_cloud.py"), "--port", "0", "--port-file",
            port_file, "--scenario", scenario_path], self.root,
            os.path.join(self.root, "cloud.out")).start()
        self.children.append(self.cloud)
        self.cloud_url = f"http://127.0.0.1:{int(self.cloud.wait_file(port_file))}"
        for lane in self.lanes.values():
            lane.write_config(self.cloud_url)
            lane.start_controller(self.cloud_url)

    def version_url(self) -> str:
        return self.cloud_url + VERSION_PATH

    def offer_release(self) -> str:
        """Publishes the next release on the update server: the built controller, stripped,
        with its version text replaced by the release's (of the same length). Returns it."""
        n = len(self.releases) + 1
        version = f"1.{31 + n // 10}.{n % 10}-demo"
        folder = os.path.join(self.root, "releases")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"virerud-{version}")
        stripped = subprocess.run(["strip", "--strip-debug", "-o", path, self.binary],
                                  capture_output=True)
        if stripped.returncode != 0:
            shutil.copyfile(self.binary, path)
        with open(path, "rb") as f:
            data = f.read()
        if OWN_VERSION.encode() not in data:
            raise RuntimeError(f"the controller at {self.binary} does not carry {OWN_VERSION}")
        data = data.replace(OWN_VERSION.encode(), version.encode())
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o755)
        url_path = f"/ota-update/qor-virerud/virerud-{version}"
        files = {VERSION_PATH: f"{version}\n{{base}}{url_path}\n{hashlib.md5(data).hexdigest()}\n",
                 url_path: {"file": path}}
        request = urllib.request.Request(self.cloud_url + "/__fake/files", method="POST",
                                         data=json.dumps(files).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            answer.read()
        self.releases.append(version)
        return version

    def stop(self) -> None:
        for lane in self.lanes.values():
            if lane.controller:
                lane.controller.stop()
        for child in self.children:
            child.stop()
        for lane in self.lanes.values():
            lane.board.stop()
            lane.scanner.close()


def main() -> None:
    parser = argparse.ArgumentParser(description="The virtual parking site")
    parser.add_argument("--binary", default=os.environ.get("VIRERUD_BIN",
                                                           os.path.join(REPO, "build", "virerud")))
    parser.add_argument("--dir", default=os.environ.get("DEMO_DIR", os.path.join(REPO, "demo-site")))
    parser.add_argument("--port", type=int, default=int(os.environ.get("DEMO_PORT", "8080")))
    parser.add_argument("--host", default=os.environ.get("DEMO_HOST", "127.0.0.1"))
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        sys.exit(f"site: no controller at {binary} (build it first: make build)")

    from web.server import make_app, poll_forever  # noqa: E402  (sim/web)

    site = Site(os.path.abspath(args.dir), binary)
    atexit.register(site.stop)

    def on_signal(signum, frame):
        raise SystemExit(128 + signum)

    # Ctrl-C stops the site even when it was started in the background, where SIGINT comes
    # in ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    async def run() -> None:
        runner = web.AppRunner(make_app(site), access_log=None)
        await runner.setup()
        try:
            await web.TCPSite(runner, args.host, args.port).start()
        except OSError as error:
            raise SystemExit(f"site: cannot serve on {args.host}:{args.port}: {error.strerror} "
                             "(set DEMO_PORT to another port)")
        site.start()
        print(f"virtual parking site: open http://{args.host}:{args.port}/   "
              f"(lanes in {site.root}; Ctrl-C stops)", flush=True)
        async with ClientSession(timeout=ClientTimeout(total=2)) as session:
            await poll_forever(site, session)

    try:
        asyncio.run(run())
    except KeyboardInterrupt:
        pass
    finally:
        site.stop()
        print("virtual parking site stopped", flush=True)


if __name__ == "__main__":
    main()
