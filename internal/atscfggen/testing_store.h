#pragma once
// Test helpers of the generator's unit tests: a real config.db in a
// temporary folder with the configuration store over it, and a builder of
// site orders.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/logkit/logkit.h"
#include "internal/atscfggen/generator.h"
#include "internal/atscfggen/repo/repo.h"
#include "internal/data/configstore/configstore.h"
#include "internal/data/data.h"
#include "internal/sessions/sessions.h"
#include "tests/support/temp_dir.h"

namespace atscfggen::testing {

class Store {
 public:
  Store() : observer(logkit::NewObserver(logkit::Level::kDebug)) {
    logger = observer.logger.WithHook([this](const logkit::Entry& e) {
      std::lock_guard l(mu_);
      messages_.push_back(e.message);
      cv_.notify_all();
    });
    auto db = data::OpenConfigDB((dir / "save").string());
    EXPECT_TRUE(db.ok()) << db.error().ToString();
    db_ = *db;
    data = data::Data::New(db_);
    repo = configstore::New(observer.logger);
  }
  xerrors::Error Update(const std::function<xerrors::Error(const xsync::Context&)>& fn) {
    return sessions::Update(data->Ctx(), fn);
  }
  void MustUpdate(const std::function<xerrors::Error(const xsync::Context&)>& fn) {
    auto err = Update(fn);
    ASSERT_FALSE(err) << err.ToString();
  }

  // Waits (up to 20 s) until an entry with `message` has been logged.
  bool WaitLog(std::string_view message) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] {
      return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
    });
  }

  testsupport::TempDir dir{"atscfggen_test"};
  logkit::Observer observer;
  logkit::Logger logger;  // the observer's, with WaitLog's hook
  std::shared_ptr<data::Data> data;
  std::shared_ptr<repo::ConfigRepo> repo;

 private:
  std::shared_ptr<kv::DB> db_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

// The generator's folders under the store's temporary folder: etc/ for the
// proxy, save/ for the mapping files; certificates and keys under etc/ssl.
inline entity::ConfigurationOption FolderConf(const Store& store) {
  entity::ConfigurationOption conf;
  conf.tsOriginConfigPath = (store.dir / "etc").string();
  conf.savePath = (store.dir / "save").string();
  conf.certPath = "ssl";
  conf.priPath = "ssl";
  return conf;
}

struct Host {
  std::string name;
  std::string value;
  int proto = 1;  // origin protocol: 0 default, 1 http, 2 https
  int port = 0;
  std::string origin_domain;
  std::string type = "A";
};

struct SiteOrder {
  std::string id = "s1";
  std::string domain = "example.com";
  int mode = 2;  // ProtocolForceHTTPS
  int jump = 0;
  std::vector<int> http_ports;
  std::vector<int> https_ports;
  bool http2 = false;
  std::vector<Host> hosts;
};

inline corvane::v1::Site MakeSite(const SiteOrder& order) {
  corvane::v1::Site s;
  s.set_id(order.id);
  s.set_domain(order.domain);
  s.set_user_id("u1");
  s.set_region_id("r1");
  s.set_version(1);
  if (order.mode >= 0) {
    auto* pc = s.mutable_protocol_config();
    pc->set_ty(static_cast<corvane::v1::Site::ProtocolConfig::Protocol>(order.mode));
    pc->set_https_jump_port(order.jump);
    for (int p : order.http_ports) pc->add_http_listen_port(p);
    for (int p : order.https_ports) pc->add_https_listen_port(p);
  }
  if (order.http2) s.mutable_network_config()->set_enable_http_2(true);
  for (const auto& h : order.hosts) {
    auto* r = s.mutable_subdomain()->add_data();
    r->set__type(h.type);
    r->set_name(h.name);
    r->set_value(h.value);
    if (h.proto >= 0) {
      auto* o = r->mutable_origin_protocol();
      o->set_protocol(static_cast<corvane::v1::Site::Subdomain::OriginProtocol::Protocol>(h.proto));
      o->set_port(h.port);
      o->set_domain(h.origin_domain);
    }
  }
  return s;
}

// Stores what the change triggers store for a site (remap, parent and
// certificate-list data, page-rule cache text) in one transaction.
inline xerrors::Error PutSiteRecords(Generator& gen, Store& store, corvane::v1::Site site) {
  return store.Update([&](const xsync::Context& tx) -> xerrors::Error {
    auto r = gen.remapRenderDataFromSite(tx, site);
    if (!r.result.ok()) return r.result.error();
    if (auto err = store.repo->AppendRemap(r.ctx, site.domain(), r.result->remap); err) return err;
    if (auto err = store.repo->AppendParent(r.ctx, site.domain(), r.result->parent); err) return err;
    if (auto err = store.repo->AppendSSLMulticard(r.ctx, site.domain(), r.result->certs); err) return err;
    return triggerApplyRawCache2(r.ctx, *store.repo, &site);
  });
}

// Stores a whole site as the operations will: the site order, its remap,
// parent and certificate-list data, its served host names and listen ports,
// its page-rule cache text, and its plug-in and security records.
inline xerrors::Error PutWholeSite(Generator& gen, Store& store, corvane::v1::Site site,
                                   const model::ExtraSiteConfig& extra, const model::ExtraSecurityConfig& security) {
  if (auto err = PutSiteRecords(gen, store, site); err) return err;
  return store.Update([&](const xsync::Context& tx) -> xerrors::Error {
    auto r = gen.remapRenderDataFromSite(tx, site);
    if (!r.result.ok()) return r.result.error();
    std::vector<std::string> hosts;
    for (const auto& m : r.result->remap.maps()) {
      hosts.push_back(m.domain());
      auto proto = m.protocol() == "http" ? model::ListenPort::HTTP : model::ListenPort::HTTPS;
      if (m.protocol() == "http2") proto = model::ListenPort::HTTP2;
      if (auto err = store.repo->TouchGlobalListenPort(r.ctx, m.port(), proto, {repo::TouchListenPortCombineHttp2()});
          err)
        return err;
    }
    if (auto err = store.repo->AppendSiteConfig(r.ctx, site); err) return err;
    if (auto err = store.repo->AppendGlobalDomain(r.ctx, site.domain(), hosts); err) return err;
    if (auto err = store.repo->AppendRenderedExtraSiteConfig(r.ctx, site.domain(), extra); err) return err;
    return store.repo->SetExtraSecurity(r.ctx, site.domain(), security);
  });
}

}  // namespace atscfggen::testing
