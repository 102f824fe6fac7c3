#pragma once
// Test doubles for the RabbitMQ instruction consumer: a service layer that
// records every call and a puller factory whose pullers are observable.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/httpsrv/node_http.h"
#include "internal/httpsrv/protojson.h"
#include "internal/service/nodeusage.h"

namespace service::testing {

namespace v1 = corvane::v1;

// Records each call as {operation, request as JSON}; an operation can be made
// to fail, or to hold until released.
class RecordingNode final : public httpsrv::NodeHTTPServer {
 public:
  struct Call {
    std::string op;
    std::string json;
  };

  void Fail(const std::string& op, xerrors::Error err) {
    std::lock_guard l(mu_);
    fail_[op] = std::move(err);
  }
  void Hold(const std::string& op) {
    std::lock_guard l(mu_);
    held_.insert(op);
  }
  void Release() {
    std::lock_guard l(mu_);
    held_.clear();
    cv_.notify_all();
  }
  bool AwaitCalls(size_t n, int seconds = 30) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(seconds), [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Operations that have returned, in order.
  std::vector<std::string> Returned() {
    std::lock_guard l(mu_);
    return returned_;
  }

  xerrors::Result<v1::StartReply> Start(const xsync::Context&, const v1::StartReq& r) override {
    return Record<v1::StartReply>("Start", r);
  }
  xerrors::Result<v1::StopReply> Stop(const xsync::Context&, const v1::StopReq& r) override {
    return Record<v1::StopReply>("Stop", r);
  }
  xerrors::Result<v1::SetConfigReply> SetConfig(const xsync::Context&, const v1::SetConfigReq& r) override {
    return Record<v1::SetConfigReply>("SetConfig", r);
  }
  xerrors::Result<v1::BatchReplaceSiteReply> BatchReplaceSite(const xsync::Context&,
                                                              const v1::BatchReplaceSiteReq& r) override {
    return Record<v1::BatchReplaceSiteReply>("BatchReplaceSite", r);
  }
  xerrors::Result<v1::AddSiteReply> AddSite(const xsync::Context&, const v1::AddSiteReq& r) override {
    return Record<v1::AddSiteReply>("AddSite", r);
  }
  xerrors::Result<v1::UpdateSiteReply> UpdateSite(const xsync::Context&, const v1::UpdateSiteReq& r) override {
    return Record<v1::UpdateSiteReply>("UpdateSite", r);
  }
  xerrors::Result<v1::PatchSiteReply> PatchSite(const xsync::Context&, const v1::PatchSiteReq& r) override {
    return Record<v1::PatchSiteReply>("PatchSite", r);
  }
  xerrors::Result<v1::RemoveSiteReply> RemoveSite(const xsync::Context&, const v1::RemoveSiteReq& r) override {
    return Record<v1::RemoveSiteReply>("RemoveSite", r);
  }
  xerrors::Result<v1::CleanCacheForSiteReply> CleanCacheForSite(const xsync::Context&,
                                                                const v1::CleanCacheForSiteReq& r) override {
    return Record<v1::CleanCacheForSiteReply>("CleanCacheForSite", r);
  }
  xerrors::Result<v1::SendTlsReply> SendTls(const xsync::Context&, const v1::SendTlsReq& r) override {
    return Record<v1::SendTlsReply>("SendTls", r);
  }
  xerrors::Result<v1::CleanCacheForNodeReply> CleanCacheForNode(const xsync::Context&,
                                                                const v1::CleanCacheForNodeReq& r) override {
    return Record<v1::CleanCacheForNodeReply>("CleanCacheForNode", r);
  }
  xerrors::Result<v1::UpdateReply> Update(const xsync::Context&, const v1::UpdateReq& r) override {
    return Record<v1::UpdateReply>("Update", r);
  }
  xerrors::Result<v1::SuspendResp> Suspend(const xsync::Context&, const v1::SuspendReq& r) override {
    return Record<v1::SuspendResp>("Suspend", r);
  }
  xerrors::Result<v1::RecoverResp> Recover(const xsync::Context&, const v1::RecoverReq& r) override {
    return Record<v1::RecoverResp>("Recover", r);
  }
  xerrors::Result<v1::SetConnectionConfigReply> SetConnectionConfig(const xsync::Context&,
                                                                    const v1::SetConnectionConfigReq& r) override {
    return Record<v1::SetConnectionConfigReply>("SetConnectionConfig", r);
  }
  xerrors::Result<v1::DumpSiteResp> DumpSite(const xsync::Context&, const v1::DumpSiteReq& r) override {
    return Record<v1::DumpSiteResp>("DumpSite", r);
  }

 private:
  template <typename Reply>
  xerrors::Result<Reply> Record(const std::string& op, const google::protobuf::Message& req) {
    auto json = httpsrv::MarshalJSON(req);
    std::unique_lock l(mu_);
    calls_.push_back({op, json.ok() ? *json : json.error().ToString()});
    cv_.notify_all();
    cv_.wait(l, [&] { return held_.count(op) == 0; });
    returned_.push_back(op);
    if (auto it = fail_.find(op); it != fail_.end()) return it->second;
    return Reply{};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::vector<std::string> returned_;
  std::map<std::string, xerrors::Error> fail_;
  std::set<std::string> held_;
};

// What the consumer did with the pullers it created.
struct PullerJournal {
  struct Record {
    sub::RabbitMQSettings settings;
    std::string consumer_tag;
    int starts = 0;
    int stops = 0;
    sub::RabbitMQMsgAckProcessor processor;
  };

  std::mutex mu;
  std::vector<std::shared_ptr<Record>> created;
  xerrors::Error regack_error;

  size_t Created() {
    std::lock_guard l(mu);
    return created.size();
  }
  std::shared_ptr<Record> At(size_t i) {
    std::lock_guard l(mu);
    return created.at(i);
  }

  PullerFactory Factory() {
    return [this](const sub::RabbitMQSettings& settings, const logkit::Logger&,
                  const std::string& tag) -> std::unique_ptr<InstructionPuller> {
      auto rec = std::make_shared<Record>();
      rec->settings = settings;
      rec->consumer_tag = tag;
      std::lock_guard l(mu);
      created.push_back(rec);
      return std::make_unique<FakePuller>(this, rec);
    };
  }

 private:
  class FakePuller final : public InstructionPuller {
   public:
    FakePuller(PullerJournal* j, std::shared_ptr<Record> r) : j_(j), r_(std::move(r)) {}
    xerrors::Error Start() override {
      std::lock_guard l(j_->mu);
      ++r_->starts;
      return {};
    }
    xerrors::Error RegACK(sub::RabbitMQMsgAckProcessor processor) override {
      std::lock_guard l(j_->mu);
      if (j_->regack_error) return j_->regack_error;
      r_->processor = std::move(processor);
      return {};
    }
    xerrors::Error Stop() override {
      std::lock_guard l(j_->mu);
      ++r_->stops;
      return {};
    }

   private:
    PullerJournal* j_;
    std::shared_ptr<Record> r_;
  };
};

}  // namespace service::testing
