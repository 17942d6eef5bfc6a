// Schedules of saved Jobs: checking a submitted schedule, the next start
// after a moment, and the one-line summary.
//
// Every schedule is read in a named IANA zone, resolved through ICU's zone
// database (GCC 12's <chrono> has none). Daily and weekly starts are
// rebuilt from the calendar date each time, so they keep their local time
// across daylight-saving changes; interval and hourly steps are elapsed
// time. A local time that a change skips or repeats resolves as ICU's
// calendar resolves it. All functions are pure and thread-safe.
#ifndef MIRELO_PIPELINES_SCHEDULE_H_
#define MIRELO_PIPELINES_SCHEDULE_H_

#include <string>
#include <string_view>

#include "encerr/result.h"
#include "pipelines/records.h"
#include "timex/timex.h"

namespace mirelo::pipelines {

// Checks and normalises a submitted schedule; now is the moment the final
// Next check is computed from. Every refusal is "invalid_parameter".
Result<Schedule> NormalizeSchedule(const Schedule& in, timex::TimePoint now);

// The weekday number (0 Sunday .. 6 Saturday) of a day word or digit.
Result<int> ParseWeekday(std::string_view text);

// The first start strictly after from, in UTC. Expects a normalised
// schedule; an unknown zone or kind is refused.
Result<timex::TimePoint> Next(const Schedule& s, timex::TimePoint from);

// "Every day at 9:30 AM" and the like.
std::string Summary(const Schedule& s);

// True when ICU knows the zone as a system zone id (so "Etc/Unknown",
// which ICU hands back for names it does not know, never passes).
bool KnownZone(std::string_view zone);

}  // namespace mirelo::pipelines

#endif  // MIRELO_PIPELINES_SCHEDULE_H_
