/*
 * Turns cron text into schedules and computes their next activation in local time. Parse splits
 * the text on white space and sends "@" forms to ParseDescriptor, which either feeds an equivalent
 * six-field text back to Parse or builds a fixed interval. In the six-field case every field
 * becomes a 64-bit mask, one bit per allowed value, built by ParseField from the ranges that
 * ParseRange reads. FieldSchedule::Next then tests the masks from month down to second, moving
 * time forward until all of them match.
 */
#include "infrastructure/cron/schedule.h"

#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/xduration/xduration.h"

namespace cron {

namespace {

// The largest field value is 59, so bit 63 can never be mistaken for a value.
constexpr uint64_t kStarBit = uint64_t{1} << 63;

// Inclusive limits of a field. A name's value is `min` plus its index, so "jan" is 1 and "sun" is
// 0.
struct Bounds {
  int min;
  int max;
  const char* const* names;  // null-terminated list starting at `min`, or null
};

const char* const kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul",
                                   "aug", "sep", "oct", "nov", "dec", nullptr};
const char* const kDowNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

const Bounds kSeconds{0, 59, nullptr};
const Bounds kMinutes{0, 59, nullptr};
const Bounds kHours{0, 23, nullptr};
const Bounds kDom{1, 31, nullptr};
const Bounds kMonths{1, 12, kMonthNames};
const Bounds kDow{0, 6, kDowNames};

// Keeps empty pieces and returns at least one, so element 0 can be read without a check. "1,,2"
// yields an empty middle piece, which ParseInt then rejects. The views point into `s`, which must
// outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// Unlike Split, runs of white space count as one separator and empty pieces are dropped. The cast
// is needed because std::isspace is undefined for negative char values.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

xerrors::Result<int> ParseInt(std::string_view expr) {
  if (expr.empty()) return xerrors::Error::Plain(fmt::format("failed to parse int from {}", expr));
  int v = 0;
  for (char c : expr) {
    // Tested before multiplying: `v` is at most 100000 here, so the result stays at or below
    // 1000009 and cannot overflow. Signs are refused too, as only digits pass.
    if (c < '0' || c > '9' || v > 100000) {
      return xerrors::Error::Plain(fmt::format("failed to parse int from {}", expr));
    }
    v = v * 10 + (c - '0');
  }
  return v;
}

// Tries the names first, ignoring case, then falls back to a number, so "MON" and "1" both give 1
// in the day-of-week field.
xerrors::Result<int> ParseValue(std::string_view expr, const Bounds& b) {
  if (b.names) {
    std::string lower(expr);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int i = 0; b.names[i]; ++i) {
      if (lower == b.names[i]) return b.min + i;
    }
  }
  return ParseInt(expr);
}

// One comma-separated part of a field: "*", "?", "a", "a-b", with "/step".
xerrors::Result<uint64_t> ParseRange(std::string_view expr, const Bounds& b, bool allow_question) {
  auto range_and_step = Split(expr, '/');
  if (range_and_step.size() > 2) return xerrors::Error::Plain(fmt::format("too many slashes: {}", expr));
  auto low_high = Split(range_and_step[0], '-');
  int start, end;
  uint64_t extra = 0;
  bool single = false;
  // A wildcard covers the full range and also carries the star bit, which DayMatches needs to tell
  // "*" from a list that happens to name every day.
  if (low_high[0] == "*" || low_high[0] == "?") {
    if (low_high[0] == "?" && !allow_question) {
      return xerrors::Error::Plain(fmt::format("\"?\" is only allowed in a day field: {}", expr));
    }
    if (low_high.size() > 1) return xerrors::Error::Plain(fmt::format("too many hyphens: {}", expr));
    start = b.min;
    end = b.max;
    extra = kStarBit;
  } else {
    auto s = ParseValue(low_high[0], b);
    if (!s.ok()) return s.error();
    start = *s;
    if (low_high.size() == 1) {
      end = start;
      single = true;
    } else if (low_high.size() == 2) {
      auto e = ParseValue(low_high[1], b);
      if (!e.ok()) return e.error();
      end = *e;
    } else {
      return xerrors::Error::Plain(fmt::format("too many hyphens: {}", expr));
    }
  }
  int step = 1;
  if (range_and_step.size() == 2) {
    auto st = ParseInt(range_and_step[1]);
    if (!st.ok()) return st.error();
    step = *st;
    if (single) end = b.max;  // "N/step" runs from N to the maximum
    if (step > 1) extra = 0;
  }
  // These checks keep every shift below between 0 and 59, and a zero step would make the loop
  // endless. For seconds "5/10" has start 5 and end 59, giving 5, 15, 25, 35, 45 and 55.
  if (start < b.min) {
    return xerrors::Error::Plain(fmt::format("beginning of range ({}) below minimum ({}): {}", start, b.min, expr));
  }
  if (end > b.max) {
    return xerrors::Error::Plain(fmt::format("end of range ({}) above maximum ({}): {}", end, b.max, expr));
  }
  if (start > end) {
    return xerrors::Error::Plain(fmt::format("beginning of range ({}) beyond end of range ({}): {}", start, end, expr));
  }
  if (step <= 0) return xerrors::Error::Plain(fmt::format("step of range should be a positive number: {}", expr));
  uint64_t bits = 0;
  for (int i = start; i <= end; i += step) bits |= uint64_t{1} << i;
  return bits | extra;
}

// Joins the masks of the comma-separated parts; overlapping parts do no harm, and the first bad
// part fails the whole field.
xerrors::Result<uint64_t> ParseField(std::string_view field, const Bounds& b, bool allow_question) {
  uint64_t bits = 0;
  for (auto part : Split(field, ',')) {
    auto r = ParseRange(part, b, allow_question);
    if (!r.ok()) return r.error();
    bits |= *r;
  }
  return bits;
}

xerrors::Result<std::shared_ptr<const Schedule>> ParseDescriptor(std::string_view expr) {
  // The texts passed here do not start with "@", so the call back into Parse goes no deeper.
  auto fixed = [](const char* six) -> xerrors::Result<std::shared_ptr<const Schedule>> { return Parse(six); };
  if (expr == "@yearly" || expr == "@annually") return fixed("0 0 0 1 1 *");
  if (expr == "@monthly") return fixed("0 0 0 1 * *");
  if (expr == "@weekly") return fixed("0 0 0 * * 0");
  if (expr == "@daily" || expr == "@midnight") return fixed("0 0 0 * * *");
  if (expr == "@hourly") return fixed("0 0 * * * *");
  constexpr std::string_view kEvery = "@every ";
  if (expr.starts_with(kEvery)) {
    auto d = xduration::Parse(expr.substr(kEvery.size()));
    if (!d.ok()) {
      return xerrors::Error::Plain(fmt::format("failed to parse duration {}: {}", expr, d.error().ToString()));
    }
    auto s = std::make_shared<ConstantDelaySchedule>();
    // The cast drops the fraction, so 1.9 s becomes 1 s. Anything below one second is raised to
    // one, because a zero delay would let Next return a time that is not after its argument.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*d);
    s->delay = secs < std::chrono::seconds(1) ? std::chrono::seconds(1) : secs;
    return std::shared_ptr<const Schedule>(std::move(s));
  }
  return xerrors::Error::Plain(fmt::format("unrecognized descriptor: {}", expr));
}

// ---------------------------------------------------------------------------
// Calendar arithmetic in local time

std::tm Local(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Takes the raw tm units: years since 1900 and months from 0. mktime normalises values past the
// end, so month 12 becomes January of the next year, and -1 lets it work out daylight saving for
// that date.
time_t MakeLocal(int year, int mon, int mday, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year;
  tm.tm_mon = mon;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

bool Has(uint64_t bits, int v) { return (bits >> v) & 1; }

// With a wildcard on either side both masks must match, which leaves the restricted field to
// decide. Otherwise one is enough: day 13 with weekday 5 matches every 13th and every Friday.
bool DayMatches(const FieldSchedule& s, const std::tm& tm) {
  bool dom = Has(s.dom, tm.tm_mday);
  bool dow = Has(s.dow, tm.tm_wday);
  if ((s.dom & kStarBit) || (s.dow & kStarBit)) return dom && dow;
  return dom || dow;
}

}  // namespace

xerrors::Result<std::shared_ptr<const Schedule>> Parse(std::string_view expr) {
  auto fields = Fields(expr);
  if (fields.empty()) return xerrors::Error::Plain("empty expression");
  if (fields[0].starts_with("@")) {
    // Descriptors keep their single blank form: "@every 1s".
    std::string joined(fields[0]);
    for (size_t i = 1; i < fields.size(); ++i) joined += " " + std::string(fields[i]);
    return ParseDescriptor(joined);
  }
  if (fields.size() != 6) {
    return xerrors::Error::Plain(fmt::format("expected exactly 6 fields, found {}: [{}]", fields.size(), expr));
  }
  auto s = std::make_shared<FieldSchedule>();
  // Pairs each field, in the order it is written, with its mask, its limits and whether "?" is
  // accepted there.
  struct Step {
    uint64_t* out;
    const Bounds* bounds;
    bool question;
  } steps[] = {
      {&s->second, &kSeconds, false}, {&s->minute, &kMinutes, false}, {&s->hour, &kHours, false},
      {&s->dom, &kDom, true},         {&s->month, &kMonths, false},   {&s->dow, &kDow, true},
  };
  for (size_t i = 0; i < 6; ++i) {
    auto r = ParseField(fields[i], *steps[i].bounds, steps[i].question);
    if (!r.ok()) return r.error();
    *steps[i].out = *r;
  }
  return std::shared_ptr<const Schedule>(std::move(s));
}

// Works from the largest unit to the smallest. The first time a unit has to move, the smaller ones
// are set to their start, and `added` records that this is done. For "0 0 0 * * ?" from
// 06:13:20.250, the search starts at 06:13:21, drops to 06:00:00 since hour 6 does not match, then
// steps by hours to 00:00:00 of the next day.
xsync::WallTime FieldSchedule::Next(xsync::WallTime from) const {
  using std::chrono::seconds;
  // Start at the next whole second.
  auto base = std::chrono::floor<seconds>(from) + seconds(1);
  time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(base));
  bool added = false;
  std::tm tm = Local(t);
  // Ends the search for dates that never come, such as 30 February. A step into a new year goes
  // through `wrap`, where the limit is tested.
  const int year_limit = tm.tm_year + 5;

// When a unit rolls over, a larger one has changed and may no longer match, so the tests start
// again from the month.
wrap:
  tm = Local(t);
  if (tm.tm_year > year_limit) return xsync::WallTime{};

  while (!Has(month, tm.tm_mon + 1)) {
    if (!added) {
      added = true;
      t = MakeLocal(tm.tm_year, tm.tm_mon, 1, 0, 0, 0);
      tm = Local(t);
    }
    // Bits count months from 1 and tm_mon from 0, hence the +1 in the test. Here the +1 moves to
    // the first of the next month.
    t = MakeLocal(tm.tm_year, tm.tm_mon + 1, 1, 0, 0, 0);
    tm = Local(t);
    if (tm.tm_mon == 0) goto wrap;
  }
  while (!DayMatches(*this, tm)) {
    if (!added) {
      added = true;
      t = MakeLocal(tm.tm_year, tm.tm_mon, tm.tm_mday, 0, 0, 0);
      tm = Local(t);
    }
    // Steps by calendar day, not by 86400 seconds, because a local day can be 23 or 25 hours long.
    // Day 32 of January becomes 1 February, which triggers the restart.
    t = MakeLocal(tm.tm_year, tm.tm_mon, tm.tm_mday + 1, 0, 0, 0);
    tm = Local(t);
    if (tm.tm_mday == 1) goto wrap;
  }
  while (!Has(hour, tm.tm_hour)) {
    if (!added) {
      added = true;
      t = MakeLocal(tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, 0, 0);
    }
    // Steps by elapsed time, so an hour skipped by a clock change is not seen: after 01:00 may
    // come 03:00, and a schedule for hour 2 goes on to a later day.
    t += 3600;
    tm = Local(t);
    if (tm.tm_hour == 0) goto wrap;
  }
  while (!Has(minute, tm.tm_min)) {
    if (!added) {
      added = true;
      t -= tm.tm_sec;
    }
    t += 60;
    tm = Local(t);
    if (tm.tm_min == 0) goto wrap;
  }
  while (!Has(second, tm.tm_sec)) {
    // Nothing lies below seconds, so there is nothing to reset before stepping.
    added = true;
    t += 1;
    tm = Local(t);
    if (tm.tm_sec == 0) goto wrap;
  }
  return xsync::WallTime(std::chrono::seconds(t));
}

// Counts from the whole second, so the first wait can be shorter than `delay`: from 20.250 with a
// delay of 1 s the result is 21.000. It is still later than `t`, as `delay` is at least one second
// when it comes from the parser.
xsync::WallTime ConstantDelaySchedule::Next(xsync::WallTime t) const {
  return std::chrono::floor<std::chrono::seconds>(t) + delay;
}

}  // namespace cron
