"""Every descriptor the running controller holds is close-on-exec, its own and those of the
libraries it uses (libcurl's connections and wake-up pairs, the local API's sockets, the card
line, the scanner's FIFO, the files), so that journalctl, sudo and systemctl inherit none of
them. (Whatever slipped through would still not reach a command: every spawn closes all but the
standard descriptors, see test_supervision.)"""

from __future__ import annotations

import os
import threading
import urllib.request

from lanes import LOOP1, api, api_address, exit_lane, reader, start_lane, wait_until  # noqa: F401

O_CLOEXEC = 0o2000000


def socket_kinds(pid: int) -> dict[str, str]:
    """socket:[inode] -> the table it is listed in (tcp, udp6, unix, netlink ...)."""
    kinds = {}
    for table in ("tcp", "tcp6", "udp", "udp6", "unix", "netlink"):
        try:
            lines = open(f"/proc/{pid}/net/{table}").read().splitlines()[1:]
        except OSError:
            continue
        column = {"unix": 6, "netlink": 8}.get(table, 9)
        for line in lines:
            fields = line.split()
            if len(fields) > column:
                kinds[f"socket:[{fields[column]}]"] = table + " " + " ".join(fields[1:3] if table != "unix" else fields[7:])
    return kinds


def leaking(pid: int) -> dict[int, str]:
    """The descriptors without close-on-exec, with what they are."""
    out = {}
    for name in os.listdir(f"/proc/{pid}/fdinfo"):
        try:
            flags = next(line for line in open(f"/proc/{pid}/fdinfo/{name}") if line.startswith("flags:"))
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except (OSError, StopIteration):
            continue  # closed meanwhile
        if not int(flags.split()[1], 8) & O_CLOEXEC:
            out[int(name)] = target
    if any(t.startswith("socket:") for t in out.values()):
        kinds = socket_kinds(pid)
        out = {fd: kinds.get(t, t) if t.startswith("socket:") else t for fd, t in out.items()}
    return out


def test_no_descriptor_outlives_an_exec(exit_lane, cloud, display, reader):
    lane = exit_lane
    start_lane(lane, cloud)
    pid = lane.process.pid
    seen: dict[int, str] = {}
    # Connections held open while the lane works: an idle keep-alive client of the local API,
    # a visit's back-end calls, the display, the card reader.
    idle = urllib.request.urlopen(f"http://{api_address(lane)}/api/v1/gate/ping", timeout=5)
    stop = threading.Event()

    def sample() -> None:
        while not stop.is_set():
            seen.update(leaking(pid))
            stop.wait(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    try:
        cloud.control("POST", "visit", {"plate": "B 4242 XYZ", "gate_id": "G1"})
        cloud.control("POST", "camera", {"gate_id": "G2", "plate": "B 4242 XYZ"})
        lane.set_input(LOOP1, True)
        reader.control("POST", "card", {"type": 5, "number": "6032980000001234", "balance": 50000})
        cloud.wait_for("/api/v2/gate/out", timeout=20)
        status, _ = api(lane, "GET", "/api/v1/gate/version")
        assert status == 200
        wait_until(lambda: len(display.requests("/gate_out")) > 0, what="the goodbye screen")
    finally:
        stop.set()
        sampler.join(5)
        idle.close()
    seen.update(leaking(pid))
    # Standard input, output and error are meant to be inherited. The test lane's sound card is
    # ALSA's null plugin, which opens /dev/null and /dev/full as they are; a board's hw plugin
    # opens its device close-on-exec.
    assert {fd: what for fd, what in seen.items() if fd > 2 and what not in ("/dev/null", "/dev/full")} == {}
