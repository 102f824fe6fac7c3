#pragma once
// The operations' test fixture: a generator on a real store in a temporary
// folder, serving on a FakeClock that moves whenever the render task
// sleeps, with fixed builders (derive.h) and the host files in the folder,
// and what the bus delivered.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/atscfggen/generator.h"
#include "internal/atscfggen/testing_store.h"
#include "internal/sub/sub.h"
#include "pkg/xsync/waitable.h"
#include "tests/support/temp_dir.h"

namespace atscfggen::testing {

// The bus's deliveries of the generator's topics. What was delivered lives
// as long as the bus's subscribers that add to it.
class Deliveries {
 public:
  explicit Deliveries(sub::CenterSub& bus) {
    bus.SubscriptTopic("config-flush", [s = s_](const std::vector<std::string>& files) { s->Add(s->flushes, files); });
    bus.SubscriptTopic("global-domains-modified",
                       [s = s_](const std::vector<std::string>& hosts) { s->Add(s->domains, hosts); });
    bus.SubscriptTopic("notify-bbr", [s = s_](bool enable) { s->Add(s->bbr, enable); });
  }
  // The n-th "config-flush" (1-based), waited for.
  std::vector<std::string> Flush(size_t n) { return s_->Nth(s_->flushes, n); }
  std::vector<std::string> Domains(size_t n) { return s_->Nth(s_->domains, n); }
  bool Bbr(size_t n) { return s_->Nth(s_->bbr, n); }
  size_t DomainCount() { return s_->Count(s_->domains); }
  size_t FlushCount() { return s_->Count(s_->flushes); }

 private:
  struct State {
    template <typename T>
    void Add(std::vector<T>& list, T value) {
      std::lock_guard l(mu);
      list.push_back(std::move(value));
      cv.notify_all();
    }
    template <typename T>
    T Nth(std::vector<T>& list, size_t n) {
      std::unique_lock l(mu);
      if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return list.size() >= n; })) {
        ADD_FAILURE() << "delivery " << n << " did not arrive";
        return T{};
      }
      return list[n - 1];
    }
    template <typename T>
    size_t Count(std::vector<T>& list) {
      std::lock_guard l(mu);
      return list.size();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> flushes;
    std::vector<std::vector<std::string>> domains;
    std::vector<bool> bbr;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Fixed builders: a records record with port 80, the cache folder of the
// temporary folder, and plug-in and security records taken from the site.
inline Derivations TestDerivations(const std::string& cache) {
  Derivations d;
  d.nodeRecords = [cache](const model::NodeConfig&) -> xerrors::Result<NodeRecords> {
    NodeRecords r;
    auto* p = r.records.add_ports();
    p->set_port(80);
    p->set_protocol(model::ListenPort::HTTP);
    r.records.set_memcachesize(268435456);
    r.storage.set_mediapath(cache);
    r.storage.set_usagesize(268435456);
    return r;
  };
  d.extraSiteConfig = [](const corvane::v1::Site& s) -> xerrors::Result<model::ExtraSiteConfig> {
    model::ExtraSiteConfig c;
    c.set_origin_connect_timeout(s.version());
    c.set_in_arrears(s.in_arrears());
    return c;
  };
  d.extraSecurity = [](const corvane::v1::Site& s) -> xerrors::Result<model::ExtraSecurityConfig> {
    model::ExtraSecurityConfig c;
    c.set_security_level(s.security_setting().level());
    return c;
  };
  return d;
}

// A site that every refusal of a site order accepts.
inline corvane::v1::Site ValidSite(SiteOrder order) {
  auto s = MakeSite(order);
  s.mutable_security_setting()->set_level(static_cast<corvane::v1::Site::SecuritySetting::SecurityLevel>(1));
  s.mutable_anti_stealing_link_config()->set_empty_referer_strategy(
      static_cast<corvane::v1::Site::AntiStealingLinkConfig::EmptyRefererStrategy>(1));
  return s;
}

class OpsFixture : public ::testing::Test {
 protected:
  OpsFixture() {
    conf_.tsOriginConfigPath = (store_.dir / "etc").string();
    conf_.savePath = (store_.dir / "save").string();
    conf_.certPath = "ssl";
    conf_.priPath = "ssl";
    conf_.additionRawCacheTimes = {"url_regex=.* scheme=http action=never-cache"};
    conf_.reservedPort = std::vector<uint16_t>{18800};
    paths_.portRange = (store_.dir / "ip_local_port_range").string();
    paths_.redhatRelease = (store_.dir / "redhat-release").string();
    paths_.procVersion = (store_.dir / "version").string();
    paths_.bbrModule = (store_.dir / "tcp_kevra.ko").string();
  }
  ~OpsFixture() override { Stop(); }

  void Start(GeneratorOptions options = {}) {
    if (!options.derive.nodeRecords) options.derive = TestDerivations((store_.dir / "cache").string());
    options.paths = paths_;
    options.interfaces = &interfaces_;
    gen_ = std::make_unique<Generator>(store_.logger, store_.data, store_.repo, conf_, nullptr, *bus_,
                                       std::move(options));
    auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock_));
    cancel_ = cancel;
    serve_ = std::thread([this, ctx = ctx] { (void)gen_->Serve(ctx); });
    ASSERT_TRUE(gen_->GetDone()->WaitWithContext(xsync::Context::Background()).ok());
    deliveries_.Flush(1);
    ticking_ = true;
    ticker_ = std::thread([this] {
      while (ticking_)
        if (clock_.AwaitPending(1, std::chrono::milliseconds(5))) clock_.Advance(std::chrono::milliseconds(1));
    });
  }
  void Stop() {
    ticking_ = false;
    if (ticker_.joinable()) ticker_.join();
    if (cancel_) cancel_();
    if (serve_.joinable()) serve_.join();
    cancel_ = nullptr;
  }
  // Options that hold the first order that takes its generator locks
  // until `release` is set; `inside` is set once it is held.
  GeneratorOptions HoldFirstLockedOrder() {
    GeneratorOptions options;
    options.on_locked = [this] {
      if (lockedCalls_++ == 0) {
        inside.Set();
        release.Wait();
      }
    };
    return options;
  }
  xsync::Event inside, release;

  std::string Etc(const std::string& name) const { return (store_.dir / "etc" / name).string(); }
  std::string Save(const std::string& name) const { return (store_.dir / "save" / name).string(); }

  class OneInterface final : public exact::NetInterfaceSource {
   public:
    xerrors::Result<std::vector<std::string>> Interfaces() override { return std::vector<std::string>{"eth0"}; }
    xerrors::Result<std::vector<std::string>> Addresses(const std::string&) override {
      return std::vector<std::string>{"192.0.2.1"};
    }
  };

  Store store_;
  entity::ConfigurationOption conf_;
  SystemPaths paths_;
  xsync::FakeClock clock_;
  std::unique_ptr<sub::CenterSub> bus_ = sub::New();
  Deliveries deliveries_{*bus_};
  OneInterface interfaces_;
  std::unique_ptr<Generator> gen_;
  std::thread serve_, ticker_;
  std::atomic<bool> ticking_{false};
  std::function<void()> cancel_;
  std::atomic<int> lockedCalls_{0};
};

}  // namespace atscfggen::testing
