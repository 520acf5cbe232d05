"""Offers the kiosk cannot or need not play, through the built controller: the WebRTC stack
judges each offer, what it answers is answered, nothing but Opus audio reaches the speaker, and
after each call (or refusal) the lane is free again with its sound devices still open and quiet.
An operator whose app vanishes without a goodbye is hung up once the connection's checks fail."""

import asyncio
import base64
import json
import os
import re
import signal
import subprocess
import time

import numpy as np

from peers import WAIT_SCALE
from test_intercom import RATE, OperatorPeer, apost, apost_when_free, call, hear_operator, post, start_with_sound

PEER_SCRIPT = os.path.join(os.path.dirname(__file__), "..", "intercom", "operator_peer.py")
DONE = r"Intercom context done, cleaning up incoming session"


def wait_count(lane, pattern, count, timeout):
    deadline = time.monotonic() + timeout * WAIT_SCALE
    while len(re.findall(pattern, lane.console)) < count:
        assert time.monotonic() < deadline, f"{count}× {pattern!r} not seen:\n{lane.console_tail()}"
        time.sleep(0.1)


def error(message):
    return {"sdp": "", "code": 500, "message": "Internal Server Error: " + message}


def b64(text):
    return base64.b64encode(text.encode()).decode()


def many_codecs(offer_b64):
    """The offer's audio section with fifteen more codecs in front of its own."""
    sdp = base64.b64decode(offer_b64).decode()
    m = re.search(r"^m=audio (\d+) (\S+) (.*)$", sdp, re.M)
    taken = set(m.group(3).split())
    extra = [pt for pt in range(97, 128) if str(pt) not in taken][:15]
    m = re.search(r"^m=audio (\d+) (\S+) ", sdp, re.M)
    sdp = sdp.replace(m.group(0), m.group(0) + " ".join(map(str, extra)) + " ", 1)
    maps = "".join(f"a=rtpmap:{pt} L16/{8000 + pt}/1\r\n" for pt in extra)
    at = sdp.index("a=rtpmap:", m.end())
    return b64(sdp[:at] + maps + sdp[at:])


def speaker_mark(audio):
    return (audio / "speaker.raw").stat().st_size & ~1


def assert_quiet_since(audio, mark, seconds):
    """The speaker kept playing since the mark, `seconds` of it at least, and only digital silence."""
    played = np.frombuffer((audio / "speaker.raw").read_bytes()[mark:], dtype="<i2")
    assert len(played) >= seconds * RATE / 2, "the speaker stopped"
    assert int(np.abs(played.astype(np.int32)).max()) == 0, "the speaker is not quiet"


def assert_speaker_quiet(audio, seconds=0.5):
    mark = speaker_mark(audio)
    time.sleep(seconds)
    assert_quiet_since(audio, mark, seconds)


def assert_free_and_heard(lane, url, audio):
    """The lane is free, its speaker quiet, and the next Opus call is heard on the same devices."""
    assert_speaker_quiet(audio)

    async def scenario():
        peer = await call(url)
        await hear_operator(peer, audio)
        await peer.close()

    asyncio.run(scenario())
    assert "Audio stream closing" not in lane.console
    lane.assert_not_crashed()


def test_offers_the_stack_takes_or_refuses_leave_the_lane_free(lane, cloud, tmp_path):
    audio, url = start_with_sound(lane, cloud, tmp_path)

    # Refused by the stack: no session description, or one it cannot use.
    head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    refusals = [
        ("", "set remote desc failed: not a session description"),
        (head + "m=\r\nm=audio x y z\r\n", "set remote desc failed: No fingerprint lines in sdp for media 0"),
        ("hello, kiosk", "ice gathering failed: no ICE candidates gathered"),
    ]
    for sdp, message in refusals:
        assert post(url, b64(sdp)) == error(message)
    assert post(url, "%%%")["message"].startswith("Internal Server Error: failed to decode offer base64")

    async def scenario():
        calls = 0
        # Answered by the stack with what the offer has: PCMU only, and many codecs with Opus
        # among them. Only the second one is heard.
        for what, kwargs, heard in [("PCMU only", {"codecs": ["audio/PCMU"]}, False),
                                    ("many codecs", {}, True)]:
            peer = OperatorPeer()
            offer = await peer.offer(**kwargs)
            if what == "many codecs":
                offer = many_codecs(offer)
            answer = await apost_when_free(url, offer)
            assert answer["code"] == 200, (what, answer)
            sdp = base64.b64decode(answer["sdp"]).decode()
            assert ("OPUS/48000" in sdp) == heard, (what, sdp)
            await peer.answer(answer["sdp"])
            assert await peer.wait_connected(10), what
            if heard:
                await hear_operator(peer, audio)
            else:
                peer.play(440, 2.0)
                await asyncio.sleep(0.3)
                mark = speaker_mark(audio)
                await asyncio.sleep(1.2)
                assert_quiet_since(audio, mark, 1.2)
            await peer.close()
            calls += 1
            wait_count(lane, DONE, calls, 20)

    asyncio.run(scenario())
    assert_free_and_heard(lane, url, audio)
    # One microphone and one speaker stream, open all along.
    assert len(re.findall(r"Audio stream opened", lane.console)) == 2
    # The refusals' own lines are the intercom's only errors (no decoding, reading or device errors).
    errors = [line.split("]: ", 1)[1] for line in lane.console.splitlines() if "[ERROR]" in line]
    intercom = [e for e in errors if re.search(r"opus|rtp|Mic|stream|offer|Remote", e)]
    assert len(intercom) == 3, intercom
    assert all(e.startswith(("SetRemoteDescription failed: ", "Failed to decode offer base64: ")) for e in intercom), intercom
    lane.assert_not_crashed()


def test_video_only_offer_is_answered_and_the_lane_is_free_after_the_hang_up(lane, cloud, tmp_path):
    audio, url = start_with_sound(lane, cloud, tmp_path)

    async def scenario():
        peer = OperatorPeer()
        answer = await apost(url, await peer.offer(audio=False, video=True))
        assert answer["code"] == 200, answer
        sdp = base64.b64decode(answer["sdp"]).decode()
        assert "m=video" in sdp and "m=audio" not in sdp, sdp
        await peer.answer(answer["sdp"])
        # The stack sets up no secure transport for a section with nothing to send either way,
        # so the call never gets connected; it ends at the time limit for connecting.
        await asyncio.sleep(1)
        await peer.close()

    asyncio.run(scenario())
    lane.wait_for_console(DONE, timeout=40)
    assert_free_and_heard(lane, url, audio)


class PeerProcess:
    """The operator's app in a process of its own, so that it can vanish."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", PEER_SCRIPT], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def ask(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        assert "error" not in reply, reply
        return reply

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()


def test_operator_that_vanishes_is_hung_up_and_the_next_call_is_heard(lane, cloud, tmp_path):
    audio, url = start_with_sound(lane, cloud, tmp_path)

    app = PeerProcess()
    try:
        answer = post(url, app.ask(cmd="offer")["offer"])
        assert answer["code"] == 200, answer
        app.ask(cmd="answer", sdp=answer["sdp"])
        assert app.ask(cmd="wait_connected", timeout=10)["connected"]
    finally:
        app.kill()  # no goodbye: no RTCP BYE, no closing of the secure transport

    # Busy while the connection's checks run out, then free.
    time.sleep(5)
    assert post(url, b64("v=0\r\n")) == error("client busy")
    lane.wait_for_console(r"ICE state: failed", timeout=90)
    lane.wait_for_console(DONE, timeout=20)
    assert_free_and_heard(lane, url, audio)
