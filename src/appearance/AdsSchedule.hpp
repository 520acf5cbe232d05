#pragma once
// The advertising the display shows between visits: a timed list inside its dated window and a
// default image outside it. The window's dates are read in the board's local time, like every
// other time of the lane.

#include "appearance/ClockText.hpp"

#include <optional>
#include <string>
#include <vector>

namespace virerud::logger { class LoggerSync; }

namespace virerud::appearance {

// The gate's advertising settings as fetched.
struct AdsSettings {
    std::string defaultAdsUrl;
    std::vector<std::string> timedAdsUrl;
    std::string startDate;  // "DD-MM-YYYY HH:MM:SS"
    std::string stopDate;
};

struct TimedAds {
    std::vector<std::string> urls;
    Instant start;
    Instant end;
};

// What the display client is given at start.
struct AdsPlan {
    std::optional<std::string> defaultAds;  // absent: the client keeps its own
    std::optional<TimedAds> timed;          // absent: only the default is ever shown
};

// A date that does not read logs "ads_start_date invalid:" or "ads_stop_date invalid:" with the
// error and becomes the earliest instant: an unreadable stop date therefore never shows the list.
AdsPlan PlanAds(const AdsSettings& settings, logger::LoggerSync& log);

}  // namespace virerud::appearance
