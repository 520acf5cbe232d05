#pragma once
// The caller's offer and what our sending track needs from it: the payload type the offer gives
// Opus audio, which our packets then carry. Whether the offer can be answered at all is the
// WebRTC stack's to say.

#include <optional>
#include <string>

namespace virerud::intercom {

// What our packets carry when the offer names no Opus payload type (nothing of ours is then
// negotiated, but the sending track still needs one).
inline constexpr int kDefaultOpusPayloadType = 111;

struct Offer {
    std::string sdp;
    int opusPayloadType = kDefaultOpusPayloadType;
};

// The offer's text with the payload type of Opus in its first live audio section, if any.
Offer ReadOffer(std::string sdp);

// Names our audio in the answer: stream "intercom", track "audio" on every line that carries
// the stream's id (the stack names the track after its own transceiver), and the section-level
// form that browsers read.
std::string NameLocalTrack(const std::string& answerSdp, const std::string& streamId, const std::string& trackId);

// Number of "a=candidate" lines.
int CountCandidates(const std::string& sdp);

}  // namespace virerud::intercom
