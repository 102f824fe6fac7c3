// The node and site orders. Each runs one store write transaction and wakes
// the render loop after it commits.
//
// Effects outside the store wait for the commit (the store may run a
// transaction function twice, and a refused order must leave no trace):
//   - "global-domains-modified" is published after the commit, once;
//   - the kernel port range is written after the commit (the file is opened
//     inside the transaction, so a file that cannot be opened still refuses
//     the order);
//   - the BBR module fetch starts after the commit.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "api/corvane/v1/site_rules.h"
#include "internal/atscfggen/bbr.h"
#include "internal/atscfggen/gen/cache/cache.h"
#include "internal/atscfggen/generator.h"
#include "internal/global/errors.h"
#include "internal/mapper/plugin_files.h"
#include "pkg/xenv/xenv.h"

namespace atscfggen {
namespace {

constexpr const char kPortRangeSwitch[] = "corvane-qx-zorvik-disable-apply-sys-dial-port-range";

// A failure with the operation's describe text: a catalogue error keeps its
// reason, anything else becomes ConfigStoreFailed with it as cause.
Error Fold(const Error& err, const char* describe) {
  return global::ErrorWithDescribe(global::OrElse(err, global::ConfigStoreFailed()), describe);
}

Error Conflict(const char* describe) { return global::ErrorWithDescribe(global::ConfigSetConflict(), describe); }

// Ends a partial update's transaction that changes nothing; recognised by
// the flag beside it, never returned.
const Error& ErrNoChanged() {
  static const Error e = Error::Plain("no changed");
  return e;
}

}  // namespace

// ---- locks ----------------------------------------------------------------

struct Generator::SiteLocks {
  std::shared_lock<std::shared_mutex> global;
  std::shared_ptr<std::shared_mutex> site;
  std::unique_lock<std::shared_mutex> own;
};

std::shared_ptr<std::shared_mutex> Generator::siteLock(const std::string& id) {
  auto fresh = std::make_shared<std::shared_mutex>();
  auto loaded = selfSiteLock_.LoadOrStore(id, fresh);
  return loaded.loaded ? loaded.value : fresh;
}

void Generator::publishDomains(const TriggerRun& run) {
  if (run.globalDomainChanged) publishGlobalDomainsModified_.Publish(run.globalDomains);
}

// ---- node ---------------------------------------------------------------------

Error Generator::SetNodeConfig(const model::NodeConfig& node) {
  auto derived = derive_.nodeRecords(node);
  if (!derived.ok()) return derived.error();
  auto fixed = cache::FixedCacheText(node);
  if (!fixed.ok()) return fixed.error();
  if (auto firewall = mapper::NodeFirewallJsonFrom(&node); !firewall.ok()) {
    logger_.Error("节点防火墙配置不合法", logkit::Error(firewall.error()));
    return firewall.error();
  }
  std::unique_lock<std::mutex> lock(nodeLock_, std::try_to_lock);
  if (!lock.owns_lock()) return Conflict("设置节点配置速度过快");
  if (onLocked_) onLocked_();

  const bool applyRange = !xenv::Bool(kPortRangeSwitch);
  auto& fs = render_->fs();
  auto err = sessions::Update(dataCtx_->Ctx(), [&](const Context& tx) -> Error {
    auto& r = *repo_;
    if (auto e = r.SetNodeConfig(tx, node); e) return e;
    if (auto e = r.SetRecord(tx, derived->records); e) return e;
    if (auto e = r.SetStorage(tx, derived->storage); e) return e;
    if (auto e = r.SetGlobalCompressOption(tx, node.compress_options()); e) return e;
    if (auto e = r.SetListenIP(tx, {node.public_ip().begin(), node.public_ip().end()}); e) return e;
    if (auto e = r.SetManagedRules(tx, {node.managed_rules().begin(), node.managed_rules().end()}); e) return e;
    if (auto e = r.SetDDosRules(tx, {node.ddos_rules().begin(), node.ddos_rules().end()}); e) return e;
    if (auto e = r.SetGlobalFixedCacheConfig(tx, *fixed); e) return e;
    if (auto e = r.SetGlobalMaxCacheFile(tx, node.max_single_file_cache_in_disk()); e) return e;
    if (auto e = r.SetGlobalFirewall(tx, node); e) return e;
    if (!applyRange) return {};
    if (node.port_begin() == 0 || node.port_end() == 0 || node.port_begin() > node.port_end())
      return global::ConfigNodeIllegal();
    // Only whether the file opens; it is written after the commit.
    auto file = fs.OpenFile(paths_.portRange, O_RDWR | O_CREAT, 0644);
    if (!file.ok()) {
      logger_.Warn("打开随机端口内核文件失败", logkit::Error(file.error()));
      logger_.Warn("写入随机端口配置失败", logkit::Error(file.error()));
      return file.error();
    }
    (void)(*file)->Close();
    return {};
  });
  if (err) return Fold(err, "存储节点配置失败");

  if (applyRange) {
    auto file = fs.OpenFile(paths_.portRange, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!file.ok()) {
      logger_.Warn("写入随机端口配置失败", logkit::Error(file.error()));
    } else {
      if (auto e = (*file)->Write(fmt::format("{}\t{}", node.port_begin(), node.port_end())); e)
        logger_.Warn("写入随机端口配置失败", logkit::Error(e));
      (void)(*file)->Close();
    }
  }
  if (node.enable_bbr()) bbr_->Start(*this);
  startRender();
  return {};
}

// ---- all sites -------------------------------------------------------------------

Error Generator::ReplaceSiteConfig(const std::vector<Site>& sites) {
  std::unique_lock<std::shared_mutex> all(globalSiteLock_, std::try_to_lock);
  if (!all.owns_lock()) return Conflict("替换站点配置速度过快");
  // No single-site operation is inside: the table can be emptied.
  std::vector<std::string> ids;
  selfSiteLock_.Range([&](const std::string& id, const auto&) {
    ids.push_back(id);
    return true;
  });
  for (const auto& id : ids) selfSiteLock_.Delete(id);
  if (onLocked_) onLocked_();

  TriggerRun run;
  auto err = sessions::Update(dataCtx_->Ctx(), [&](const Context& tx) -> Error {
    run = {};
    // A store that never held a site has nothing to clear.
    if (auto e = repo_->ClearSite(tx); e && !global::IsResourceNotFound(e)) return e;
    for (const auto& site : sites) {
      if (auto e = corvane::v1::ValidateSite(site, reservedPorts_); e) return e;
      if (auto e = triggered(tx, corvane::v1::FieldsFromStruct(site), &site, nullptr, &run); e) return e;
    }
    readDomains(tx, &run);
    return {};
  });
  if (err) return Fold(err, "替换站点信息失败");
  publishDomains(run);
  startRender();
  return {};
}

Error Generator::ClearSite() { return ReplaceSiteConfig({}); }

// ---- one site ----------------------------------------------------------------------

Error Generator::setInArrears(const std::string& id, bool flag) {
  std::shared_lock<std::shared_mutex> global(globalSiteLock_);
  auto lock = siteLock(id);
  std::unique_lock<std::shared_mutex> own(*lock);
  if (onLocked_) onLocked_();
  auto err = sessions::Update(dataCtx_->Ctx(), [&](const Context& tx) -> Error {
    auto site = repo_->GetSiteConfig(tx, id);
    if (!site.ok()) {
      logger_.Info("没查询到站点", logkit::String("id", id));
      if (global::IsResourceNotFound(site.error())) return {};
      auto e = global::OrElse(site.error(), global::OperationFailed());
      return global::AppendMetadata(global::ErrorWithDescribe(e, "查询站点失败"), "id", id);
    }
    return repo_->SetInArrears(tx, site->domain(), flag);
  });
  if (err) {
    logger_.Warn("设置InArrears失败", logkit::Error(err));
    return err;
  }
  startRender();
  return {};
}

Error Generator::SuspendSite(const std::string& id) { return setInArrears(id, true); }
Error Generator::RecoverySite(const std::string& id) { return setInArrears(id, false); }

Error Generator::AddOrOverSite(const std::string& id, const Site& site) {
  if (site.id() != id)
    return global::ErrorWithDescribe(global::ConfigSiteIllegal(), "要插入或者替换的站点id与参数的id不一致");
  std::shared_lock<std::shared_mutex> global(globalSiteLock_);
  auto lock = siteLock(site.id());
  std::unique_lock<std::shared_mutex> own(*lock);
  if (onLocked_) onLocked_();
  TriggerRun run;
  auto err = sessions::Update(dataCtx_->Ctx(), [&](const Context& tx) -> Error {
    run = {};
    if (auto e = addOrOverSiteIn(tx, site, &run); e) return e;
    readDomains(tx, &run);
    return {};
  });
  if (err) return Fold(err, "添加站点信息失败");
  publishDomains(run);
  startRender();
  return {};
}

Error Generator::addOrOverSiteIn(const Context& tx, const Site& site, TriggerRun* run) {
  if (auto e = corvane::v1::ValidateSite(site, reservedPorts_); e) return e;
  return storeValidSiteIn(tx, site, corvane::v1::FieldsFromStruct(site), run);
}

Error Generator::storeValidSiteIn(const Context& tx, const Site& site, const std::vector<std::string>& paths,
                                  TriggerRun* run) {
  auto old = repo_->GetSiteConfigByDomain(tx, site.domain());
  if (!old.ok() && !global::IsResourceNotFound(old.error())) return old.error();
  const Site* before = old.ok() ? &*old : nullptr;
  // A site stored as it is ordered (every site of the start-up replay): the
  // triggers read one object for both, so that what they derive from the
  // site is derived once.
  if (before && before->SerializeAsString() == site.SerializeAsString()) before = &site;
  return triggered(tx, paths, &site, before, run);
}

// ---- start-up replay -------------------------------------------------------------

namespace {

// The checks of every replayed site that need no transaction (ValidateSite
// and the field paths), made in order on a thread of their own while the
// replay runs its transactions. A site the thread has not reached yet is
// checked where it is asked for: the replay never waits for the thread.
class SiteChecks {
 public:
  struct Checked {
    Error invalid;
    std::vector<std::string> paths;
  };

  SiteChecks(std::span<const Site> sites, std::span<const uint16_t> reserved)
      : sites_(sites), reserved_(reserved), made_(sites.size()) {
    worker_ = std::thread([this] {
      try {
        for (size_t i = 0; i < sites_.size() && !stop_.load(std::memory_order_relaxed); ++i) {
          made_[i] = Check(i);
          ready_.store(i + 1, std::memory_order_release);
        }
      } catch (...) {
        // The sites from here on are checked where they are asked for, as
        // without this thread.
      }
    });
  }
  ~SiteChecks() {
    stop_.store(true, std::memory_order_relaxed);
    worker_.join();
  }
  SiteChecks(const SiteChecks&) = delete;
  SiteChecks& operator=(const SiteChecks&) = delete;

  // The checks of site `i`; valid until Release of a range holding it.
  const Checked& At(size_t i) {
    if (i < ready_.load(std::memory_order_acquire)) return made_[i];
    here_ = Check(i);
    return here_;
  }
  // Frees the checks of the sites [begin, end), which are not asked for
  // again.
  void Release(size_t begin, size_t end) {
    end = std::min(end, ready_.load(std::memory_order_acquire));
    for (size_t i = begin; i < end; ++i) made_[i] = {};
  }

 private:
  Checked Check(size_t i) const {
    Checked c;
    c.invalid = corvane::v1::ValidateSite(sites_[i], reserved_);
    if (!c.invalid) c.paths = corvane::v1::FieldsFromStruct(sites_[i]);
    return c;
  }

  std::span<const Site> sites_;
  std::span<const uint16_t> reserved_;
  // Entries below ready_ are the thread's until it publishes them, then
  // this object's user's.
  std::vector<Checked> made_;
  Checked here_;
  std::atomic<size_t> ready_{0};
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

}  // namespace

void Generator::logReplayFailure(const Site& site, const Error& err) {
  logger_.Info("STARTING", logkit::String("domain", site.domain()));
  if (global::IsResourceNotFound(err)) {
    logger_.Warn("NOT FOUND", logkit::String("domain", site.domain()), logkit::String("id", site.id()),
                 logkit::Error(err));
  } else {
    logger_.Error("渲染站点错误", logkit::String("domain", site.domain()), logkit::Error(err));
  }
}

void Generator::replaySites(const std::vector<Site>& sites) {
  bool stored = false, domainsChanged = false;
  // A site that failed inside a batch: replayed on its own when reached.
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t alone = kNone;
  size_t begin = 0;
  SiteChecks checks(sites, reservedPorts_);
  while (begin < sites.size()) {
    if (alone == begin) {
      alone = kNone;
      const Site& site = sites[begin++];
      // The ordinary operation: it announces its own host list and wakes
      // the loop when it succeeds.
      if (auto e = AddOrOverSite(site.id(), site); e) logReplayFailure(site, e);
      continue;
    }
    size_t end = std::min(sites.size(), begin + kReplayBatch);
    if (alone != kNone) end = std::min(end, alone);
    size_t failed = kNone;
    TriggerRun run;
    Error err;
    const PreparedRemaps prepared(std::span<const Site>(sites).subspan(begin, end - begin), reservedPorts_, logger_,
                                  kReplayConverters);
    {
      // Like a single-site order: replacing all sites waits for the batch.
      // No site lock: each site is read and written inside the one
      // transaction.
      std::shared_lock<std::shared_mutex> global(globalSiteLock_);
      if (onLocked_) onLocked_();
      err = sessions::Update(dataCtx_->Ctx(), [&](const Context& raw) -> Error {
        run = {};
        failed = kNone;
        const Context tx = prepared.Attach(raw);
        for (size_t i = begin; i < end; ++i) {
          const SiteChecks::Checked& checked = checks.At(i);
          Error e = checked.invalid ? checked.invalid : storeValidSiteIn(tx, sites[i], checked.paths, &run);
          if (e) {
            failed = i;
            return e;
          }
        }
        return {};
      });
    }
    if (!err) {
      stored = true;
      domainsChanged |= run.globalDomainChanged;
      checks.Release(begin, end);
      begin = end;
    } else if (failed != kNone) {
      // The batch left nothing behind. The sites before the failed one go
      // again as a batch of their own, then the failed one alone.
      alone = failed;
    } else {
      // The batch itself did not commit: its sites one by one.
      for (size_t i = begin; i < end; ++i)
        if (auto e = AddOrOverSite(sites[i].id(), sites[i]); e) logReplayFailure(sites[i], e);
      begin = end;
    }
  }
  if (domainsChanged) {
    TriggerRun run{.globalDomainChanged = true};
    (void)sessions::View(dataCtx_->Ctx(), [&](const Context& ctx) -> Error {
      readDomains(ctx, &run);
      return {};
    });
    publishDomains(run);
  }
  if (stored) startRender();
}

xerrors::Result<int32_t> Generator::UpdateSite(const std::string& id, int32_t version, const Site& partial) {
  std::shared_lock<std::shared_mutex> global(globalSiteLock_);
  auto lock = siteLock(id);
  std::unique_lock<std::shared_mutex> own(*lock);
  if (onLocked_) onLocked_();
  TriggerRun run;
  int32_t result = 0;
  bool unchanged = false;
  auto err = sessions::Update(dataCtx_->Ctx(), [&](const Context& tx) -> Error {
    run = {};
    result = 0;
    unchanged = false;
    auto stored = repo_->GetSiteConfig(tx, id);
    if (!stored.ok()) {
      auto e = global::OrElse(stored.error(), global::OperationFailed());
      return global::AppendMetadata(e, "id", id);
    }
    const Site old = *stored;
    auto outcome = corvane::v1::ApplyPatch(&*stored, id, version, partial);
    if (!outcome.ok()) return outcome.error();
    if (outcome->current_version == 0) {
      // An older order than the stored state, or one that changes nothing.
      if (int64_t{version} != int64_t{old.version()} + 1) return {};
      unchanged = true;
      return ErrNoChanged();
    }
    if (auto e = corvane::v1::ValidatePatchedSite(old, *stored, outcome->paths, reservedPorts_); e) return e;
    result = outcome->current_version;
    if (auto e = triggered(tx, outcome->paths, &*stored, &old, &run); e) return e;
    readDomains(tx, &run);
    return {};
  });
  if (unchanged) return 0;
  if (err) return Fold(err, "更新站点信息失败");
  publishDomains(run);
  startRender();
  return result;
}

Error Generator::RemoveSite(const std::string& id) {
  std::shared_lock<std::shared_mutex> global(globalSiteLock_);
  auto lock = siteLock(id);
  std::unique_lock<std::shared_mutex> own(*lock);
  if (onLocked_) onLocked_();
  TriggerRun run;
  auto err = sessions::Update(dataCtx_->Ctx(), [&](const Context& tx) -> Error {
    run = {};
    auto stored = repo_->GetSiteConfig(tx, id);
    if (!stored.ok()) return global::IsResourceNotFound(stored.error()) ? Error() : stored.error();
    if (auto e = triggered(tx, corvane::v1::FieldsFromStruct(*stored), nullptr, &*stored, &run); e) return e;
    readDomains(tx, &run);
    return {};
  });
  if (err) return Fold(err, "删除站点信息失败");
  publishDomains(run);
  startRender();
  return {};
}

Error Generator::AppendCert(const std::string& domain, const std::string& cert, const std::string& key) {
  model::CertPack pack;
  pack.set_domain(domain);
  pack.set_cert(cert);
  pack.set_pri(key);
  auto err = sessions::Update(dataCtx_->Ctx(),
                              [&](const Context& tx) -> Error { return repo_->AppendCertPack(tx, domain, pack); });
  if (err) return Fold(err, "存储证书失败");
  startRender();
  return {};
}

}  // namespace atscfggen
