/*
 * Turns the fetched advertising settings into the display's plan, leaving out the default image or
 * the timed list when its setting is empty.
 */
#include "appearance/AdsSchedule.hpp"

#include "lib/logger/LoggerSync.hpp"

namespace virerud::appearance {

namespace {

Instant DateOrEarliest(const std::string& text, const char* label, logger::LoggerSync& log) {
    auto parsed = ParseLocalDateTime(text);
    if (parsed) return *parsed;
    log.Error(label, parsed.error().text);
    return Instant::min();
}

}  // namespace

AdsPlan PlanAds(const AdsSettings& settings, logger::LoggerSync& log) {
    // Both dates are read even when there is no timed list, so an empty or malformed one is logged
    // regardless.
    const Instant start = DateOrEarliest(settings.startDate, "ads_start_date invalid:", log);
    const Instant end = DateOrEarliest(settings.stopDate, "ads_stop_date invalid:", log);
    AdsPlan plan;
    if (!settings.defaultAdsUrl.empty()) plan.defaultAds = settings.defaultAdsUrl;
    if (!settings.timedAdsUrl.empty()) plan.timed = TimedAds{settings.timedAdsUrl, start, end};
    return plan;
}

}  // namespace virerud::appearance
