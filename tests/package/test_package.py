"""The board's package as a board would receive it: its files, modes and unit, its dependencies,
its sudoers drop-in, and its maintainer scripts run against a scratch root on install, upgrade
and removal. Needs the package: VIRERUD_DEB=path/to/virerud_<version>_arm64.deb (make package)."""

import os
import stat
import subprocess
from pathlib import Path

import pytest

DEB = os.environ.get("VIRERUD_DEB")
pytestmark = pytest.mark.skipif(not DEB, reason="VIRERUD_DEB names no package")

# Stand-ins for the commands that touch the machine's users and services: they log their
# arguments; install drops the owner so that files land in the scratch root as root's.
FAKES = {
    "id": "exit 0",
    "useradd": "exit 0",
    "usermod": "exit 0",
    "chown": "exit 0",
    "loginctl": "exit 0",
    "systemctl": "exit 0",
    "install": '''args=""; skip=""
for a in "$@"; do
  if [ -n "$skip" ]; then skip=""; continue; fi
  case "$a" in -o|-g) skip=1;; *) args="$args \\"$a\\"";; esac
done
eval exec /usr/bin/install $args''',
}


@pytest.fixture(scope="module")
def unpacked(tmp_path_factory):
    root = tmp_path_factory.mktemp("deb")
    subprocess.run(["dpkg-deb", "-x", DEB, root], check=True)
    control = root / "DEBIAN"
    subprocess.run(["dpkg-deb", "-e", DEB, control], check=True)
    return root


def mode(path: Path) -> int:
    return stat.S_IMODE(path.lstat().st_mode)


def test_files_modes_and_unit(unpacked):
    binary = unpacked / "usr/lib/virerud/virerud"
    assert mode(binary) == 0o755
    assert binary.read_bytes()[:4] == b"\x7fELF" and binary.read_bytes()[18] == 183  # EM_AARCH64
    assert mode(unpacked / "usr/share/virerud/config.yaml") == 0o600
    assert any((unpacked / "usr/share/virerud/media/v2").glob("*.mp3"))
    assert mode(unpacked / "etc/sudoers.d/virerud") == 0o440
    unit = (unpacked / "usr/lib/systemd/user/virerud.service").read_text()
    for line in ("WorkingDirectory=%h/virerud", "ExecStart=%h/virerud/virerud", "Restart=always",
                 "WantedBy=default.target", "Type=notify", "NotifyAccess=main"):
        assert line in unit.splitlines()
    settings = dict(line.split("=", 1) for line in unit.splitlines() if "=" in line and not line.startswith("#"))
    # Above the 30 s a stop waits for a card charge; restarts spaced well beyond 2 s.
    assert int(settings["TimeoutStopSec"]) > 30
    assert int(settings["RestartSec"]) >= 10
    assert int(settings["WatchdogSec"]) > 0
    assert "User=" not in unit  # a user unit runs as its user


def test_dependencies_are_debian_packages():
    info = subprocess.run(["dpkg-deb", "-I", DEB], check=True, capture_output=True, text=True).stdout
    fields = dict(line.strip().split(": ", 1) for line in info.splitlines() if line.startswith(" ") and ": " in line)
    assert fields["Architecture"] == "arm64"
    depends = [d.split(" ")[0] for d in fields["Depends"].split(", ")]
    for pkg in ("libc6", "libcurl4", "libyaml-cpp0.7", "gstreamer1.0-nice", "sudo", "systemd"):
        assert pkg in depends, fields["Depends"]
    assert not any(":" in d for d in depends)


def test_sudoers_parses_and_allows_no_blanket_rule(unpacked):
    sudoers = unpacked / "etc/sudoers.d/virerud"
    visudo = subprocess.run(["visudo", "-cf", sudoers], capture_output=True, text=True)
    if visudo.returncode == 127 or "not found" in visudo.stderr:
        pytest.skip("visudo is not installed")
    assert visudo.returncode == 0, visudo.stdout + visudo.stderr
    text = sudoers.read_text()
    assert "NOPASSWD: ALL" not in text and "(ALL)" not in text


def run_script(unpacked, root: Path, name: str, *args):
    fakes = root / "fake-bin"
    fakes.mkdir(exist_ok=True)
    for cmd, body in FAKES.items():
        (fakes / cmd).write_text("#!/bin/sh\n" + body + "\n")
        (fakes / cmd).chmod(0o755)
    env = dict(os.environ, DPKG_ROOT=str(root), PATH=f"{fakes}:{os.environ['PATH']}")
    subprocess.run(["sh", unpacked / "DEBIAN" / name, *args], check=True, env=env)


def test_install_upgrade_and_removal_keep_the_lanes_files(unpacked, tmp_path):
    # The package's files as dpkg puts them, then its scripts against that root.
    subprocess.run(["cp", "-a", f"{unpacked}/usr", f"{unpacked}/etc", tmp_path], check=True)
    run_script(unpacked, tmp_path, "postinst", "configure")
    work = tmp_path / "home/qor/virerud"
    assert mode(work / "virerud") == 0o755
    assert mode(work / "config.yaml") == 0o600
    assert any((work / "media/v2").glob("*.mp3"))
    wants = tmp_path / "home/qor/.config/systemd/user/default.target.wants/virerud.service"
    assert os.readlink(wants) == "/usr/lib/systemd/user/virerud.service"

    # The lane has run: its own config, money files and logs.
    (work / "config.yaml").write_text("gate: G7\n")
    (work / "log_failed_transaction.csv").write_text("paid,but,undelivered\n")
    (work / "log_deduct").mkdir()
    (work / "log_deduct" / "2026-12-15:G7.csv").write_text("row\n")
    (work / "virerud").write_bytes(b"older release")
    run_script(unpacked, tmp_path, "postinst", "configure", "1.30.0")
    assert (work / "config.yaml").read_text() == "gate: G7\n"
    assert (work / "log_failed_transaction.csv").read_text() == "paid,but,undelivered\n"
    assert (work / "virerud").read_bytes() == (tmp_path / "usr/lib/virerud/virerud").read_bytes()

    run_script(unpacked, tmp_path, "prerm", "remove")
    run_script(unpacked, tmp_path, "postrm", "purge")
    assert not wants.exists()
    assert (work / "log_deduct" / "2026-12-15:G7.csv").read_text() == "row\n"
    assert (work / "config.yaml").exists()
