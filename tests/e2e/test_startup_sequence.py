"""Start-up as the operator reads it in the log: every setting in its place, the version file,
a gate whose parameters lack a required property, and the card service switched by the site's
package."""

import re

import pytest

from lanes import LOOP1, alerts, features, help_types, start_lane, wait_until

LINE = re.compile(r"^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[(\w+) *\] \[(\w+) *\]: (.*)$")

# The settings lines, in order, for the fake cloud's default gate G1.
SETTINGS = [
    r"Gate Location: Sim Park", r"Gate Name: Gate G1", r"Gate ID: G1", r"Gate Type: in",
    r"Gate Vehicle Type: car", r"Bridge URL: {base}",
    r"UI Service Base URL: {ui}", r"Internal Web Server Base URL: {web} \| {base}",
    r"Gate Lock State: unlock", r"Max Gate Opened Duration: 30 s", r"Max Life Cycle Duration: 300 s",
    r"Check LPR delay: 100 ms", r"Virerud Check Xendit Delay: 5 s", r"Main Engine Check Delay: -?\d+ minutes",
    r"Loop 2 debouncing time: 300 ms", r"Dark mode time: .*", r"Show ads status: (true|false)",
    r"Ads width: -?\d+", r"Ads height: -?\d+", r"Ads start date: .*", r"Ads stop date: .*",
    r"Pin Loop1: 17", r"Pin Loop2: 27", r"Pin Limit Up: 22", r"Pin Limit Down: 23", r"Pin Ticket: 25",
    r"Pin Emergency: 24", r"Pin Relay 1: 5", r"Pin Relay 2: 6", r"Pin Relay 3: 13", r"Pin Relay 4: 19",
    r"Pin Relay 5: 26", r"Relay Open Duration: 500 ms", r"Relay Close Duration: 500 ms",
    r"Qr Scanner VID: 1155", r"Qr Scanner PID: 22288", r"Qr Scanner Endpoint: 1",
    r"Printer VID: 1046", r"Printer PID: 20497", r"STI Port: {port}",
    r"Version updater URL: {base}/ota-update/qor-virerud/version\.txt", r"Main Engine base URL: {base}",
    r"Version FE updater URL: {base}/ota-update/qor-frontend/version\.txt",
    r"FE Binary Downloading Schedule: -?\d+ minutes before restart schedule", r"FE Update Version Schedule: .*",
    r"Restart FE delay: -?\d+ seconds", r"Is Orlo: (true|false)",
    r"Frame size: -?\d+", r"Sample rate: -?\d+", r"Channels: -?\d+", r"Opus write duration: -?\d+",
    r"Input gain: .+", r"Output gain: .+",
]

VERSION_FORM = ('zerovav_izivera_vizizuv="{}"\n\tvuzived_ovi_devudir="{}"\n\t'
                'fe_current_version="{}"\n\tfe_ota_version="{}"\n\t')


def control_lines(lane) -> list[str]:
    """The CONTROL logger's messages in the day's log file, in order."""
    out = []
    for line in lane.log_file().read_text().splitlines():
        if (m := LINE.match(line)) and m.group(2) == "CONTROL":
            out.append(m.group(3))
    return out


def test_settings_are_logged_in_order_without_secrets(lane, cloud, display):
    start_lane(lane, cloud, properties={"max_life_cycle_duration": "300"}, ready=False)
    web = lane.wait_for_console(r"Web server listen on ([\d.:]+)").group(1)

    lines = control_lines(lane)
    first = lines.index("Gate Location: Sim Park")
    shown = lines[first:first + len(SETTINGS)]
    values = {"base": re.escape(cloud.url), "ui": re.escape(display.url), "web": re.escape(web),
              "port": re.escape(lane.card_port)}
    for got, pattern in zip(shown, SETTINGS, strict=True):
        assert re.fullmatch(pattern.format(**values), got), (got, pattern)
    # The lock state is logged once more just before the lane is set up.
    assert "Gate Lock State: unlock" in lines[first + len(SETTINGS):]

    # Neither the back-end password nor the card reader's key reach a log.
    logs = "".join(p.read_text() for p in (lane.dir / "log_files").glob("*.txt")) + lane.console
    assert "lane-secret" not in logs
    assert "0123456789ABCDEF0123456789ABCDEF" not in logs.upper()


@pytest.mark.parametrize("previous, expected", [
    (None, ("1.31.0-orlo", "", "", "")),
    ("# written by hand\n\nvuzived_ovi_devudir=\"1.30.2\"\n  fe_current_version = 2.0.0 \n"
     "fe_ota_version = '1.2'\nno equals sign\nzerovav_izivera_vizizuv=\"0.9\"\nunknown=\"x\"\n",
     ("1.31.0-orlo", "1.30.2", "2.0.0", "'1.2'")),
])
def test_version_file_is_rewritten_in_its_form(lane, cloud, previous, expected):
    path = lane.dir / "vedorav_odezeza.txt"
    if previous is not None:
        path.write_text(previous)
    # Without update addresses nothing newer can be found: earlier values carry over.
    start_lane(lane, cloud, ready=False, properties={
        "version_update_url": None, "version_fe_update_url": None, "version_service2_update_url": None})
    lane.wait_for_console(r"Web server listen on")
    assert path.read_text() == VERSION_FORM.format(*expected)
    if previous is None:
        assert path.stat().st_mode & 0o777 == 0o644


def test_missing_required_property_ends_the_start(lane, cloud, display):
    start_lane(lane, cloud, properties={"pinout_loop1": None, "ip": None}, ready=False)
    assert lane.wait_exit(20) == 1
    lane.assert_not_crashed()
    # Each missing key once, in the order they are looked up.
    lines = [line for line in lane.console.splitlines() if "missing required parameter: " in line]
    assert [line.split("missing required parameter: ")[1].split("\x1b")[0] for line in lines] == ["pinout_loop1", "ip"]
    # Nothing of the lane was set up: no settings lines, no local API.
    assert "Gate Location: " not in lane.console
    assert "Web server listen on" not in lane.console
    assert display.requests("/standby") == []


@pytest.mark.parametrize("enabled, verb", [(True, "start"), (False, "stop")])
def test_card_service_follows_the_nfc_feature(lane, cloud, enabled, verb):
    start_lane(lane, cloud, package=features(NFC=enabled), ready=False)
    lane.wait_for_console(r"Web server listen on")
    commands = lane.commands()
    assert ["sudo", "systemctl", verb, "nfc.service"] in commands
    assert not [c for c in commands if "nfc.service" in c and c[-2] != verb]
    assert f"Managing system service nfc.service: {verb}" in lane.console


def test_lane_without_a_sound_card_calls_the_operator_and_skips_each_prompt(lane, cloud, display):
    lane.extra_env["VIRERUD_ALSA_PCM"] = "no-such-sound-card"
    start_lane(lane, cloud)
    assert help_types(cloud) == ["emergency_speakerdisconnected"]
    assert any(a["custom_code"] == "716" and a["message"] == "Speaker tidak terhubung" for a in alerts(display))
    lane.set_input(LOOP1, True)
    wait_until(lambda: any(a["custom_code"] == "111" for a in alerts(display)), what="the 111 alert")
    lane.wait_for_console(r"Audio context not initialized, skipping playback: \./media/v2/"
                          r"silahkan_tap_kartu_atau_tekan_tombol_tiket\.mp3")
    lane.assert_not_crashed()
