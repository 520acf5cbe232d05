#include "intercom/Offer.hpp"

#include <gst/sdp/sdp.h>

#include <fmt/format.h>

#include <memory>
#include <sstream>
#include <strings.h>
#include <vector>

namespace virerud::intercom {
namespace {

struct SdpDeleter {
    void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};

// Splits on LF and strips a trailing CR, so later comparisons work on bare lines; whoever joins
// the lines again must put the CRLF back.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace

Offer ReadOffer(std::string sdp) {
    GstSDPMessage* raw = nullptr;
    gst_sdp_message_new(&raw);
    std::unique_ptr<GstSDPMessage, SdpDeleter> msg(raw);
    if (sdp.empty() || gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                     msg.get()) != GST_SDP_OK)
        return Offer{std::move(sdp)};
    for (guint i = 0; i < gst_sdp_message_medias_len(msg.get()); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(msg.get(), i);
        if (g_strcmp0(gst_sdp_media_get_media(media), "audio") != 0 || gst_sdp_media_get_port(media) == 0) continue;
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
            if (g_strcmp0(attr->key, "rtpmap") != 0 || !attr->value) continue;
            int pt = -1;
            char codec[32] = {};
            if (std::sscanf(attr->value, "%d %31[^/]", &pt, codec) == 2 && strcasecmp(codec, "opus") == 0 && pt >= 0 &&
                pt < 128)
                return Offer{std::move(sdp), pt};
        }
    }
    return Offer{std::move(sdp)};
}

std::string NameLocalTrack(const std::string& answerSdp, const std::string& streamId, const std::string& trackId) {
    const std::string marker = fmt::format(" msid:{} ", streamId);
    const std::string sectionLine = fmt::format("a=msid:{} {}", streamId, trackId);
    std::vector<std::string> lines = Lines(answerSdp);
    // Per media section: rename the track on the ssrc lines and add the section-level line
    // after "a=mid" when the section carries our stream.
    std::vector<std::string> out;
    std::size_t sectionStart = 0;
    // Works on the lines of `out` from `from` to its end, so it must run before a line of the next
    // section is pushed.
    auto finishSection = [&](std::size_t from) {
        bool ours = false;
        std::size_t midAt = out.size();
        for (std::size_t i = from; i < out.size(); ++i) {
            if (out[i].starts_with("a=ssrc:")) {
                if (auto at = out[i].find(marker); at != std::string::npos) {
                    // Replaces whatever follows the stream id: "a=ssrc:7 msid:intercom xyz"
                    // becomes "a=ssrc:7 msid:intercom audio".
                    out[i] = out[i].substr(0, at + marker.size()) + trackId;
                    ours = true;
                }
            }
            if (out[i].starts_with("a=mid:")) midAt = i + 1;
            if (out[i] == sectionLine) ours = false;  // already there
        }
        // `from` is 0 for the session header, which gets no msid line. Without an "a=mid" line the
        // insertion falls at the section's end.
        if (ours && from > 0) out.insert(out.begin() + static_cast<std::ptrdiff_t>(midAt), sectionLine);
    };
    for (auto& line : lines) {
        if (line.starts_with("m=")) {
            finishSection(sectionStart);
            // Taken after finishSection, which may have lengthened `out` by one line.
            sectionStart = out.size();
        }
        out.push_back(std::move(line));
    }
    // The last section has no following "m=" line to close it.
    finishSection(sectionStart);
    std::string text;
    for (const auto& l : out) {
        if (l.empty()) continue;
        text += l;
        text += "\r\n";
    }
    return text;
}

int CountCandidates(const std::string& sdp) {
    int n = 0;
    for (const auto& line : Lines(sdp))
        if (line.starts_with("a=candidate:")) ++n;
    return n;
}

}  // namespace virerud::intercom
