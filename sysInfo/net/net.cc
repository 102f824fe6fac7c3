/*
 * Derives network speeds from running byte totals. Each Tick takes new totals from Count and
 * shifts the older ones along, from sent_ to prevSent_ and likewise for received; the speeds are
 * differences between those stored totals.
 */
#include "sysInfo/net/net.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "infrastructure/cron/cron.h"

namespace sysinfo::net {

Sampler::Sampler(logkit::Logger logger, std::string root) : logger_(std::move(logger)), root_(std::move(root)) {
  std::error_code ec;
  // With the error code passed in, a folder that cannot be opened leaves the set empty instead of
  // throwing.
  for (const auto& e : std::filesystem::directory_iterator(root_ + "/sys/devices/virtual/net", ec))
    virtual_.insert(e.path().filename().string());
}

std::pair<int64_t, int64_t> Sampler::Count() const {
  const std::string path = root_ + "/proc/net/dev";
  std::ifstream in(path);
  if (!in) {
    logger_.Error("获取网卡数据错误", logkit::String("error", "open " + path + ": cannot be read"));
    return {0, 0};
  }
  int64_t sent = 0, received = 0;
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two header lines
    std::string name = line.substr(0, colon);
    // The kernel pads interface names on the left, and the names in virtual_ have no padding.
    name.erase(0, name.find_first_not_of(' '));
    if (virtual_.count(name)) continue;
    std::istringstream words(line.substr(colon + 1));
    int64_t fields[9] = {};
    for (auto& f : fields) words >> f;  // rx: bytes packets errs drop fifo frame compressed multicast; tx: bytes
    received += fields[0];
    sent += fields[8];
  }
  return {sent, received};
}

void Sampler::Tick() {
  const auto [sent, received] = Count();
  const int64_t oldSent = sent_.exchange(sent);
  const int64_t oldReceived = received_.exchange(received);
  // Both old totals are 0 on the first firing and after a failed count; the baseline then restarts
  // and the speeds stay. Sent totals of 100, 400 and 900 give uploads of 0, 100 - 100 = 0 and 400
  // - 100 = 300.
  if (oldSent != 0 || oldReceived != 0) {
    const int64_t prevSent = prevSent_.exchange(oldSent);
    const int64_t prevReceived = prevReceived_.exchange(oldReceived);
    upload_.store(oldSent - prevSent);
    download_.store(oldReceived - prevReceived);
  } else {
    prevSent_.store(sent);
    prevReceived_.store(received);
  }
}

Sampler& Global() {
  static Sampler sampler(logkit::L());
  return sampler;
}

void Start() {
  // A second registration would run Tick twice a second and shift the totals too early.
  static std::once_flag once;
  std::call_once(once, [] {
    Global();  // the virtual interfaces are listed now
    cron::RegisterForSecond([] { Global().Tick(); });
  });
}

}  // namespace sysinfo::net
