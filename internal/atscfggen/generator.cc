// Construction, start-up replay, the render loop and the render pass.
#include "internal/atscfggen/generator.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "internal/atscfggen/bbr.h"
#include "internal/atscfggen/gen/cache/cache.h"
#include "internal/atscfggen/gen/important/records.h"
#include "internal/global/errors.h"
#include "pkg/velmarch/supervisor.h"
#include "pkg/xnet/url/url.h"

namespace atscfggen {
namespace {

// Ends a render pass: a sweep that found nothing modified. Never leaves the
// package; recognised by the flag beside it, not by its value.
const Error& ErrBreak() {
  static const Error e = Error::Plain("break");
  return e;
}

}  // namespace

bool DefaultAssertRenderProgress() {
#ifdef CORVANE_ASSERT_RENDER_PROGRESS
  return true;
#else
  return false;
#endif
}

Generator::Generator(logkit::Logger logger, std::shared_ptr<sessions::DataCtx> data,
                     std::shared_ptr<repo::ConfigRepo> repo, const entity::ConfigurationOption& conf_option,
                     std::shared_ptr<conf::Wrapper> wrapper, sub::CenterSub& bus, GeneratorOptions options)
    : innerConf_(conf_option),
      dataCtx_(std::move(data)),
      repo_(std::move(repo)),
      // 1. the render channel, one slot
      renderChan_(xsignal::New(1)),
      // 2. the logger's field
      logger_(logger.With(logkit::String("SERVER", "ATSCFGGEN"))),
      // 3. the topics
      publishConfigModified_(bus.TouchTopic<std::vector<std::string>>("config-flush")),
      publishNodeLoaded_(bus.TouchTopic<>("config-loaded")),
      publishGlobalDomainsModified_(bus.TouchTopic<std::vector<std::string>>("global-domains-modified")),
      publishEnabledBBr_(bus.TouchTopic<bool>("notify-bbr")),
      // 5. from the configuration
      unReloadableFiles_(conf_option.unReloadableConf),
      atsConfigRoot_(conf_option.tsOriginConfigPath),
      // 4. the start-up latch, open
      initDone_(done::New()),
      bbr_(std::make_unique<BbrWatcher>(logger_, options.paths)),
      limits_{options.max_sweeps, options.assert_progress},
      reservedPorts_(conf_option.reservedPort.value_or(std::vector<uint16_t>{})),
      onPassStart_(std::move(options.on_pass_start)),
      renderWriters_(options.render_writers),
      derive_(DefaultDerivations(std::move(options.derive), conf_option, logger_)),
      paths_(options.paths),
      runner_(options.runner ? *options.runner : xexec::Default()),
      sed_(options.sed),
      onTrigger_(std::move(options.on_trigger)),
      onLocked_(std::move(options.on_locked)) {
  // 6. the render visitor and renderALL over it
  xfs::FileSystem* fs = options.fs ? options.fs : &xfs::OsFs();
  exact::NetInterfaceSource* interfaces = options.interfaces ? options.interfaces : &exact::OsInterfaces();
  render_ = std::make_unique<RenderVisitor>(this, innerConf_, *fs, *interfaces);
  renderAll_ = std::make_unique<RenderAll>(render_.get());
  // 7. the change triggers, in table order
  for (const auto& make : TriggerTable()) triggers_.push_back(make(*this));
  // 8. the BBR watcher, and its first commit with the loaded configuration
  if (wrapper) {
    wrapper->Subscript(bbr_.get());
    const conf::Conf current = wrapper->Load();
    if (current.bbr.addr.empty() || url::IsValidUrl(current.bbr.addr)) bbr_->Commit(&current, current);
  }
}

Generator::~Generator() = default;

conf::Watcher* Generator::bbrWatcher() { return bbr_.get(); }

void Generator::startRender() { renderChan_->Signal(); }

void Generator::notifyNodeLoaded() { publishNodeLoaded_.Publish(); }

void Generator::notifyBBR(bool enable) { publishEnabledBBr_.Publish(enable); }

WithContext<remap::RenderData> Generator::remapRenderDataFromSite(const Context& ctx, const Site& site) {
  return atscfggen::remapRenderDataFromSite(ctx, site, reservedPorts_, logger_);
}

WithContext<std::shared_ptr<const remap::RenderData>> Generator::sharedRemapRenderData(const Context& ctx,
                                                                                       const Site& site) {
  return atscfggen::sharedRemapRenderDataFromSite(ctx, site, reservedPorts_, logger_);
}

WithContext<std::vector<remap::SingleMap>> Generator::singleRemapFromSite(const Context& ctx, const Site& site) {
  return atscfggen::singleRemapFromSite(ctx, site, reservedPorts_, logger_);
}

void Generator::startUp() {
  // A process killed in the middle of a file write leaves the writer's
  // temporary file beside the target; no writer of this process runs yet.
  for (const std::string& folder : {innerConf_.tsOriginConfigPath, innerConf_.savePath}) {
    if (folder.empty()) continue;
    auto removed = xfs::RemoveWriteTempLeftovers(folder);
    if (!removed.ok()) {
      logger_.Warn("清理残留临时文件失败", logkit::String("folder", folder), logkit::Error(removed.error()));
    } else if (!removed->empty()) {
      logger_.Warn("已清理中断写入残留的临时文件", logkit::String("folder", folder),
                   logkit::Strings("files", *removed));
    }
  }
  if (auto err = renderAll_->renderExtraFile(); err) logger_.Error("加载扩展数据失败", logkit::Error(err));

  std::optional<model::NodeConfig> node;
  std::vector<Site> sites;
  auto err = sessions::View(dataCtx_->Ctx(), [&](const Context& ctx) -> Error {
    node.reset();
    sites.clear();
    auto n = repo_->GetNodeConfig(ctx);
    if (!n.ok()) return n.error();
    node = std::move(*n);
    auto s = repo_->GetSiteConfigs(ctx);
    if (!s.ok()) return s.error();
    sites = std::move(*s);
    return {};
  });
  if (err) logger_.Error("启动首次渲染失败", logkit::Error(err));

  if (node) {
    if (auto e = SetNodeConfig(*node); e) logger_.Info("设置节点配置失败");
  }
  replaySites(sites);
  logger_.Info("首次配置初始化结束");
  initDone_->Close();
  publishConfigModified_.Publish(render_->ModifiedFiles());
}

Error Generator::Serve(const Context& ctx) {
  logger_.Info("atscfggen starting");
  // Without a usable records template no node order could be applied: the
  // whole agent stops rather than run without one.
  if (auto err = important::CheckRecordsTemplate(); err) {
    logger_.Error("records.config模板无法解析", logkit::Error(err));
    // The fault stays in the chain; the runner ends on ErrTerminateTree below it.
    return err.WithCause(err.cause().WithCause(velmarch::ErrTerminateTree()));
  }
  startUp();
  while (true) {
    xsync::Select(ctx.clock(), {&ctx.Done(), &renderChan_->RawChan()});
    if (ctx.IsDone()) return {};
    if (!renderChan_->IsReady()) continue;
    if (auto err = renderData(ctx); err) {
      if (ctx.IsDone()) return {};
      // The marked paths wait for the next successful pass.
      logger_.Error("渲染配置文件失败", logkit::Error(err));
      continue;
    }
    publishConfigModified_.Publish(render_->ModifiedFiles());
  }
}

Error Generator::renderData(const Context& ctx) {
  if (onPassStart_) onPassStart_();
  render_->writeInParallel(renderWriters_);
  auto err = RunRenderPass(ctx, *dataCtx_, *repo_, *render_, limits_, logger_);
  render_->writeInParallel(0);
  return err;
}

Error triggerApplyRawCache2(const Context& ctx, repo::ConfigRepo& repo, Site* site) {
  auto text = cache::PageRuleCacheText(site);
  if (text) return repo.SetAdditionRawCacheForPageRule(ctx, site->domain(), *text);
  auto err = repo.RemoveAdditionRawCacheForPageRule(ctx, site->domain());
  if (err && !global::IsResourceNotFound(err)) return err;
  return {};
}

Error RunRenderPass(const Context& ctx, sessions::DataCtx& data, repo::ConfigRepo& repo, SweepVisitor& visitor,
                    const PassLimits& limits, const logkit::Logger& logger) {
  for (int sweep = 1;; ++sweep) {
    bool nothing = false;
    auto err = sessions::Update(data.Ctx(), [&](const Context& tx) -> Error {
      visitor.BeginSweep();
      nothing = false;
      auto modified = repo.HasModified(tx);
      if (!modified.ok()) return modified.error();
      if (!*modified) {
        nothing = true;
        return ErrBreak();
      }
      if (auto e = repo.VisitModified(tx, visitor); e) return e;
      return visitor.SyncWrites();
    });
    if (err) {
      visitor.EndSweep(false);
      return nothing ? Error() : err;
    }
    visitor.EndSweep(true);
    if (visitor.SweepFlushes() == 0) {
      // A Visit method returned success without clearing its mark: the
      // next sweep would be this one again.
      logger.Error("渲染未前进", logkit::Int("sweep", sweep));
      if (limits.assert_progress) {
        logger.Sync();
        std::abort();
      }
    }
    if (sweep >= limits.max_sweeps) {
      logger.Error("渲染未收敛", logkit::Int("sweeps", sweep));
      auto e = global::AppendMetadata(global::OperationFailed(), "sweeps", std::to_string(sweep));
      return global::ErrorWithDescribe(e, "渲染未收敛");
    }
    if (!ctx.Sleep(std::chrono::milliseconds(1))) return ctx.Err();
  }
}

}  // namespace atscfggen
