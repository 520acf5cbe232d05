#pragma once
// What the answer needs from the caller's offer, read before any peer exists: the offer must be
// a session description with an Opus audio section, whose payload type our packets then carry.

#include "common/Result.hpp"

#include <string>

namespace virerud::intercom {

struct Offer {
    std::string sdp;
    int opusPayloadType = 0;
};

Result<Offer> ReadOffer(std::string sdp);

// Names our audio in the answer: stream "intercom", track "audio" on every line that carries
// the stream's id (the stack names the track after its own transceiver), and the section-level
// form that browsers read.
std::string NameLocalTrack(const std::string& answerSdp, const std::string& streamId, const std::string& trackId);

// Number of "a=candidate" lines.
int CountCandidates(const std::string& sdp);

}  // namespace virerud::intercom
