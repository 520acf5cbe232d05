#pragma once

#include <ctime>

namespace virerud::common {

// The instant at which the local clock shows the given date and time (tm_isdst is ignored: the
// zone decides). Unlike mktime, this never reloads the zone: glibc re-reads TZ and swaps its
// cached zone name on every mktime, unseen by other threads converting at the same time. Only
// the fields' calendar values are read; they may be out of range as for mktime (31 March + 1 day
// is 1 April). A time the clock skips when it moves forward is read with the offset before the
// change; a time it shows twice when it moves back is the first of the two.
std::time_t LocalToTime(const std::tm& local);

// Loads the local zone once. Called before any thread starts, so that the first conversion's
// fill of glibc's zone cache is seen by every thread that converts later.
void LoadLocalZone();

}  // namespace virerud::common
