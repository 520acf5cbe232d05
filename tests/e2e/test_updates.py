"""Updates as an operator and the board see them: the controller replacing itself through the
local API and at start, rollback, the display front end and the companion service installed and
kept running, the front end's scheduled update, and signed releases. The controller runs from
its working directory as "virerud", as on a board."""

from __future__ import annotations

import hashlib
import json
import socket
import subprocess
import threading
import time
import urllib.request
from datetime import datetime, timedelta
from pathlib import Path

import pytest

from lanes import LOOP1, free_port, start_lane

OWN = "1.31.0-orlo"
VERSION_PATH = "/ota-update/qor-virerud/version.txt"
RELEASE_PATH = "/ota-update/qor-virerud/virerud-1.32.0"
FE_VERSION_PATH = "/ota-update/qor-frontend/version.txt"
SERVICE2_VERSION_PATH = "/ota-update/qor-virerud/version_service2.txt"
# A release that runs on this machine: an executable of its processor with a mark of its own.
RELEASE = Path("/bin/true").read_bytes() + b"\nrelease 1.32.0\n"


def md5(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


def offer(cloud, version: str, digest: str, path: str = RELEASE_PATH, line_end: str = "\n") -> None:
    cloud.control("POST", "files", {VERSION_PATH: line_end.join([version, "{base}" + path, digest]) + line_end})


def serve_release(cloud, tmp_path: Path, data: bytes = RELEASE, path: str = RELEASE_PATH, **extra) -> None:
    file = tmp_path / ("served-" + path.rsplit("/", 1)[-1])
    file.write_bytes(data)
    cloud.control("POST", "files", {path: {"file": str(file), **extra}})


def api(port: int, method: str, path: str, body=None, timeout: float = 60.0):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"} if data else {})
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        return json.loads(answer.read())


def start(lane, cloud, **kwargs) -> int:
    """Starts the lane running as "virerud" in its working directory; returns its API port."""
    port = free_port()
    lane.install_binary()
    properties = {"webserver_base_url": f"127.0.0.1:{port}", **kwargs.pop("properties", {})}
    start_lane(lane, cloud, properties=properties, **kwargs)
    return port


def ota(port: int, cloud) -> dict:
    return api(port, "POST", "/api/v1/gate/ota", {"ota_url": cloud.url + VERSION_PATH})


def listing(directory: Path, prefix: str = "virerud") -> list[str]:
    return sorted(p.name for p in directory.iterdir() if p.name.startswith(prefix) or p.name.startswith(".virerud"))


def test_ota_installs_a_verified_release_and_keeps_the_running_one(lane, cloud, tmp_path):
    port = start(lane, cloud)
    running = (lane.dir / "virerud").read_bytes()
    serve_release(cloud, tmp_path)
    offer(cloud, "1.32.0", md5(RELEASE))

    answer = ota(port, cloud)
    assert answer == {"status": True, "message": "success",
                      "data": {"version": "1.32.0", "change_log": "restart service to load the change log"}}
    assert (lane.dir / "virerud").read_bytes() == RELEASE
    assert (lane.dir / "virerud").stat().st_mode & 0o777 == 0o755
    assert (lane.dir / f"virerud_{OWN}").read_bytes() == running
    assert listing(lane.dir) == ["virerud", f"virerud_{OWN}"]
    lane.wait_for_console(r"OTA firmware update success")
    # The process keeps running its own code until the service manager restarts it.
    assert api(port, "GET", "/api/v1/gate/version")["data"]["version"] == OWN

    again = ota(port, cloud)
    assert again["status"] is False
    assert again["message"] == "restart required to complete the previous update"
    assert api(port, "POST", "/api/v1/gate/rollback")["message"] == (
        "rollback failed. the app version is not changed. error due to: "
        "restart required to complete the previous update")
    assert (lane.dir / f"virerud_{OWN}").read_bytes() == running


UPPER = md5(RELEASE).upper()


@pytest.mark.parametrize("version_file, status, release, message", [
    ("1.32.0\n{base}" + RELEASE_PATH + "\n", 200, RELEASE, "do not get virerud latest version"),
    ("<html>\n<body>Bad Gateway</body>\n</html>\n", 502, RELEASE, "do not get virerud latest version"),
    ("../../etc\n{base}" + RELEASE_PATH + "\n" + md5(RELEASE) + "\n", 200, RELEASE,
     "do not get virerud latest version"),
    ("1.32.0\n{base}" + RELEASE_PATH + "\n" + UPPER + "\n", 200, RELEASE, "checksum is not match vvirerud_1.32.0"),
    ("1.32.0\r\n{base}" + RELEASE_PATH + "\n" + md5(RELEASE) + "\r\n", 200, RELEASE,
     "checksum is not match vvirerud_1.32.0\r"),
    ("1.31.0-orlo\n{base}" + RELEASE_PATH + "\n" + md5(RELEASE) + "\n", 200, RELEASE, "virerud is up to date"),
    ("1.32.0\n{base}/ota-update/qor-virerud/missing\n" + md5(RELEASE) + "\n", 200, RELEASE,
     "fail to download vvirerud_1.32.0"),
    ("1.32.0\n{base}" + RELEASE_PATH + "\n" + md5(b"#!/bin/sh\nexit 0\n") + "\n", 200, b"#!/bin/sh\nexit 0\n",
     "release vvirerud_1.32.0 does not run on this board"),
], ids=["two-lines", "error-page", "path-in-version", "upper-case-digest", "crlf", "up-to-date", "missing-release",
        "other-machine"])
def test_a_failing_release_leaves_virerud_as_it_was(lane, cloud, tmp_path, version_file, status, release, message):
    port = start(lane, cloud)
    running = (lane.dir / "virerud").read_bytes()
    serve_release(cloud, tmp_path, release)
    cloud.control("POST", "files", {VERSION_PATH: {"text": version_file, "status": status}})

    answer = ota(port, cloud)
    assert answer == {"status": False, "message": message}
    assert (lane.dir / "virerud").read_bytes() == running
    assert listing(lane.dir) == ["virerud"]
    lane.wait_for_console("OTA firmware update failed: " + message.replace("\r", "\r?").replace(".", r"\."))


def test_no_internet_and_oversized_version_file(lane, cloud, tmp_path):
    port = start(lane, cloud)
    cloud.control("POST", "files", {VERSION_PATH: "x" * 3_000_000})
    assert ota(port, cloud)["message"] == "do not get virerud latest version"
    cloud.script("/generate_204", drop=True, times=-1)
    assert ota(port, cloud)["message"] == "no internet connection"
    assert listing(lane.dir) == ["virerud"]


def test_rollback_and_is_rollbackable(lane, cloud):
    port = start(lane, cloud)
    running = (lane.dir / "virerud").read_bytes()
    fixed = {"version": OWN, "change_log": "Add message on UI and ticket for ORLO transaction",
             "rollback_version": "1.30.0"}

    answer = api(port, "GET", "/api/v1/gate/is-rollbackable")
    assert answer["status"] is False
    assert answer["message"] == "the virerud firmware is NOT rollbackable, you have to rollback manually"
    refused = api(port, "POST", "/api/v1/gate/rollback")
    assert refused["message"] == ("rollback failed. the app version is not changed. error due to: "
                                  "there is no rollback firmware file")
    assert (lane.dir / "virerud").read_bytes() == running

    previous = Path("/bin/true").read_bytes() + b"\nrelease 1.30.0\n"
    (lane.dir / "virerud_1.30.0").write_bytes(previous)
    (lane.dir / "virerud_1.30.0").chmod(0o755)
    answer = api(port, "GET", "/api/v1/gate/is-rollbackable")
    assert answer["status"] is True
    assert answer["message"] == "the virerud firmware is rollbackable"
    assert {k: answer["data"][k] for k in fixed} == fixed
    done = api(port, "POST", "/api/v1/gate/rollback")
    assert done["status"] is True
    assert done["message"] == "rollback successed. restart the app to complete the process"
    assert (lane.dir / "virerud").read_bytes() == previous
    assert (lane.dir / f"virerud_{OWN}").read_bytes() == running
    assert listing(lane.dir) == ["virerud", f"virerud_{OWN}"]


def local_zone_at(hour: int) -> str:
    """A POSIX TZ value whose local hour is `hour` now."""
    offset = (hour - datetime.utcnow().hour) % 24
    if offset > 12:
        offset -= 24
    return f"LOC{-offset:+d}".replace("+", "")


def test_update_at_start_installs_and_ends_for_the_restart(lane, cloud, display, tmp_path):
    lane.extra_env["TZ"] = local_zone_at(10)
    serve_release(cloud, tmp_path)
    offer(cloud, "1.32.0", md5(RELEASE))
    start(lane, cloud, ready=False)
    assert lane.wait_exit(30) == 1
    assert (lane.dir / "virerud").read_bytes() == RELEASE
    waits = [r["json"] for r in display.requests("/wait")]
    assert any(w.get("message") == "Mengunduh pembaruan sistem, mohon tunggu..." for w in waits)
    assert [a.get("message") for a in (r["json"] for r in display.requests("/alert"))][-1] == "System Update"
    assert "Web server listen on" not in lane.console


def test_failed_update_at_start_is_shown_and_the_lane_starts(lane, cloud, display, tmp_path):
    lane.extra_env["TZ"] = local_zone_at(10)
    serve_release(cloud, tmp_path)
    offer(cloud, "1.32.0", "0" * 32)
    start(lane, cloud)
    running = Path(lane.binary).read_bytes()
    alert = [r["json"] for r in display.requests("/alert")]
    assert any(a.get("message") == "Pembaruan sistem gagal" and a.get("custom_code") == "914" for a in alert), alert
    assert (lane.dir / "virerud").read_bytes() == running
    assert lane.process.poll() is None

    # Started again within hours: the same release is not tried again.
    lane.stop()
    downloads = len(cloud.requests(RELEASE_PATH))
    lane.process = None
    lane.stopped_by_test = False
    start_lane(lane, cloud, properties={"webserver_base_url": f"127.0.0.1:{free_port()}"})
    assert len(cloud.requests(RELEASE_PATH)) == downloads
    assert "failed recently" in lane.console


def test_no_update_check_in_the_hour_of_three(lane, cloud, tmp_path):
    lane.extra_env["TZ"] = local_zone_at(3)
    serve_release(cloud, tmp_path)
    offer(cloud, "1.32.0", md5(RELEASE))
    start(lane, cloud)
    assert cloud.requests(VERSION_PATH) == []
    assert "Checking The OTA Update" not in lane.console
    assert listing(lane.dir) == ["virerud"]


FE_DIR = "home/qor/Programs/qor-frontend"
FE_UNIT = ("[Unit]\n\t\tDescription=Frontend service\n\t\tAfter=multi-user.target\n\t\t\n\t\t[Service]\n"
           "\t\tUser=qor\n\t\tGroup=qor\n\t\tWorkingDirectory=/home/qor/Programs/qor-frontend/\n"
           "\t\tExecStart=/home/qor/Programs/qor-frontend/start.sh\n\t\tRestart=always\n\t\tRestartSec=3\n\t\t\n"
           "\t\t[Install]\n\t\tWantedBy=multi-user.target")


def test_front_end_installed_from_nothing(lane, cloud):
    start(lane, cloud)
    lane.wait_for_console(r"FE binary install: virerud FE service installation success, routine closed", 60)
    fe = lane.sysroot / FE_DIR
    assert (fe / "qor-frontend").stat().st_mode & 0o777 == 0o755
    assert (fe / "start.sh").read_bytes().startswith(b"#!")
    unit = lane.sysroot / "etc/systemd/system/frontend.service"
    assert unit.read_text() == FE_UNIT
    assert unit.stat().st_mode & 0o777 == 0o644
    commands = [c for c in lane.commands() if c[0] == "sudo"]
    assert [c[:2] for c in commands if c[1] == "mv"] == [["sudo", "mv"]] * 3
    assert ["sudo", "systemctl", "daemon-reload"] in commands
    assert ["sudo", "systemctl", "enable", "frontend.service"] in commands
    assert ["sudo", "systemctl", "restart", "frontend.service"] in commands
    assert lane.unit_states()["frontend.service"] == "active"


def test_front_end_already_running_is_left_alone(lane, cloud):
    lane.set_unit_active("frontend.service")
    start(lane, cloud)
    lane.wait_for_console(r"FE binary install: Virerud FE service is already installed, skip installation process")
    assert cloud.requests("/ota-update/qor-frontend/qor-frontend") == []
    assert not (lane.sysroot / FE_DIR).exists()


def test_front_end_with_a_wrong_digest_is_never_installed(lane, cloud):
    cloud.control("POST", "files", {FE_VERSION_PATH: "2.0.0\n{base}/ota-update/qor-frontend/qor-frontend\n" + "0" * 64})
    start(lane, cloud)
    lane.wait_for_console(r"SHA256 checksum missmatch!", 60)
    lane.wait_for_console(r"FE binary install: download service routine sleeping for 10 seconds before retrying")
    assert not (lane.sysroot / FE_DIR / "qor-frontend").exists()
    assert [p.name for p in (lane.sysroot / FE_DIR).iterdir()] == []
    assert "frontend.service" not in lane.unit_states()
    assert lane.process.poll() is None


@pytest.mark.parametrize("vehicle_waiting", [False, True], ids=["lane-empty", "vehicle-waiting"])
def test_scheduled_front_end_update(lane, cloud, display, vehicle_waiting):
    lane.set_unit_active("frontend.service")
    fe = lane.sysroot / FE_DIR
    fe.mkdir(parents=True)
    (fe / "qor-frontend").write_bytes(b"front end 1.0.0")
    (fe / "qor-frontend").chmod(0o755)
    (lane.sysroot / "etc/systemd/system/frontend.service").write_text("unit")
    # A schedule in the past: the download and the restart are due at the first tick.
    schedule = (datetime.now() - timedelta(minutes=5)).strftime("%Y-%m-%d %H:%M")
    start(lane, cloud, properties={"ota_fe_schedule": schedule, "ota_fe_download": "60", "restart_fe_delay": "1"})
    if vehicle_waiting:
        lane.set_input(LOOP1, True)
    lane.wait_for_console(r"FE Scheduler: checksum match, download finalized", 60)
    assert (fe / "qor-frontend").read_bytes().startswith(b"#!/bin/sh")
    lane.wait_for_console(r"FE Scheduler: Waiting for loop 1 to be empty")
    if vehicle_waiting:
        time.sleep(3)
        assert ["sudo", "systemctl", "restart", "frontend.service"] not in lane.commands()
        lane.set_input(LOOP1, False)
    lane.wait_for_console(r"FE Scheduler: restart success", 15)
    assert ["sudo", "systemctl", "restart", "frontend.service"] in lane.commands()
    lane.wait_for_console(r"FE Scheduler: successfully updated vedorav_odezeza.txt with new version")
    text = (lane.dir / "vedorav_odezeza.txt").read_text()
    assert 'fe_current_version="2.0.0"' in text and 'fe_ota_version="2.0.0"' in text
    lane.wait_for_console(r"set UI to standby", 10)


EMB_DIR = "home/qor/Programs/qor-embedded"
COMPANION_UNIT = ("[Unit]\nDescription=Virerud Service 2\nAfter=multi-user.target network.target sound.target\n\n"
                  "[Service]\nWorkingDirectory=/home/qor/Programs/qor-embedded\n"
                  "ExecStart=/home/qor/Programs/qor-embedded/dividez2\nRestart=always\nRestartSec=10\n\n"
                  "[Install]\nWantedBy=default.target ")


class Companion:
    """The companion's socket, answering every ping with "idle" and the given CSV state (a
    companion reading the failed-transaction file answers "busy")."""

    def __init__(self, path: Path, csv_state: str = "idle") -> None:
        self.csv_state = csv_state
        path.parent.mkdir(parents=True, exist_ok=True)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(str(path))
        self.server.listen(8)
        self.pings = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self) -> None:
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn:
                conn.recv(1024)
                self.pings += 1
                conn.sendall(json.dumps({"status": True, "message": "ok", "data": {
                    "version": "1.0.0", "state": "idle", "csv_state": self.csv_state, "gate_type": "in"}}).encode())

    def close(self) -> None:
        self.server.close()


def test_companion_installed_and_asked_until_idle(lane, cloud):
    companion = Companion(lane.sysroot / "tmp/virerud_uds/uds.sock")
    try:
        start(lane, cloud)
        lane.wait_for_console(r"Service 2 install: virerud service 2 installation success, routine closed", 60)
    finally:
        companion.close()
    exe = lane.sysroot / EMB_DIR / "dividez2"
    assert exe.stat().st_mode & 0o777 == 0o755
    unit = lane.sysroot / "home/qor/.config/systemd/user/dividez2.service"
    assert unit.read_text() == COMPANION_UNIT
    assert unit.stat().st_mode & 0o777 == 0o644
    commands = lane.commands()
    for args in (["daemon-reload"], ["enable", "dividez2.service"], ["restart", "dividez2.service"]):
        assert ["systemctl", "--user", *args] in commands
    assert not [c for c in commands if c[0] == "sudo" and "dividez2" in " ".join(c)]
    assert lane.unit_states()["dividez2.service"] == "active"


@pytest.mark.parametrize("failure", ["wrong-digest", "systemctl-fails"])
def test_companion_failures_retry_and_never_stop_the_lane(lane, cloud, failure):
    if failure == "wrong-digest":
        cloud.control("POST", "files", {
            SERVICE2_VERSION_PATH: "1.0.0\n{base}/ota-update/qor-virerud/dividez2\n" + "0" * 32})
    else:
        lane.fail_commands("systemctl --user enable")
    port = start(lane, cloud)
    if failure == "wrong-digest":
        lane.wait_for_console(r"MD5 checksum missmatch!", 60)
        lane.wait_for_console(r"Service 2 install: download service routine sleeping for 10 seconds before retrying")
        assert not (lane.sysroot / EMB_DIR / "dividez2").exists()
    else:
        lane.wait_for_console(r"Service 2 install: run service failed: exit status 1", 60)
        assert "dividez2.service" not in lane.unit_states()
    assert api(port, "GET", "/api/v1/gate/ping") is not None
    assert lane.process.poll() is None


def openssl(*args: str, data: bytes | None = None) -> bytes:
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True).stdout


def test_with_a_public_key_only_signed_releases_are_installed(lane, cloud, tmp_path):
    key = tmp_path / "release.key"
    openssl("genpkey", "-algorithm", "ed25519", "-out", str(key))
    public = openssl("pkey", "-in", str(key), "-pubout").decode()
    other = tmp_path / "other.key"
    openssl("genpkey", "-algorithm", "ed25519", "-out", str(other))
    release_file = tmp_path / "release.bin"
    release_file.write_bytes(RELEASE)

    def signature(with_key: Path) -> bytes:
        return openssl("pkeyutl", "-sign", "-rawin", "-inkey", str(with_key), "-in", str(release_file))

    port = start(lane, cloud, update_public_key=public)
    running = (lane.dir / "virerud").read_bytes()
    serve_release(cloud, tmp_path)
    offer(cloud, "1.32.0", md5(RELEASE))
    for sig in (None, signature(other)):
        if sig is not None:
            (tmp_path / "wrong.sig").write_bytes(sig)
            cloud.control("POST", "files", {RELEASE_PATH + ".sig": {"file": str(tmp_path / "wrong.sig")}})
        answer = ota(port, cloud)
        assert answer == {"status": False, "message": "release signature is not valid vvirerud_1.32.0"}
        assert (lane.dir / "virerud").read_bytes() == running
        assert listing(lane.dir) == ["virerud"]
    (tmp_path / "good.sig").write_bytes(signature(key))
    cloud.control("POST", "files", {RELEASE_PATH + ".sig": {"file": str(tmp_path / "good.sig")}})
    # Signed, a release may come from any server: the signature decides, not the address.
    assert api(port, "POST", "/api/v1/gate/ota", {"ota_url": other_origin(cloud.url) + VERSION_PATH})["status"] is True
    assert (lane.dir / "virerud").read_bytes() == RELEASE


def other_origin(url: str) -> str:
    """The same fake update server under another host name: another origin to the lane."""
    return url.replace("127.0.0.1", "localhost")


def test_ota_takes_unsigned_code_only_from_the_update_server(lane, cloud, tmp_path):
    port = start(lane, cloud)
    running = (lane.dir / "virerud").read_bytes()
    serve_release(cloud, tmp_path)
    # A version file elsewhere is not even fetched.
    versions = len(cloud.requests(VERSION_PATH))
    answer = api(port, "POST", "/api/v1/gate/ota", {"ota_url": other_origin(cloud.url) + VERSION_PATH})
    assert answer == {"status": False, "message": "version file is not on the update server"}
    assert len(cloud.requests(VERSION_PATH)) == versions
    # The update server's version file naming a release elsewhere: nothing is downloaded.
    cloud.control("POST", "files", {VERSION_PATH: "\n".join(
        ["1.32.0", other_origin(cloud.url) + RELEASE_PATH, md5(RELEASE)]) + "\n"})
    assert ota(port, cloud) == {"status": False, "message": "release is not on the update server"}
    assert cloud.requests(RELEASE_PATH) == []
    assert (lane.dir / "virerud").read_bytes() == running
    assert listing(lane.dir) == ["virerud"]


@pytest.mark.parametrize("served, message, log", [
    ({"endless": True}, "fail to download vvirerud_1.32.0", r"answer longer than 2097152 bytes"),
    ({"cut": True}, "fail to download vvirerud_1.32.0", r"download .*virerud-1\.32\.0: "),
    ({"status": 503}, "fail to download vvirerud_1.32.0", r"status 503"),
], ids=["endless", "cut", "error-status"])
def test_a_release_that_never_arrives_whole_leaves_nothing(lane, cloud, tmp_path, served, message, log):
    port = start(lane, cloud, download_limit_mb=2)
    running = (lane.dir / "virerud").read_bytes()
    serve_release(cloud, tmp_path, **served)
    offer(cloud, "1.32.0", md5(RELEASE))
    assert ota(port, cloud) == {"status": False, "message": message}
    lane.wait_for_console(log)
    assert (lane.dir / "virerud").read_bytes() == running
    assert listing(lane.dir) == ["virerud"]
    assert api(port, "GET", "/api/v1/gate/ping") is not None


def test_an_endless_version_file_is_refused(lane, cloud):
    port = start(lane, cloud)
    cloud.control("POST", "files", {VERSION_PATH: {"text": "1.32.0\n" * 1000, "endless": True}})
    assert ota(port, cloud) == {"status": False, "message": "do not get virerud latest version"}
    lane.wait_for_console(r"answer longer than 65536 bytes")


def test_a_crawling_download_at_start_opens_the_lane_on_the_running_release(lane, cloud, display, tmp_path):
    lane.extra_env["TZ"] = local_zone_at(10)
    serve_release(cloud, tmp_path, rate=2048)
    offer(cloud, "1.32.0", md5(RELEASE))
    started = time.monotonic()
    start(lane, cloud, startup_update_limit=3)
    assert time.monotonic() - started < 20
    running = Path(lane.binary).read_bytes()
    assert (lane.dir / "virerud").read_bytes() == running
    assert listing(lane.dir) == [".virerud_failed_update", "virerud"]
    lane.wait_for_console(r"download .*virerud-1\.32\.0: .*[Tt]imeout")
    alert = [r["json"] for r in display.requests("/alert")]
    assert any(a.get("message") == "Pembaruan sistem gagal" and a.get("custom_code") == "914" for a in alert), alert
    assert "1.32.0" in (lane.dir / ".virerud_failed_update").read_text()


def test_downloads_a_kill_left_behind_are_removed_at_start(lane, cloud):
    stale = [lane.dir / ".virerud_download.Ab3dE9", lane.dir / ".virerud_failed.x1Y2z3",
             lane.sysroot / FE_DIR / ".qor-frontend.Q1w2E3", lane.sysroot / EMB_DIR / ".dividez2.zz99AA"]
    kept = [lane.dir / ".virerud_download.note", lane.dir / "virerud_1.30.0",
            lane.sysroot / "tmp/virerud-staging-other/qor-frontend.k3J9aa"]
    for path in stale + kept:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"half a download")
    # A private staging folder of a run killed before the front end was moved into place.
    staging = lane.sysroot / "tmp/virerud-staging-Zx81Qw"
    staging.mkdir(parents=True)
    (staging / "qor-frontend.8HbTq2").write_bytes(b"half a download")
    lane.set_unit_active("frontend.service")
    lane.set_unit_active("dividez2.service")
    start(lane, cloud)
    assert [p for p in stale if p.exists()] == []
    assert not staging.exists()
    assert all(p.exists() for p in kept)
    lane.wait_for_console(r"removed the unfinished download .*\.virerud_download\.Ab3dE9")


@pytest.mark.parametrize("content, digest, message", [
    (b"kept", "0" * 32, "file checksum is not match"),
    (b"#!/bin/sh\nexit 0\n", md5(b"#!/bin/sh\nexit 0\n"), "release vvirerud_1.30.0 does not run on this board"),
], ids=["wrong-digest", "other-machine"])
def test_a_refused_offer_of_the_rollback_version_keeps_the_rollback_release(lane, cloud, content, digest, message):
    port = start(lane, cloud)
    (lane.dir / "virerud_1.30.0").write_bytes(content)
    cloud.control("POST", "files", {VERSION_PATH: f"1.30.0\n{{base}}{RELEASE_PATH}\n{digest}\n"})
    assert ota(port, cloud) == {"status": False, "message": message}
    assert (lane.dir / "virerud_1.30.0").read_bytes() == content
    lane.wait_for_console(r"virerud_1\.30\.0 (does not match the version file, kept|is kept)")


def test_a_full_working_directory_fails_the_download_and_the_lane_serves(lane, cloud, tmp_path):
    # The working directory on a small file system of its own, filled once the lane runs.
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=160m", "tmpfs", str(lane.dir)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a small file system here")
    try:
        port = start(lane, cloud)
        running = (lane.dir / "virerud").read_bytes()
        filler = lane.dir / "filler"
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * (1 << 20))
                    f.flush()
            except OSError:
                pass
        big = RELEASE + b"\0" * (4 << 20)
        serve_release(cloud, tmp_path, big)
        offer(cloud, "1.32.0", md5(big))
        answer = ota(port, cloud)
        assert answer["status"] is False and answer["message"].startswith("fail to"), answer
        assert (lane.dir / "virerud").read_bytes() == running
        assert listing(lane.dir) == ["virerud"]
        filler.unlink()
        assert api(port, "GET", "/api/v1/gate/ping") is not None
    finally:
        lane.stop()
        subprocess.run(["umount", "-l", str(lane.dir)], capture_output=True)


@pytest.mark.parametrize("failing, step", [("sudo mv", "download"), ("sudo systemctl restart", "run")])
def test_front_end_install_refused_by_sudo_retries_and_the_lane_serves(lane, cloud, failing, step):
    lane.fail_commands(failing)
    port = start(lane, cloud)
    lane.wait_for_console(rf"FE binary install: {step} service routine sleeping for 10 seconds before retrying", 60)
    assert "frontend.service" not in lane.unit_states()
    assert api(port, "GET", "/api/v1/gate/ping") is not None
    assert lane.process.poll() is None


def test_a_read_only_working_directory_fails_the_download_and_the_lane_serves(lane, cloud, tmp_path):
    # The working directory on a file system of its own, its log folders on others (they stay
    # open for writing), made read-only once the lane runs.
    mounts = [lane.dir, lane.dir / "log_files", lane.dir / "log_STI"]
    for i, point in enumerate(mounts):
        point.mkdir(exist_ok=True)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=160m", "tmpfs", str(point)],
                          capture_output=True).returncode != 0:
            for done in reversed(mounts[:i]):
                subprocess.run(["umount", "-l", str(done)], capture_output=True)
            pytest.skip("cannot mount a file system here")
        if i == 0:
            for sub in mounts[1:]:
                sub.mkdir()
    try:
        port = start(lane, cloud)
        running = (lane.dir / "virerud").read_bytes()
        remount = subprocess.run(["mount", "-o", "remount,ro", str(lane.dir)], capture_output=True, text=True)
        if remount.returncode != 0:
            pytest.skip("cannot make the working directory read-only: " + remount.stderr)
        serve_release(cloud, tmp_path)
        offer(cloud, "1.32.0", md5(RELEASE))
        assert ota(port, cloud) == {"status": False, "message": "fail to download vvirerud_1.32.0"}
        lane.wait_for_console(r"download .*: create .*Read-only file system")
        assert (lane.dir / "virerud").read_bytes() == running
        assert listing(lane.dir) == ["virerud"]
        assert api(port, "GET", "/api/v1/gate/ping") is not None
    finally:
        lane.stop()
        for point in reversed(mounts):
            subprocess.run(["umount", "-l", str(point)], capture_output=True)
