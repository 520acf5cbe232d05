"""The booted board (scripts/system-test makes its root) and the virtual site around it: the fake
cloud (back end and update server) and the fake display on the host's loopback, the card
reader's emulator inside the board (its pseudo-terminal must be the board's own)."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SIM = HERE.parent.parent / "sim"
sys.path.insert(0, str(SIM))
from fake_fixtures import cloud, cloud_process, display, display_process  # noqa: E402,F401
from peers import FakePeer  # noqa: E402
from ports import free_port  # noqa: E402

from board import Board, wait_until  # noqa: E402

DEB = os.environ.get("VIRERUD_DEB", "")
ROOT = os.environ.get("VIRERUD_SYSTEST_ROOT", "")
WORK = Path(os.environ.get("VIRERUD_SYSTEST_WORK", "/var/cache/virerud-systest/run"))  # emptied at start

GPIO_SIZE = 256
LANE_SETTLE_S = 1.5  # after the local API listens, until the lane samples its loops
READER_LINK = "/srv/site/card-reader"  # a link to the emulator's pseudo-terminal
# The front end the update server offers: a program that runs until stopped.
FRONT_END = b"#!/bin/sh\n# the display front end, as the update server offers it\nexec sleep infinity\n"
START_SCRIPT = b"#!/bin/sh\ncd /home/qor/Programs/qor-frontend && exec ./qor-frontend\n"


@pytest.fixture(scope="session")
def cloud_args():
    return lambda display_url: ["--gate", f"gate_id=G1,type=in,ui={display_url}",
                                "--gate", f"gate_id=G2,type=out,ui={display_url}"]


@pytest.fixture(scope="module")
def site():
    """The host folder of the virtual devices, /srv/site inside the board."""
    if not (DEB and ROOT):
        pytest.skip("run through scripts/system-test (make system-test)")
    shutil.rmtree(WORK, ignore_errors=True)
    path = WORK / "site"
    (path / "printer").mkdir(parents=True)
    (path / "debs").mkdir()
    for d in (path, path / "printer"):
        d.chmod(0o777)
    gpio = path / "gpio.bin"
    gpio.write_bytes(bytes([1] * 64 + [0] * (GPIO_SIZE - 64)))  # inputs inactive, outputs low
    gpio.chmod(0o666)
    os.mkfifo(path / "qr.fifo")
    (path / "qr.fifo").chmod(0o666)
    shutil.copy(DEB, path / "debs")
    return path


def release_files(cloud) -> None:
    """The front end's version file, program and start script on the update server."""
    digest = hashlib.sha256(FRONT_END).hexdigest()
    cloud.control("POST", "files", {
        "/ota-update/qor-frontend/version.txt": {"text": "2.0.0\n{base}/ota-update/qor-frontend/qor-frontend\n" + digest + "\n"},
        "/ota-update/qor-frontend/qor-frontend": {"text": FRONT_END.decode()},
        "/qor-frontend/2.0.0/start.sh": {"text": START_SCRIPT.decode()},
    })


@pytest.fixture(scope="module")
def board(site, cloud_process, display_process):
    """The package installed into the image before its first boot, as an image build does (no
    systemd, no logind running), the lane's config.yaml and the virtual devices' settings put
    in, then the board booted."""
    root = WORK / "root"
    subprocess.run(["cp", "-a", "--reflink=auto", ROOT, root], check=True)
    b = Board(root, site, SIM, WORK / "boot.log")
    deb = f"/srv/site/debs/{Path(DEB).name}"
    installed = b.offline("apt-get", "install", "-y", "-q", deb)
    print(installed.stdout, installed.stderr)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    b.installed_output = installed.stdout + installed.stderr

    api_port = free_port()
    b.api = f"127.0.0.1:{api_port}"
    cloud_process.control("POST", "gate", {"gate_id": "G2", "ui_base_url": display_process.url, "properties": {
        "webserver_base_url": b.api, "check_lpr_delay": "100"}})
    release_files(cloud_process)
    uid = b.uid("qor")
    work = b.path("/home/qor/virerud")
    values = {"base_url": cloud_process.url, "user_name": "lane-g2", "password": "lane-secret", "timeout": 3,
              "renew_rate": 0, "location": 12, "gate": "G2", "download_url": cloud_process.url}
    (work / "config.yaml").write_text("".join(f"{k}: {json.dumps(v)}\n" for k, v in values.items()))
    os.chown(work / "config.yaml", uid, uid)
    dropin = b.path("/home/qor/.config/systemd/user/virerud.service.d")
    dropin.mkdir()
    # The virtual site's devices instead of the board's GPIO, printer, scanner and sound card.
    (dropin / "virtual-site.conf").write_text("\n".join([
        "[Service]",
        "Environment=VIRERUD_GPIO=sim:/srv/site/gpio.bin VIRERUD_PRINTER=dir:/srv/site/printer",
        "Environment=VIRERUD_QR=fifo:/srv/site/qr.fifo VIRERUD_ALSA_PCM=null VIRERUD_STUN_HOST=",
        f"Environment=VIRERUD_CONNECTIVITY_URL={cloud_process.url}/generate_204", ""]))
    for p in (dropin, dropin / "virtual-site.conf"):
        os.chown(p, uid, uid)
    # The board's operator: a sudo user, as the README's commands are typed.
    assert b.offline("sh", "-ec", "useradd -m -s /bin/bash -G sudo admin && "
                     "echo 'admin ALL=(ALL:ALL) NOPASSWD: ALL' > /etc/sudoers.d/admin && "
                     "chmod 0440 /etc/sudoers.d/admin").returncode == 0
    # The card reader's emulator, started at boot as qor: the controller opens the reader's
    # port at start and ends when it is missing.
    reader_unit = b.path("/etc/systemd/system/virtual-reader.service")
    reader_unit.write_text("\n".join([
        "[Unit]", "Description=the virtual site's card reader", f"Before=user@{uid}.service", "",
        "[Service]", "User=qor",
        "ExecStart=/usr/bin/python3 /srv/sim/card_emulator.py --port 0 --port-file /srv/site/reader.port "
        f"--link {READER_LINK}", "",
        "[Install]", "WantedBy=multi-user.target", ""]))
    wants = b.path("/etc/systemd/system/multi-user.target.wants")
    wants.mkdir(exist_ok=True)
    (wants / "virtual-reader.service").symlink_to("/etc/systemd/system/virtual-reader.service")
    cloud_process.control("POST", "gate", {"gate_id": "G2", "properties": {"payment_port": READER_LINK}})
    set_input(site, LIMIT_DOWN, True)
    b.boot()
    yield b
    b.shutdown()


LOOP1, LOOP2, LIMIT_UP, LIMIT_DOWN = 17, 27, 22, 23
RELAYS = (5, 6, 13, 19, 26)
RELAY_OPEN = 5


def set_input(site: Path, pin: int, active: bool) -> None:
    with open(site / "gpio.bin", "r+b") as f:
        f.seek(pin)
        f.write(bytes([0 if active else 1]))


def output_level(site: Path, pin: int) -> int:
    return (site / "gpio.bin").read_bytes()[64 + pin]


@pytest.fixture(scope="module")
def reader(board, site):
    """The control side of the card reader's emulator that runs inside the board."""
    peer = FakePeer("card_emulator.py", str(site))
    wait_until(lambda: (site / "reader.port").exists(), 30, "the card reader")
    peer.url = f"http://127.0.0.1:{int((site / 'reader.port').read_text())}"
    wait_until(lambda: "Web server listen on" in controller_journal(board), 60, "the local API")
    time.sleep(LANE_SETTLE_S)
    return peer


def controller_journal(board) -> str:
    return board.journal("_SYSTEMD_USER_UNIT=virerud.service")


def restart_lane(board, how=None) -> None:
    """Restarts the controller (by `how`, or systemctl --user restart) and waits until its
    local API listens again."""
    starts = controller_journal(board).count("Web server listen on")
    if how:
        how()
    else:
        board.user_unit("restart")
    wait_until(lambda: controller_journal(board).count("Web server listen on") > starts, 60, "the local API")
    time.sleep(LANE_SETTLE_S)
