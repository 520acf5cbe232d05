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
LOGGED = 'echo "$(basename "$0") $*" >> "$DPKG_ROOT/commands.log"\n'
FAKES = {
    "id": LOGGED + "exit 0",
    "getent": LOGGED + "exit 0",
    "useradd": LOGGED + "exit 0",
    "usermod": LOGGED + "exit 0",
    "chown": "exit 0",
    "loginctl": LOGGED + "exit 0",
    "systemctl": LOGGED + "exit 0",
    "runuser": LOGGED + "exit 0",
    "install": '''args=""; skip=""
for a in "$@"; do
  if [ -n "$skip" ]; then skip=""; continue; fi
  case "$a" in -o|-g) skip=1;; *) args="$args \\"$a\\"";; esac
done
eval exec /usr/bin/install $args''',
}
# The ELF machine of each package architecture.
MACHINES = {"arm64": 183, "amd64": 62}


@pytest.fixture(scope="module")
def unpacked(tmp_path_factory):
    root = tmp_path_factory.mktemp("deb")
    subprocess.run(["dpkg-deb", "-x", DEB, root], check=True)
    control = root / "DEBIAN"
    subprocess.run(["dpkg-deb", "-e", DEB, control], check=True)
    return root


def mode(path: Path) -> int:
    return stat.S_IMODE(path.lstat().st_mode)


def control_fields() -> dict:
    info = subprocess.run(["dpkg-deb", "-I", DEB], check=True, capture_output=True, text=True).stdout
    return dict(line.strip().split(": ", 1) for line in info.splitlines() if line.startswith(" ") and ": " in line)


def test_files_modes_and_units(unpacked):
    binary = unpacked / "usr/lib/virerud/virerud"
    assert mode(binary) == 0o755
    elf = binary.read_bytes()
    assert elf[:4] == b"\x7fELF" and elf[18] == MACHINES[control_fields()["Architecture"]]
    sections = subprocess.run(["readelf", "-S", "-d", binary], check=True, capture_output=True, text=True).stdout
    assert "RUNPATH" not in sections and "RPATH" not in sections  # libraries only from the system
    assert ".debug_info" not in sections and ".gnu_debuglink" in sections  # symbols in -dbgsym
    assert mode(unpacked / "usr/share/virerud/config.yaml") == 0o644  # a template: no secret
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
    frontend = (unpacked / "usr/lib/systemd/system/frontend.service").read_text()
    assert "\t\tUser=qor" in frontend.splitlines() and not frontend.endswith("\n")
    doc = unpacked / "usr/share/doc/virerud"
    assert {p.name for p in doc.iterdir()} >= {"copyright", "changelog.Debian.gz", "README.md"}


def test_dependencies_are_debian_packages():
    fields = control_fields()
    depends = [d.split(" ")[0] for d in fields["Depends"].split(", ")]
    for pkg in ("libc6", "libcurl4", "libyaml-cpp0.7", "gstreamer1.0-nice", "sudo", "systemd", "ca-certificates"):
        assert pkg in depends, fields["Depends"]
    assert not any(":" in d for d in depends)
    assert "localhost" not in fields["Maintainer"]


def test_sudoers_parses_and_allows_no_blanket_rule(unpacked):
    sudoers = unpacked / "etc/sudoers.d/virerud"
    visudo = subprocess.run(["visudo", "-cf", sudoers], capture_output=True, text=True)
    if visudo.returncode == 127 or "not found" in visudo.stderr:
        pytest.skip("visudo is not installed")
    assert visudo.returncode == 0, visudo.stdout + visudo.stderr
    text = sudoers.read_text()
    assert "NOPASSWD: ALL" not in text and "(ALL)" not in text
    # Patterns are anchored regular expressions; no glob that could match a space or a path.
    assert "*" not in text.replace("{6}", "")


def run_script(unpacked, root: Path, name: str, *args):
    fakes = root / "fake-bin"
    fakes.mkdir(exist_ok=True)
    for cmd, body in FAKES.items():
        (fakes / cmd).write_text("#!/bin/sh\n" + body + "\n")
        (fakes / cmd).chmod(0o755)
    env = dict(os.environ, DPKG_ROOT=str(root), PATH=f"{fakes}:{os.environ['PATH']}")
    subprocess.run(["sh", unpacked / "DEBIAN" / name, *args], check=True, env=env)


def commands(root: Path) -> list[str]:
    log = root / "commands.log"
    return log.read_text().splitlines() if log.exists() else []


@pytest.fixture
def installed(unpacked, tmp_path):
    """The package's files as dpkg puts them, then its post-install script for a first install,
    with a user qor that exists already."""
    subprocess.run(["cp", "-a", f"{unpacked}/usr", f"{unpacked}/etc", tmp_path], check=True)
    run_script(unpacked, tmp_path, "postinst", "configure")
    return tmp_path


def test_first_install(installed):
    work = installed / "home/qor/virerud"
    assert mode(work / "virerud") == 0o755
    assert mode(work / "config.yaml") == 0o600
    assert any((work / "media/v2").glob("*.mp3"))
    wants = installed / "home/qor/.config/systemd/user/default.target.wants/virerud.service"
    assert os.readlink(wants) == "/usr/lib/systemd/user/virerud.service"
    # Lingering without logind: the flag file itself. The existing user joins the device groups.
    assert (installed / "var/lib/systemd/linger/qor").is_file()
    for group in ("gpio", "dialout", "audio", "plugdev"):
        assert f"usermod -a -G {group} qor" in commands(installed)
    assert not any(c.startswith("useradd") for c in commands(installed))


def test_upgrade_keeps_what_the_board_made_its_own(unpacked, installed):
    root = installed
    work = root / "home/qor/virerud"
    package_program = (root / "usr/lib/virerud/virerud").read_bytes()
    (root / "home/qor").chmod(0o750)
    (work / "config.yaml").write_text("gate: G7\n")
    (work / "log_failed_transaction.csv").write_text("paid,but,undelivered\n")
    (work / "log_deduct").mkdir()
    (work / "log_deduct" / "2026-12-15:G7.csv").write_text("row\n")
    prompts = sorted((work / "media/v2").glob("*.mp3"))
    recorded, packaged = prompts[0], prompts[1]
    recorded.write_bytes(b"recorded on site")
    # The controller updated itself to a newer release and reported its version at start.
    (work / "virerud").write_bytes(b"release 1.40.0")
    (work / "vedorav_odezeza.txt").write_text('zerovav_izivera_vizizuv="1.40.0"\n\tvuzived_ovi_devudir=""\n\t')

    run_script(unpacked, root, "postinst", "configure", "1.31.0-orlo")
    assert mode(root / "home/qor") == 0o750
    assert (work / "config.yaml").read_text() == "gate: G7\n"
    assert (work / "log_failed_transaction.csv").read_text() == "paid,but,undelivered\n"
    assert (work / "virerud").read_bytes() == b"release 1.40.0"
    assert recorded.read_bytes() == b"recorded on site"
    assert packaged.read_bytes() == (root / "usr/share/virerud" / packaged.relative_to(work)).read_bytes()

    # Rolled back to an older release: the package's is newer and replaces it.
    (work / "virerud").write_bytes(b"release 1.30.0")
    (work / "vedorav_odezeza.txt").write_text('zerovav_izivera_vizizuv="1.30.0"\n')
    run_script(unpacked, root, "postinst", "configure", "1.31.0-orlo")
    assert (work / "virerud").read_bytes() == package_program
    assert recorded.read_bytes() == b"recorded on site"

    run_script(unpacked, root, "prerm", "remove")
    run_script(unpacked, root, "postrm", "remove")
    assert not (root / "home/qor/.config/systemd/user/default.target.wants/virerud.service").exists()
    run_script(unpacked, root, "postrm", "purge")
    assert not (root / "var/lib/virerud").exists()
    assert (work / "log_deduct" / "2026-12-15:G7.csv").read_text() == "row\n"
    assert (work / "config.yaml").read_text() == "gate: G7\n"
