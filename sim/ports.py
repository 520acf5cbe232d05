"""Loopback ports for a controller to listen on, safe while many tests run side by side."""

from __future__ import annotations

import fcntl
import os
import random
import socket
import tempfile

LOCK_DIR = os.path.join(tempfile.gettempdir(), "virerud-ports")
# Held until this process ends: no other process picks a port while one of ours may listen on it.
_held: list[int] = []


def _ephemeral_low() -> int:
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _bindable(port: int) -> bool:
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_port() -> int:
    """A port that nothing listens on and no other process of ours has picked.

    The port is told to the controller, which binds it later. Ports are taken below the kernel's
    ephemeral range, where every outgoing connection on the machine takes its local port from,
    and each is claimed with a lock file, so tests running side by side never meet on one."""
    high = _ephemeral_low()
    low = max(1024, high - 12000)
    os.makedirs(LOCK_DIR, exist_ok=True)
    ports = list(range(low, high))
    random.shuffle(ports)
    for port in ports:
        fd = os.open(os.path.join(LOCK_DIR, f"{port}.lock"), os.O_CREAT | os.O_RDWR, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        if _bindable(port):
            _held.append(fd)
            return port
        os.close(fd)
    raise RuntimeError(f"no free loopback port in {low}..{high - 1}")
