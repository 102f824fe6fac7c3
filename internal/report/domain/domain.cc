/*
 * Folds access-log records into running totals, one for each pair of finishing second and host.
 * Handle works out second and host before it takes the lock, then finds or appends the entry under
 * it; ForceSend hands all entries over and starts again from nothing. index_ stores positions in
 * entries_, so the two must change together under mu_.
 */
#include "internal/report/domain/domain.h"

#include <google/protobuf/text_format.h>

#include "pkg/xnet/url/url.h"

namespace domain {

namespace {

// Rounds towards minus infinity, where / alone truncates towards zero: for -1 and 1000, q is 0
// with remainder -1 and becomes -1. b must not be 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Splits "host:port" the way the address parser of the standard library
// does; false for "a:b:c", "[::1]" without a port and other malformed forms.
bool SplitHostPort(std::string_view hp, std::string* host) {
  if (!hp.empty() && hp.front() == '[') {
    const size_t end = hp.find(']');
    // In [::1]:80 the bracket closes at 4 and the colon follows at 5, giving ::1; [::1] ends at 4
    // and is refused.
    if (end == std::string_view::npos || end + 1 >= hp.size() || hp[end + 1] != ':') return false;
    if (hp.substr(end + 2).find_first_of(":[]") != std::string_view::npos) return false;
    *host = std::string(hp.substr(1, end - 1));
    return true;
  }
  const size_t colon = hp.rfind(':');
  const std::string_view h = hp.substr(0, colon);
  if (h.find_first_of(":[]") != std::string_view::npos) return false;
  *host = std::string(h);
  return true;
}

}  // namespace

int64_t GetSecond(const nodelog::v1::rawAtsLog& record) {
  return FloorDiv(record.timestamp() + record.costtime(), 1000);
}

bool HostOf(std::string_view raw_url, std::string* host) {
  // unsigned matters: as signed char, bytes from 0x80 up would be negative and count as control
  // characters.
  for (unsigned char ch : raw_url) {
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  const std::string_view hp = url::HostPort(raw_url);
  if (hp.find(':') == std::string_view::npos) {
    *host = std::string(hp);
    return true;
  }
  if (!SplitHostPort(hp, host)) host->clear();
  return true;
}

void Collector::Handle(const nodelog::v1::rawAtsLog& record) {
  const int64_t second = GetSecond(record);
  std::string host;
  if (!HostOf(record.url(), &host)) {
    std::string text;
    google::protobuf::TextFormat::PrintToString(record, &text);
    logger_.Error("获取站点名失败", logkit::String("info", text));
    return;
  }
  const std::string key = std::to_string(second) + "-" + host;

  std::lock_guard l(mu_);
  // For a new key the stored position is the one that emplace_back fills next.
  auto [it, fresh] = index_.try_emplace(key, entries_.size());
  if (fresh) {
    auto& e = entries_.emplace_back();
    e.set_name(host);
    e.set_reportat(second);
  }
  auto& e = entries_[it->second];
  (*e.mutable_ips())[record.ip()] += 1;
  (*e.mutable_codes())[record.code()] += 1;
  e.set_uploadbytes(e.uploadbytes() + record.responseclientlength());
  e.set_visits(e.visits() + 1);
  if (record.hit() == nodelog::v1::Cached) e.set_hits(e.hits() + 1);
}

std::vector<nodelog::v1::collectedSiteInfo> Collector::ForceSend() {
  std::lock_guard l(mu_);
  std::vector<nodelog::v1::collectedSiteInfo> fresh;
  fresh.reserve(entries_.size());
  // The swap leaves entries_ with the reserved empty buffer, so the next round can reach the same
  // size without reallocating. index_ must be cleared too, since its positions refer to the vector
  // handed over.
  fresh.swap(entries_);
  index_.clear();
  return fresh;
}

size_t Collector::Size() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

}  // namespace domain
