"""The intercom through the built controller: an operator's WebRTC peer (aiortc) posts its offer
to the lane's signalling route, talks with the kiosk through the simulated microphone and
speaker files, and hangs up; a voice prompt plays in the middle of the call."""

import asyncio
import base64
import json
import os
import sys
import time
import urllib.request

import numpy as np

from lanes import LOOP1, api_address, features, start_lane, wait_until
from peers import WAIT_SCALE

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "intercom"))
from operator_peer import OperatorPeer, analyse  # noqa: E402

RATE = 48000


MEDIA = os.path.join(os.path.dirname(__file__), "..", "..", "media")


def with_sound(lane, tmp_path):
    """The lane's intercom on simulated devices in a folder, candidates on loopback only; the
    voice prompts made with the build, so one can play during a call."""
    if not os.path.exists(lane.dir / "media"):
        os.symlink(os.path.abspath(MEDIA), lane.dir / "media")
    audio = tmp_path / "audio"
    audio.mkdir()
    (audio / "mic.raw").touch()
    base_env = lane.env
    lane.env = lambda: {**base_env(), "VIRERUD_AUDIO": f"sim:{audio}", "VIRERUD_ICE_ADDRESS": "127.0.0.1"}
    return audio


def signaling_url(lane):
    return f"http://{api_address(lane)}/api/v1/intercom/signaling"


def start_with_sound(lane, cloud, tmp_path):
    """The lane started with its intercom on simulated devices: their folder and the signalling URL."""
    audio = with_sound(lane, tmp_path)
    start_lane(lane, cloud)
    lane.wait_for_console(r"Audio Engine IO Loop Started")
    return audio, signaling_url(lane)


def post(url, sdp):
    request = urllib.request.Request(url, data=json.dumps({"sdp": sdp}).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(request, timeout=15) as answer:
        return json.loads(answer.read())


async def apost(url, sdp):
    return await asyncio.get_running_loop().run_in_executor(None, post, url, sdp)


async def apost_when_free(url, sdp):
    """Posts the offer again while the last call is still being cleaned up."""
    deadline = time.monotonic() + 10 * WAIT_SCALE
    while (answer := await apost(url, sdp))["message"] == "Internal Server Error: client busy":
        assert time.monotonic() < deadline, "the lane stayed busy"
        await asyncio.sleep(0.1)
    return answer


def speaker_tail(audio, seconds):
    data = (audio / "speaker.raw").read_bytes()
    n = int(seconds * RATE) * 2
    return np.frombuffer(data[len(data) - n:], dtype="<i2") if len(data) >= n else np.zeros(0, dtype="<i2")


def append_tone(audio, freq, seconds, amplitude=1000):
    n = np.arange(int(seconds * RATE))
    with open(audio / "mic.raw", "ab") as f:
        f.write((amplitude * np.sin(2 * np.pi * freq * n / RATE)).astype("<i2").tobytes())


async def call(url):
    peer = OperatorPeer()
    answer = await apost_when_free(url, await peer.offer())
    assert answer["code"] == 200, answer
    assert answer["message"] == "Local Success Connect to Virerud"
    sdp = base64.b64decode(answer["sdp"]).decode()
    assert "m=audio" in sdp and "a=candidate:" in sdp and "msid:intercom audio" in sdp
    await peer.answer(answer["sdp"])
    assert await peer.wait_connected(10)
    return peer


async def hear_operator(peer, audio):
    """The operator's tone reaches the kiosk's speaker."""
    peer.play(440, 1.2)
    await asyncio.sleep(1.3)
    heard = analyse(speaker_tail(audio, 0.6))
    assert heard["rms"] > 1000 and abs(heard["freq"] - 440) < 10, heard


def test_operator_talks_with_the_kiosk_while_a_prompt_plays(lane, cloud, tmp_path):
    audio = with_sound(lane, tmp_path)
    start_lane(lane, cloud)
    url = signaling_url(lane)
    lane.wait_for_console(r"Microphone Initialized")
    lane.wait_for_console(r"Audio Engine IO Loop Started")

    async def scenario():
        peer = await call(url)
        await hear_operator(peer, audio)

        # A vehicle arrives: the plate check's prompt plays on the prompt device meanwhile.
        lane.set_input(LOOP1, True)
        lane.wait_for_console(r"Playing \./media/v2/\S+\.mp3")
        await hear_operator(peer, audio)

        # The kiosk's microphone reaches the operator once the speaker is quiet again.
        await asyncio.sleep(0.6)
        append_tone(audio, 660, 3.0)
        await asyncio.sleep(1.0)
        got = await peer.record(1.0)
        assert got["rms"] > 1000 and abs(got["freq"] - 660) < 10, got

        # Busy for a second operator; a broken offer is refused without ending the call.
        other = OperatorPeer()
        busy = await apost(url, await other.offer())
        await other.close()
        assert busy == {"sdp": "", "code": 500, "message": "Internal Server Error: client busy"}

        # Hang-up frees the line for the next call.
        await peer.close()
        lane.wait_for_console(r"Intercom context done, cleaning up incoming session")
        # The line is free once the clean-up has closed the peer connection.
        for _ in range(50):
            bad = await apost(url, "%%%")
            if bad["message"] != "Internal Server Error: client busy":
                break
            await asyncio.sleep(0.1)
        assert bad["code"] == 500
        assert bad["message"] == ("Internal Server Error: failed to decode offer base64: "
                                  "illegal base64 data at input byte 0")
        again = await call(url)
        await hear_operator(again, audio)
        await again.close()

    asyncio.run(scenario())
    lane.assert_not_crashed()


def test_intercom_off_in_the_package_opens_no_sound_device(lane, cloud, tmp_path):
    audio = with_sound(lane, tmp_path)
    start_lane(lane, cloud, package=features(INTERCOM=False))
    answer = post(signaling_url(lane), base64.b64encode(b"v=0\r\n").decode())
    assert answer == {"sdp": "", "code": 500, "message": "Internal Server Error: intercom disabled"}
    time.sleep(0.3)
    assert "Microphone Initialized" not in lane.console
    assert not (audio / "speaker.raw").exists()
    lane.assert_not_crashed()
