#pragma once
// The operator's persisted state: row 1 of the table "stats" (expected state
// and the stored fingerprint), in the layout existing database files have:
// id, created_at, updated_at, deleted_at (times as "2006-01-02
// 15:04:05.999999999-07:00" text), is_running, un_reloadable_config_md_str.
//
// Thread safety: calls are serialised by the database.

#include <cstdint>
#include <memory>
#include <string>

#include "infrastructure/sql/sqlite/sqlite.h"
#include "pkg/xerrors/error.h"
#include "pkg/xsync/clock.h"

namespace atsop {

inline constexpr const char kUnknownFingerprint[] = "UNKNOWN";

struct Stat {
  int32_t IsRunning = 1;  // 1 running, 2 stopped
  std::string UnReloadableConfigMdStr = kUnknownFingerprint;
};

class StatStore {
 public:
  StatStore(std::shared_ptr<sqlite::Database> db, xsync::Clock& clock) : db_(std::move(db)), clock_(clock) {}

  // Creates the table or adds the columns it lacks.
  xerrors::Error Migrate();
  // Row 1; sqlite::RecordNotFound when it is missing.
  xerrors::Result<Stat> Read();
  // Updates row 1, or creates it.
  xerrors::Error Write(const Stat& stat);

 private:
  std::string Now() const;
  std::shared_ptr<sqlite::Database> db_;
  xsync::Clock& clock_;
};

// "2006-01-02 15:04:05.999999999-07:00" in local time, trailing zeros of the
// fraction dropped.
std::string FormatStatTime(xsync::WallTime t);

}  // namespace atsop
