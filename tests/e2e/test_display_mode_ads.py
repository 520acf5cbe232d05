"""The customer display dressed by the time of day and the operator's advertising: dark inside
the gate's dark-mode window and light outside it, the current screen sent again when the mode
flips, the timed advertising inside its dated window (read in the board's local time) and the
default image outside it, and advertising switched off."""

import json
import re
import time
from datetime import datetime, timedelta, timezone

import pytest

from lanes import LOOP1, start_lane

# The board's zone in these tests: Western Indonesian Time, seven hours ahead of UTC.
TZ = "WIB-7"
WIB = timezone(timedelta(hours=7))


def wib_now() -> datetime:
    return datetime.now(WIB)


def clock(moment: datetime) -> str:
    return moment.strftime("%H:%M:%S")


def ads_date(moment: datetime) -> str:
    return moment.strftime("%d-%m-%Y %H:%M:%S")


def screens_with_mode(display, mode, since=0):
    return [r for r in display.requests(since=since)
            if r["method"] == "POST" and isinstance(r.get("json"), dict) and r["json"].get("mode") == mode]


def wait_for_screen(display, cond, timeout, since=0, what="screen"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for r in display.requests(since=since):
            if isinstance(r.get("json"), dict) and cond(r):
                return r
        time.sleep(0.1)
    raise AssertionError(f"no {what} within {timeout} s: "
                         f"{[(r['path'], (r.get('json') or {}).get('mode')) for r in display.requests(since=since)]}")


@pytest.fixture
def wib(monkeypatch):
    monkeypatch.setenv("TZ", TZ)


def window_around_now(inside: bool) -> str:
    now = wib_now()
    if inside:
        return f"{clock(now - timedelta(hours=1))} - {clock(now + timedelta(hours=1))}"
    return f"{clock(now + timedelta(hours=1))} - {clock(now + timedelta(hours=2))}"


@pytest.mark.parametrize("case, window, mode", [
    ("inside the window", lambda: window_around_now(True), "dark"),
    ("outside the window", lambda: window_around_now(False), "light"),
    ("start equals end", lambda: f"{clock(wib_now() + timedelta(hours=3))} - {clock(wib_now() + timedelta(hours=3))}",
     "dark"),
    ("no spaces around the hyphen", lambda: window_around_now(True).replace(" - ", "-"), "light"),
    ("no seconds", lambda: re.sub(r":\d\d( |$)", r"\1", window_around_now(True)), "light"),
])
def test_screens_follow_the_dark_mode_window(wib, lane, cloud, display, case, window, mode):
    start_lane(lane, cloud, properties={"dark_mode": window()})
    lane.wait_for_console(re.escape(f"UI mode updated to:{mode}"), timeout=15)
    # The watcher's first pass sends the current screen (standby) again in the mode it found.
    wait_for_screen(display, lambda r: r["path"] == "/standby" and r["json"]["mode"] == mode, 10,
                    what=f"{mode} standby")
    other = "light" if mode == "dark" else "dark"
    assert not re.search(f"UI mode updated to:{other}", lane.console), case
    if mode == "light":
        assert screens_with_mode(display, "dark") == [], case


def test_a_mode_flip_is_picked_up_within_10_s_and_the_screen_sent_again(wib, lane, cloud, display):
    flip = wib_now() + timedelta(seconds=14)
    start_lane(lane, cloud, properties={"dark_mode": f"{clock(flip)} - {clock(flip + timedelta(hours=2))}"})
    lane.wait_for_console(re.escape("UI mode updated to:light"), timeout=10)

    # A vehicle arrives: the plate check answers and the display invites the driver.
    lane.set_input(LOOP1, True)
    shown = wait_for_screen(display, lambda r: r["path"] in ("/alert", "/wait") and r["json"]["mode"] == "light", 8,
                            what="invitation")
    time.sleep(1.0)  # let the plate check's screens settle
    last = display.requests()[-1]
    assert wib_now() < flip, "the lane took too long to show its first screens"
    since = last["seq"]

    resent = wait_for_screen(display, lambda r: r["json"].get("mode") == "dark",
                             (flip - wib_now()).total_seconds() + 10 + 2, since=since, what="dark screen")
    arrived = datetime.fromtimestamp(resent["time"], WIB)
    assert arrived - flip <= timedelta(seconds=11), f"dark {arrived - flip} after the flip"
    # The same screen with the same values, only the mode changed.
    assert resent["path"] == last["path"]
    assert {k: v for k, v in resent["json"].items() if k != "mode"} == \
        {k: v for k, v in last["json"].items() if k != "mode"}
    assert shown["json"]["mode"] == "light"
    lane.wait_for_console(re.escape("UI mode updated to:dark"))


def ads_properties(start: datetime, stop: datetime, timed=("promo-a.jpg", "promo-b.jpg"), **more):
    return {"ads_start_date": ads_date(start), "ads_end_date": ads_date(stop),
            "timed_ads_url": json.dumps(list(timed)), **more}


@pytest.mark.parametrize("case, properties, timed_shown, log_line", [
    # Inside the window on the board's clock; read as UTC it would lie seven hours ahead.
    ("inside the local window", lambda now: ads_properties(now - timedelta(hours=1), now + timedelta(hours=1)),
     True, None),
    ("window not started", lambda now: ads_properties(now + timedelta(days=1), now + timedelta(days=2)),
     False, None),
    ("window over", lambda now: ads_properties(now - timedelta(days=2), now - timedelta(days=1)), False, None),
    ("stop date with month 13",
     lambda now: {**ads_properties(now - timedelta(hours=1), now), "ads_end_date": "31-13-2099 23:59:59"},
     False, "ads_stop_date invalid:"),
    ("empty timed list", lambda now: ads_properties(now - timedelta(hours=1), now + timedelta(hours=1), timed=()),
     False, None),
])
def test_timed_advertising_inside_its_window_default_outside(wib, lane, cloud, display, case, properties,
                                                             timed_shown, log_line):
    start_lane(lane, cloud, properties=properties(wib_now()))
    standby = wait_for_screen(display, lambda r: r["path"] == "/standby", 10, what="standby")["json"]
    base = cloud.url + "/ads-banner/"
    expected = [base + "promo-a.jpg", base + "promo-b.jpg"] if timed_shown else [base + "default_ads.jpg"]
    assert standby["ads_source"] == expected, case
    assert (standby["ads_status"], standby["ads_width"], standby["ads_height"]) == (True, 1237, 103)
    if log_line:
        lane.wait_for_console(re.escape(log_line))
    else:
        assert "invalid:" not in lane.console


def test_advertising_switched_off_and_sized(wib, lane, cloud, display):
    start_lane(lane, cloud, properties={"show_ads": "0", "ads_width": "800", "ads_height": "90"})
    standby = wait_for_screen(display, lambda r: r["path"] == "/standby", 10, what="standby")["json"]
    assert (standby["ads_status"], standby["ads_width"], standby["ads_height"]) == (False, 800, 90)
