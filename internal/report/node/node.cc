#include "internal/report/node/node.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "internal/report/httpc/httpc.h"
#include "pkg/xenv/xenv.h"
#include "pkg/xsync/value.h"
#include "sysInfo/cpu/cpu.h"
#include "sysInfo/memory/memory.h"
#include "sysInfo/net/net.h"

namespace node {

namespace {

std::atomic<int32_t> g_cache_used{0};
xsync::Value<std::string> g_version;

class SystemMetrics final : public HostMetrics {
 public:
  explicit SystemMetrics(logkit::Logger logger) : logger_(std::move(logger)) {}
  int32_t CpuUsage() const override { return sysinfo::cpu::Global().Usage(); }
  double MemoryPercent() const override { return sysinfo::memory::Percent(logger_); }
  int64_t UploadSpeed() const override { return sysinfo::net::Global().UploadSpeed(); }
  int64_t DownloadSpeed() const override { return sysinfo::net::Global().DownloadSpeed(); }

 private:
  logkit::Logger logger_;
};

const nlohmann::json* At(const nlohmann::json& doc, const std::string& path) {
  try {
    const nlohmann::json::json_pointer ptr(path);
    if (!doc.contains(ptr)) return nullptr;
    return &doc.at(ptr);
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

std::string GlobalPath(const std::string& name) { return "/global/" + name; }

}  // namespace

std::shared_ptr<HostMetrics> SystemHostMetrics(logkit::Logger logger) {
  return std::make_shared<SystemMetrics>(std::move(logger));
}

double JsonGetFloat64(const nlohmann::json& doc, const std::string& path) {
  const nlohmann::json* v = At(doc, path);
  if (v == nullptr) return 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    if (s.empty()) return 0;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    return (end != nullptr && *end == '\0') ? d : 0;
  }
  return 0;
}

int64_t JsonGetInt64WithRound(const nlohmann::json& doc, const std::string& path) {
  return static_cast<int64_t>(std::llround(JsonGetFloat64(doc, path)));
}

nodelog::v1::nodeInnerLog Receive(const std::string& address, const HostMetrics& host, const logkit::Logger& logger) {
  nodelog::v1::nodeInnerLog out;
  // CPU and memory do not depend on the proxy: filled on every way out.
  out.set_cpuusedpercent(static_cast<int32_t>(host.CpuUsage() / 100.0 * 100.0));
  out.set_memoryusedpercent(static_cast<int32_t>(host.MemoryPercent() * 100));

  httpc::Request req;
  req.url = address;
  req.headers = {{"Host", kStatsHost}};
  req.timeout = std::chrono::milliseconds(kStatsTimeoutMs);
  auto reply = httpc::Do(req);
  if (!reply.ok()) {
    if (!xenv::Bool("corvane-qx-ignore-call-ats-api")) {
      logger.Warn("调用 c++ 节点http api 出错", logkit::Error(reply.error()));
    }
    return out;
  }
  const nlohmann::json doc = nlohmann::json::parse(reply->body, nullptr, false);

  const auto total = static_cast<int64_t>(JsonGetFloat64(doc, GlobalPath("proxy.process.cache.bytes_total")));
  const auto used = static_cast<int64_t>(JsonGetFloat64(doc, GlobalPath("proxy.process.cache.bytes_used")));
  int32_t cache = 0;
  if (total != 0 && used != 0) {
    cache = static_cast<int32_t>(static_cast<double>(used) / static_cast<double>(total) * 10000);
  }
  g_cache_used.store(cache);
  out.set_cacheusedpercent(cache);
  out.set_connections(static_cast<int64_t>(JsonGetFloat64(doc, GlobalPath("proxy.process.current_server_connections"))));
  out.set_cachereadspeed(JsonGetInt64WithRound(doc, GlobalPath("proxy.process.cache.read_per_sec")));
  out.set_cachewritespeed(JsonGetInt64WithRound(doc, GlobalPath("proxy.process.cache.write_per_sec")));
  const auto running = static_cast<int64_t>(JsonGetFloat64(doc, GlobalPath("proxy.node.proxy_running")));
  out.set_atsstat(running == 1 ? nodelog::v1::Running : nodelog::v1::Stopped);

  std::string version;
  if (const nlohmann::json* v = At(doc, GlobalPath("server")); v != nullptr && v->is_string()) {
    version = v->get<std::string>();
  }
  g_version.Store(version);
  return out;
}

int32_t CacheUsed() { return g_cache_used.load(); }
std::string AtsVersion() { return g_version.Load(); }

}  // namespace node
