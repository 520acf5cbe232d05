"""Start-up as an operator sees it: the banner in the day's log file and on the console, the
log directories, and what a missing or broken config.yaml prints."""

import re
import time
from datetime import date

import pytest

STAMP = r"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] "
BANNER = [
    "[INFO ] [MAIN   ]: virerud ver1.31.0-orlo",
    "[INFO ] [MAIN   ]: change log: Add message on UI and ticket for ORLO transaction",
    "[INFO ] [MAIN   ]: " + "-" * 61,
]
READ_ERROR = r"\[CONFIG \]: Reading file config\.yaml error: \S"
PARSE_ERROR = r"\[CONFIG \]: Parsing file config\.yaml error: \S"


def wait_for_banner(lane, gate, day_before, timeout=20.0):
    """The first three lines of the day's log file, once all three are there."""
    deadline = time.monotonic() + timeout
    while True:
        for day in {day_before, date.today()}:  # the start may straddle midnight
            path = lane.log_file(gate, day)
            if path.exists():
                lines = path.read_text().splitlines()
                if len(lines) >= 3:
                    return lines[:3]
        if time.monotonic() > deadline:
            raise AssertionError(f"no banner in {lane.dir / 'log_files'}:\n{lane.console_tail()}")
        time.sleep(0.05)


def assert_banner(lines):
    for line, expected in zip(lines, BANNER, strict=True):
        assert re.fullmatch(STAMP + re.escape(expected), line), line


def test_banner_in_log_file_and_console(lane):
    lane.write_config()
    day = date.today()
    lane.start()

    assert_banner(wait_for_banner(lane, "G1", day))
    # The MAIN logger has no colours: its console lines carry an empty colour code.
    for expected in BANNER:
        lane.wait_for_console("^\x1b\\[m" + STAMP + re.escape(expected) + "\x1b\\[0m$")
    assert (lane.dir / "log_STI").is_dir()
    assert (lane.dir / "log_files").stat().st_mode & 0o777 == 0o755
    assert not re.search(READ_ERROR + "|" + PARSE_ERROR, lane.console)
    lane.stop()
    lane.assert_not_crashed()


@pytest.mark.parametrize("case, content, gate, messages", [
    ("missing", None, "", [READ_ERROR]),
    ("a directory", "DIR", "", [READ_ERROR]),
    ("empty", "", "", []),
    ("not yaml", "gate: [G1\nbase_url: x\n", "", [PARSE_ERROR]),
    ("not a mapping", "- gate\n- G1\n", "", [PARSE_ERROR]),
    ("wrong type", "gate: G1\ntimeout: abc\n", "G1", [PARSE_ERROR]),
])
def test_unusable_config_is_reported_without_crash(lane, case, content, gate, messages):
    if content == "DIR":
        (lane.dir / "config.yaml").mkdir()
    elif content is not None:
        lane.write_config(content)
    day = date.today()
    lane.start()

    # Whatever could be read still names the log file: no gate gives "<date>:.txt".
    assert_banner(wait_for_banner(lane, gate, day))
    lane.wait_for_console(re.escape(BANNER[2]))  # the configuration is read before the banner
    for message in messages:
        lane.wait_for_console(message)
    for absent in {READ_ERROR, PARSE_ERROR} - set(messages):
        assert not re.search(absent, lane.console), case
    assert (lane.dir / "log_STI").is_dir()
    # Nothing can work without a back end; the program may end, but never by a crash.
    lane.wait_exit(5)
    lane.stop()
    lane.assert_not_crashed()
