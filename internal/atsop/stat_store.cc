/*
 * Keeps one status record, a running flag and a config fingerprint, in a single row of the SQLite
 * table `stats`. Migrate has to succeed first, since Read and Write name columns that an older
 * table may lack. Both work on the fixed row id and skip a row whose `deleted_at` is set. Without
 * a database, all three return an error.
 */
#include "internal/atsop/stat_store.h"

#include <time.h>

#include <cstdio>
#include <set>

namespace atsop {

namespace {

constexpr int64_t kRowID = 1;

}  // namespace

std::string FormatStatTime(xsync::WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Borrowing
  // one second keeps the fraction positive: -1 ns becomes second -1 plus 999999999 ns.
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    // Trailing zeros go, so half a second prints as ".5". The loop stops before the dot because
    // frac is not zero here.
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  const long off = tm.tm_gmtoff;
  char z[48];
  // The sign is printed apart from the absolute offset, so hours and minutes both stay positive:
  // -12600 seconds gives "-03:30".
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', (off < 0 ? -off : off) / 3600,
                ((off < 0 ? -off : off) % 3600) / 60);
  return out + z;
}

std::string StatStore::Now() const { return FormatStatTime(clock_.WallNow()); }

xerrors::Error StatStore::Migrate() {
  if (!db_) return xerrors::Error::Plain("no database");
  auto created = db_->Exec(
      "CREATE TABLE IF NOT EXISTS `stats` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,"
      "`updated_at` datetime,`deleted_at` datetime,`is_running` integer,`un_reloadable_config_md_str` text)");
  if (!created.ok()) return created.error();
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, and SQLite's ADD has no such
  // guard, so the present columns are read first.
  std::set<std::string> columns;
  auto err = db_->Query("SELECT name FROM pragma_table_info('stats')", {}, [&](const sqlite::Row& row) {
    columns.insert(row.Text(0));
    return xerrors::Error();
  });
  if (err) return err;
  // Each missing column by its own fixed statement (statements are constants).
  if (!columns.count("created_at")) {
    if (auto r = db_->Exec("ALTER TABLE `stats` ADD `created_at` datetime"); !r.ok()) return r.error();
  }
  if (!columns.count("updated_at")) {
    if (auto r = db_->Exec("ALTER TABLE `stats` ADD `updated_at` datetime"); !r.ok()) return r.error();
  }
  if (!columns.count("deleted_at")) {
    if (auto r = db_->Exec("ALTER TABLE `stats` ADD `deleted_at` datetime"); !r.ok()) return r.error();
  }
  if (!columns.count("is_running")) {
    if (auto r = db_->Exec("ALTER TABLE `stats` ADD `is_running` integer"); !r.ok()) return r.error();
  }
  if (!columns.count("un_reloadable_config_md_str")) {
    if (auto r = db_->Exec("ALTER TABLE `stats` ADD `un_reloadable_config_md_str` text"); !r.ok()) return r.error();
  }
  // Comes last because an older table may only now have gained `deleted_at`.
  auto index = db_->Exec("CREATE INDEX IF NOT EXISTS `idx_stats_deleted_at` ON `stats`(`deleted_at`)");
  return index.ok() ? xerrors::Error() : index.error();
}

xerrors::Result<Stat> StatStore::Read() {
  if (!db_) return xerrors::Error::Plain("no database");
  auto row = db_->QueryRow(
      "SELECT `is_running`, `un_reloadable_config_md_str` FROM `stats` WHERE id = ? AND `deleted_at` IS NULL "
      "ORDER BY `id` LIMIT 1",
      {kRowID});
  if (!row.ok()) return row.error();
  return Stat{static_cast<int32_t>(row->Int(0)), row->Text(1)};
}

xerrors::Error StatStore::Write(const Stat& stat) {
  if (!db_) return xerrors::Error::Plain("no database");
  auto count = db_->QueryRow("SELECT count(*) FROM `stats` WHERE id = ? AND `deleted_at` IS NULL", {kRowID});
  // A failed count is taken as no live row: the insert is still tried, and the count's error is
  // returned even if that insert succeeds.
  int64_t n = count.ok() ? count->Int(0) : 0;
  const std::string now = Now();
  if (n > 0) {
    auto r = db_->Exec(
        "UPDATE `stats` SET `is_running` = ?, `un_reloadable_config_md_str` = ?, `updated_at` = ? "
        "WHERE id = ? AND `deleted_at` IS NULL",
        {int64_t{stat.IsRunning}, stat.UnReloadableConfigMdStr, now, kRowID});
    return r.ok() ? xerrors::Error() : r.error();
  }
  // A soft-deleted row still holds the id, so a plain INSERT would hit the primary key. REPLACE
  // overwrites it with a live row and a new `created_at`.
  auto r = db_->Exec(
      "INSERT OR REPLACE INTO `stats` (`id`, `created_at`, `updated_at`, `deleted_at`, `is_running`, "
      "`un_reloadable_config_md_str`) VALUES (?, ?, ?, NULL, ?, ?)",
      {kRowID, now, now, int64_t{stat.IsRunning}, stat.UnReloadableConfigMdStr});
  if (!r.ok()) return r.error();
  return count.ok() ? xerrors::Error() : count.error();
}

}  // namespace atsop
