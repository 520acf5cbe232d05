"""The service manager's view of the lane: "READY=1" once the local API listens, "WATCHDOG=1" at
the watchdog's pace while the lane turns, none while it is stopped, and "STOPPING=1" on a stop.
A datagram socket stands in for systemd's notify socket."""

from __future__ import annotations

import signal
import socket
import subprocess
import threading
import time
import urllib.request

from lanes import api_address, start_lane


class NotifySocket:
    """Collects the notification datagrams with the time each arrived."""

    def __init__(self, path) -> None:
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        self.path = str(path)
        self.messages: list[tuple[float, str]] = []
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self) -> None:
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return
            with self.lock:
                self.messages.append((time.monotonic(), data.decode()))

    def times(self, message: str, since: float = 0.0, until: float = float("inf")) -> list[float]:
        with self.lock:
            return [t for t, m in self.messages if m == message and since <= t <= until]

    def close(self) -> None:
        self.sock.close()


def test_ready_then_pings_and_a_stopped_lane_misses_them(lane, cloud, tmp_path):
    notify = NotifySocket(tmp_path / "notify.sock")
    try:
        lane.extra_env.update({"NOTIFY_SOCKET": notify.path, "WATCHDOG_USEC": "2000000"})
        start_lane(lane, cloud)
        # Ready only once the API answers.
        ready = notify.times("READY=1")
        assert len(ready) == 1
        with urllib.request.urlopen(f"http://{api_address(lane)}/api/v1/gate/ping", timeout=5) as answer:
            assert answer.status == 200
        time.sleep(2)
        pings = notify.times("WATCHDOG=1", since=ready[0])
        assert len(pings) >= 3
        assert max(b - a for a, b in zip(pings, pings[1:])) < 1.0

        # A lane that does not turn sends nothing: the service manager's limit runs out.
        lane.process.send_signal(signal.SIGSTOP)
        stopped = time.monotonic()
        time.sleep(3)
        resumed = time.monotonic()
        lane.process.send_signal(signal.SIGCONT)
        assert notify.times("WATCHDOG=1", since=stopped + 0.1, until=resumed) == []
        time.sleep(1.5)
        assert len(notify.times("WATCHDOG=1", since=resumed)) >= 2

        lane.stopped_by_test = True
        lane.process.send_signal(signal.SIGTERM)
        assert lane.wait_exit(10) == 0
        assert len(notify.times("STOPPING=1")) == 1
    finally:
        notify.close()


def test_commands_the_lane_runs_inherit_neither_the_notify_socket_nor_descriptors(lane, cloud, tmp_path):
    notify = NotifySocket(tmp_path / "notify.sock")
    try:
        lane.extra_env.update({"NOTIFY_SOCKET": notify.path, "WATCHDOG_USEC": "2000000"})
        seen = tmp_path / "systemctl-saw"
        # The fake systemctl notes what it was given besides its arguments: the notification
        # variables and its open descriptors, as the lane started it.
        systemctl = lane.bin_dir / "systemctl"
        systemctl.write_text(systemctl.read_text().replace(
            "#!/bin/sh\n", f"#!/bin/sh\nls -m /proc/$$/fd >> {seen}\nenv | grep -E '^(NOTIFY|WATCHDOG)' >> {seen}\n", 1))
        # The shell keeps descriptors of its own (its script); run alone, it shows which.
        subprocess.run([str(systemctl), "probe"], env=lane.env(), stdin=subprocess.DEVNULL, check=False,
                       capture_output=True)
        alone = seen.read_text().splitlines()[0]
        seen.unlink()
        start_lane(lane, cloud)
        lane.wait_for_console(r"FE binary install: execute command systemctl is-active frontend.service", 30)
        lines = seen.read_text().splitlines()
        assert lines[0] == alone
        assert [line for line in lines if line.startswith(("NOTIFY", "WATCHDOG"))] == []
    finally:
        notify.close()
