#pragma once
// The WebRTC side of one call on GStreamer's webrtcbin: a pipeline that sends our Opus packets
// as the local track and hands the caller's Opus packets to a sink, the answer to the caller's
// offer with every gathered candidate in it, and the connection's events. Destroying the peer
// stops the pipeline; no callback runs after that.

#include "common/Result.hpp"
#include "intercom/Offer.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace virerud::intercom {

inline constexpr const char* kStreamId = "intercom";
inline constexpr const char* kTrackId = "audio";
inline constexpr int kStunPort = 19302;

struct PeerSettings {
    std::string stunHost;    // empty: no ICE server
    std::string iceAddress;  // empty: host candidates on every interface
    int channels = 1;
    std::chrono::milliseconds gatherLimit{5000};
    std::chrono::milliseconds actionLimit{5000};
    std::chrono::milliseconds receiveLatency{40};  // the stack's jitter buffer, before ours
};

using OpusPacketSink = std::function<void(std::span<const std::uint8_t> payload)>;

struct PeerCallbacks {
    std::function<void(std::string_view state)> onIceState;
    std::function<void(std::string_view state)> onConnectionState;
    // The caller said goodbye (RTCP BYE), the secure transport closed, or the pipeline failed.
    std::function<void(std::string_view why)> onEnded;
    // Receiving one remote track failed; that track is over, the call goes on.
    std::function<void(std::string_view why)> onTrackError;
    // A remote Opus track: returns where its packets go (nothing: dropped).
    std::function<OpusPacketSink()> onOpusTrack;
};

// The step of the answer that failed.
enum class AnswerStep { SetRemote, CreateAnswer, SetLocal, Gather };
struct AnswerError {
    AnswerStep step;
    std::string message;
};

class WebRtcPeer {
public:
    static Result<std::unique_ptr<WebRtcPeer>> Create(const PeerSettings& settings, const Offer& offer,
                                                      PeerCallbacks callbacks);
    ~WebRtcPeer();
    WebRtcPeer(const WebRtcPeer&) = delete;
    WebRtcPeer& operator=(const WebRtcPeer&) = delete;

    // Applies the offer, answers it and waits for candidate gathering (at most gatherLimit;
    // the candidates found by then are enough). The answer's text, with our track named.
    std::expected<std::string, AnswerError> Answer(std::stop_token st);

    // Queues one encoded packet for sending; drops it when the pipeline is behind. Never blocks.
    void Send(std::span<const std::uint8_t> packet, std::chrono::nanoseconds duration);

    // ICE and connection state names as the standard spells them ("checking", "connected"...).
    static std::string_view IceStateName(int state);
    static std::string_view ConnectionStateName(int state);

    struct Shared;

private:
    explicit WebRtcPeer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace virerud::intercom
