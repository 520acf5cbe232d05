#pragma once
// The gate's parameters as the back end's gate list gives them: identity and behaviour (`Gate`)
// and pins, device identifiers and timings (`Pinout`). Filled once at start, changed afterwards
// only by remote property updates; one reader/writer lock guards both.

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace virerud::backend {

// What the lane is for, read from the gate type's wire text: an entry ("in"), an exit ("out"),
// or neither (any other text: the lane registers no visit).
enum class LaneKind { Entry, Exit, Other };

inline LaneKind LaneKindOf(const std::string& type) {
    if (type == "in") return LaneKind::Entry;
    if (type == "out") return LaneKind::Exit;
    return LaneKind::Other;
}

struct Gate {
    std::string GateID;
    std::string Name;
    std::string Type;  // "in" or "out" as the back end sends it; the lane reads Kind()
    LaneKind Kind() const { return LaneKindOf(Type); }
    std::string VehicleType;
    std::int64_t LocationID = 0;
    std::string LocationName;
    std::string BridgeBaseUrl;
    std::int64_t MaxOpenedGateDuration = 0;  // seconds
    std::int64_t MaxLifeCycleDuration = 0;   // seconds
    std::string GateLockState;               // "lock" keeps the barrier open
    std::string UiBaseUrl;
    std::string WebserverBaseUrl;
    std::int64_t CheckLprDelay = 0;            // milliseconds
    std::int64_t VirerudDelayCheckXendit = 30;  // seconds
    bool HO = false;
    bool STIDisable = false;
    std::string BaseUrl;  // "ip"
    std::string VersionUpdateUrl;
    std::string VersionService2UpdateUrl;
    std::string VersionFEUpdateURL;
    std::int64_t OTAFEDownload = 60;  // minutes
    std::string OTAFESchedule;
    std::string DarkModeTime = "18:00:00 - 04:59:59";
    std::int64_t MainEngineCheckDelay = 60;  // minutes
    bool ShowAds = true;
    std::int64_t AdsWidth = 1237;
    std::int64_t AdsHeight = 103;
    std::string AdsStartDate = "01-01-2025 01:00:00";
    std::string AdsStopDate = "31-12-2025 23:59:59";
    std::string MainEngineBaseUrl;
    std::string DefaultAdsUrl;
    std::vector<std::string> TimedAdsUrl;
    std::int64_t RestartFeDelay = 3;  // seconds
    bool IsOrlo = false;
    std::int64_t SampleRate = 48000;
    std::int64_t FrameSize = 480;
    std::int64_t ChannelsIntercom = 1;
    std::int64_t OpusWriteDuration = 10;  // milliseconds
    float InputGain = 20.0f;
    float OutputGain = 1.0f;
};

struct Pinout {
    std::int64_t Loop1 = 0;
    std::int64_t Loop2 = 0;
    std::int64_t LimitUp = 0;
    std::int64_t LimitDown = 0;
    std::int64_t Relay1 = 0;
    std::int64_t Relay2 = 0;
    std::int64_t Relay3 = 0;
    std::int64_t Relay4 = 0;
    std::int64_t Relay5 = 0;
    std::int64_t Emergency = 0;
    std::int64_t Ticket = 0;
    std::int64_t QREndpoint = 0;
    std::int64_t QRVID = 0;
    std::int64_t QRPID = 0;
    std::int64_t PrinterVID = 0;
    std::int64_t PrinterPID = 0;
    std::string STIKey;  // card reader key: a secret, never logged
    std::string STIPort;
    std::int64_t Loop2DebouncingTime = 0;  // milliseconds
    std::int64_t RelayOpenDuration = 0;    // milliseconds
    std::int64_t RelayCloseDuration = 0;   // milliseconds
};

// Both records behind one reader/writer lock. Readers copy what they need under the read side
// instead of keeping references into the records.
class GateParameters {
public:
    Gate gate() const {
        std::shared_lock lock(mutex_);
        return gate_;
    }
    Pinout pinout() const {
        std::shared_lock lock(mutex_);
        return pinout_;
    }
    template <class F> auto Read(F&& f) const {
        std::shared_lock lock(mutex_);
        return f(gate_, pinout_);
    }
    template <class F> auto Write(F&& f) {
        std::unique_lock lock(mutex_);
        return f(gate_, pinout_);
    }

private:
    mutable std::shared_mutex mutex_;
    Gate gate_;
    Pinout pinout_;
};

}  // namespace virerud::backend
