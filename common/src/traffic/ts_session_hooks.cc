/*
 * Feeds client sessions and their host names from the proxy's hooks into the count held by a
 * RegistrySlot, and deletes that count at shutdown. On a TLS handshake the server name and both
 * socket addresses go through registerServerName to registerHelper, which builds the session key
 * and registers it. The shutdown hook empties the slot first and deletes the count afterwards, so
 * a late hook call finds nothing to register with.
 */
#include "common/src/traffic/ts_session_hooks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>

#include <openssl/ssl.h>

#include "common/src/clock.h"
#include "common/src/log_thinner.h"
#include "common/src/tsext/ts_log.h"

namespace cdn_traffic {

namespace {

// Address and port of an IPv4 socket address in host byte order; zeros for
// any other.
void ipv4Of(const sockaddr* sa, uint32_t& address, uint16_t& port) {
  // Zeroed first so that a null or non-IPv4 address still leaves defined values for the debug line
  // in registerServerName.
  address = 0;
  port = 0;
  if (sa != nullptr && sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    address = ntohl(in->sin_addr.s_addr);
    port = ntohs(in->sin_port);
  }
}

// What the two hooks of one plug-in's count act on.
struct HookBinding {
  // Held by reference, so the slot has to live as long as the hooks can fire.
  RegistrySlot& slot;
  const char* tag;
};

int lifecycleHook(TSCont contp, TSEvent event, void*) {
  if (event != TS_EVENT_LIFECYCLE_SHUTDOWN) return 0;
  const auto* binding = static_cast<const HookBinding*>(TSContDataGet(contp));
  // Waits for registrations in flight; later ones find no count.
  deleteAtShutdown(binding->slot, binding->tag);
  return 0;
}

int tlsServerNameHook(TSCont contp, TSEvent, void* edata) {
  const auto* binding = static_cast<const HookBinding*>(TSContDataGet(contp));
  auto vc = static_cast<TSVConn>(edata);
  registerServerName(binding->slot, binding->tag, vc);
  // The handshake waits at this hook until the connection is re-enabled, so this must run on every
  // path, with or without a server name.
  TSVConnReenable(vc);
  return 0;
}

}  // namespace

void addTrafficHooks(RegistrySlot& slot, const char* tag) {
  // Lives as long as the process, as the continuations do.
  auto* binding = new HookBinding{slot, tag};
  // Both continuations are created without a mutex, so the proxy does not serialise their calls:
  // handshakes on different threads may run the server name hook at the same time with the same
  // binding.
  TSCont lifecycle = TSContCreate(&lifecycleHook, nullptr);
  TSContDataSet(lifecycle, binding);
  TSLifecycleHookAdd(TS_LIFECYCLE_SHUTDOWN_HOOK, lifecycle);
  TSCont server_name = TSContCreate(&tlsServerNameHook, nullptr);
  TSContDataSet(server_name, binding);
  TSHttpHookAdd(TS_SSL_SERVERNAME_HOOK, server_name);
}

void registerHelper(RegistrySlot& slot, const char* tag, const sockaddr* local, const sockaddr* remote,
                    std::string_view host, bool insert) {
  if (local == nullptr || remote == nullptr || host.empty()) return;
  switch (remote->sa_family) {
    case AF_INET: {
      // A key is built from two IPv4 endpoints, so a mixed pair of families registers nothing.
      if (local->sa_family != AF_INET) return;
      uint32_t local_address, remote_address;
      uint16_t local_port, remote_port;
      ipv4Of(local, local_address, local_port);
      ipv4Of(remote, remote_address, remote_port);
      const TcpSessionKey key = makeSessionKey(local_address, local_port, remote_address, remote_port);
      // Every request comes here: one test of the debug tag for both lines.
      if (TSIsDebugTagSet(tag)) {
        TSEXT_DEBUG(tag, "服务端IP地址：%u PORT：%u 客户端IP地址：%u PORT：%u HOST：%.*s", local_address, local_port,
                    remote_address, remote_port, static_cast<int>(host.size()), host.data());
        TSEXT_DEBUG(tag, "TCP会话键值：0x %lx %lx", static_cast<unsigned long>(sessionKeyHigh(key)),
                    static_cast<unsigned long>(sessionKeyLow(key)));
      }
      slot.registerSession(key, host, insert);
      return;
    }
    case AF_INET6: {
      // Every IPv6 client reaches this, once per hook: one line per period.
      static cdn_common::LogThinner ipv6_log(std::chrono::seconds(10));
      uint64_t quiet = 0;
      if (!ipv6_log.admit(cdn_common::systemClock().now(), &quiet)) return;
      TSEXT_ERROR(tag, "暂时不支持IPV6，有待后续完善");
      if (quiet > 0) {
        TSEXT_NOTE(tag, "此前另有%llu次IPV6请求未登记（日志已限频）", static_cast<unsigned long long>(quiet));
      }
      return;
    }
    default:
      TSEXT_ERROR(tag, "未知的IP地址类型：%d", static_cast<int>(remote->sa_family));
      return;
  }
}

void registerServerName(RegistrySlot& slot, const char* tag, TSVConn vc) {
  const sockaddr* local = TSNetVConnLocalAddrGet(vc);
  const sockaddr* remote = TSNetVConnRemoteAddrGet(vc);
  auto* ssl = reinterpret_cast<SSL*>(TSVConnSslConnectionGet(vc));
  // SSL_get_servername gives null when the client sent no SNI; such a handshake registers nothing
  // here.
  const char* name = ssl != nullptr ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  if (name != nullptr && name[0] != '\0') {
    // With insert true, a session the capture has not seen yet is created with current times, so
    // the next purge does not drop it at once.
    registerHelper(slot, tag, local, remote, name, true);
  } else if (TSIsDebugTagSet(tag)) {
    uint32_t local_address, remote_address;
    uint16_t local_port, remote_port;
    ipv4Of(local, local_address, local_port);
    ipv4Of(remote, remote_address, remote_port);
    TSEXT_DEBUG(tag, "本次TLS握手获取SNI出错，需确认客户端是否支持SNI扩展。服务端IP地址：%u PORT：%u 客户端IP地址：%u PORT：%u",
                local_address, local_port, remote_address, remote_port);
  }
}

void deleteAtShutdown(RegistrySlot& slot, const char* tag) {
  TSEXT_NOTE(tag, "接收到关闭信号，开始清理BPF过滤环境");
  // The slot gives up ownership here, so the installed count must come from new. A second shutdown
  // call gets null and only logs. Deleting a TrafficCapture joins its threads, so this returns
  // after the last second has been written.
  ClientSessionRegistry* count = slot.take();
  if (count != nullptr) {
    delete count;
    TSEXT_NOTE(tag, "清理流量精确监控环境成功");
  } else {
    TSEXT_NOTE(tag, "流量统计对象尚未初始化，无需清理");
  }
}

}  // namespace cdn_traffic
