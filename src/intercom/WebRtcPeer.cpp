/*
 * Runs one call's WebRTC side as a GStreamer pipeline. Outgoing Opus packets go from Send through
 * an appsrc and an RTP payloader into webrtcbin; remote streams come out of webrtcbin as new pads,
 * and OnPadAdded gives them a sink while the pipeline runs. Create builds and starts the pipeline,
 * and Answer then takes the offer through webrtcbin's promise-based steps and returns the finished
 * text. GStreamer's callbacks arrive on its own threads and reach the call through Shared, whose
 * closed flag silences them once the peer is being destroyed.
 */
#include "intercom/WebRtcPeer.hpp"

#include "platform/gstreamer/Gst.hpp"
#include "platform/gstreamer/Promise.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/webrtc/webrtc.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace virerud::intercom {

// What the peer and the GStreamer callbacks have in common. It can outlive the peer through a
// callback that still holds it, but the element pointers are good only while the pipeline exists.
struct WebRtcPeer::Shared {
    PeerSettings settings;
    PeerCallbacks callbacks;
    Offer offer;
    // Owned by the peer; the callbacks hold this state, so it must not own them back.
    GstElement* pipeline = nullptr;
    // Borrowed: the pipeline owns both elements once they are added to it.
    GstElement* webrtc = nullptr;
    GstElement* appsrc = nullptr;
    // Set once by the destructor and never cleared; atomic because streaming threads read it
    // without the mutex.
    std::atomic<bool> closed{false};

    // Guards no field. It closes the gap between Answer's check of the gathering state and its
    // sleep, so a notification cannot fall between them.
    std::mutex mutex;
    std::condition_variable_any gatheringChanged;

    // May run more than once for a call, since a BYE, a closed transport and a pipeline error each
    // report on their own. The text of a pipeline error does not outlast the bus handler, so a
    // receiver that keeps it must copy it.
    void Ended(std::string_view why) {
        if (!closed.load() && callbacks.onEnded) callbacks.onEnded(why);
    }
};

namespace {

using Shared = WebRtcPeer::Shared;
using SharedPtr = std::shared_ptr<Shared>;

// Caps of the packets we send: Opus at its RTP clock, one stream.
constexpr const char* kSendCaps = "audio/x-opus, rate=(int)48000, channels=(int){}, channel-mapping-family=(int)0";
// Packets queued in front of the payloader at most (about a second of 10 ms packets).
constexpr guint kSendQueue = 100;

// The notification carries no value, so the state is read afresh. When changes follow quickly,
// this may be a later state than the one that raised the signal.
void OnIceState(GstElement* webrtc, GParamSpec*, gpointer data) {
    gst::Held<Shared> held(data);
    Shared& s = *held;
    GstWebRTCICEConnectionState state{};
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    if (!s.closed.load() && s.callbacks.onIceState) s.callbacks.onIceState(WebRtcPeer::IceStateName(state));
}

void OnConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    gst::Held<Shared> held(data);
    Shared& s = *held;
    GstWebRTCPeerConnectionState state{};
    g_object_get(webrtc, "connection-state", &state, nullptr);
    if (!s.closed.load() && s.callbacks.onConnectionState)
        s.callbacks.onConnectionState(WebRtcPeer::ConnectionStateName(state));
}

// Only wakes Answer, which reads the state itself. Taking the mutex makes sure the waiter is
// either asleep or has yet to check.
void OnGatheringState(GstElement*, GParamSpec*, gpointer data) {
    gst::Held<Shared> held(data);
    Shared& s = *held;
    std::lock_guard lock(s.mutex);
    s.gatheringChanged.notify_all();
}

// The session and source numbers are ignored, so a BYE from any source in the session counts as
// the end.
void OnBye(GstElement*, guint, guint, gpointer data) { gst::Held<Shared>(data)->Ended("RTCP BYE"); }

void OnDtlsState(GObject* transport, GParamSpec*, gpointer data) {
    GstWebRTCDTLSTransportState state{};
    g_object_get(transport, "state", &state, nullptr);
    if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED || state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)
        gst::Held<Shared>(data)->Ended("DTLS transport closed");
}

// The elements that end one remote track carry this prefix in their names.
constexpr std::string_view kTrackElement = "remote-track-";

// Runs in the thread that posted the message, so the callbacks it calls should be quick. The name
// of the failing element decides the outcome: an error from "remote-track-3-depay" goes to
// onTrackError and the call goes on, while one from the payloader ends the call.
GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* raw = nullptr;
        gst_message_parse_error(message, &raw, nullptr);
        gst::ErrorPtr error(raw);
        gst::Held<Shared> held(data);
    Shared& s = *held;
        const gchar* source = GST_MESSAGE_SRC_NAME(message);
        if (source && std::string_view(source).starts_with(kTrackElement)) {
            if (!s.closed.load() && s.callbacks.onTrackError) s.callbacks.onTrackError(gst::ErrorMessage(error.get()));
        } else {
            s.Ended(gst::ErrorMessage(error.get()));
        }
    }
    // Nothing reads the bus: keep it from filling up. A dropped message is ours to release.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// Belongs to one appsink, which frees it through the destroy function given with the callbacks. It
// keeps the shared state alive for as long as samples can arrive.
struct TrackSink {
    SharedPtr shared;
    OpusPacketSink sink;
};

// Called on the track's streaming thread for each new sample. The packet's bytes are valid only
// until the sink returns, as the buffer is unmapped right after. Once the call is closed, samples
// are still pulled and released but go no further.
GstFlowReturn OnOpusSample(GstAppSink* appsink, gpointer data) {
    gst::Borrowed<TrackSink> held(data);
    TrackSink& track = *held;
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (!sample) return GST_FLOW_EOS;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && !track.shared->closed.load() && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        track.sink(std::span<const std::uint8_t>(map.data, map.size));
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// Ends a remote stream in a sink of its own: Opus audio to the call's player, anything else
// (video, other codecs) to nowhere.
void OnPadAdded(GstElement*, GstPad* pad, gpointer data) {
    gst::Borrowed<SharedPtr> held(data);
    const SharedPtr& shared = *held;
    // The signal reports sink pads too; only source pads bring remote media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || shared->closed.load()) return;
    gst::CapsPtr caps(gst_pad_get_current_caps(pad));
    // A pad has no current caps until they are negotiated; what it could carry then has to do.
    if (!caps) caps.reset(gst_pad_query_caps(pad, nullptr));
    const GstStructure* s = caps && !gst_caps_is_empty(caps.get()) ? gst_caps_get_structure(caps.get(), 0) : nullptr;
    // A missing media or encoding name compares as no match, so such a stream is discarded. The
    // encoding name matches in any letter case.
    const bool opus = s && g_strcmp0(gst_structure_get_string(s, "media"), "audio") == 0 &&
                      g_ascii_strcasecmp(gst_structure_get_string(s, "encoding-name") ? gst_structure_get_string(s, "encoding-name") : "", "OPUS") == 0;
    // The player is asked for only when the stream is Opus. An empty sink from it sends the track
    // to the discard branch as well.
    OpusPacketSink sink = opus && shared->callbacks.onOpusTrack ? shared->callbacks.onOpusTrack() : OpusPacketSink{};

    // Element names must be unique within a bin, so the number is never reused, even across calls.
    // The first track gets "remote-track-0-depay" and "remote-track-0-sink", and the prefix is
    // what OnBusMessage looks for.
    static std::atomic<unsigned> tracks{0};
    const std::string name = fmt::format("{}{}", kTrackElement, tracks.fetch_add(1));
    GstElement* first = nullptr;
    if (sink) {
        auto depay = gst::MakeElement("rtpopusdepay", (name + "-depay").c_str());
        auto appsink = gst::MakeElement("appsink", (name + "-sink").c_str());
        if (!depay || !appsink) return;
        // Packets are handed over as they come, not held for their timestamps. With 50 waiting,
        // the oldest gives way, so a slow player does not block the stream.
        g_object_set(*appsink, "sync", FALSE, "max-buffers", 50u, "drop", TRUE, nullptr);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &OnOpusSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(*appsink), &callbacks,
                                   gst::NewUserData<TrackSink>(TrackSink{shared, std::move(sink)}),
                                   &gst::DeleteUserData<TrackSink>);
        gst_bin_add_many(GST_BIN(shared->pipeline), *depay, *appsink, nullptr);
        gst_element_link(*depay, *appsink);
        // Elements added to a running pipeline do not follow its state by themselves. The sink
        // starts first and the pad is linked last, so data finds the whole branch ready.
        gst_element_sync_state_with_parent(*appsink);
        gst_element_sync_state_with_parent(*depay);
        first = *depay;
    } else {
        // A pad left unlinked would return a not-linked error upstream, so unwanted media needs a
        // sink too. With async off, the new sink does not make the pipeline wait for its first
        // buffer.
        auto fakesink = gst::MakeElement("fakesink", (name + "-discard").c_str());
        if (!fakesink) return;
        g_object_set(*fakesink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(shared->pipeline), *fakesink);
        gst_element_sync_state_with_parent(*fakesink);
        first = *fakesink;
    }
    gst::Ref<GstPad> sinkPad(gst_element_get_static_pad(first, "sink"));
    gst_pad_link(pad, sinkPad.get());
}

// The ICE agent's keep-alives are then connectivity checks that need an answer, and a peer that
// stops answering them fails the connection (as consent freshness would). Without them a caller
// that vanished without a goodbye would keep the call open for good. A caller that is merely
// silent still answers them.
void KeepAliveWithChecks(GstElement* webrtc) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return;
    GObject* agent = nullptr;
    // Both properties depend on the ICE implementation, so each is looked up first. Where one is
    // missing, the agent keeps its usual keep-alives and the call still works.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
    if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck"))
        g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
    if (agent) g_object_unref(agent);
    gst_object_unref(ice);
}

}  // namespace

// The names are those browsers use for iceConnectionState. They are literals, so the view stays
// valid; a value outside the list gives "unknown".
std::string_view WebRtcPeer::IceStateName(int state) {
    switch (state) {
        case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return "new";
        case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return "checking";
        case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return "connected";
        case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return "completed";
        case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return "failed";
        case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return "disconnected";
        case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return "closed";
        default: return "unknown";
    }
}

// A separate enumeration from the ICE one, so the numbers must not be mixed: this one has
// "connecting" and neither "checking" nor "completed".
std::string_view WebRtcPeer::ConnectionStateName(int state) {
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
        default: return "unknown";
    }
}

Result<std::unique_ptr<WebRtcPeer>> WebRtcPeer::Create(const PeerSettings& settings, const Offer& offer,
                                                       PeerCallbacks callbacks) {
    if (auto ready = gst::Initialize(); !ready) return std::unexpected(ready.error());
    auto shared = std::make_shared<Shared>();
    shared->settings = settings;
    shared->callbacks = std::move(callbacks);
    shared->offer = offer;

    shared->pipeline = gst_pipeline_new(nullptr);
    // Turns the floating reference into one the peer owns, released in the destructor.
    gst_object_ref_sink(shared->pipeline);
    // Made as soon as the pipeline exists, since the destructor needs it. An early return below
    // then stops and releases the pipeline.
    std::unique_ptr<WebRtcPeer> peer(new WebRtcPeer(shared));
    auto webrtc = gst::MakeElement("webrtcbin");
    auto appsrc = gst::MakeElement("appsrc");
    auto pay = gst::MakeElement("rtpopuspay");
    if (!webrtc) return std::unexpected(webrtc.error());
    if (!appsrc) return std::unexpected(appsrc.error());
    if (!pay) return std::unexpected(pay.error());
    shared->webrtc = *webrtc;
    shared->appsrc = *appsrc;
    gst_bin_add_many(GST_BIN(shared->pipeline), *appsrc, *pay, *webrtc, nullptr);

    // Max-bundle carries all media over one transport. The latency is webrtcbin's jitter buffer,
    // in milliseconds.
    g_object_set(*webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
                 static_cast<guint>(settings.receiveLatency.count()), nullptr);
    if (!settings.stunHost.empty())
        g_object_set(*webrtc, "stun-server", fmt::format("stun://{}:{}", settings.stunHost, kStunPort).c_str(), nullptr);
    // Naming an address makes the agent gather from it instead of from the interfaces it
    // discovers, so it has to be set before gathering starts.
    if (!settings.iceAddress.empty()) {
        GstWebRTCICE* ice = nullptr;
        g_object_get(*webrtc, "ice-agent", &ice, nullptr);
        if (ice) {
            gboolean added = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", settings.iceAddress.c_str(), &added);
            gst_object_unref(ice);
            if (!added) return Fail(fmt::format("ICE address {} cannot be used", settings.iceAddress));
        }
    }

    KeepAliveWithChecks(*webrtc);

    gst::CapsPtr caps(gst_caps_from_string(fmt::format(kSendCaps, settings.channels).c_str()));
    // The source stamps buffers with the time they are pushed, which is why Send sets a duration
    // and no timestamp. When the queue is full, the new packet is dropped and the caller does not
    // wait.
    g_object_set(*appsrc, "caps", caps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
                 "block", FALSE, "max-buffers", static_cast<guint64>(kSendQueue), "leaky-type",
                 GST_APP_LEAKY_TYPE_UPSTREAM, nullptr);
    // The caller recognises the codec by this number: if its offer maps Opus to 96, our packets
    // must carry 96.
    g_object_set(*pay, "pt", static_cast<guint>(offer.opusPayloadType), nullptr);
    if (!gst_element_link(*appsrc, *pay)) return Fail("cannot link the Opus payloader");
    gst::Ref<GstPad> payOut(gst_element_get_static_pad(*pay, "src"));
    // Requesting the pad creates the transceiver for our audio, so it must come before Answer
    // applies the offer and webrtcbin matches its sections to transceivers.
    gst::Ref<GstPad> webrtcIn(gst_element_request_pad_simple(*webrtc, "sink_%u"));
    if (!webrtcIn) return Fail("webrtcbin gave no sink pad");
    // NameLocalTrack later finds our lines in the answer by this same id.
    g_object_set(webrtcIn.get(), "msid", kStreamId, nullptr);
    if (gst_pad_link(payOut.get(), webrtcIn.get()) != GST_PAD_LINK_OK) return Fail("cannot link the local track");

    // Connected before the pipeline starts, so no early change is missed.
    gst::Connect(*webrtc, "notify::ice-connection-state", &OnIceState, shared);
    gst::Connect(*webrtc, "notify::connection-state", &OnConnectionState, shared);
    gst::Connect(*webrtc, "notify::ice-gathering-state", &OnGatheringState, shared);
    gst::Connect(*webrtc, "pad-added", &OnPadAdded, shared);
    // The RTP bin is a child inside webrtcbin. If it is not found, a hang-up is still noticed
    // through the DTLS transport.
    if (gst::Ref<GstElement> rtpbin{gst_bin_get_by_name(GST_BIN(*webrtc), "rtpbin")}) {
        gst::Connect(rtpbin.get(), "on-bye-ssrc", &OnBye, shared);
    }
    gst::Ref<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(shared->pipeline)));
    gst_bus_set_sync_handler(bus.get(), &OnBusMessage, gst::NewUserData<SharedPtr>(shared),
                             &gst::DeleteUserData<SharedPtr>);

    // A live pipeline may report that it changes state asynchronously or has no preroll; only an
    // outright failure counts.
    if (gst_element_set_state(shared->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return Fail("the call's pipeline did not start");
    return peer;
}

// The flag goes first, so that what the shutdown itself raises is not reported as the call ending.
// Stopping waits for the streaming threads, so the peer must not be destroyed from within one of
// its own callbacks.
WebRtcPeer::~WebRtcPeer() {
    shared_->closed.store(true);
    gst_element_set_state(shared_->pipeline, GST_STATE_NULL);
    // The bus handler holds the shared state; let it go with the pipeline.
    gst::Ref<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(shared_->pipeline)));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    gst_object_unref(shared_->pipeline);
}

// Blocks through three promise waits of up to actionLimit each, then up to gatherLimit for
// candidates: with 5 s and 2 s, about 17 s at worst. The stop token cuts short only the gathering
// wait. Each failure names the step it happened in.
std::expected<std::string, AnswerError> WebRtcPeer::Answer(std::stop_token st) {
    Shared& s = *shared_;
    const auto limit = s.settings.actionLimit;
    auto fail = [](AnswerStep step, std::string message) { return std::unexpected(AnswerError{step, std::move(message)}); };

    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    if (s.offer.sdp.empty() || gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(s.offer.sdp.data()),
                                     static_cast<guint>(s.offer.sdp.size()), sdp) != GST_SDP_OK) {
        gst_sdp_message_free(sdp);
        return fail(AnswerStep::SetRemote, "not a session description");
    }
    // Takes over the parsed message, so from here freeing the description frees both.
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    auto applied = gst::Await([&](GstPromise* p) { g_signal_emit_by_name(s.webrtc, "set-remote-description", offer, p); },
                              limit);
    gst_webrtc_session_description_free(offer);
    // Two kinds of failure: no usable reply came from the promise, or webrtcbin replied with an
    // error.
    if (!applied) return fail(AnswerStep::SetRemote, applied.error().message());
    if (auto e = applied->error()) return fail(AnswerStep::SetRemote, *e);

    auto created = gst::Await([&](GstPromise* p) { g_signal_emit_by_name(s.webrtc, "create-answer", nullptr, p); }, limit);
    if (!created) return fail(AnswerStep::CreateAnswer, created.error().message());
    if (auto e = created->error()) return fail(AnswerStep::CreateAnswer, *e);
    // The structure hands out a copy, which is ours to free after it has been set.
    GstWebRTCSessionDescription* answer = nullptr;
    if (const GstStructure* reply = created->structure(); reply && gst_structure_has_field(reply, "answer"))
        gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    // webrtcbin takes some texts that are no description at all and then answers with nothing.
    if (!answer) return fail(AnswerStep::CreateAnswer, "no session description");

    // Setting the local description is what starts candidate gathering, hence the wait further
    // down.
    auto set = gst::Await([&](GstPromise* p) { g_signal_emit_by_name(s.webrtc, "set-local-description", answer, p); },
                          limit);
    gst_webrtc_session_description_free(answer);
    if (!set) return fail(AnswerStep::SetLocal, set.error().message());
    if (auto e = set->error()) return fail(AnswerStep::SetLocal, *e);

    // A closed secure transport is how a hang-up shows first.
    GArray* transceivers = nullptr;
    // Done here and not in Create because the transports come with the descriptions. Bundled
    // transceivers can share one transport, which is then watched more than once.
    g_signal_emit_by_name(s.webrtc, "get-transceivers", &transceivers);
    if (transceivers) {
        for (guint i = 0; i < transceivers->len; ++i) {
            // Borrowed from the array, while the sender and transport read below are new
            // references to release.
            GstWebRTCRTPTransceiver* t = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
            GstWebRTCRTPSender* sender = nullptr;
            g_object_get(t, "sender", &sender, nullptr);
            if (!sender) continue;
            GstWebRTCDTLSTransport* transport = nullptr;
            g_object_get(sender, "transport", &transport, nullptr);
            if (transport) {
                gst::Connect(transport, "notify::state", &OnDtlsState, shared_);
                gst_object_unref(transport);
            }
            gst_object_unref(sender);
        }
        g_array_unref(transceivers);
    }

    // Wait for gathering to complete; past the limit the candidates found so far will do.
    {
        std::unique_lock lock(s.mutex);
        // The state is checked before sleeping, so gathering that has already finished costs no
        // wait. The result is ignored because a timeout is acceptable; a stop is told apart below.
        s.gatheringChanged.wait_for(lock, st, s.settings.gatherLimit, [&] {
            GstWebRTCICEGatheringState state{};
            g_object_get(s.webrtc, "ice-gathering-state", &state, nullptr);
            return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
        });
    }
    if (st.stop_requested()) return fail(AnswerStep::Gather, "the call ended while gathering candidates");
    // Read back instead of reusing the answer from above, since this description also holds the
    // candidates gathered meanwhile.
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(s.webrtc, "local-description", &local, nullptr);
    if (!local) return fail(AnswerStep::SetLocal, "no local description");
    gst::CharPtr text(gst_sdp_message_as_text(local->sdp));
    gst_webrtc_session_description_free(local);
    std::string answerText = NameLocalTrack(text.get(), kStreamId, kTrackId);
    // The candidates travel inside this text, so without one the caller would have no address to
    // connect to.
    if (CountCandidates(answerText) == 0) return fail(AnswerStep::Gather, "no ICE candidates gathered");
    return answerText;
}

// The bytes are copied, so the caller may reuse its packet buffer at once, as Sender does.
// GStreamer counts durations in nanoseconds: 10 ms becomes 10,000,000. Sending must have stopped
// before the peer is destroyed, because the appsrc goes with the pipeline.
void WebRtcPeer::Send(std::span<const std::uint8_t> packet, std::chrono::nanoseconds duration) {
    if (shared_->closed.load()) return;
    GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
    GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration.count());
    gst_app_src_push_buffer(GST_APP_SRC(shared_->appsrc), buffer);  // takes the buffer; leaky, never waits
}

}  // namespace virerud::intercom
