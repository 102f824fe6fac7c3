#pragma once
// The generator behind atscfggen::New: the service, its start-up
// replay, the render loop and its passes, and the render visitor that a
// pass hands to the store. Internal to the package and its tests; the rest
// of the agent sees only atscfggen.h.
//
// Layout of the package (where later work plugs in):
//   generator.cc      construction, Serve, the render loop, the render pass
//   render.cc         the render visitor's shared parts (paths, marks,
//                     writeAndFlush, post-commit actions) and the Visit
//                     bodies of remap.config, parent.config,
//                     ssl_multicert.config, cache.config and node.config
//   render_files.cc   the Visit bodies of the plug-in JSON files, the
//                     certificates, the site mapping files, records.config,
//                     storage.config and renderExtraFile
//   proto_json_line.cc  ProtoJsonLine, the one-line JSON copies of records
//   operations.cc     the node and site orders (locks, transactions, the
//                     kernel port range)
//   triggers.*        the change-trigger table and its runner
//   queries.cc        the queries and the reload fingerprint
//   bbr.*             the BBR watcher, the module fetch and VisitBBR
//   derive.*          the builders the orders call (replaceable in tests)
//   site_remap.*      the remap model of a site and its per-transaction
//                     cache
//   gen/remap, gen/cache   the pure model, validation and renderers
//
// Transactions: every record is read and written through the ConfigRepo in
// sessions::Update / View. The store may run a function given to Update a
// second time (after growing its map), so such a function only writes to the
// store and to files, and marks paths; whatever it would publish is queued
// with AfterCommit and published once the sweep has committed.
//
// A render pass is bounded: a sweep that clears no mark is a broken
// Visit method. In the test build (CORVANE_ASSERT_RENDER_PROGRESS) it
// aborts the process; otherwise the pass ends with the error "渲染未收敛"
// after `max_sweeps` sweeps, instead of spinning while it holds the only
// write transaction.
//
// Thread safety: Serve, the render loop and every Visit method run on the
// service's task; StartRender and the operations may be called from any task.
// During a render pass the visitor hands the comparison and writing of its
// files (and the printing of the plug-in JSON and site mapping files) to a
// few writer threads of its own (RenderVisitor::writeInParallel); the sweep
// waits for them before it commits.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <set>

#include <google/protobuf/message.h>

#include "internal/atscfggen/atscfggen.h"
#include "internal/atscfggen/derive.h"
#include "internal/atscfggen/triggers.h"
#include "internal/atscfggen/gen/exact/netif.h"
#include "internal/atscfggen/gen/remap/remap.h"
#include "internal/atscfggen/site_remap.h"
#include "pkg/xexec/xexec.h"
#include "pkg/xfs/xfs.h"
#include "pkg/xsignal/ch.h"
#include "pkg/xsync/map.h"

namespace atscfggen {

using Context = xsync::Context;
using Error = xerrors::Error;
using Site = corvane::v1::Site;

// True in the test build (the library is compiled with
// CORVANE_ASSERT_RENDER_PROGRESS there): a sweep that clears no mark aborts.
bool DefaultAssertRenderProgress();

// The most sweeps one render pass runs. A pass normally needs two or three.
inline constexpr int kMaxSweeps = 64;
// The most stored sites the start-up replays in one transaction: large
// enough that a commit (and its sync to disk) is rare, small enough to keep
// a transaction's uncommitted pages modest.
inline constexpr size_t kReplayBatch = 1000;
// Threads that convert the sites of a replay batch into their model records
// before its transaction (the transaction itself runs on one).
inline constexpr size_t kReplayConverters = 4;

struct GeneratorOptions {
  // Every file the visitor writes or removes goes through it (null: the
  // operating system's).
  xfs::FileSystem* fs = nullptr;
  int max_sweeps = kMaxSweeps;
  // A sweep that clears no mark aborts the process (see the header).
  bool assert_progress = DefaultAssertRenderProgress();
  // The host's network interfaces (null: the operating system's).
  exact::NetInterfaceSource* interfaces = nullptr;
  // Called on the render task as each pass starts (tests count passes).
  std::function<void()> on_pass_start;
  // The builders the operations use (derive.h); unset members: production's.
  Derivations derive;
  // The host files the node order and the BBR part use.
  SystemPaths paths;
  // Runs sed for the reload fingerprint (null: xexec::Default()).
  xexec::Runner* runner = nullptr;
  // The sed program of the reload fingerprint.
  std::string sed = "/usr/bin/sed";
  // Threads that write and compare a render pass's files beside its walk
  // of the store (0: the walk writes each file itself).
  size_t render_writers = 3;
  // Called with a trigger's name before it runs (tests).
  std::function<void(const std::string&)> on_trigger;
  // Called when an order holds its generator locks, before its transaction
  // (tests hold an order there).
  std::function<void()> on_locked;
};

// The page-rule cache text of a site (the action of the change trigger
// "raw-cache2"): stores it under the site's domain, or removes the domain's
// text when the site has none (decided here: a site that loses its last
// edge-cache TTL loses its stored text). Sorts the site's page rules by
// property in place.
Error triggerApplyRawCache2(const Context& ctx, repo::ConfigRepo& repo, Site* site);

// What the render pass needs of a visitor beyond the Visit callbacks.
class SweepVisitor : public repo::Visit {
 public:
  // Called at the start of every run of a sweep's transaction function
  // (the store may run it twice): forget the run before.
  virtual void BeginSweep() = 0;
  // How many marks this run of the sweep cleared.
  virtual uint64_t SweepFlushes() const = 0;
  // Called when the sweep's visit has succeeded, before its transaction
  // commits: makes the files it wrote durable, so that no cleared mark is
  // committed for a file a crash could still lose. An error fails the sweep.
  virtual Error SyncWrites() { return {}; }
  // The sweep's transaction has ended: run the queued post-commit actions
  // when it committed, drop them otherwise.
  virtual void EndSweep(bool committed) = 0;
};

struct PassLimits {
  int max_sweeps = kMaxSweeps;
  bool assert_progress = DefaultAssertRenderProgress();
};

// A message in the protocol-buffer JSON form on one line (lower-camel
// names, defaults left out): the mapping folder's files.
std::string ProtoJsonLine(const google::protobuf::Message& msg);
// The same text written by reflection through xjson, or nullopt when `msg`
// holds a value that this walk leaves to protobuf's printer (see
// proto_json_line.cc). ProtoJsonLine's fast path; tests check it.
std::optional<std::string> ProtoJsonLineByReflection(const google::protobuf::Message& msg);

// One render pass: sweeps, each one write transaction started
// from data.Ctx(), 1 ms apart on `ctx`'s clock, until a sweep finds nothing
// modified. Returns the first failure; "渲染未收敛" when the bound is reached;
// the context's error when `ctx` ends between sweeps.
xerrors::Error RunRenderPass(const xsync::Context& ctx, sessions::DataCtx& data, repo::ConfigRepo& repo,
                             SweepVisitor& visitor, const PassLimits& limits, const logkit::Logger& logger);

class Generator;
class BbrWatcher;

// The render visitor: what a pass hands to the store's VisitModified.
class RenderVisitor final : public SweepVisitor {
 public:
  RenderVisitor(Generator* inner, const entity::ConfigurationOption& conf, xfs::FileSystem& fs,
                exact::NetInterfaceSource& interfaces);
  ~RenderVisitor() override;

  std::string atsConfigPath(std::string_view name) const;
  std::string mappingPath(std::string_view name) const;
  std::string atsCert(std::string_view name) const;
  std::string atsPri(std::string_view name) const;

  void markModifiedFiles(const std::string& path);
  // The marked paths, duplicates removed, in first-seen order; empties the
  // list.
  std::vector<std::string> ModifiedFiles();

  // Writes `bytes` to `path` (xfs::WriteWithFs: whole-file replacement,
  // parents created) and clears the record's mark; a write error is
  // returned and the mark stays.
  xerrors::Error writeAndFlush(const xsync::Context& ctx, const std::string& path, std::string_view bytes,
                               std::string_view id);
  // Replaces the file whole (xfs::WriteWithFs; parents created), with `mode`.
  // Not yet durable: SyncWrites makes every file written since the last
  // call durable at once (one sync for a pass that writes thousands).
  // A file that already holds `bytes` with `mode` is not written again.
  // While writes are handed to the writer threads (writeInParallel), the
  // write happens there and its error comes from SyncWrites instead.
  xerrors::Error writeFile(const std::string& path, std::string_view bytes, uint32_t mode = 0644);
  // writeFile of the bytes `make` returns (its error is the write's); while
  // writes go to the writer threads, `make` runs there too (it must own what
  // it reads).
  xerrors::Error writeFileWith(const std::string& path, std::function<xerrors::Result<std::string>()> make,
                               uint32_t mode = 0644);
  // writeFileWith, then clears the record's mark (see writeAndFlush).
  xerrors::Error writeAndFlushWith(const xsync::Context& ctx, const std::string& path,
                                   std::function<xerrors::Result<std::string>()> make, std::string_view id);
  // Removes a file; a missing file is no error. Handed to the writer threads
  // like writeFile.
  xerrors::Error removeFile(const std::string& path);
  // Hands every later write and removal to `writers` threads (0: done in
  // place, as each Visit method asks for it), until called again. The
  // threads of one path run its jobs in the order they were asked for, so
  // the files end as the writes in place would leave them; SyncWrites waits
  // for them and returns the first failure in that order, which fails the
  // sweep like a failed write in place (its marks stay). The render pass
  // uses it; a direct Visit call writes in place.
  void writeInParallel(size_t writers);
  // removeFile, then clears the record's mark.
  xerrors::Error removeAndFlush(const xsync::Context& ctx, const std::string& path, std::string_view id);
  // Whether `name` may become a file name (no "/", "..", NUL or control
  // character); a refused name is logged once.
  bool safeName(std::string_view name);
  // Clears a record's mark (counted for the sweep's progress check).
  void flush(const xsync::Context& ctx, std::string_view id);
  // Queues `fn` until the running sweep has committed.
  void AfterCommit(std::function<void()> fn);

  xfs::FileSystem& fs() { return fs_; }
  Generator& inner() { return *inner_; }

  // SweepVisitor
  void BeginSweep() override;
  uint64_t SweepFlushes() const override { return flushes_; }
  Error SyncWrites() override;
  void EndSweep(bool committed) override;

  // repo::Visit
  Error VisitBBR(const Context& ctx, std::string_view id, const model::BBrConfig& bbr) override;
  Error VisitCertPack(const Context& ctx, std::string_view id, std::string_view key,
                      const model::CertPack* pack) override;
  Error VisitGlobalFirewall(const Context& ctx, std::string_view id, const model::NodeConfig* node) override;
  Error VisitNodeConfig(const Context& ctx, std::string_view id, const model::NodeConfig* node) override;
  Error VisitParentRenderData(const Context& ctx, std::string_view id, std::string_view key,
                              const model::ParentData* parent) override;
  Error VisitRawCache(const Context& ctx, std::string_view id, std::string_view key,
                      const model::RawCacheData* cache) override;
  Error VisitRecordRenderData(const Context& ctx, std::string_view id, const model::RecordData* records) override;
  Error VisitRemapRenderData(const Context& ctx, std::string_view id, std::string_view key,
                             const model::RemapData* remap) override;
  Error VisitRenderedCache(const Context& ctx, std::string_view id, const std::vector<std::string>& lines) override;
  Error VisitRenderedExtraSecurity(const Context& ctx, std::string_view id, std::string_view key,
                                   const model::ExtraSecurityConfig* security) override;
  Error VisitRenderedExtraSiteConfig(const Context& ctx, std::string_view id, std::string_view key,
                                     const model::ExtraSiteConfig* site) override;
  Error VisitRenderedParent(const Context& ctx, std::string_view id,
                            const std::vector<std::string>& fragments) override;
  Error VisitRenderedRemap(const Context& ctx, std::string_view id, const std::vector<std::string>& fragments) override;
  Error VisitRenderedSSLMulticard(const Context& ctx, std::string_view id,
                                  const std::vector<std::string>& fragments) override;
  Error VisitRenderedTrafficStatistic(const Context& ctx, std::string_view id,
                                      const model::TrafficStatistic* stat) override;
  Error VisitSSLMulticardRenderData(const Context& ctx, std::string_view id, std::string_view key,
                                    const model::SllMulticertData* certs) override;
  Error VisitSiteConfig(const Context& ctx, std::string_view id, std::string_view key, const Site* site) override;
  Error VisitStorageRenderData(const Context& ctx, std::string_view id, const model::StorageData* storage) override;
  // Decoded where the file's text is made (on a writer thread, while writes
  // go there).
  Error VisitSiteConfigEncoded(const Context& ctx, std::string_view id, std::string_view key,
                               Decoder<Site> decode) override;
  Error VisitRenderedExtraSiteConfigEncoded(const Context& ctx, std::string_view id, std::string_view key,
                                            Decoder<model::ExtraSiteConfig> decode) override;
  Error VisitRenderedExtraSecurityEncoded(const Context& ctx, std::string_view id, std::string_view key,
                                          Decoder<model::ExtraSecurityConfig> decode) override;

 private:
  class Writers;
  using MakeText = std::function<xerrors::Result<std::string>()>;
  // A site's mapping file, and a host's JSON file (`suffix` after the
  // host's name): written with the text `make` returns, or removed when
  // there is no `make` (the record no longer exists).
  Error siteConfigFile(const Context& ctx, std::string_view id, std::string_view key, MakeText make);
  Error hostJsonFile(const Context& ctx, std::string_view id, std::string_view key, std::string_view suffix,
                     MakeText make);
  // The file of the record `id` at `path`, announced: written with the text
  // `make` returns, or removed without `make`; then the record's mark is
  // cleared.
  Error recordFile(const Context& ctx, const std::string& path, MakeText make, std::string_view id);
  // writeFile in place; `wrote` tells whether the file was replaced.
  xerrors::Error writeNow(const std::string& path, std::string_view bytes, uint32_t mode, bool* wrote);
  // Removes `path` now; a path already gone is no failure.
  xerrors::Error removeNow(const std::string& path);
  // Drops the writer threads' jobs that have not started and waits for the
  // others (a sweep that will not commit).
  void dropWrites();
  // A file of fragments: joined with "\n" between neighbours.
  Error writeFragments(const Context& ctx, std::string_view id, const char* name,
                       const std::vector<std::string>& fragments);

  const std::string atsConfigBasePath_;
  const std::string mappingBasePath_;
  const std::string cleanAtsConfigBasePath_;  // xfs::Clean of the two above
  const std::string cleanMappingBasePath_;
  const std::string atsCertPath_;
  const std::string atsPriPath_;
  Generator* inner_;
  bool nodeLoadedNotified_ = false;  // the once-guard of "config-loaded"
  const std::vector<std::string> additionRawCacheTimes_;
  std::vector<std::string> renderFiles_;
  xfs::FileSystem& fs_;
  exact::NetInterfaceSource& interfaces_;
  std::set<std::string> refusedNames_;
  uint64_t flushes_ = 0;
  std::vector<std::function<void()>> afterCommit_;
  std::vector<std::string> unsynced_;  // written, not yet durable
  std::unique_ptr<Writers> writers_;
  bool parallel_ = false;  // writes go to writers_
};

// `renderALL`: forwards to the render visitor except the four
// first-stage visits, VisitGlobalFirewall, VisitBBR and
// VisitRenderedExtraSecurity, which do nothing and succeed.
class RenderAll final : public repo::Visit {
 public:
  explicit RenderAll(RenderVisitor* inner) : inner_(inner) {}
  // The start-up writer of the static proxy files and the two default host
  // documents (localhost and 127.0.0.1); marks and announces nothing.
  xerrors::Error renderExtraFile();

  Error VisitBBR(const Context&, std::string_view, const model::BBrConfig&) override { return {}; }
  Error VisitCertPack(const Context& ctx, std::string_view id, std::string_view key,
                      const model::CertPack* pack) override {
    return inner_->VisitCertPack(ctx, id, key, pack);
  }
  Error VisitGlobalFirewall(const Context&, std::string_view, const model::NodeConfig*) override { return {}; }
  Error VisitNodeConfig(const Context& ctx, std::string_view id, const model::NodeConfig* node) override {
    return inner_->VisitNodeConfig(ctx, id, node);
  }
  Error VisitParentRenderData(const Context&, std::string_view, std::string_view, const model::ParentData*) override {
    return {};
  }
  Error VisitRawCache(const Context&, std::string_view, std::string_view, const model::RawCacheData*) override {
    return {};
  }
  Error VisitRecordRenderData(const Context& ctx, std::string_view id, const model::RecordData* records) override {
    return inner_->VisitRecordRenderData(ctx, id, records);
  }
  Error VisitRemapRenderData(const Context&, std::string_view, std::string_view, const model::RemapData*) override {
    return {};
  }
  Error VisitRenderedCache(const Context& ctx, std::string_view id, const std::vector<std::string>& lines) override {
    return inner_->VisitRenderedCache(ctx, id, lines);
  }
  Error VisitRenderedExtraSecurity(const Context&, std::string_view, std::string_view,
                                   const model::ExtraSecurityConfig*) override {
    return {};
  }
  Error VisitRenderedExtraSiteConfig(const Context& ctx, std::string_view id, std::string_view key,
                                     const model::ExtraSiteConfig* site) override {
    return inner_->VisitRenderedExtraSiteConfig(ctx, id, key, site);
  }
  Error VisitRenderedParent(const Context& ctx, std::string_view id,
                            const std::vector<std::string>& fragments) override {
    return inner_->VisitRenderedParent(ctx, id, fragments);
  }
  Error VisitRenderedRemap(const Context& ctx, std::string_view id,
                           const std::vector<std::string>& fragments) override {
    return inner_->VisitRenderedRemap(ctx, id, fragments);
  }
  Error VisitRenderedSSLMulticard(const Context& ctx, std::string_view id,
                                  const std::vector<std::string>& fragments) override {
    return inner_->VisitRenderedSSLMulticard(ctx, id, fragments);
  }
  Error VisitRenderedTrafficStatistic(const Context& ctx, std::string_view id,
                                      const model::TrafficStatistic* stat) override {
    return inner_->VisitRenderedTrafficStatistic(ctx, id, stat);
  }
  Error VisitSSLMulticardRenderData(const Context&, std::string_view, std::string_view,
                                    const model::SllMulticertData*) override {
    return {};
  }
  Error VisitSiteConfig(const Context& ctx, std::string_view id, std::string_view key, const Site* site) override {
    return inner_->VisitSiteConfig(ctx, id, key, site);
  }
  Error VisitStorageRenderData(const Context& ctx, std::string_view id, const model::StorageData* storage) override {
    return inner_->VisitStorageRenderData(ctx, id, storage);
  }

 private:
  RenderVisitor* inner_;
};

class Generator final : public CfgGen {
 public:
  Generator(logkit::Logger logger, std::shared_ptr<sessions::DataCtx> data, std::shared_ptr<repo::ConfigRepo> repo,
            const entity::ConfigurationOption& conf_option, std::shared_ptr<conf::Wrapper> wrapper,
            sub::CenterSub& bus, GeneratorOptions options = {});
  ~Generator() override;

  // velmarch::Service
  xerrors::Error Serve(const xsync::Context& ctx) override;

  // CfgGen
  std::shared_ptr<done::Done> GetDone() override { return initDone_; }
  xerrors::Error SetNodeConfig(const model::NodeConfig& node) override;
  xerrors::Error ReplaceSiteConfig(const std::vector<corvane::v1::Site>& sites) override;
  xerrors::Error ClearSite() override;
  xerrors::Error SuspendSite(const std::string& id) override;
  xerrors::Error RecoverySite(const std::string& id) override;
  xerrors::Error AddOrOverSite(const std::string& id, const corvane::v1::Site& site) override;
  xerrors::Result<int32_t> UpdateSite(const std::string& id, int32_t version,
                                      const corvane::v1::Site& partial) override;
  xerrors::Error RemoveSite(const std::string& id) override;
  xerrors::Error AppendCert(const std::string& domain, const std::string& cert, const std::string& key) override;
  xerrors::Result<std::string> GetNodeID() override;
  xerrors::Result<std::string> GetUserIDByDomain(const std::string& host) override;
  xerrors::Result<std::string> GetParentBySubdomain(const std::string& id, const std::string& host) override;
  xerrors::Result<std::vector<std::string>> GetParentsByDomainID(const std::string& id) override;
  ParentSourceHTTPS GetParentSourceIsHTTPS(const std::string& id) override;
  xerrors::Result<std::vector<model::ListenPort>> GetGlobalListenPort() override;
  xerrors::Result<std::string> CalculateUnReloadableMd5() override;
  xerrors::Result<std::string> GetRegionIDByDomainID(const std::string& id) override;
  xerrors::Result<std::string> GetDomainIDByWildcardDomain(const std::string& host) override;
  xerrors::Result<corvane::v1::Site> GetSiteByDomainID(const std::string& id) override;
  xerrors::Result<std::vector<std::string>> GetDomains() override;

  // The change-trigger runner (triggers.h): checks both sites, runs the
  // watching triggers, and notes in `run` when "globalDomain" ran.
  Error triggered(const Context& ctx, const std::vector<std::string>& paths, const Site* now, const Site* old,
                  TriggerRun* run);
  // When `run` notes a changed host list, reads the whole list into it (a
  // failed read is logged and leaves an empty list). Called once, last in
  // the transaction, however many sites it changed: the list is read once,
  // not once per site.
  void readDomains(const Context& ctx, TriggerRun* run);
  // The Domain of every remap entry of the site, in order.
  WithContext<std::vector<std::string>> _subdomains(const Context& ctx, const Site& site);
  const Derivations& derive() const { return derive_; }
  const SystemPaths& paths() const { return paths_; }
  // Publishes the module switch on "notify-bbr".
  void notifyBBR(bool enable);

  // Asks for a render pass without waiting; requests that arrive while one
  // is pending merge into it.
  void startRender();
  // One render pass on `ctx`'s clock.
  xerrors::Error renderData(const xsync::Context& ctx);
  // Publishes "config-loaded" (no payload).
  void notifyNodeLoaded();

  // The cached model records of a site (site_remap.h), with the configured
  // reserved ports.
  WithContext<remap::RenderData> remapRenderDataFromSite(const xsync::Context& ctx, const corvane::v1::Site& site);
  // The same records without a copy (what the triggers read).
  WithContext<std::shared_ptr<const remap::RenderData>> sharedRemapRenderData(const xsync::Context& ctx,
                                                                              const corvane::v1::Site& site);
  WithContext<std::vector<remap::SingleMap>> singleRemapFromSite(const xsync::Context& ctx,
                                                                 const corvane::v1::Site& site);

  repo::ConfigRepo& repo() { return *repo_; }
  sessions::DataCtx& dataCtx() { return *dataCtx_; }
  const logkit::Logger& logger() const { return logger_; }
  RenderVisitor& render() { return *render_; }
  const entity::ConfigurationOption& innerConf() const { return innerConf_; }
  conf::Watcher* bbrWatcher();

 private:
  // The start-up: static files, replay of the stored orders, the latch,
  // the first announcement.
  void startUp();
  // The replay of the stored sites: what AddOrOverSite does for each, in
  // order, but up to kReplayBatch sites in one transaction. A site whose
  // replay fails is replayed again on its own through AddOrOverSite (the
  // sites before it in its batch are stored in a batch of their own), so
  // every site ends as the one-by-one replay leaves it, with the same logs.
  // The host list is announced once, at the end.
  void replaySites(const std::vector<Site>& sites);
  // AddOrOverSite's work for one site inside the transaction `tx`.
  Error addOrOverSiteIn(const Context& tx, const Site& site, TriggerRun* run);
  // The same for a site that passed ValidateSite, whose field paths
  // (FieldsFromStruct) are `paths`.
  Error storeValidSiteIn(const Context& tx, const Site& site, const std::vector<std::string>& paths,
                         TriggerRun* run);
  // The logs of a site whose replay failed.
  void logReplayFailure(const Site& site, const Error& err);
  // The shared body of SuspendSite and RecoverySite.
  Error setInArrears(const std::string& id, bool flag);
  // The locks of a single-site operation, in order: the global site lock
  // shared, then the site's own.
  struct SiteLocks;
  std::shared_ptr<std::shared_mutex> siteLock(const std::string& id);
  // Publishes the host list after a committed run.
  void publishDomains(const TriggerRun& run);
  // One lookup walk over the labels of `host` (GetUserIDByDomain,
  // GetDomainIDByWildcardDomain).
  xerrors::Result<Site> walkLabels(const Context& ctx, const std::string& host, std::string* last);

  const entity::ConfigurationOption innerConf_;
  std::mutex nodeLock_;                // try-lock of node updates
  std::shared_mutex globalSiteLock_;   // shared by single-site orders
  xsync::Map<std::string, std::shared_ptr<std::shared_mutex>> selfSiteLock_;
  std::shared_ptr<sessions::DataCtx> dataCtx_;
  std::shared_ptr<repo::ConfigRepo> repo_;
  std::unique_ptr<RenderVisitor> render_;
  std::unique_ptr<RenderAll> renderAll_;
  std::unique_ptr<xsignal::Ch> renderChan_;
  logkit::Logger logger_;
  sub::Topic<std::vector<std::string>> publishConfigModified_;
  sub::Topic<> publishNodeLoaded_;
  sub::Topic<std::vector<std::string>> publishGlobalDomainsModified_;
  sub::Topic<bool> publishEnabledBBr_;
  const std::map<std::string, std::vector<std::string>> unReloadableFiles_;
  const std::string atsConfigRoot_;
  std::shared_ptr<done::DoneCloser> initDone_;
  std::unique_ptr<BbrWatcher> bbr_;
  const PassLimits limits_;
  std::vector<uint16_t> reservedPorts_;
  std::function<void()> onPassStart_;
  const size_t renderWriters_;
  const Derivations derive_;
  const SystemPaths paths_;
  xexec::Runner& runner_;
  const std::string sed_;
  std::function<void(const std::string&)> onTrigger_;
  std::function<void()> onLocked_;
  std::vector<std::unique_ptr<Trigger>> triggers_;
};

}  // namespace atscfggen
