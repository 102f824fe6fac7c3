#pragma once
// A fake control centre on loopback for the telemetry tests: it takes pack
// uploads ("/pack"), heartbeats ("/heart") and node status ("/status"),
// records them (packs decoded into their records with the node-log classes)
// and can serve the edge plug-in's "/_get_proxy_stats". Tests switch it to
// answer 500, another status, to refuse chosen pack ids, or to close its
// port and reopen it on the same port.
//
// Thread safety: every member may be called from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/nodelog/v1/logger.pb.h"

namespace httplib {
class Server;
}

namespace testsupport {

class FakeCentre {
 public:
  FakeCentre();  // listening on a free 127.0.0.1 port
  ~FakeCentre();
  FakeCentre(const FakeCentre&) = delete;
  FakeCentre& operator=(const FakeCentre&) = delete;

  uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const;  // "http://127.0.0.1:<port>" + path

  // The status every request gets (200 unless set).
  void SetStatus(int status);
  // Pack ids answered with 500 whatever the status.
  void RefusePack(int64_t id);
  // Closes the port (connections are refused) and opens it again.
  void Close();
  void Reopen();
  // The body of "/_get_proxy_stats"; status 200.
  void SetProxyStats(std::string body);

  struct Pack {
    nodelog::v1::pack pack;
    int status = 0;             // what the centre answered
    std::string content_type;   // as the request carried it
  };
  std::vector<Pack> Packs() const;
  // Ids of the packs answered with 200, in arrival order.
  std::vector<int64_t> AcceptedIds() const;
  std::vector<std::string> Heartbeats() const;
  std::vector<std::string> Statuses() const;
  int ProxyStatsCalls() const;

 private:
  void Listen();

  uint16_t port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  int status_ = 200;
  std::set<int64_t> refused_;
  std::string proxy_stats_;
  int proxy_stats_calls_ = 0;
  std::vector<Pack> packs_;
  std::vector<std::string> heartbeats_;
  std::vector<std::string> statuses_;
};

}  // namespace testsupport
