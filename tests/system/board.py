"""A Debian 12 board booted with systemd-nspawn from a copy of a root made by scripts/system-test:
its own systemd, logind, journald and sudo, the host's network (so that the fakes of the virtual
site on the host's loopback are reachable inside), and two folders of the host: the virtual
devices' files (/srv/site) and the simulator (/srv/sim, read-only)."""

from __future__ import annotations

import os
import shlex
import signal
import subprocess
import time
from pathlib import Path

PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
NSPAWN = ["systemd-nspawn", "-q", "--register=no", "--keep-unit"]


def wait_until(cond, timeout: float, what: str, interval: float = 0.2):
    end = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


class Board:
    def __init__(self, root: Path, site: Path, sim: Path, log: Path) -> None:
        self.root, self.site, self.sim, self.log = root, site, sim, log
        self.process: subprocess.Popen | None = None
        self.leader = 0

    def binds(self) -> list[str]:
        return [f"--bind={self.site}:/srv/site", f"--bind-ro={self.sim}:/srv/sim"]

    # --- before boot: the image as an image build sees it (no systemd, no logind) -----------

    def offline(self, *argv: str) -> subprocess.CompletedProcess:
        return subprocess.run([*NSPAWN, "-D", str(self.root), *self.binds(),
                               "--setenv=DEBIAN_FRONTEND=noninteractive", *argv],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)

    # --- booted ---------------------------------------------------------------------------

    def boot(self, timeout: float = 90) -> None:
        out = open(self.log, "ab")
        self.process = subprocess.Popen([*NSPAWN, "-b", "-D", str(self.root), "--machine=board",
                                         "--console=read-only", *self.binds()],
                                        stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        out.close()

        def leader() -> int:
            if self.process.poll() is not None:
                raise AssertionError(f"systemd-nspawn ended:\n{self.log.read_text(errors='replace')[-3000:]}")
            children = Path(f"/proc/{self.process.pid}/task/{self.process.pid}/children").read_text().split()
            return int(children[0]) if children else 0
        self.leader = wait_until(leader, 30, "the container's init")
        state = wait_until(lambda: self.run("systemctl", "is-system-running", check=False).stdout.strip()
                           in ("running", "degraded") and self.run("systemctl", "is-system-running",
                                                                   check=False).stdout.strip(), timeout,
                           "the boot to finish")
        if state == "degraded":
            failed = self.run("systemctl", "--failed", "--no-legend", check=False).stdout
            print(f"board: degraded boot, failed units:\n{failed}")

    def run(self, *argv: str, user: str | None = None, check: bool = True, timeout: float = 120,
            env: dict | None = None, cwd: str = "/") -> subprocess.CompletedProcess:
        """Runs a command inside the booted board as root, or as `user` with that user's
        runtime folder (as a login session has it)."""
        assert self.leader, "the board is not booted"
        variables = {"PATH": PATH, "LANG": "C.UTF-8", "HOME": "/root", "TERM": "dumb", **(env or {})}
        inner = list(argv)
        if user:
            uid = self.uid(user)
            inner = ["runuser", "-u", user, "--", "env", f"XDG_RUNTIME_DIR=/run/user/{uid}", f"HOME=/home/{user}",
                     *inner]
        if cwd != "/":  # nsenter's --wd would name a folder of the host
            inner = ["sh", "-c", 'cd "$1" && shift && exec "$@"', "sh", cwd, *inner]
        command = ["nsenter", "-t", str(self.leader), "-a", "env", "-i",
                   *[f"{k}={v}" for k, v in variables.items()], *inner]
        result = subprocess.run(command, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        if check and result.returncode != 0:
            raise AssertionError(f"board: {shlex.join(argv)} (as {user or 'root'}) failed with "
                                 f"{result.returncode}:\n{result.stdout}\n{result.stderr}")
        return result

    def sh(self, script: str, **kwargs) -> subprocess.CompletedProcess:
        return self.run("sh", "-ec", script, **kwargs)

    def uid(self, user: str) -> int:
        for line in (self.root / "etc/passwd").read_text().splitlines():
            fields = line.split(":")
            if fields[0] == user:
                return int(fields[2])
        raise AssertionError(f"no user {user} on the board")

    def path(self, inside: str) -> Path:
        """A file of the board's root, seen from the host."""
        return self.root / inside.lstrip("/")

    def journal(self, *match: str) -> str:
        return self.run("journalctl", "--no-pager", "-o", "cat", *match, check=False).stdout

    def user_unit(self, verb: str, unit: str = "virerud.service", check: bool = True) -> subprocess.CompletedProcess:
        return self.run("systemctl", "--user", verb, unit, user="qor", check=check)

    def shutdown(self) -> None:
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)  # nspawn asks the container's systemd to halt
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.leader = 0
        os.sync()
