// The generator on a real config.db with 10,000 and 100,000 stored sites:
//
//   BM_UpdateSiteUntilWritten  one UpdateSite (a cache change of one site)
//                              plus the render pass until its files are
//                              written and announced; CPU time of the whole
//                              process (the render task included), wall time
//                              beside it.
//   BM_StartUpReplay           a new generator over the stored sites: the
//                              replay of every stored order and the first
//                              render pass that writes all files.
//
// The plug-in and security records of a site come from fixed builders (the
// same record for every site): the figures are those of the generator, the
// store and the files.
//
// GEN_BENCH_DIR puts the folder elsewhere (for example /dev/shm);
// GEN_BENCH_SITES replaces the site counts (a comma-separated list) for a
// quick run. GEN_BENCH_KEEP=1 keeps each store in that folder as
// gen_bench_<sites> and takes it up again in the next run instead of building
// it anew (a store left half-built is built again); remove the folders by
// hand when the store's format changes.
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/atscfggen/generator.h"
#include "internal/data/configstore/configstore.h"
#include "internal/data/data.h"
#include "internal/sub/sub.h"
#include "pkg/xfs/xfs.h"

namespace {

using atscfggen::Generator;
using atscfggen::GeneratorOptions;
namespace model = corvane::atscfggen::model::v1;

corvane::v1::Site MakeSite(int i) {
  corvane::v1::Site s;
  s.set_id(fmt::format("id-{}", i));
  s.set_domain(fmt::format("site{}.example.com", i));
  s.set_user_id(fmt::format("u{}", i % 97));
  s.set_region_id("r1");
  s.set_version(1);
  s.mutable_protocol_config()->set_ty(static_cast<decltype(s.protocol_config().ty())>(1));
  for (const char* name : {"@", "www"}) {
    auto* r = s.mutable_subdomain()->add_data();
    r->set__type("A");
    r->set_name(name);
    r->set_value("192.0.2.10");
    r->mutable_origin_protocol()->set_protocol(static_cast<decltype(r->origin_protocol().protocol())>(1));
  }
  s.mutable_security_setting()->set_level(static_cast<decltype(s.security_setting().level())>(1));
  s.mutable_anti_stealing_link_config()->set_empty_referer_strategy(
      static_cast<decltype(s.anti_stealing_link_config().empty_referer_strategy())>(1));
  return s;
}

atscfggen::Derivations FixedBuilders() {
  atscfggen::Derivations d;
  d.nodeRecords = [](const model::NodeConfig&) -> xerrors::Result<atscfggen::NodeRecords> {
    atscfggen::NodeRecords r;
    auto* p = r.records.add_ports();
    p->set_port(80);
    p->set_protocol(model::ListenPort::HTTP);
    r.storage.set_mediapath("/cache");
    r.storage.set_usagesize(268435456);
    return r;
  };
  d.extraSiteConfig = [](const corvane::v1::Site&) -> xerrors::Result<model::ExtraSiteConfig> {
    model::ExtraSiteConfig c;
    c.set_origin_connect_timeout(30);
    c.mutable_cache()->set_ttl(3600);
    return c;
  };
  d.extraSecurity = [](const corvane::v1::Site&) -> xerrors::Result<model::ExtraSecurityConfig> {
    model::ExtraSecurityConfig c;
    c.set_security_level(1);
    return c;
  };
  return d;
}

class NoInterfaces final : public atscfggen::exact::NetInterfaceSource {
 public:
  xerrors::Result<std::vector<std::string>> Interfaces() override { return std::vector<std::string>{"eth0"}; }
  xerrors::Result<std::vector<std::string>> Addresses(const std::string&) override {
    return std::vector<std::string>{"192.0.2.1"};
  }
};

// A running generator over one folder.
class Running {
 public:
  Running(const std::string& dir, std::shared_ptr<data::Data> data, std::shared_ptr<atscfggen::repo::ConfigRepo> repo)
      : bus_(sub::New()) {
    bus_->SubscriptTopic("config-flush", [this](const std::vector<std::string>&) {
      std::lock_guard l(mu_);
      ++flushes_;
      cv_.notify_all();
    });
    entity::ConfigurationOption conf;
    conf.tsOriginConfigPath = dir + "/etc";
    conf.savePath = dir + "/save";
    conf.certPath = "ssl";
    conf.priPath = "ssl";
    GeneratorOptions options;
    options.derive = FixedBuilders();
    options.interfaces = &interfaces_;
    options.assert_progress = false;
    options.paths.portRange = dir + "/port_range";
    options.paths.bbrModule = dir + "/tcp_kevra.ko";
    gen = std::make_unique<Generator>(observer_.logger, std::move(data), std::move(repo), conf, nullptr, *bus_,
                                      std::move(options));
    auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background());
    cancel_ = cancel;
    serve_ = std::thread([this, ctx = ctx] { (void)gen->Serve(ctx); });
  }
  ~Running() {
    cancel_();
    serve_.join();
  }
  // Waits until `n` announcements have arrived in all; a pass that fails
  // for a minute ends the run with the generator's errors.
  void WaitFlushes(int n) {
    std::unique_lock l(mu_);
    if (cv_.wait_for(l, std::chrono::minutes(1), [&] { return flushes_ >= n; })) return;
    fprintf(stderr, "waited for announcement %d, have %d\n", n, flushes_);
    for (const auto& e : observer_.logs->FilterLevel(logkit::Level::kWarn)) fprintf(stderr, "%s\n", e.json.c_str());
    abort();
  }
  int Flushes() {
    std::lock_guard l(mu_);
    return flushes_;
  }

  std::unique_ptr<Generator> gen;

 private:
  NoInterfaces interfaces_;
  logkit::Observer observer_ = logkit::NewObserver(logkit::Level::kWarn);
  std::unique_ptr<sub::CenterSub> bus_;
  std::mutex mu_;
  std::condition_variable cv_;
  int flushes_ = 0;
  std::function<void()> cancel_;
  std::thread serve_;
};

struct Folder {
  std::string dir;
  bool keep = false;
  std::shared_ptr<kv::DB> db;
  std::shared_ptr<data::Data> data;
  std::shared_ptr<atscfggen::repo::ConfigRepo> repo;

  explicit Folder(int sites) {
    const char* base = getenv("GEN_BENCH_DIR");
    const std::string parent = base && *base ? base : "/tmp";
    const char* keepEnv = getenv("GEN_BENCH_KEEP");
    keep = keepEnv && std::string(keepEnv) == "1";
    // Written once the store holds every site and its files.
    std::string complete;
    if (keep) {
      dir = fmt::format("{}/gen_bench_{}", parent, sites);
      complete = dir + "/complete";
      if (!std::filesystem::exists(complete)) std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
    } else {
      std::string tmpl = parent + "/gen_bench_XXXXXX";
      if (!mkdtemp(tmpl.data())) abort();
      dir = tmpl;
    }
    auto opened = data::OpenConfigDB(dir + "/db");
    if (!opened.ok()) abort();
    db = *opened;
    data = data::Data::New(db);
    repo = configstore::New(logkit::Logger());
    if (keep && std::filesystem::exists(complete)) return;
    Build(sites);
    if (!keep) return;
    if (auto err = xfs::WriteFile(complete, ""); err) {
      fprintf(stderr, "%s\n", err.ToString().c_str());
      abort();
    }
  }
  ~Folder() {
    repo.reset();
    data.reset();
    db.reset();
    if (!keep) std::filesystem::remove_all(dir);
  }

 private:
  void Build(int sites) {
    // Every site stored and rendered once.
    Running r(dir, data, repo);
    r.gen->GetDone()->WaitWithContext(xsync::Context::Background());
    r.WaitFlushes(1);
    // The start-up replays the sites only when a node order is stored.
    model::NodeConfig node;
    node.set_id("node");
    node.set_port_begin(10000);
    node.set_port_end(60000);
    if (auto err = r.gen->SetNodeConfig(node); err) {
      fprintf(stderr, "%s\n", err.ToString().c_str());
      abort();
    }
    std::vector<corvane::v1::Site> all;
    for (int i = 0; i < sites; ++i) all.push_back(MakeSite(i));
    if (auto err = r.gen->ReplaceSiteConfig(all); err) {
      fprintf(stderr, "%s\n", err.ToString().c_str());
      abort();
    }
    r.WaitFlushes(2);
  }
};

Folder& Shared(int sites) {
  static std::map<int, std::unique_ptr<Folder>> folders;
  auto it = folders.find(sites);
  if (it == folders.end()) {
    folders.clear();  // one store on disk at a time
    it = folders.emplace(sites, std::make_unique<Folder>(sites)).first;
  }
  return *it->second;
}

void BM_UpdateSiteUntilWritten(benchmark::State& state) {
  const int sites = static_cast<int>(state.range(0));
  Folder& f = Shared(sites);
  Running r(f.dir, f.data, f.repo);
  r.gen->GetDone()->WaitWithContext(xsync::Context::Background());
  // The replay wakes the loop: wait until that pass has been announced.
  r.WaitFlushes(2);
  std::map<int, int32_t> versions;
  int i = 0;
  for (auto _ : state) {
    const int site = (i++ * 7919) % sites;
    auto known = versions.find(site);
    if (known == versions.end()) {
      // Earlier runs of this benchmark have raised the stored version.
      auto stored = r.gen->GetSiteByDomainID(fmt::format("id-{}", site));
      known = versions.emplace(site, stored.ok() ? stored->version() : 1).first;
    }
    int32_t& v = known->second;
    corvane::v1::Site patch;
    patch.mutable_cache_config()->set_cache_level(
        static_cast<decltype(patch.cache_config().cache_level())>(1 + (v % 3)));
    const int before = r.Flushes();
    auto next = r.gen->UpdateSite(fmt::format("id-{}", site), v + 1, patch);
    if (!next.ok() || *next != v + 1) {
      state.SkipWithError(next.ok() ? "no new version" : next.error().ToString().c_str());
      break;
    }
    v = *next;
    r.WaitFlushes(before + 1);
  }
  state.counters["sites"] = sites;
}
std::vector<int64_t> SiteCounts(std::vector<int64_t> fallback) {
  const char* env = getenv("GEN_BENCH_SITES");
  if (!env || !*env) return fallback;
  std::vector<int64_t> out;
  for (const char* p = env; *p;) {
    char* end = nullptr;
    out.push_back(strtoll(p, &end, 10));
    p = *end ? end + 1 : end;
  }
  return out;
}

// 10,000 sites by default: building a store of 100,000 takes longer than the
// rest of make bench together (GEN_BENCH_SITES=10000,100000 adds it).
BENCHMARK(BM_UpdateSiteUntilWritten)
    ->ArgsProduct({SiteCounts({10000})})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->MinTime(3);

void BM_StartUpReplay(benchmark::State& state) {
  const int sites = static_cast<int>(state.range(0));
  Folder& f = Shared(sites);
  for (auto _ : state) {
    auto r = std::make_unique<Running>(f.dir, f.data, f.repo);
    r->gen->GetDone()->WaitWithContext(xsync::Context::Background());
    r->WaitFlushes(2);
    state.PauseTiming();
    r.reset();
    state.ResumeTiming();
  }
  state.counters["sites"] = sites;
}
BENCHMARK(BM_StartUpReplay)->ArgsProduct({SiteCounts({10000})})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
