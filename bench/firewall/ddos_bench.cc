// The DDoS detector's per-request work, as pulvane_plugin runs it: a site
// with the rules a guarded node's sites carry (origin request rate, origin
// error rate, crawler rate). On a cache hit only the post-remap check runs
// (the request-rate, bad-User-Agent and crawler-rate ids); a crawler's hit
// is counted by the crawler-rate rule, and a miss adds the origin-request
// count before the request goes to the origin. Thresholds are raised so that
// no client is ever blocked. Target: at most 0.3 us for a clean hit on one
// thread.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "plugins/firewall/ddos/ddos.h"
#include "plugins/firewall/fake_transaction.h"
#include "plugins/firewall/iptables.h"

namespace {

constexpr char kSite[] = "shop.example.com";
constexpr char kBrowser[] = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";
constexpr char kCrawler[] = "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";

struct Setup {
  Setup() : reactor(ddos::Reactor::create(kSite, detector, model, {})) {
    ddos::Config config;
    for (ddos::Id id : {ddos::kOriginRate, ddos::kOriginErrorRate, ddos::kCrawlerRate}) {
      config[id].threshold = std::numeric_limits<int32_t>::max();
    }
    reactor->init(config);
    detector.startup();
  }
  firewall::iptables::Iptables model;
  ddos::Detector detector;
  std::shared_ptr<ddos::Reactor> reactor;
};

Setup& setup() {
  static Setup* const s = new Setup();
  return *s;
}

firewall::FakeTransaction request(const char* user_agent) {
  firewall::FakeTransaction t;
  t.request.host = kSite;
  t.request.path = "products/42/reviews";
  t.request.client_address = "192.0.2.77";
  t.request.headers = {{"Host", kSite},
                       {"User-Agent", user_agent},
                       {"Accept", "text/html,application/xhtml+xml"},
                       {"Accept-Language", "en-GB,en;q=0.5"}};
  return t;
}

void run(benchmark::State& state, const char* user_agent, std::initializer_list<ddos::Id> ids) {
  Setup& s = setup();
  const std::string site = kSite;
  firewall::FakeTransaction t = request(user_agent);
  for (auto _ : state) {
    t.reset();
    if (!s.detector.check(ids, site, t)) state.SkipWithError("a client was blocked");
  }
  state.SetItemsProcessed(state.iterations());
}

// A browser's cache hit: the post-remap check, nothing counted.
void BM_DdosCleanHit(benchmark::State& state) {
  run(state, kBrowser, {ddos::kRequestRate, ddos::kBadUserAgent, ddos::kCrawlerRate});
}
// A crawler's cache hit: the crawler-rate rule counts it.
void BM_DdosCrawlerHit(benchmark::State& state) {
  run(state, kCrawler, {ddos::kRequestRate, ddos::kBadUserAgent, ddos::kCrawlerRate});
}
// The send-request check of a miss: the origin-request-rate rule counts it.
void BM_DdosOriginRequest(benchmark::State& state) { run(state, kBrowser, {ddos::kOriginRate}); }
BENCHMARK(BM_DdosCleanHit)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_DdosCrawlerHit)->Threads(1)->UseRealTime();
BENCHMARK(BM_DdosOriginRequest)->Threads(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
