#pragma once
// Test doubles of the generator and the proxy operator for the tests of the
// business and service layers: they record each call and answer with a
// configurable error; the generator's start-up latch is closed by the test.

#include <mutex>
#include <string>
#include <vector>

#include "internal/atscfggen/atscfggen.h"
#include "internal/atsop/atsop.h"
#include "internal/global/errors.h"

namespace biz::testing {

class Recorder {
 public:
  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  void FailWith(xerrors::Error err) {
    std::lock_guard l(mu_);
    fail_ = std::move(err);
  }

 protected:
  xerrors::Error Record(std::string call) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(call));
    return fail_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  xerrors::Error fail_;
};

class FakeGen final : public atscfggen::CfgGen, public Recorder {
 public:
  std::shared_ptr<done::DoneCloser> latch = done::New();
  int32_t next_version = 0;

  xerrors::Error Serve(const xsync::Context&) override { return {}; }
  std::shared_ptr<done::Done> GetDone() override { return latch; }
  xerrors::Error SetNodeConfig(const atscfggen::model::NodeConfig& n) override {
    return Record("SetNodeConfig " + n.id());
  }
  xerrors::Error ReplaceSiteConfig(const std::vector<corvane::v1::Site>& s) override {
    return Record("ReplaceSiteConfig " + std::to_string(s.size()));
  }
  xerrors::Error ClearSite() override { return Record("ClearSite"); }
  xerrors::Error SuspendSite(const std::string& id) override { return Record("SuspendSite " + id); }
  xerrors::Error RecoverySite(const std::string& id) override { return Record("RecoverySite " + id); }
  xerrors::Error AddOrOverSite(const std::string& id, const corvane::v1::Site& s) override {
    return Record("AddOrOverSite " + id + " " + s.domain());
  }
  xerrors::Result<int32_t> UpdateSite(const std::string& id, int32_t version, const corvane::v1::Site&) override {
    if (auto err = Record("UpdateSite " + id + " " + std::to_string(version)); err) return err;
    return next_version;
  }
  xerrors::Error RemoveSite(const std::string& id) override { return Record("RemoveSite " + id); }
  xerrors::Error AppendCert(const std::string& d, const std::string&, const std::string&) override {
    return Record("AppendCert " + d);
  }
  xerrors::Result<std::string> GetNodeID() override { return std::string("node-1"); }
  // The queries are not used by the business layer.
  xerrors::Result<std::string> GetUserIDByDomain(const std::string&) override { return global::ResourceNotFound(); }
  xerrors::Result<std::string> GetParentBySubdomain(const std::string&, const std::string&) override {
    return global::ResourceNotFound();
  }
  xerrors::Result<std::vector<std::string>> GetParentsByDomainID(const std::string&) override {
    return global::ResourceNotFound();
  }
  atscfggen::ParentSourceHTTPS GetParentSourceIsHTTPS(const std::string&) override {
    return {true, global::ResourceNotFound()};
  }
  xerrors::Result<std::vector<atscfggen::model::ListenPort>> GetGlobalListenPort() override {
    return global::ResourceNotFound();
  }
  xerrors::Result<std::string> CalculateUnReloadableMd5() override { return global::ResourceNotFound(); }
  xerrors::Result<std::string> GetRegionIDByDomainID(const std::string&) override {
    return global::ResourceNotFound();
  }
  xerrors::Result<std::string> GetDomainIDByWildcardDomain(const std::string&) override {
    return global::ResourceNotFound();
  }
  xerrors::Result<corvane::v1::Site> GetSiteByDomainID(const std::string&) override {
    return global::ResourceNotFound();
  }
  xerrors::Result<std::vector<std::string>> GetDomains() override { return global::ResourceNotFound(); }
};

class FakeOp final : public atsop::Operator, public Recorder {
 public:
  xerrors::Error Serve(const xsync::Context&) override { return {}; }
  xerrors::Error StartTs(bool force) override { return Record(force ? "StartTs force" : "StartTs"); }
  xerrors::Error StopTs(bool force) override { return Record(force ? "StopTs force" : "StopTs"); }
  xerrors::Error ClearCatchForSite(const std::string& id, atsop::SiteOp op,
                                   const std::vector<std::string>& urls) override {
    return Record("ClearCatchForSite " + id + " " + std::to_string(static_cast<int>(op)) + " " +
                  std::to_string(urls.size()));
  }
  xerrors::Error ClearCatchForNode(atsop::NodeOp op) override {
    return Record("ClearCatchForNode " + std::to_string(static_cast<int>(op)));
  }
  bool AtsIsRunning() const override { return false; }
  xerrors::Result<std::string> GetAtsVersion() override { return std::string("9.2.9"); }
};

}  // namespace biz::testing
