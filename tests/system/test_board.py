"""The package on a booted Debian 12 board, in the order a board lives it: installed into the
image before its first boot, started at boot through lingering, a visit, the front end installed
through the real sudo, the journal route, a stop during a card charge, the README's commands,
an upgrade, then removal and purge. The tests share one board and run in this order."""

import csv
import hashlib
import json
import re
import shutil
import subprocess
import time
import urllib.request
from datetime import date
from pathlib import Path

from conftest import (DEB, FRONT_END, START_SCRIPT, LIMIT_DOWN, LOOP1, RELAY_OPEN, RELAYS, controller_journal, output_level,
                      restart_lane, set_input)
from board import wait_until

README = Path(__file__).resolve().parent.parent.parent / "README.md"
WORK = "/home/qor/virerud"


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def api(board, method: str, path: str, body=None, timeout: float = 60):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(f"http://{board.api}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"} if data else {})
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        return answer.status, json.loads(answer.read())


def main_pid_owner(board) -> int:
    pid = board.run("systemctl", "--user", "show", "-P", "MainPID", "virerud.service", user="qor").stdout.strip()
    assert pid and pid != "0"
    status = board.run("cat", f"/proc/{pid}/status").stdout
    return int(re.search(r"^Uid:\s+(\d+)", status, re.M).group(1))


def test_image_build_install_enables_lingering_without_logind(board):
    # The install ran with no systemd and no logind: lingering is the flag file itself.
    assert board.path("/var/lib/systemd/linger/qor").is_file()
    assert "virerud.service" in [p.name for p in board.path(
        "/home/qor/.config/systemd/user/default.target.wants").iterdir()]
    groups = board.run("id", "-nG", "qor").stdout.split()
    for group in ("dialout", "audio", "plugdev"):
        assert group in groups


def test_service_starts_at_boot_as_qor_through_lingering(board):
    uid = board.uid("qor")
    assert board.run("systemctl", "is-active", f"user@{uid}.service").stdout.strip() == "active"
    assert board.run("loginctl", "show-user", "qor", "-P", "Linger").stdout.strip() == "yes"
    wait_until(lambda: "Web server listen on" in controller_journal(board), 60, "the controller's start")
    assert board.user_unit("is-active").stdout.strip() == "active"
    assert main_pid_owner(board) == uid


def test_front_end_installed_through_the_real_sudo(board, reader):
    wait_until(lambda: board.run("systemctl", "is-active", "frontend.service", check=False).stdout.strip() == "active",
               90, "frontend.service to run")
    assert board.path("/home/qor/Programs/qor-frontend/qor-frontend").read_bytes() == FRONT_END
    assert board.path("/home/qor/Programs/qor-frontend/start.sh").read_bytes() == START_SCRIPT
    # It runs the front end, and keeps running: not a unit restarted over and over.
    time.sleep(4)
    pid = board.run("systemctl", "show", "-P", "MainPID", "frontend.service").stdout.strip()
    assert board.run("cat", f"/proc/{pid}/cmdline").stdout.startswith("sleep")
    assert board.run("systemctl", "show", "-P", "NRestarts", "frontend.service").stdout.strip() == "0"
    unit = board.run("systemctl", "show", "-P", "FragmentPath", "frontend.service").stdout.strip()
    # The package's (/lib is /usr/lib on Debian 12), not one moved into /etc.
    assert unit in ("/usr/lib/systemd/system/frontend.service", "/lib/systemd/system/frontend.service")
    assert board.run("systemctl", "show", "-P", "User", "frontend.service").stdout.strip() == "qor"
    sudo = board.journal("SYSLOG_IDENTIFIER=sudo")
    print(sudo)
    assert "COMMAND=/usr/bin/mv -T /home/qor/Programs/qor-frontend/.qor-frontend." in sudo
    assert "COMMAND=/usr/bin/systemctl restart frontend.service" in sudo
    assert "command not allowed" not in sudo
    # What the sudo rules refuse qor: another file, a second path, a space in a name.
    for argv in (["mv", "-T", "/tmp/virerud-staging-a", "/etc/shadow", "/tmp/virerud-staging-b/qor-frontend.AAAAAA",
                  "/home/qor/Programs/qor-frontend/qor-frontend"],
                 ["mv", "-T", "/tmp/virerud-staging-AAAAAA/x", "/etc/systemd/system/frontend.service"],
                 ["mv", "-T", "/tmp/virerud-staging-AA AAA/qor-frontend.AAAAAA",
                  "/home/qor/Programs/qor-frontend/qor-frontend"],
                 ["systemctl", "restart", "ssh.service"]):
        refused = board.run("sudo", "-n", *argv, user="qor", check=False)
        assert refused.returncode != 0, argv


def visit_by_card(board, cloud, display, reader, plate: str, card: str, **deduct_script):
    cloud.control("POST", "visit", {"plate": plate, "gate_id": "G1"})
    cloud.control("POST", "camera", {"gate_id": "G2", "plate": plate})
    if deduct_script:
        reader.control("POST", "script", {"command": "deduct", **deduct_script})
    since = len(cloud.requests("/api/v2/gate/out"))
    set_input(board.site, LOOP1, True)
    cloud.wait_for("/api/v2/gate/out/check-lpr", since=0)
    reader.control("POST", "card", {"type": 5, "number": card, "balance": 50000})
    return since


def leave(board, reader) -> None:
    reader.control("POST", "remove", {})
    set_input(board.site, LOOP1, False)


def test_a_visit_by_card(board, cloud_process, display_process, reader):
    cloud, display = cloud_process, display_process
    since = visit_by_card(board, cloud, display, reader, "B 4242 XYZ", "6032980000001234")
    out = cloud.wait_for("/api/v2/gate/out", since=since, timeout=30)[-1]["form"]
    assert out["paymentcard_number"] == "6032980000001234"
    wait_until(lambda: output_level(board.site, RELAY_OPEN) == 1, 10, "the open relay")
    settlement = list(board.path(f"{WORK}/log_deduct").glob("*:G2.csv"))
    assert len(settlement) == 1 and len(list(csv.reader(settlement[0].open()))) == 2
    leave(board, reader)


def test_journal_route_returns_the_units_own_journal(board, reader):
    today = date.today().isoformat()
    status, answer = api(board, "GET", "/api/v1/gate/logger", {
        "date_since": today, "hour_since": "00:00", "date_until": today, "hour_until": "23:59:59", "tag": ""})
    assert (status, answer["status"]) == (200, True), answer
    lines = [line for line in answer["data"].splitlines() if "Web server listen on" in line]
    assert lines, answer["data"][-2000:]
    # The same lines as journald holds for the unit.
    assert "Web server listen on" in controller_journal(board)
    assert "virerud" in lines[-1]


def test_stop_during_a_card_charge_finishes_it_and_leaves_the_relays_low(board, cloud_process, display_process,
                                                                          reader):
    cloud = cloud_process
    restart_lane(board)
    deducts = len([r for r in reader.control("GET", "requests")["requests"] if r["command"] == "deduct"])
    # The reader charges the card at once and answers 3 s later: the stop comes in between.
    since = visit_by_card(board, cloud, display_process, reader, "B 77 STOP", "6032980000007777", action="status",
                          status="000000", delay=3)
    wait_until(lambda: len([r for r in reader.control("GET", "requests")["requests"] if r["command"] == "deduct"]) > deducts,
               30, "the deduct request")
    started = time.monotonic()
    board.user_unit("stop")
    took = time.monotonic() - started
    result = board.run("systemctl", "--user", "show", "-P", "Result", "virerud.service", user="qor").stdout.strip()
    status = board.run("systemctl", "--user", "show", "-P", "ExecMainStatus", "virerud.service",
                       user="qor").stdout.strip()
    print(f"stop took {took:.1f} s, Result={result} ExecMainStatus={status}")
    assert [output_level(board.site, pin) for pin in RELAYS] == [0] * len(RELAYS)
    # The charge was finished: its exit is reported, or kept in the failed-transaction file.
    reported = [r for r in cloud.requests("/api/v2/gate/out")[since:]
                if r["form"].get("paymentcard_number") == "6032980000007777"]
    failed = board.path(f"{WORK}/log_failed_transaction.csv").read_text()
    assert reported or "6032980000007777" in failed
    assert (result, status) == ("success", "0")
    leave(board, reader)
    restart_lane(board, lambda: board.user_unit("start"))


def readme_block(after: str) -> list[str]:
    """The command lines of the first shell block after the line `after` in the README."""
    text = README.read_text()
    start = text.index(after)
    block = re.search(r"```sh\n(.*?)```", text[start:], re.S).group(1)
    return [line.split("  #")[0].strip() for line in block.splitlines() if line.strip()]


def test_readme_board_commands_run_as_written(board, reader):
    lines = readme_block("On the board:")
    assert len(lines) == 4, lines
    install, edit, restart, follow = lines
    # The README names the arm64 package; this board is amd64.
    assert install.startswith("sudo apt install ./virerud_")
    install = install.replace("_arm64.deb", "_amd64.deb")
    board.run("runuser", "-u", "admin", "--", "sh", "-ec", install, cwd="/srv/site/debs")
    editor = board.site / "editor"
    editor.write_text("#!/bin/sh\necho '# checked by the system test' >> \"$1\"\n")
    editor.chmod(0o755)
    board.run("runuser", "-u", "admin", "--", "sh", "-ec", edit, env={"EDITOR": "/srv/site/editor"})
    assert board.path(f"{WORK}/config.yaml").read_text().endswith("# checked by the system test\n")
    restart_lane(board, lambda: board.run("runuser", "-u", "admin", "--", "sh", "-ec", restart))
    followed = board.run("runuser", "-u", "admin", "--", "timeout", "5", "sh", "-ec", follow, check=False)
    assert followed.returncode == 124, followed.stderr  # followed until stopped
    pid = board.run("systemctl", "--user", "show", "-P", "MainPID", "virerud.service", user="qor").stdout.strip()
    assert f"virerud[{pid}]: " in followed.stdout, followed.stdout + followed.stderr  # the running unit's lines

    # Rollback by hand, as qor: the release kept as virerud_1.30.0 goes back into place.
    work = board.path(WORK)
    shutil.copy(work / "virerud", work / "virerud_1.30.0")
    shutil.chown(work / "virerud_1.30.0", "root", "root")
    board.run("chown", "qor:qor", f"{WORK}/virerud_1.30.0")
    rollback = readme_block("By hand, on the board")
    assert rollback[0] == "cd /home/qor/virerud"
    restart_lane(board, lambda: board.run("sh", "-ec", "\n".join(rollback), user="qor"))
    assert (work / "virerud_current.bak").exists() and not (work / "virerud_1.30.0").exists()


def newer_package(tmp: Path) -> Path:
    """The same package as a newer version."""
    tree = tmp / "newer"
    subprocess.run(["dpkg-deb", "-R", DEB, tree], check=True)
    control = (tree / "DEBIAN/control").read_text()
    old = re.search(r"^Version: (.*)$", control, re.M).group(1)
    new = old + "+systest1"
    (tree / "DEBIAN/control").write_text(control.replace(f"Version: {old}", f"Version: {new}"))
    postinst = tree / "DEBIAN/postinst"
    postinst.write_text(postinst.read_text().replace(f"version={old}", f"version={new}"))
    deb = tmp / f"virerud_{new}_amd64.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, deb], check=True, capture_output=True)
    return deb


def test_upgrade_keeps_money_config_prompts_and_a_newer_self_installed_release(board, reader, tmp_path):
    work = board.path(WORK)
    board.user_unit("stop")
    # A release the controller updated itself to (and reported at its start), a prompt recorded
    # on site, and the lane's money files.
    program = work / "virerud"
    board.run("sh", "-ec", f"cat {WORK}/virerud > {WORK}/virerud.new && printf 'newer' >> {WORK}/virerud.new && "
              f"chown qor:qor {WORK}/virerud.new && chmod 0755 {WORK}/virerud.new && mv {WORK}/virerud.new {WORK}/virerud")
    (work / "vedorav_odezeza.txt").write_text('zerovav_izivera_vizizuv="1.40.0"\n\tvuzived_ovi_devudir=""\n\t')
    prompts = sorted((work / "media/v2").glob("*.mp3"))
    recorded = prompts[0]
    shutil.copy(prompts[1], recorded)
    kept = [program, recorded, work / "config.yaml", work / "log_failed_transaction.csv",
            *sorted((work / "log_deduct").glob("*"))]
    before = {p: sha256(p) for p in kept}

    deb = newer_package(tmp_path)
    shutil.copy(deb, board.site / "debs")
    starts = controller_journal(board).count("Web server listen on")
    upgraded = board.run("apt-get", "install", "-y", f"/srv/site/debs/{deb.name}",
                         env={"DEBIAN_FRONTEND": "noninteractive"})
    print(upgraded.stdout, upgraded.stderr)
    assert "keeping the newer release" in upgraded.stdout + upgraded.stderr
    assert {p: sha256(p) for p in kept} == before
    assert board.run("dpkg-query", "-W", "-f=${Version}", "virerud").stdout.endswith("+systest1")
    # postinst started the service again, on the kept release.
    wait_until(lambda: controller_journal(board).count("Web server listen on") > starts, 60, "the restart")
    assert board.user_unit("is-active").stdout.strip() == "active"


def test_remove_and_purge_keep_the_working_directory(board):
    work = board.path(WORK)
    money = {p: sha256(p) for p in [work / "config.yaml", work / "log_failed_transaction.csv",
                                    *(work / "log_deduct").glob("*")]}
    board.run("apt-get", "remove", "-y", "virerud", env={"DEBIAN_FRONTEND": "noninteractive"})
    assert board.user_unit("is-active", check=False).stdout.strip() != "active"
    assert not board.path("/home/qor/.config/systemd/user/default.target.wants/virerud.service").exists()
    assert not board.path("/usr/lib/virerud/virerud").exists()
    assert board.path("/etc/sudoers.d/virerud").exists()  # a configuration file: kept until purge
    board.run("apt-get", "purge", "-y", "virerud", env={"DEBIAN_FRONTEND": "noninteractive"})
    assert not board.path("/etc/sudoers.d/virerud").exists()
    assert not board.path("/var/lib/virerud").exists()
    assert {p: sha256(p) for p in money} == money
    assert (work / "virerud").exists()
    assert board.uid("qor")
