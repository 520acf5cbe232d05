"""Operators who send the kiosk nothing to hear stay on the line: one whose microphone gives no
frames at all, one who sends digital silence, one who only listens. Each is still connected after
25 s and has heard the kiosk's microphone all along; the hang-up frees the lane."""

import asyncio
import base64
import time

import pytest

from test_intercom import OperatorPeer, append_tone, apost, start_with_sound

CALL_SECONDS = 25


@pytest.mark.parametrize("send", ["nothing", "silence", "receive"])
def test_quiet_operator_stays_connected_and_keeps_hearing_the_kiosk(lane, cloud, tmp_path, send):
    audio, url = start_with_sound(lane, cloud, tmp_path)

    async def scenario():
        peer = OperatorPeer()
        # A peer that "sends" tones sends digital silence until it is asked for one, and it never is.
        answer = await apost(url, await peer.offer(send={"silence": "tone"}.get(send, send)))
        assert answer["code"] == 200, answer
        sdp = base64.b64decode(answer["sdp"]).decode()
        assert ("a=sendonly" if send == "receive" else "a=sendrecv") in sdp, sdp
        await peer.answer(answer["sdp"])
        assert await peer.wait_connected(10)

        start = time.monotonic()
        rounds = 0
        while time.monotonic() - start < CALL_SECONDS:
            append_tone(audio, 660, 1.5)
            await asyncio.sleep(0.3)
            got = await peer.record(1.0)
            at = round(time.monotonic() - start, 1)
            assert got["rms"] > 1000 and abs(got["freq"] - 660) < 10, (at, got)
            rounds += 1
            await asyncio.sleep(max(0.0, start + rounds * 5 - time.monotonic()))
        assert peer.state == "connected"
        assert "Intercom context done" not in lane.console

        await peer.close()
        lane.wait_for_console(r"Intercom context done, cleaning up incoming session")

    asyncio.run(scenario())
    assert "ending the call" not in lane.console
    lane.assert_not_crashed()
