// tavrel_plugin's entry point and process-wide hooks: start-up order, the
// lifecycle shutdown hook, the TLS server-name hook and the session
// registration they and the post-remap hook share.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include <openssl/ssl.h>
#include <ts/ts.h>

#include "common/src/clock.h"
#include "common/src/log_thinner.h"
#include "common/src/plugin_log.h"
#include "common/src/proxy_log_sink.h"
#include "plugins/tavrel/config/global_config.h"
#include "plugins/tavrel/entry_hook_plugin.h"
#include "plugins/tavrel/global_hook_plugin.h"
#include "plugins/tavrel/session_registry.h"
#include "plugins/tavrel/tavrel_log.h"
#include "plugins/tavrel/traffic_statistics.h"

namespace tavrel {

namespace {

constexpr char kVendor[] = "apache";
constexpr char kSupportContact[] = "edge-support@localhost";
// Under the proxy's installation folder.
constexpr char kRealFlowPipe[] = "/var/log/trafficserver/traffic_statistics.pipe";

void proxyFatal(const char*, int, const char*, std::string_view message) {
  TSFatal("[%s] %.*s", kTavrelTag, static_cast<int>(message.size()), message.data());
}

int callbackLifecycle(TSCont, TSEvent event, void*) {
  if (event != TS_EVENT_LIFECYCLE_SHUTDOWN) return 0;
  TAVREL_NOTE("接收到关闭信号，开始清理BPF过滤环境");
  // Waits for registrations in flight; later ones find no object.
  ClientSessionRegistry* statistics = takeTrafficStatistics();
  if (statistics != nullptr) {
    delete statistics;
    TAVREL_NOTE("清理流量精确监控环境成功");
  } else {
    TAVREL_NOTE("流量统计对象尚未初始化，无需清理");
  }
  return 0;
}

int callbackTlsHandshake(TSCont, TSEvent, void* edata) {
  auto vc = static_cast<TSVConn>(edata);
  const sockaddr* local = TSNetVConnLocalAddrGet(vc);
  const sockaddr* remote = TSNetVConnRemoteAddrGet(vc);
  auto* ssl = reinterpret_cast<SSL*>(TSVConnSslConnectionGet(vc));
  const char* name = ssl != nullptr ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  if (name != nullptr && name[0] != '\0') {
    registerHelper(local, remote, name, true);
  } else if (TSIsDebugTagSet(kTavrelTag)) {
    auto v4 = [](const sockaddr* sa, uint32_t& address, uint16_t& port) {
      if (sa != nullptr && sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        address = ntohl(in->sin_addr.s_addr);
        port = ntohs(in->sin_port);
      }
    };
    uint32_t local_address = 0, remote_address = 0;
    uint16_t local_port = 0, remote_port = 0;
    v4(local, local_address, local_port);
    v4(remote, remote_address, remote_port);
    TAVREL_DEBUG("本次TLS握手获取SNI出错，需确认客户端是否支持SNI扩展。服务端IP地址：%u PORT：%u 客户端IP地址：%u PORT：%u",
                 local_address, local_port, remote_address, remote_port);
  }
  TSVConnReenable(vc);
  return 0;
}

}  // namespace

void registerHelper(const sockaddr* local, const sockaddr* remote, const std::string& host, bool insert) {
  if (local == nullptr || remote == nullptr || host.empty()) return;
  switch (remote->sa_family) {
    case AF_INET: {
      if (local->sa_family != AF_INET) return;
      const auto* l = reinterpret_cast<const sockaddr_in*>(local);
      const auto* r = reinterpret_cast<const sockaddr_in*>(remote);
      const uint32_t local_address = ntohl(l->sin_addr.s_addr);
      const uint16_t local_port = ntohs(l->sin_port);
      const uint32_t remote_address = ntohl(r->sin_addr.s_addr);
      const uint16_t remote_port = ntohs(r->sin_port);
      const TcpSessionKey key = makeSessionKey(local_address, local_port, remote_address, remote_port);
      TAVREL_DEBUG("服务端IP地址：%u PORT：%u 客户端IP地址：%u PORT：%u HOST：%s", local_address, local_port,
                   remote_address, remote_port, host.c_str());
      TAVREL_DEBUG("TCP会话键值：0x %lx %lx", static_cast<unsigned long>(sessionKeyHigh(key)),
                   static_cast<unsigned long>(sessionKeyLow(key)));
      registerSession(key, host, insert);
      return;
    }
    case AF_INET6: {
      // Every IPv6 client reaches this, once per hook: one line per period.
      static cdn_common::LogThinner ipv6_log(std::chrono::seconds(10));
      uint64_t quiet = 0;
      if (!ipv6_log.admit(cdn_common::systemClock().now(), &quiet)) return;
      TAVREL_ERROR("暂时不支持IPV6，有待后续完善");
      if (quiet > 0) TAVREL_NOTE("此前另有%llu次IPV6请求未登记（日志已限频）", static_cast<unsigned long long>(quiet));
      return;
    }
    default:
      TAVREL_ERROR("未知的IP地址类型：%d", static_cast<int>(remote->sa_family));
      return;
  }
}

}  // namespace tavrel

void TSPluginInit(int, const char*[]) {
  using namespace tavrel;
  // The common library and the configuration loader log through this sink
  // (they run in unit tests too, where there is no proxy).
  cdn_common::setLogSink(&cdn_common::proxyLogSink);
  cdn_common::setFatalHook(&proxyFatal);

  const TSPluginRegistrationInfo info{kTavrelTag, kVendor, kSupportContact};
  if (TSPluginRegister(&info) != TS_SUCCESS) {
    TAVREL_ERROR("插件注册失败");
    return;
  }

  TAVREL_NOTE("注册插件退出事件回调函数");
  TSLifecycleHookAdd(TS_LIFECYCLE_SHUTDOWN_HOOK, TSContCreate(&callbackLifecycle, nullptr));
  TSHttpHookAdd(TS_SSL_SERVERNAME_HOOK, TSContCreate(&callbackTlsHandshake, nullptr));

  TAVREL_NOTE("--------开始加载插件配置(json文件)");
  GlobalConfig& config = ConfigManager::getInstance();
  config.setConfigDir(TSConfigDirGet());
  // A broken node or traffic statistics file stops the proxy inside the
  // load; a broken site file is reported there and start-up goes on.
  (void)config.parseLocalConfigFiles("");
  TAVREL_NOTE("加载配置过程结束，开始初始化插件");

  // The per-host traffic accounting, before the hooks that register sessions
  // with it. It blocks until the agent opens the real-flow pipe for reading.
  // Its capture filters are fixed here: a listen port, interface or address
  // added later is captured after the proxy restarts.
  {
    TrafficStatisticsOptions options;
    options.pipe_path = std::string(TSInstallDirGet()) + kRealFlowPipe;
    TrafficStatistics* statistics = nullptr;
    try {
      statistics = new (std::nothrow) TrafficStatistics(std::move(options));
    } catch (const std::exception& e) {
      TAVREL_FATAL("[%s] 初始化抓包环境失败，程序准备重启：%s", e.what());
      return;
    }
    if (statistics == nullptr) {
      TAVREL_FATAL("[%s] 缺少足够内存，流量监控对象构造失败");
      return;
    }
    installTrafficStatistics(statistics);
  }

  g_entry = new (std::nothrow) EntryHookPlugin();
  g_plugin = g_entry != nullptr ? new (std::nothrow) GlobalHookPlugin() : nullptr;
  if (g_plugin == nullptr) {
    delete takeTrafficStatistics();
    TAVREL_FATAL("[%s] 缺少足够内存，插件对象构造失败");
    return;
  }
  g_plugin->registerHooks();
  TAVREL_NOTE("插件初始化完成");
}
