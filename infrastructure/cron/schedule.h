#pragma once
// Cron schedules with a seconds field, in the local time zone.
//
// An expression has six space-separated fields, all required:
//
//   second minute hour day-of-month month day-of-week
//   0-59   0-59   0-23 1-31         1-12  0-6 (0 = Sunday)
//
// Each field is "*", a value, a range "a-b", a list "a,b,c", or any of these
// with a step ("*/15", "10-40/5", "5/10" = from 5 to the maximum by 10).
// Months and days of the week may be written by name (JAN-DEC, SUN-SAT, any
// letter case). "?" in a day field means any day. When both day fields are
// restricted, a day matches either; when one is "*" or "?", both must match.
//
// Descriptors: "@yearly" (or "@annually"), "@monthly", "@weekly", "@daily"
// (or "@midnight"), "@hourly", and "@every <duration>" ("@every 1s",
// "@every 1m", "@every 1h30m"), which fires at that interval from the moment
// the job is added, in whole seconds (at least one).
//
// Thread safety: a Schedule is immutable once parsed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "pkg/xerrors/error.h"
#include "pkg/xsync/clock.h"

namespace cron {

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation time strictly after `t` (at whole seconds), or the
  // zero time point when there is none within five years.
  virtual xsync::WallTime Next(xsync::WallTime t) const = 0;
};

// Parses an expression or a descriptor (see above).
xerrors::Result<std::shared_ptr<const Schedule>> Parse(std::string_view expr);

// The fields of a parsed expression, one bit per allowed value; bit 63 marks
// a field written as "*" or "?".
struct FieldSchedule final : Schedule {
  uint64_t second = 0, minute = 0, hour = 0, dom = 0, month = 0, dow = 0;
  xsync::WallTime Next(xsync::WallTime t) const override;
};

// "@every": a fixed interval, in whole seconds.
struct ConstantDelaySchedule final : Schedule {
  std::chrono::seconds delay{1};
  xsync::WallTime Next(xsync::WallTime t) const override;
};

}  // namespace cron
