#pragma once
// The client of the customer display's front end: one POST per screen with everything the screen
// shows. It remembers the last screen and its values so the screen can be sent again unchanged
// when only the light/dark mode or the advertising changes.

#include "common/Result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "display/Screens.hpp"
#include "lane/IndicatorLights.hpp"
#include "platform/http/HttpClient.hpp"

namespace virerud::display {

class ApiUI {
public:
    // The screen last sent; distinct from the lane flags' progress state.
    enum class State : int { Standby = 0, Wait = 1, Payment = 2, GateIn = 3, GateOut = 4, Alert = 5 };
    using Instant = std::chrono::system_clock::time_point;

    // A display request that gets no answer within this time fails.
    static constexpr std::chrono::milliseconds kRequestTimeout{5000};

    explicit ApiUI(std::string baseUrl);
    ~ApiUI();
    ApiUI(const ApiUI&) = delete;
    ApiUI& operator=(const ApiUI&) = delete;

    Result<> Standby();
    Result<> Wait(const std::string& message, const std::string& customCode);
    Result<> Payment(PaymentValues values);
    Result<> GateIn(GateInValues values);
    Result<> GateOut(GateOutValues values);
    Result<> Alert(const std::string& message, const std::string& customCode, const std::string& iconUrl);
    Result<> Indicator(const lane::IndicatorLights& lights);
    Result<> RestartUIService();
    // Sends the payment screen again with a QR code, but only while the payment screen is shown.
    Result<> ShowQRIS(PaymentValues values);
    // Sends the current screen again with its remembered values and the current mode and ads.
    void RefreshCurrentUI();
    // The timed list inside its window (both ends included) when it is not empty, else the default.
    std::vector<std::string> GetCurrentAds();

    void SetBaseUrl(std::string url);
    void SetVersion(std::string version);
    void SetAdsConfig(bool status, std::int64_t width, std::int64_t height);
    void SetModeGetter(std::function<std::string()> getter);
    void SetMonitorStateGetter(std::function<bool()> getter);
    void SetTimedAds(Instant start, Instant end);
    void SetDefaultAds(std::string url);
    void SetAdsSource(std::vector<std::string> urls);
    void SetState(State state);
    State GetState();

private:
    // The texts of one screen operation in the log.
    struct Screen {
        const char* path;
        const char* skipLine;
        const char* requestLine;
        const char* bodyLabel;
        const char* marshalLabel;
        std::string successLine;
    };

    // The screens with their times already as display texts.
    Result<> SendStandby();
    Result<> SendWait(const std::string& message, const std::string& customCode);
    Result<> SendPayment(const PaymentValues& v);
    Result<> SendGateIn(const GateInValues& v);
    Result<> SendGateOut(const GateOutValues& v);
    Result<> SendAlert(const std::string& message, const std::string& customCode, const std::string& iconUrl);

    // Runs one screen request: display check, request line, remembered values and body built
    // under the lock (by `fill`), then the POST with the lock released.
    Result<> SendScreen(const Screen& screen, State state, const std::function<void(nlohmann::json&)>& fill);
    bool MonitorOn();
    // One display request with the time limit; called without the lock.
    http::HttpResult Post(const std::string& url, const char* contentType, std::string body);
    void AddCommonFields(nlohmann::json& body);  // mutex held
    std::vector<std::string> CurrentAdsLocked(Instant now) const;

    std::mutex mutex_;
    std::unique_ptr<http::HttpClient> client_;

    std::string baseUrl;
    State state = State::Standby;
    std::function<std::string()> modeGetter;
    std::function<bool()> MonitorStateGetter;
    std::vector<std::string> adsSource;
    std::string defaultAds;
    Instant startTimeAds{};
    Instant endTimeAds{};
    bool adsStatus = false;
    std::int64_t adsWidth = 0;
    std::int64_t adsHeight = 0;
    std::string lastMessage;
    std::string lastCustomCode;
    std::string lastLP;
    std::string lastTimeIn;
    std::string lastTimeOut;
    std::string lastDuration;
    std::string lastPrice;
    std::string lastFine;
    std::string lastTotalPrice;
    std::string lastQris;
    std::string lastQrisMessage;
    std::string lastMemberName;
    std::string lastImg_1;
    std::string lastImg_2;
    std::string lastImg_3;
    std::string lastIconUrl;
    std::string lastCardBalance;
    std::string version;
};

std::unique_ptr<ApiUI> NewApiUI(std::string baseUrl);

// The form of the message in a log line: every line break becomes "|".
std::string OneLine(const std::string& message);

}  // namespace virerud::display
