#!/usr/bin/python3
"""The operator's side of an intercom call, on aiortc: makes offers (no ICE servers, loopback
host candidates), plays a tone on its microphone track and measures what it hears.

Used two ways: imported (OperatorPeer, from asyncio code), or as a process that takes one JSON
command per line on stdin and answers each with one JSON line on stdout:
  {"cmd": "offer", "video": false, "audio": true, "send": "tone", "codecs": null}
                                                     -> {"offer": "<base64 SDP>"}
     send: "tone" (silence until a tone is asked for), "nothing" (a track that never gives a
     frame), "receive" (a receive-only audio section); codecs: MIME types the audio section
     offers, in order (null: aiortc's own list)
  {"cmd": "answer", "sdp": "<base64 SDP>"}           -> {"ok": true}
  {"cmd": "wait_connected", "timeout": 10}           -> {"connected": true}
  {"cmd": "tone", "freq": 440, "seconds": 1.5, "amplitude": 8000} -> {"at": monotonic start}  (returns at once)
  {"cmd": "record", "seconds": 1.0}                  -> {"rms": ..., "freq": ..., "samples": n}
  {"cmd": "onset", "threshold": 3000, "timeout": 5}  -> {"at": monotonic seconds or null}
  {"cmd": "close"}                                   -> {"ok": true}
  {"cmd": "quit"}
"""

import asyncio
import base64
import fractions
import json
import sys
import time

import numpy as np
from av import AudioFrame

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCRtpSender, RTCSessionDescription
from aiortc.codecs import opus as aiortc_opus
from aiortc.mediastreams import MediaStreamError, MediaStreamTrack

RATE = 48000
PTIME = 0.02
SAMPLES = int(RATE * PTIME)

# Loopback host candidates: the lane offers only 127.0.0.1 in tests.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def _decode_any_length(self, encoded_frame):
    """aiortc's decoder takes only 20 ms packets; the lane sends 10 ms ones."""
    pcm = aiortc_opus.ffi.new("int16_t[]", 5760 * 2)
    n = aiortc_opus.lib.opus_decode(self.decoder, encoded_frame.data, len(encoded_frame.data), pcm, 5760, 0)
    if n <= 0:
        return []
    frame = AudioFrame(format="s16", layout="stereo", samples=n)
    frame.planes[0].update(bytes(aiortc_opus.ffi.buffer(pcm, n * 4)))
    frame.pts = encoded_frame.timestamp
    frame.sample_rate = RATE
    frame.time_base = aiortc_opus.TIME_BASE
    return [frame]


aiortc_opus.OpusDecoder.decode = _decode_any_length


class ToneTrack(MediaStreamTrack):
    """A microphone that plays silence, or a sine tone while one is asked for."""

    kind = "audio"

    def __init__(self):
        super().__init__()
        self._start = None
        self._pts = 0
        self._tone_until = 0.0
        self._freq = 440.0
        self._amplitude = 8000
        self._phase = 0
        self.tone_started_at = None

    def play(self, freq, seconds, amplitude):
        self._freq, self._amplitude = freq, amplitude
        self.tone_started_at = time.monotonic()
        self._tone_until = self.tone_started_at + seconds

    async def recv(self):
        if self.readyState != "live":
            raise MediaStreamError
        if self._start is None:
            self._start = time.monotonic()
        else:
            self._pts += SAMPLES
            wait = self._start + self._pts / RATE - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
        n = np.arange(self._phase, self._phase + SAMPLES)
        self._phase += SAMPLES
        if time.monotonic() < self._tone_until:
            data = (self._amplitude * np.sin(2 * np.pi * self._freq * n / RATE)).astype("<i2")
        else:
            data = np.zeros(SAMPLES, dtype="<i2")
        frame = AudioFrame(format="s16", layout="mono", samples=SAMPLES)
        frame.planes[0].update(data.tobytes())
        frame.pts = self._pts
        frame.sample_rate = RATE
        frame.time_base = fractions.Fraction(1, RATE)
        return frame


class NoFramesTrack(MediaStreamTrack):
    """A microphone that never gives a frame: the sender sends no audio packets at all."""

    kind = "audio"

    async def recv(self):
        await asyncio.Future()


class OperatorPeer:
    def __init__(self):
        self.pc = None
        self.tone = None
        self.connected = asyncio.Event()
        self._chunks = []  # (arrival monotonic time, mono samples)
        self._reader = None

    async def offer(self, audio=True, video=False, send="tone", codecs=None):
        await self.close()
        self.connected = asyncio.Event()
        self._chunks = []
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        if audio:
            if send == "receive":
                transceiver = self.pc.addTransceiver("audio", direction="recvonly")
            else:
                self.tone = ToneTrack() if send == "tone" else NoFramesTrack()
                transceiver = self.pc.addTransceiver(self.tone, direction="sendrecv")
            if codecs is not None:
                offered = RTCRtpSender.getCapabilities("audio").codecs
                transceiver.setCodecPreferences([c for m in codecs for c in offered if c.mimeType.lower() == m.lower()])
        if video:
            self.pc.addTransceiver("video", direction="recvonly")

        @self.pc.on("connectionstatechange")
        def _state():
            if self.pc is not None and self.pc.connectionState == "connected":
                self.connected.set()

        @self.pc.on("track")
        def _track(track):
            if track.kind == "audio":
                self._reader = asyncio.ensure_future(self._read(track))

        await self.pc.setLocalDescription(await self.pc.createOffer())
        return base64.b64encode(self.pc.localDescription.sdp.encode()).decode()

    async def _read(self, track):
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            samples = np.frombuffer(bytes(frame.planes[0]), dtype="<i2")
            if frame.layout.name == "stereo":
                samples = samples[0::2]
            self._chunks.append((time.monotonic(), samples.copy()))
            del self._chunks[:-2000]

    async def answer(self, sdp_b64):
        sdp = base64.b64decode(sdp_b64).decode()
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))

    async def wait_connected(self, timeout):
        try:
            await asyncio.wait_for(self.connected.wait(), timeout)
            return True
        except asyncio.TimeoutError:
            return False

    @property
    def state(self):
        return self.pc.connectionState if self.pc is not None else "closed"

    def play(self, freq, seconds, amplitude=8000):
        self.tone.play(freq, seconds, amplitude)
        return self.tone.tone_started_at

    async def record(self, seconds):
        start = time.monotonic()
        await asyncio.sleep(seconds)
        parts = [s for t, s in self._chunks if t >= start]
        samples = np.concatenate(parts) if parts else np.zeros(0, dtype="<i2")
        return analyse(samples)

    async def onset(self, threshold, timeout):
        """Monotonic time at which a chunk louder than the threshold arrived after now."""
        start = time.monotonic()
        while time.monotonic() - start < timeout:
            recent = []
            for t, s in reversed(self._chunks):
                if t < start:
                    break
                recent.append((t, s))
            for t, s in reversed(recent):
                if np.abs(s.astype(np.int32)).max() > threshold:
                    return t
            await asyncio.sleep(0.002)
        return None

    async def close(self):
        if self.pc is not None:
            await self.pc.close()
            self.pc = None
        if self._reader is not None:
            self._reader.cancel()
            self._reader = None


def analyse(samples):
    if len(samples) == 0:
        return {"rms": 0.0, "freq": 0.0, "samples": 0}
    x = samples.astype(np.float64)
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    freqs = np.fft.rfftfreq(len(x), 1 / RATE)
    return {"rms": float(np.sqrt(np.mean(x * x))), "freq": float(freqs[int(np.argmax(spectrum))]), "samples": len(x)}


async def serve():
    peer = OperatorPeer()
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    def reply(obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    while True:
        line = await reader.readline()
        if not line:
            break
        cmd = json.loads(line)
        try:
            name = cmd["cmd"]
            if name == "offer":
                reply({"offer": await peer.offer(cmd.get("audio", True), cmd.get("video", False),
                                                 cmd.get("send", "tone"), cmd.get("codecs"))})
            elif name == "answer":
                await peer.answer(cmd["sdp"])
                reply({"ok": True})
            elif name == "wait_connected":
                reply({"connected": await peer.wait_connected(cmd.get("timeout", 10))})
            elif name == "tone":
                reply({"at": peer.play(cmd.get("freq", 440), cmd.get("seconds", 1.0), cmd.get("amplitude", 8000))})
            elif name == "record":
                reply(await peer.record(cmd.get("seconds", 1.0)))
            elif name == "onset":
                reply({"at": await peer.onset(cmd.get("threshold", 3000), cmd.get("timeout", 5))})
            elif name == "close":
                await peer.close()
                reply({"ok": True})
            elif name == "quit":
                break
            else:
                reply({"error": "unknown command"})
        except Exception as e:  # the test sees the failure as an answer
            reply({"error": f"{type(e).__name__}: {e}"})
    await peer.close()


if __name__ == "__main__":
    asyncio.run(serve())
