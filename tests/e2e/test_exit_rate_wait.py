"""The driver at the exit waits for the parking rate: a back end that stays silent until the
time limit owes the driver the help alert, once; an answer within the limit shows none."""

import time

import pytest

from lanes import alerts, exit_lane, reader, start_lane, wait_until  # noqa: F401
from test_exit_payments import arrive, tap

WAIT_ALERT = "Silakan tekan tombol bantuan untuk memanggil petugas"


@pytest.mark.parametrize("timeout, delay, shown", [
    (1, 3.0, 1),    # the rate query ends at its time limit: the help alert, once
    (3, 1.5, 0),    # a slow answer within the limit shows no alert
])
def test_silent_back_end_during_the_rate_query_shows_the_help_alert(exit_lane, cloud, display, reader,
                                                                    timeout, delay, shown):
    lane = start_lane(exit_lane, cloud, timeout=timeout)
    arrive(lane, cloud, display, "B 911 WAIT")
    cloud.script("/api/v2/check-parking-rates", delay=delay)
    tap(reader, "6032980000000911", 50000)
    cloud.wait_for("/api/v2/check-parking-rates", timeout=15)
    # The reader's own "911" (no card: pay by QRIS) has another message.
    waits = lambda: [a for a in alerts(display)  # noqa: E731
                     if a["custom_code"] == "911" and a["message"] == WAIT_ALERT]
    if shown:
        wait_until(waits, timeout=timeout + 2, what="the help alert")
    time.sleep(delay + 0.5)  # the back end's late answer has come and gone
    assert len(waits()) == shown
    lane.assert_not_crashed()
