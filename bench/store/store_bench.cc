// config.db with 10,000 stored sites (STORE_BENCH_SITES sets another count):
// the cost of one site update followed by the render pass over what it marked
// (the generator's path for one order), and the cost of storing all sites at
// once (a full site replacement) with the render pass that follows.
//
// Each site is stored the way the generator's triggers store it: the site,
// its host names (apex and www), remap, parent and certificate-list render
// data, its plug-in and security records, its page-rule cache text and its
// listen ports; the render visitor stores a fragment for each first-stage
// record and flushes every id, as the generator does.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/data/configstore/configstore.h"
#include "internal/data/data.h"

namespace {

namespace repo = atscfggen::repo;
namespace model = corvane::atscfggen::model::v1;
using xerrors::Error;
using xsync::Context;

// The number of stored sites: STORE_BENCH_SITES, 10,000 when unset.
int Sites() {
  static const int n = [] {
    const char* v = getenv("STORE_BENCH_SITES");
    int parsed = v && *v ? atoi(v) : 0;
    return parsed > 0 ? parsed : 10000;
  }();
  return n;
}

class RenderVisitor : public repo::Visit {
 public:
  explicit RenderVisitor(repo::ConfigRepo* r) : repo_(r) {}
  int visited = 0;

  Error VisitBBR(const Context& c, std::string_view id, const model::BBrConfig&) override { return Done(c, id); }
  Error VisitCertPack(const Context& c, std::string_view id, std::string_view, const model::CertPack*) override {
    return Done(c, id);
  }
  Error VisitGlobalFirewall(const Context& c, std::string_view id, const model::NodeConfig*) override {
    return Done(c, id);
  }
  Error VisitNodeConfig(const Context& c, std::string_view id, const model::NodeConfig*) override { return Done(c, id); }
  Error VisitParentRenderData(const Context& c, std::string_view id, std::string_view key,
                              const model::ParentData* r) override {
    Error err = r ? repo_->SetRenderedParent(c, key, "parent " + std::string(key)) : repo_->RemoveRenderedParent(c, key);
    return err ? err : Done(c, id);
  }
  Error VisitRawCache(const Context& c, std::string_view id, std::string_view, const model::RawCacheData*) override {
    return Done(c, id);
  }
  Error VisitRecordRenderData(const Context& c, std::string_view id, const model::RecordData*) override {
    return Done(c, id);
  }
  Error VisitRemapRenderData(const Context& c, std::string_view id, std::string_view key,
                             const model::RemapData* r) override {
    Error err = r ? repo_->SetRenderedRemap(c, key, "map http://" + std::string(key) + " http://origin")
                  : repo_->RemoveRenderedRemap(c, key);
    return err ? err : Done(c, id);
  }
  Error VisitRenderedCache(const Context& c, std::string_view id, const std::vector<std::string>&) override {
    return Done(c, id);
  }
  Error VisitRenderedExtraSecurity(const Context& c, std::string_view id, std::string_view,
                                   const model::ExtraSecurityConfig*) override {
    return Done(c, id);
  }
  Error VisitRenderedExtraSiteConfig(const Context& c, std::string_view id, std::string_view,
                                     const model::ExtraSiteConfig*) override {
    return Done(c, id);
  }
  Error VisitRenderedParent(const Context& c, std::string_view id, const std::vector<std::string>&) override {
    return Done(c, id);
  }
  Error VisitRenderedRemap(const Context& c, std::string_view id, const std::vector<std::string>&) override {
    return Done(c, id);
  }
  Error VisitRenderedSSLMulticard(const Context& c, std::string_view id, const std::vector<std::string>&) override {
    return Done(c, id);
  }
  Error VisitRenderedTrafficStatistic(const Context& c, std::string_view id, const model::TrafficStatistic*) override {
    return Done(c, id);
  }
  Error VisitSSLMulticardRenderData(const Context& c, std::string_view id, std::string_view key,
                                    const model::SllMulticertData* r) override {
    Error err = r ? repo_->SetRenderedSSLMulticard(c, key, "ssl_cert_name=" + std::string(key))
                  : repo_->RemoveRenderedSSLMulticard(c, key);
    return err ? err : Done(c, id);
  }
  Error VisitSiteConfig(const Context& c, std::string_view id, std::string_view, const repo::Site*) override {
    return Done(c, id);
  }
  Error VisitStorageRenderData(const Context& c, std::string_view id, const model::StorageData*) override {
    return Done(c, id);
  }

 private:
  Error Done(const Context& c, std::string_view id) {
    ++visited;
    repo_->Flush(c, id);
    return {};
  }
  repo::ConfigRepo* repo_;
};

std::string Domain(int i) { return "site" + std::to_string(i) + ".example.com"; }

Error StoreSite(repo::ConfigRepo& r, const Context& ctx, int i, int generation) {
  std::string d = Domain(i);
  repo::Site site;
  site.set_id("id-" + std::to_string(i));
  site.set_domain(d);
  site.set_version(generation);
  site.set_user_id("user-" + std::to_string(i % 97));
  if (auto e = r.AppendSiteConfig(ctx, site); e) return e;
  if (auto e = r.AppendGlobalDomain(ctx, d, {d, "www." + d}); e) return e;
  model::RemapData remap;
  for (const std::string& host : {d, "www." + d}) {
    auto* m = remap.add_maps();
    m->set_domain(host);
    m->set_parent("origin-" + std::to_string(generation) + "." + d);
    m->set_port(80);
    m->set_protocol("http");
  }
  if (auto e = r.AppendRemap(ctx, d, remap); e) return e;
  model::ParentData parent;
  auto* item = parent.add_data();
  item->set_name(d);
  item->mutable_origin()->add_address()->set_addr("192.0.2.1");
  if (auto e = r.AppendParent(ctx, d, parent); e) return e;
  model::SllMulticertData certs;
  certs.add_data()->set_cert(d + ".crt");
  if (auto e = r.AppendSSLMulticard(ctx, d, certs); e) return e;
  model::ExtraSiteConfig extra;
  extra.set_origin_connect_timeout(30);
  extra.mutable_cache()->set_ttl(3600);
  extra.mutable_speedoptimization()->mutable_compression()->set_enable(true);
  if (auto e = r.AppendRenderedExtraSiteConfig(ctx, d, extra); e) return e;
  model::ExtraSecurityConfig sec;
  sec.set_security_level(1);
  if (auto e = r.SetExtraSecurity(ctx, d, sec); e) return e;
  if (auto e = r.SetAdditionRawCacheForPageRule(ctx, d, "url_regex=" + d + "/static ttl-in-cache=1d"); e) return e;
  if (auto e = r.TouchGlobalListenPort(ctx, 80, model::ListenPort::HTTP); e) return e;
  return r.TouchGlobalListenPort(ctx, 443, model::ListenPort::HTTPS, {repo::TouchListenPortCombineHttp2()});
}

Error StoreNode(repo::ConfigRepo& r, const Context& ctx) {
  model::NodeConfig node;
  node.set_id("node");
  node.set_cache_path("/cache");
  node.set_disk_cache_proportion(5000);
  node.add_public_ip("203.0.113.7");
  if (auto e = r.SetNodeConfig(ctx, node); e) return e;
  if (auto e = r.SetGlobalFirewall(ctx, node); e) return e;
  model::NodeConfig_CompressOption opt;
  opt.set_compress_level(6);
  if (auto e = r.SetGlobalCompressOption(ctx, opt); e) return e;
  if (auto e = r.SetGlobalMaxCacheFile(ctx, int64_t{1} << 30); e) return e;
  if (auto e = r.SetGlobalFixedCacheConfig(ctx, "dest_domain=. suffix=js ttl-in-cache=1d"); e) return e;
  model::RecordData records;
  records.set_certpath("/opt/ats/certs");
  if (auto e = r.SetRecord(ctx, records); e) return e;
  return r.SetListenIP(ctx, {"203.0.113.7"});
}

// The generator's render pass: one write session until nothing is modified.
Error Render(const Context& base, repo::ConfigRepo& r, int* visited = nullptr) {
  RenderVisitor v(&r);
  auto err = sessions::Update(base, [&](const Context& ctx) -> Error {
    while (true) {
      auto m = r.HasModified(ctx);
      if (!m.ok()) return m.error();
      if (!*m) return {};
      if (auto e = r.VisitModified(ctx, v); e) return e;
    }
  });
  if (visited) *visited = v.visited;
  return err;
}

struct Store {
  std::string dir;
  std::shared_ptr<kv::DB> db;
  std::shared_ptr<data::Data> data;
  std::shared_ptr<repo::ConfigRepo> repo;

  Store() {
    // STORE_BENCH_DIR puts the store elsewhere (for example on /dev/shm, to
    // see the cost without the disk's flushes).
    const char* base = getenv("STORE_BENCH_DIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/store_bench_XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    dir = tmpl;
    auto opened = data::OpenConfigDB(dir);
    if (!opened.ok()) abort();
    db = *opened;
    data = data::Data::New(db);
    repo = configstore::New(logkit::Logger());
  }
  ~Store() {
    repo.reset();
    data.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  Error StoreAll(int generation) {
    return sessions::Update(data->Ctx(), [&](const Context& ctx) -> Error {
      if (auto e = StoreNode(*repo, ctx); e) return e;
      for (int i = 0, n = Sites(); i < n; ++i)
        if (auto e = StoreSite(*repo, ctx, i, generation); e) return e;
      return {};
    });
  }
};

void Check(const Error& err, benchmark::State& state) {
  if (err) state.SkipWithError(err.ToString().c_str());
}

// Storing all sites in one session, then the render pass over them.
void BM_StoreAllSites(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>();
    state.ResumeTiming();
    Check(store->StoreAll(1), state);
    int visited = 0;
    Check(Render(store->data->Ctx(), *store->repo, &visited), state);
    state.counters["visited"] = visited;
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StoreAllSites)->Unit(benchmark::kMillisecond)->Iterations(2);

// The stored and rendered sites the update benchmarks share; removed
// at exit.
Store& Shared() {
  static Store s;
  static bool ready = [] {
    if (s.StoreAll(1) || Render(s.data->Ctx(), *s.repo)) abort();
    return true;
  }();
  (void)ready;
  return s;
}

// One order for one site (its session), then the render pass over what it
// marked (a second session), with every site stored.
void BM_UpdateOneSite(benchmark::State& state) {
  Store& s = Shared();
  int i = 0, generation = 2, visited = 0;
  for (auto _ : state) {
    int site = (i++ * 7919) % Sites();
    Check(sessions::Update(s.data->Ctx(), [&](const Context& ctx) { return StoreSite(*s.repo, ctx, site, generation++); }),
          state);
    Check(Render(s.data->Ctx(), *s.repo, &visited), state);
  }
  state.counters["visited"] = visited;
}
BENCHMARK(BM_UpdateOneSite)->Unit(benchmark::kMillisecond)->MinTime(3);

// The same, for a change of the site's remap data only (the common order).
void BM_UpdateOneSiteRemapOnly(benchmark::State& state) {
  Store& s = Shared();
  int i = 0, generation = 1000000, visited = 0;
  for (auto _ : state) {
    std::string d = Domain((i++ * 104729) % Sites());
    Check(sessions::Update(s.data->Ctx(), [&](const Context& ctx) -> Error {
      model::RemapData remap;
      auto* m = remap.add_maps();
      m->set_domain(d);
      m->set_parent("origin-" + std::to_string(generation++));
      m->set_port(80);
      return s.repo->AppendRemap(ctx, d, remap);
    }),
          state);
    Check(Render(s.data->Ctx(), *s.repo, &visited), state);
  }
  state.counters["visited"] = visited;
}
BENCHMARK(BM_UpdateOneSiteRemapOnly)->Unit(benchmark::kMillisecond)->MinTime(3);

// A node-wide change that every host's plug-in record reads (the compression
// option): two derived records per site are marked and rebuilt.
void BM_NodeCompressChange(benchmark::State& state) {
  Store& s = Shared();
  int level = 1, visited = 0;
  for (auto _ : state) {
    Check(sessions::Update(s.data->Ctx(), [&](const Context& ctx) {
      model::NodeConfig_CompressOption opt;
      opt.set_compress_level(level++ % 9 + 1);
      return s.repo->SetGlobalCompressOption(ctx, opt);
    }),
          state);
    Check(Render(s.data->Ctx(), *s.repo, &visited), state);
  }
  state.counters["visited"] = visited;
}
BENCHMARK(BM_NodeCompressChange)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
