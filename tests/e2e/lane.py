"""A virtual lane around the built controller: its working directory with config.yaml, the
simulated devices of the environment (GPIO file, printer directory, QR FIFO, card-reader pty),
fake system commands, and the running process with its captured console."""

from __future__ import annotations

import errno
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from datetime import date
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "sim"))
from peers import WAIT_SCALE  # noqa: E402
from virtual_board import hid_reports  # noqa: E402
from board_system import install_commands, prepare_root  # noqa: E402

GPIO_SIZE = 256
INPUT_INACTIVE = 1  # inputs are active low with pull-ups


class Lane:
    def __init__(self, root: Path, binary: str, cloud, display, gate_id: str = "G1") -> None:
        self.root, self.binary, self.cloud, self.display = root, binary, cloud, display
        self.gate_id = gate_id
        self.dir = root / "lane"  # the controller's working directory
        self.sysroot = root / "sysroot"
        self.gpio_path = root / "gpio.bin"
        self.printer_dir = root / "printer"
        self.qr_fifo = root / "qr.fifo"
        self.bin_dir = root / "bin"
        self.command_log = root / "commands.log"
        for d in (self.dir, self.sysroot, self.printer_dir, self.bin_dir):
            d.mkdir(parents=True, exist_ok=True)
        self.gpio_path.write_bytes(bytes([INPUT_INACTIVE] * 64 + [0] * (GPIO_SIZE - 64)))
        os.mkfifo(self.qr_fifo)
        self.systemd_state = root / "systemd-state.json"
        self.failing_commands = root / "failing-commands"
        install_commands(str(self.bin_dir))
        prepare_root(str(self.sysroot))
        (root / "asound.conf").write_text("pcm.!default { type null }\n")
        # The card reader's serial line: the controller opens the slave, a test plays the reader
        # on the master.
        self.card_master, self._card_slave = os.openpty()
        self.card_port = os.ttyname(self._card_slave)
        self.extra_env: dict[str, str] = {}  # TZ, for one
        self.process: subprocess.Popen | None = None
        self.stopped_by_test = False
        self._console = bytearray()
        self._console_changed = threading.Condition()
        self._reader: threading.Thread | None = None

    def _write_command(self, name: str, text: str) -> None:
        path = self.bin_dir / name
        path.write_text(text)
        path.chmod(0o755)

    # --- configuration and environment ----------------------------------------------------

    def config_values(self, **overrides) -> dict:
        values = {"base_url": self.cloud.url, "user_name": "lane-" + self.gate_id.lower(),
                  "password": "lane-secret", "timeout": 3, "renew_rate": 0, "location": 12,
                  "gate": self.gate_id, "download_url": self.cloud.url}
        values.update(overrides)
        return values

    def write_config(self, text: str | None = None, **overrides) -> None:
        """Writes config.yaml: the given text as it is, or the lane's values with overrides."""
        if text is None:
            text = "".join(f"{k}: {json.dumps(v)}\n" for k, v in self.config_values(**overrides).items())
        (self.dir / "config.yaml").write_text(text)

    def env(self) -> dict:
        env = {k: v for k, v in os.environ.items() if not k.startswith("VIRERUD_")}
        env.update({
            "VIRERUD_ROOT": str(self.sysroot),
            "VIRERUD_GPIO": f"sim:{self.gpio_path}",
            "VIRERUD_PRINTER": f"dir:{self.printer_dir}",
            "VIRERUD_QR": f"fifo:{self.qr_fifo}",
            "VIRERUD_ALSA_PCM": "null",
            "ALSA_CONFIG_PATH": f"/usr/share/alsa/alsa.conf:{self.root / 'asound.conf'}",
            "VIRERUD_CONNECTIVITY_URL": f"{self.cloud.url}/generate_204",
            "VIRERUD_STUN_HOST": "",
            "VIRERUD_TEST_COMMAND_LOG": str(self.command_log),
            "VIRERUD_TEST_SYSTEMD_STATE": str(self.systemd_state),
            "VIRERUD_TEST_FAILING": str(self.failing_commands),
            "PATH": f"{self.bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
        })
        env.update(self.extra_env)
        return env

    def install_binary(self) -> Path:
        """Runs the controller from its working directory as "virerud", as on a board, so that
        it can update itself there."""
        target = self.dir / "virerud"
        target.write_bytes(Path(self.binary).read_bytes())
        target.chmod(0o755)
        self.binary = str(target)
        return target

    # --- the process ----------------------------------------------------------------------

    def start(self) -> "Lane":
        self.cloud.control("POST", "gate", {"gate_id": self.gate_id, "ui_base_url": self.display.url,
                                            "payment_port": self.card_port})
        self.process = subprocess.Popen([self.binary], cwd=self.dir, env=self.env(),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self._reader = threading.Thread(target=self._read_console, daemon=True)
        self._reader.start()
        return self

    def _read_console(self) -> None:
        assert self.process and self.process.stdout
        while chunk := self.process.stdout.read1(65536):
            with self._console_changed:
                self._console += chunk
                self._console_changed.notify_all()
        with self._console_changed:
            self._console_changed.notify_all()

    @property
    def console(self) -> str:
        with self._console_changed:
            return self._console.decode(errors="replace")

    def wait_for_console(self, pattern: str, timeout: float = 20.0) -> re.Match:
        """Waits until the console output matches the regular expression."""
        regex = re.compile(pattern, re.MULTILINE)
        deadline = time.monotonic() + timeout * WAIT_SCALE
        with self._console_changed:
            while True:
                if match := regex.search(self._console.decode(errors="replace")):
                    return match
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"console never showed /{pattern}/:\n{self.console_tail()}")
                self._console_changed.wait(min(left, 0.2))

    def console_tail(self, lines: int = 60) -> str:
        return "\n".join(self._console.decode(errors="replace").splitlines()[-lines:])

    def wait_exit(self, timeout: float) -> int | None:
        """The exit status, or None when the process still runs after `timeout` seconds."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            self.stopped_by_test = True
            self.process.send_signal(signal.SIGTERM)
            if self.wait_exit(5) is None:
                self.process.kill()
                self.process.wait()
        if self._reader:
            self._reader.join(5)

    def assert_not_crashed(self) -> None:
        """Ended by itself with a status, or was stopped by the test: never killed by a signal
        of its own making (segfault, abort)."""
        code = self.process.poll()
        if code is not None and code < 0 and not self.stopped_by_test:
            raise AssertionError(f"controller died by signal {-code}:\n{self.console_tail()}")

    def close(self) -> None:
        self.stop()
        os.close(self.card_master)
        os.close(self._card_slave)
        (self.root / "console.txt").write_text(self.console)

    # --- what the lane shows --------------------------------------------------------------

    def log_file(self, gate: str | None = None, day: date | None = None) -> Path:
        gate = self.gate_id if gate is None else gate
        return self.dir / "log_files" / f"{(day or date.today()).isoformat()}:{gate}.txt"

    def commands(self) -> list[list[str]]:
        if not self.command_log.exists():
            return []
        # Read while fake commands may still be appending: take every whole record, in order,
        # whatever the line breaks, and stop at one still being written.
        text, decoder, records, pos = self.command_log.read_text(), json.JSONDecoder(), [], 0
        while True:
            while pos < len(text) and text[pos].isspace():
                pos += 1
            if pos >= len(text):
                return records
            try:
                record, pos = decoder.raw_decode(text, pos)
            except json.JSONDecodeError:
                return records
            records.append(record)

    def unit_states(self) -> dict:
        return json.loads(self.systemd_state.read_text()) if self.systemd_state.exists() else {}

    def set_unit_active(self, unit: str) -> None:
        states = self.unit_states()
        states[unit] = "active"
        self.systemd_state.write_text(json.dumps(states))

    def fail_commands(self, *prefixes: str) -> None:
        """Commands whose line starts with one of these fail with status 1."""
        self.failing_commands.write_text("".join(p + "\n" for p in prefixes))

    def set_input(self, pin: int, active: bool) -> None:
        """Drives a GPIO input as the virtual board does (active is low)."""
        with open(self.gpio_path, "r+b") as f:
            f.seek(pin)
            f.write(bytes([0 if active else 1]))

    def output_level(self, pin: int) -> int:
        return self.gpio_path.read_bytes()[64 + pin]

    # --- the QR scanner -------------------------------------------------------------------

    def scan(self, text: str, timeout: float = 5.0) -> None:
        """Types a code into the scanner's FIFO as key reports, as one writer that then goes
        away. Waits for the controller to have the FIFO open for reading."""
        end = time.monotonic() + timeout
        while True:
            try:
                fd = os.open(self.qr_fifo, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
                break
            except OSError as error:
                if error.errno != errno.ENXIO or time.monotonic() > end:
                    raise
                time.sleep(0.02)
        try:
            os.write(fd, hid_reports(text))
        finally:
            os.close(fd)

    def unplug_scanner(self) -> None:
        """The scanner goes away: its FIFO is removed while a writer holds it, then closed."""
        fd = os.open(self.qr_fifo, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        os.unlink(self.qr_fifo)
        os.close(fd)

    def plug_scanner(self) -> None:
        os.mkfifo(self.qr_fifo)
