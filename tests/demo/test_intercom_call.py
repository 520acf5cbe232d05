"""A call from the page to a lane: the browser's WebRTC stack with its fake microphone as the
operator, the lane's simulated microphone and speaker at the kiosk."""

import math
import os
import struct
import time

from conftest import environment_errors

CALL_STATS = """
const done = arguments[arguments.length - 1];
const call = window.intercomCalls[arguments[0]];
if (!call) { done(null); return; }
call.pc.getStats().then(report => {
  const out = {state: call.pc.connectionState, received: 0, energy: 0, sent: 0};
  report.forEach(s => {
    if (s.type === "inbound-rtp" && s.kind === "audio") {
      out.received = s.packetsReceived || 0;
      out.energy = s.totalAudioEnergy || 0;
    }
    if (s.type === "outbound-rtp" && s.kind === "audio") out.sent = s.packetsSent || 0;
  });
  done(out);
});
"""


def call_stats(page, lane):
    return page.driver.execute_async_script(CALL_STATS, lane)


def append_tone(path, freq=660, seconds=4.0, amplitude=1000, rate=48000):
    samples = (int(amplitude * math.sin(2 * math.pi * freq * i / rate)) for i in range(int(seconds * rate)))
    with open(path, "ab") as f:
        f.write(b"".join(struct.pack("<h", v) for v in samples))


def test_call_this_lane_from_the_page(page):
    site = page.site
    page.click("in", "call")
    page.wait(lambda: (call_stats(page, "in") or {}).get("state") == "connected", "the call connected")
    assert "call connected" in page.text("in-call-status")

    # Browser to kiosk: the fake microphone's beeps reach the lane's speaker file.
    page.wait(lambda: site.lane("in")["speaker_level"] > 300, "the browser's beep on the kiosk speaker")
    page.shot("intercom-call")

    # Kiosk to browser: a tone on the lane's microphone arrives with energy. The beeps duck the
    # microphone now and then, so the tone lasts a few seconds.
    before = call_stats(page, "in")
    append_tone(os.path.join(site.folder, "in", "audio", "mic.raw"))
    page.wait(lambda: call_stats(page, "in")["energy"] > before["energy"] + 0.01, "the kiosk's tone in the browser")
    after = call_stats(page, "in")
    assert after["received"] > before["received"] and after["sent"] > before["sent"]

    page.click("in", "hangup")
    page.wait(lambda: any("Intercom context done" in line for line in site.lane("in")["log"]),
              "the lane's clean-up after the hang-up")
    assert page.text("in-call-status") == "hung up"
    time.sleep(0.2)
    assert environment_errors(site) == []
